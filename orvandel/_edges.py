"""The whole edge chain in one call, and stage by stage."""

import os
from collections.abc import Iterator

from ._detector import blur as blurred_image
from ._detector import detect_edges, from_numpy, thin_suppression
from ._files import read_image
from ._options import DEFAULT_HIGH, DEFAULT_LOW, STAGES, EdgeOptions
from ._orvandel import Tensor, double_threshold, hysterisis, non_max_suppression, sobel_operator
from ._pixel_limit import DEFAULT_MAX_PIXELS
from ._types import ImageSource

__all__ = ["STAGES", "as_image", "canny", "detect", "edge_stages", "stages"]


def as_image(image: ImageSource, max_pixels: int = DEFAULT_MAX_PIXELS) -> Tensor:
    """A Tensor as it is, a path read by read_image under the pixel limit, anything else through from_numpy."""
    if isinstance(image, Tensor):
        return image
    if isinstance(image, (str, bytes, os.PathLike)):
        return read_image(image, max_pixels)
    return from_numpy(image)


def detect(image: Tensor, options: EdgeOptions) -> Tensor:
    """The edge map in one native call: the chain's bits, computed in cache-sized strips, printing nothing."""
    return detect_edges(
        image, options.low, options.high, blur=options.blur, thin=options.thin, threads=options.thread_count
    )


def stages(image: Tensor, options: EdgeOptions, *, thresholded: bool = False) -> Iterator[tuple[str, Tensor]]:
    """The chain stage by stage, each computed when the next pair is asked for; nothing is printed.

    The blur is ``_detector.blur`` rather than ``gaussian_blur``: the same bits,
    without a console line per pass.
    """
    blurred = blurred_image(image, options.blur, threads=options.thread_count)
    yield "blurred", blurred
    magnitude = sobel_operator(blurred)
    yield "sobel", magnitude
    suppressed = thin_suppression(blurred) if options.thin else non_max_suppression(magnitude)
    yield "suppressed", suppressed
    if thresholded:
        yield "thresholded", double_threshold(suppressed, options.low, options.high)
    yield "edges", hysterisis(suppressed, options.low, options.high)


def edge_stages(
    image: ImageSource,
    low: float,
    high: float,
    *,
    blur: int = 1,
    thresholded: bool = False,
    thin: bool = False,
    max_pixels: int = DEFAULT_MAX_PIXELS,
) -> Iterator[tuple[str, Tensor]]:
    """(stage, tensor) pairs of the chain as each is computed: blurred, sobel, suppressed, [thresholded], edges.

    Each stage is computed only when the next pair is asked for, so a caller can
    time the stages and write each one out as it comes. "thresholded" (the
    double threshold's 255/50/0 classes) costs a pass of its own and comes only
    when asked for; the edges do not depend on it. With `thin`, "suppressed" is
    ``thin_suppression`` of the blurred image, as ``canny(..., thin=True)``
    uses it. The arguments are checked, and a path is read as ``canny`` reads
    it, by this call, before the first pair is asked for. Nothing is printed.
    """
    options = EdgeOptions(low, high, blur, thin, max_pixels=max_pixels)
    return stages(as_image(image, options.max_pixels), options, thresholded=thresholded)


