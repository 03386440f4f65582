"""The whole edge chain in one call."""

import operator
import os

from ._interop import canny_fused, from_numpy
from ._orvandel import Tensor, imread
from ._types import ImageSource


def as_image(image: ImageSource) -> Tensor:
    """A Tensor as it is, a path read with imread, anything else through from_numpy."""
    if isinstance(image, Tensor):
        return image
    if isinstance(image, (str, bytes, os.PathLike)):
        return imread(os.fspath(image))
    return from_numpy(image)


def blur_passes(blur: object) -> int:
    """blur as a pass count, or a TypeError/ValueError that says what is wrong with it."""
    if isinstance(blur, bool):
        raise TypeError("canny: blur must be an int (the number of blur passes), not a bool")
    try:
        passes = operator.index(blur)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"canny: blur must be an int (the number of blur passes), not {type(blur).__name__}") from None
    if passes < 1:
        raise ValueError(f"canny: blur must be at least 1 (the number of blur passes), got {passes}")
    return passes


# The native side runs at most 256 threads; this only keeps a huge request
# within a C int on its way there.
MAX_THREADS = 1 << 16


def thread_count(threads: object) -> int:
    """threads as a count for canny_fused (0: one per core), None meaning $ORVANDEL_THREADS or 0."""
    if threads is None:
        setting = os.environ.get("ORVANDEL_THREADS", "").strip()
        if not setting:
            return 0
        try:
            count = int(setting)
        except ValueError:
            count = -1
        if count < 0:
            raise ValueError(f"ORVANDEL_THREADS must be a whole number >= 0 (0: one thread per core), got {setting!r}")
        return min(count, MAX_THREADS)
    if isinstance(threads, bool):
        raise TypeError("canny: threads must be an int or None, not a bool")
    try:
        count = operator.index(threads)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"canny: threads must be an int or None, not {type(threads).__name__}") from None
    if count < 0:
        raise ValueError(f"canny: threads must be >= 0 (0: one thread per core), got {count}")
    return min(count, MAX_THREADS)


def canny(image: ImageSource, low: float, high: float, *, blur: int = 1, threads: int | None = None) -> Tensor:
    """Edges of a grayscale image: blur `blur` times, Sobel, non-maximum suppression, hysteresis.

    `image` is a Tensor, a NumPy array (or anything numpy.asarray takes) or the
    path of an image file. `low` and `high` are the hysteresis thresholds in the
    0-255 units of the Sobel magnitude. The result holds 255.0 on edges and 0.0
    elsewhere; each blur pass trims 2 pixels from every side, Sobel 1 more.

    The result is exactly that of the four stage functions in a row, for any
    `threads` (None: $ORVANDEL_THREADS, else one thread per core). The
    interpreter lock is released while it runs: if another thread writes
    elements of a Tensor `image` meanwhile, the result may mix old and new
    values, but nothing else is read or written.
    """
    passes = blur_passes(blur)
    count = thread_count(threads)
    return canny_fused(as_image(image), low, high, passes, count)
