"""The whole edge chain in one call, and stage by stage."""

import operator
import os
from collections.abc import Iterator

from ._interop import from_numpy
from ._orvandel import (
    Tensor,
    double_threshold,
    gaussian_blur,
    hysterisis,
    imread,
    non_max_suppression,
    sobel_operator,
)
from ._types import ImageSource

# The names edge_stages yields, in the order it yields them.
STAGES = ("blurred", "sobel", "suppressed", "thresholded", "edges")


def as_image(image: ImageSource) -> Tensor:
    """A Tensor as it is, a path read with imread, anything else through from_numpy."""
    if isinstance(image, Tensor):
        return image
    if isinstance(image, (str, bytes, os.PathLike)):
        return imread(os.fspath(image))
    return from_numpy(image)


def blur_passes(blur: object, *, name: str = "canny: blur", hint: str = " (the number of blur passes)") -> int:
    """blur as a pass count, or a TypeError/ValueError that says what is wrong with it.

    `name` and `hint` frame the message: the command line, whose parser already
    names the option, passes empty ones.
    """
    lead = f"{name} " if name else ""
    if isinstance(blur, bool):
        raise TypeError(f"{lead}must be an int{hint}, not a bool")
    try:
        passes = operator.index(blur)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"{lead}must be an int{hint}, not {type(blur).__name__}") from None
    if passes < 1:
        raise ValueError(f"{lead}must be at least 1{hint}, got {passes}")
    return passes


def edge_stages(
    image: ImageSource, low: float, high: float, *, blur: int = 1, thresholded: bool = False
) -> Iterator[tuple[str, Tensor]]:
    """(stage, tensor) pairs of the chain as each is computed: blurred, sobel, suppressed, [thresholded], edges.

    Each stage is computed only when the next pair is asked for, so a caller can
    time the stages and write each one out as it comes. "thresholded" (the
    double threshold's 255/50/0 classes) costs a pass of its own and comes only
    when asked for; the edges do not depend on it.
    """
    passes = blur_passes(blur)
    blurred = gaussian_blur(as_image(image), passes)
    yield "blurred", blurred
    magnitude = sobel_operator(blurred)
    yield "sobel", magnitude
    thin = non_max_suppression(magnitude)
    yield "suppressed", thin
    if thresholded:
        yield "thresholded", double_threshold(thin, low, high)
    yield "edges", hysterisis(thin, low, high)


def canny(image: ImageSource, low: float, high: float, *, blur: int = 1) -> Tensor:
    """Edges of a grayscale image: blur `blur` times, Sobel, non-maximum suppression, hysteresis.

    `image` is a Tensor, a NumPy array (or anything numpy.asarray takes) or the
    path of an image file. `low` and `high` are the hysteresis thresholds in the
    0-255 units of the Sobel magnitude. The result holds 255.0 on edges and 0.0
    elsewhere; each blur pass trims 2 pixels from every side, Sobel 1 more.
    """
    for _, edges in edge_stages(image, low, high, blur=blur):
        pass
    return edges
