"""The whole edge chain in one call, and stage by stage."""

import contextlib
import operator
import os
from collections.abc import Iterator

from ._interop import canny_fused, from_numpy, thin_suppression
from ._limits import DEFAULT_MAX_PIXELS, _checked_limit, check_pixels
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


def as_image(image: ImageSource, max_pixels: int = DEFAULT_MAX_PIXELS) -> Tensor:
    """A Tensor as it is, a path read with imread under the pixel limit, anything else through from_numpy."""
    if isinstance(image, Tensor):
        return image
    if isinstance(image, (str, bytes, os.PathLike)):
        # A file that cannot be opened cannot be decoded either: imread says so, as it always has.
        with contextlib.suppress(OSError):
            check_pixels(image, max_pixels)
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


# The command line's --low and --high default to these too.
DEFAULT_LOW = 20.0
DEFAULT_HIGH = 60.0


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
    uses it. A path is read as ``canny`` reads it, refused when its header
    declares more than `max_pixels` pixels (0: no limit).
    """
    passes = blur_passes(blur)
    limit = _checked_limit(max_pixels)
    blurred = gaussian_blur(as_image(image, limit), passes)
    yield "blurred", blurred
    magnitude = sobel_operator(blurred)
    yield "sobel", magnitude
    suppressed = thin_suppression(blurred) if thin else non_max_suppression(magnitude)
    yield "suppressed", suppressed
    if thresholded:
        yield "thresholded", double_threshold(suppressed, low, high)
    yield "edges", hysterisis(suppressed, low, high)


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
        ``from_numpy``; or the path of an image file (str, bytes or os.PathLike), read by
        ``imread`` as 8-bit gray, colour included, once its header has shown that it is
        within `max_pixels`.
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
        a bool, or `image` is an array of another dtype.
    ValueError
        If `blur` is less than 1, `threads`, ``ORVANDEL_THREADS`` or `max_pixels` is
        negative, or `image` is an array without elements; if the file declares more than
        `max_pixels` pixels ("<file>: the image declares W x H pixels (N), more than the
        limit of L; raise max_pixels (--max-pixels) to read it").
    RuntimeError
        If the thresholds are negative or `low` > `high`; if the file cannot be read or
        decoded ("read_gray: No image data"); if `image` is not rank 2 ("conv: must have
        rank 2"); or if it is too small for the blur and Sobel kernels.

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
    passes = blur_passes(blur)
    limit = _checked_limit(max_pixels)
    count = thread_count(threads)
    if not isinstance(thin, bool):
        raise TypeError(f"canny: thin must be a bool, not {type(thin).__name__}")
    return canny_fused(as_image(image, limit), low, high, passes, count, thin)