def canny(
    image: ImageSource,
    low: float = DEFAULT_LOW,
    high: float = DEFAULT_HIGH,
    *,
    blur: int = 1,
    thin: bool = False,
    threads: int | None = None,
    max_pixels: int = DEFAULT_MAX_PIXELS,
) -> Tensor:
    """Find the edges of a grayscale image with a Canny-style detector.

    The stages, each one of orvandel's operations on the previous result:

    1. ``gaussian_blur``: `blur` passes of a 5 x 5 Gaussian kernel (weights / 159).
    2. ``sobel_operator``: the Sobel gradient magnitude, scaled so that its largest value
       is 255.
    3. ``non_max_suppression``: a pixel stays only when it is at least as large as both
       neighbours along one of the four lines through it (horizontal, vertical, either
       diagonal); the others and the one-pixel border become 0.
    4. ``hysterisis``: pixels at or above `high` are edges, and so are pixels at or above
       `low` joined to an edge through such pixels (8-connected); the rest become 0.

    Parameters
    ----------
    image : Tensor, array_like or path
        A rank-2 Tensor of gray intensities 0-255, taken as it is; a 2-D array (anything
        ``numpy.asarray`` takes, of a bool, integer or real dtype), converted by
        ``from_numpy``; or the path of an image file (str, bytes or os.PathLike), opened
        once and decoded as ``imread`` decodes it (8-bit gray, colour included) once its
        header has shown that it is within `max_pixels`.
    low : float, optional
        The weak-edge threshold, in the 0-255 units of the scaled Sobel magnitude (not a
        fraction of its maximum). Default 20.0.
    high : float, optional
        The strong-edge threshold, same units, at least `low`. Default 60.0.
    blur : int, keyword-only, optional
        The number of Gaussian blur passes, at least 1. Default 1.
    thin : bool, keyword-only, optional
        One-pixel-wide edges, for tracing contours: stage 3 becomes ``thin_suppression``,
        which compares each pixel only with its two neighbours across the edge (along the
        line nearest the Sobel gradient's direction) and keeps one pixel of two equal ones.
        Default False, the four stages above. No slower than the default.
    threads : int or None, keyword-only, optional
        The number of threads to compute with; 0 means one per core, though an image of
        fewer than 2**18 pixels per thread gets fewer (waking a thread would cost more
        than its share of the work). None (the default) takes the environment variable
        ``ORVANDEL_THREADS``, else does as 0. The result is the same for every count.
    max_pixels : int, keyword-only, optional
        The most pixels (width x height, as the file's header declares them) a file given
        by path may have; a larger one is refused before any pixel is decoded, so that a
        small file declaring a huge image cannot take the process's memory. 0 means no
        limit. Default ``DEFAULT_MAX_PIXELS`` (178956970, where Pillow refuses too). Not
        used for a Tensor or an array.

    Returns
    -------
    Tensor
        The edge map: 255.0 on edges, 0.0 elsewhere. Each blur pass trims 2 pixels from
        every side and the Sobel stage 1 more, so an image of ``rows x cols`` gives dims
        ``[rows - 4 * blur - 2, cols - 4 * blur - 2]``.

    Raises
    ------
    TypeError
        If `blur`, `threads` or `max_pixels` is not an int (a bool included), `thin` is not
        a bool, a threshold is not a real number, or `image` is an array of another dtype.
    ValueError
        If a threshold is negative or `low` > `high` (NaN is taken: it compares false);
        if `blur` is less than 1, `threads`, ``ORVANDEL_THREADS`` or `max_pixels` is
        negative, or `image` is an array without elements; if the file declares more than
        `max_pixels` pixels ("<file>: the image declares W x H pixels (N), more than the
        limit of L; raise max_pixels (--max-pixels) to read it").
    OSError
        If the file cannot be opened: FileNotFoundError, IsADirectoryError,
        PermissionError, ...
    RuntimeError
        If the file's bytes are not an image OpenCV can decode, or are cut short; if
        `image` is not rank 2 ("conv: must have rank 2"); or if it is too small for the
        blur and Sobel kernels.

    Notes
    -----
    Unlike the classic Canny detector, the default suppression uses the magnitude alone,
    without the gradient's direction, and keeps ties: an edge can be more than one pixel
    wide. ``thin=True`` gives ``hysterisis(thin_suppression(gaussian_blur(image, blur)),
    low, high)`` instead, bit for bit: edges one pixel wide.

    Every result is exactly reproducible: each stage computes every element by the same
    float32 operations in a fixed order, with no fused multiply-add and no reassociation,
    so the edge map is the same to the bit on every CPU, at every SIMD level the kernels
    pick at run time, and for every thread count. The thresholds are compared in float32.
    The result is that of the four stage functions in a row, bit for bit; it is computed
    in one pass over strips of rows that stay in cache, and prints nothing.

    The interpreter lock is released while the edges are computed, so other Python
    threads run meanwhile. If one of them writes elements of a Tensor `image` during the
    call, the result may mix old and new values; nothing else is read or written.

    Examples
    --------
    A bright disk on a dark ground, with the default thresholds and one blur pass:

    >>> import numpy as np
    >>> import orvandel
    >>> yy, xx = np.mgrid[:24, :24]
    >>> disk = np.where(np.hypot(yy - 11.5, xx - 11.5) < 7, 200, 0).astype(np.uint8)
    >>> edges = orvandel.canny(disk)
    >>> edges.dims  # 24 - 4 (one blur pass) - 2 (Sobel)
    [18, 18]
    >>> a = orvandel.to_numpy(edges)
    >>> np.unique(a).tolist()
    [0.0, 255.0]
    >>> for row in a[:6]:
    ...     print("".join("#" if v else "-" for v in row))
    ------------------
    ---#----##----#---
    --##-########-##--
    -#####------#####-
    ---##--------##---
    --##----------##--

    From a file, with two blur passes and stricter thresholds:

    >>> edges = orvandel.canny("photo.png", 30.0, 90.0, blur=2)  # doctest: +SKIP
    """
    options = EdgeOptions(low, high, blur, thin, threads, max_pixels)
    return detect(as_image(image, options.max_pixels), options)
