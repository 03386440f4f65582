"""The whole edge chain in one call."""

import operator
import os

from ._interop import from_numpy
from ._orvandel import Tensor, gaussian_blur, hysterisis, imread, non_max_suppression, sobel_operator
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


def canny(image: ImageSource, low: float, high: float, *, blur: int = 1) -> Tensor:
    """Edges of a grayscale image: blur `blur` times, Sobel, non-maximum suppression, hysteresis.

    `image` is a Tensor, a NumPy array (or anything numpy.asarray takes) or the
    path of an image file. `low` and `high` are the hysteresis thresholds in the
    0-255 units of the Sobel magnitude. The result holds 255.0 on edges and 0.0
    elsewhere; each blur pass trims 2 pixels from every side, Sobel 1 more.
    """
    passes = blur_passes(blur)
    blurred = gaussian_blur(as_image(image), passes)
    return hysterisis(non_max_suppression(sobel_operator(blurred)), low, high)
