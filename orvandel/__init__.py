"""orvandel: a dense float32 Tensor and an exactly reproducible Canny-style edge detector.

Every name of the native module ``_orvandel`` is here as the same object: the
``Tensor`` class and its factories (``from_list``, ``scalar``), ``imread`` and
``imshow``, and the edge operations ``gaussian_blur``, ``sobel_operator``,
``non_max_suppression``, ``double_threshold`` and ``hysterisis``. Images are
rank-2 tensors of gray intensities 0-255, and the thresholds are in the same
0-255 units as the Sobel stage's output.

Around them:

- ``canny``: the whole edge chain in one call, from a tensor, an array or a file.
- ``to_numpy``/``from_numpy`` (from ``orvandel._detector``), and ``Tensor.__array__``,
  set on the class on import, so that ``numpy.asarray(t)`` is the tensor's
  float32 elements.
- ``imwrite``: a Tensor or a 2-D array (bool, uint8, uint16 at 16 bits,
  floating point) to an image file.
- ``thin_suppression`` (also from ``orvandel._detector``): the suppression stage of
  ``canny(..., thin=True)``, for one-pixel-wide edges.
- ``hysteresis``: the same function object as ``hysterisis``, under the usual
  spelling; the native name keeps its original spelling.
- Pickling of tensors, registered on import, so tensors cross process pools.
- ``__version__``: the version in the project's pyproject.toml.

The command line is ``orvandel.cli`` (``orvandel`` or ``python -m orvandel``).
"""

import copyreg as _copyreg
from typing import TYPE_CHECKING as _TYPE_CHECKING

from ._arrays import imwrite, tensor_array
from ._detector import from_numpy, thin_suppression, to_numpy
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
from ._pickle import reduce_tensor as _reduce_tensor
from ._version import package_version as _package_version

__version__ = _package_version()

hysteresis = hysterisis

# Tensors cross process boundaries (multiprocessing, concurrent.futures, Dask)
# by pickle; the reducer lives here so that _orvandel itself gains nothing.
_copyreg.pickle(Tensor, _reduce_tensor)

# Set from here, as the pickle reducer is, so that _orvandel's own names stay as
# they are registered.
Tensor.__array__ = tensor_array  # type: ignore[attr-defined]
del tensor_array

if _TYPE_CHECKING:
    from ._edges import canny


def __getattr__(name: str) -> object:
    # canny's module is NumPy's through and through, and NumPy is a third of a
    # command line's start; the command line computes its integer files
    # without either, so canny is imported by its first use.
    if name == "canny":
        from ._edges import canny

        globals()["canny"] = canny
        return canny
    raise AttributeError(f"module 'orvandel' has no attribute {name!r}")


def __dir__() -> list[str]:
    return sorted({*globals(), *__all__})


__all__ = [
    "Tensor",
    "add_ints",
    "canny",
    "double_threshold",
    "from_list",
    "from_numpy",
    "gaussian_blur",
    "hysteresis",
    "hysterisis",
    "imread",
    "imshow",
    "imwrite",
    "make_tensor",
    "non_max_suppression",
    "scalar",
    "sobel_operator",
    "thin_suppression",
    "to_numpy",
]
