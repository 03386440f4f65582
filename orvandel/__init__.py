"""orvandel: a dense float32 Tensor and an exactly reproducible Canny-style edge detector."""

from ._orvandel import *  # noqa: F401,F403
from ._orvandel import __doc__ as _native_doc  # noqa: F401
