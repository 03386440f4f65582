"""orvandel: a dense float32 Tensor and an exactly reproducible Canny-style edge detector.

Every name of the native module ``_orvandel`` is here as the same object. Around
it: ``to_numpy``/``from_numpy`` and ``imwrite`` (from ``orvandel._interop``),
``canny`` for the whole edge chain in one call, ``hysteresis`` as the usual
spelling of ``hysterisis``, and pickling of tensors, registered on import.
"""

import copyreg as _copyreg

from ._orvandel import (
    Tensor,
    add_ints,
    double_threshold,
    from_list,
    gaussian_blur,
    hysterisis,
    imread,
    imshow,
    make_tensor,
    non_max_suppression,
    scalar,
    sobel_operator,
)
from ._interop import from_numpy, imwrite, to_numpy
from ._edges import canny
from ._pickle import reduce_tensor as _reduce_tensor

hysteresis = hysterisis

# Tensors cross process boundaries (multiprocessing, concurrent.futures, Dask)
# by pickle; the reducer lives here so that _orvandel itself gains nothing.
_copyreg.pickle(Tensor, _reduce_tensor)

__all__ = [
    "add_ints",
    "make_tensor",
    "scalar",
    "from_list",
    "Tensor",
    "imread",
    "imshow",
    "gaussian_blur",
    "sobel_operator",
    "non_max_suppression",
    "double_threshold",
    "hysterisis",
    "to_numpy",
    "from_numpy",
    "imwrite",
    "canny",
    "hysteresis",
]
