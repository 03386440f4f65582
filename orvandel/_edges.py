"""The whole edge chain in one call, and stage by stage."""

import os
from collections.abc import Iterator
from typing import cast, overload

import numpy as np
import numpy.typing as npt

from ._detector import blur as blurred_image
from ._detector import (
    detect_edges,
    edge_mask,
    exact_edges,
    from_numpy,
    pad_image,
    sobel_magnitude,
    thin_suppression,
    to_numpy,
)
from ._exact_stages import exact_stages
from ._files import read_array
from ._options import STAGES, EdgeOptions
from ._orvandel import Tensor, double_threshold, hysterisis, non_max_suppression, sobel_operator
from ._pixel_limit import DEFAULT_MAX_PIXELS, DEFAULT_MAX_SCANS
from ._types import StrPath

__all__ = ["STAGES", "as_image", "canny", "detect", "edge_stages", "gray_array", "stages"]

type ImageSource = Tensor | StrPath | npt.ArrayLike
type Image = Tensor | np.ndarray

# The least magnitude a wider float rounds to infinity at in float32: halfway
# between the largest float32 and 2**128, where round to nearest even goes up.
_FLOAT32_OVERFLOW = 2.0**128 - 2.0**103
# Below this no gradient of the float32 chain can be infinite: a blurred pixel
# stays within the largest |pixel| (the weights sum to 1, give or take their
# rounding), |gx| and |gy| within 8 times that, 2^63, and gx^2 + gy^2 within
# 2^127.
_GRADIENT_SAFE = 2.0**60


def gray_array(image: npt.ArrayLike, name: str = "image") -> np.ndarray:
    """`image` as a 2-D NumPy array of bool, integer or real values, refused in words a caller can act on."""
    a = np.asarray(image)
    if a.dtype.kind not in "biuf":
        hint = " (take .real or abs() first)" if a.dtype.kind == "c" else ""
        raise TypeError(f"{name} must be an array of bool, integer or real numbers, not of dtype {a.dtype}{hint}")
    _check_shape(a.shape, name)
    return a


def _check_shape(shape: tuple[int, ...], name: str) -> None:
    if len(shape) == 3:
        raise ValueError(f"expected a 2-D gray image, got shape {shape}; pass one channel or convert to gray first")
    if len(shape) != 2:
        raise ValueError(f"expected a 2-D gray image for {name}, got shape {shape}")
    if 0 in shape:
        raise ValueError(f"expected a 2-D gray image for {name}, got shape {shape}: it has no pixels")


def as_image(image: ImageSource, max_pixels: int = DEFAULT_MAX_PIXELS, max_scans: int = DEFAULT_MAX_SCANS) -> Image:
    """A Tensor as it is, a path read at its own depth under the limits, anything else as a 2-D array."""
    if isinstance(image, Tensor):
        _check_shape(tuple(image.dims), "image")
        return image
    if isinstance(image, (str, bytes, os.PathLike)):
        return gray_array(read_array(image, max_pixels, max_scans))
    return gray_array(image)


def _check_finite(image: Image, options: EdgeOptions) -> None:
    """Refuse infinite pixels, and gradients that overflow float32, when the thresholds are relative.

    An infinite pixel makes the gradient infinite around it, and the magnitudes
    rescaled so that the strongest is 255 are then 0 (or NaN) everywhere else,
    so the edge map would come back empty without a word. Integers cannot be
    infinite; NaN pixels are kept, as every comparison with them is false.
    """
    if options.thresholds != "relative":
        return
    if isinstance(image, Tensor):
        values = to_numpy(image)
    elif image.dtype.kind == "f" or image.dtype.itemsize >= 8:  # 64-bit integers reach 2^63
        values = image
    else:
        return
    wide = values.dtype.itemsize > 4
    infinite = np.abs(values) >= _FLOAT32_OVERFLOW if wide else np.isinf(values)
    count = int(np.count_nonzero(infinite))
    if count == 0:
        return _check_gradient(image, values, options)
    row, col = np.unravel_index(int(np.argmax(infinite)), infinite.shape)
    what = "infinite value" if count == 1 else "infinite values"
    as_float32 = f" as float32 (its dtype is {values.dtype})" if wide else ""
    raise ValueError(
        f"the image holds {count} {what}{as_float32} (the first at ({row}, {col})); with relative thresholds no "
        "edge would be left: replace them (numpy.nan_to_num) or use thresholds='absolute'"
    )


def _check_gradient(image: Image, values: np.ndarray, options: EdgeOptions) -> None:
    """Refuse finite pixels so large that the gradient overflows float32, as infinite ones are refused.

    Only images with a pixel of 2^60 or more can overflow; the gradient of
    those is computed here, as the chain computes it, to see.
    """
    top = max(abs(float(values.max())), abs(float(values.min())))
    if np.isnan(top):  # NaN pixels: the largest of the others
        others = values[~np.isnan(values)]
        top = float(np.abs(others).max()) if others.size else 0.0
    if top < _GRADIENT_SAFE:
        return
    try:
        blurred = blurred_image(_source(image, options), options.blur or 0, sigma=options.sigma or 0.0, threads=0)
    except ValueError:  # too small: the chain says so in its own words
        return
    count = int(np.count_nonzero(np.isinf(to_numpy(sobel_magnitude(blurred)))))
    if count:
        raise ValueError(
            f"the image's gradient overflows float32 at {count} pixel{'s' if count > 1 else ''} (its pixels reach "
            f"{top:.3g}); with relative thresholds no edge would be left: scale the image down (divide it by its "
            "largest value) or use thresholds='absolute'"
        )


def _shape(image: Image) -> tuple[int, int]:
    rows, cols = image.dims if isinstance(image, Tensor) else image.shape
    return rows, cols


def _mask(mask: npt.ArrayLike | None, shape: tuple[int, int]) -> np.ndarray | None:
    if mask is None:
        return None
    m = np.asarray(mask)
    if m.dtype != np.bool_:
        raise TypeError(f"mask must be a bool array (True where edges may be), not of dtype {m.dtype}; try mask != 0")
    if m.shape != shape:
        raise ValueError(f"mask must have the image's shape {shape}, got {m.shape}")
    return m


def _check_size(image: Image, options: EdgeOptions) -> None:
    """Refuse an image too small for mode "valid", naming the least size it takes and the way out."""
    rows, cols = _shape(image)
    least = 2 * options.reach + 1
    if options.mode == "valid" and (rows < least or cols < least):
        smoothing = f"sigma={options.sigma:g}" if options.sigma is not None else f"blur={options.blur}"
        raise ValueError(
            f"the image of {rows} x {cols} pixels is too small for mode='valid' with {smoothing}: it needs at "
            f"least {least} x {least} (the chain trims {options.reach} pixels from each side); pass "
            "mode='reflect', 'nearest' or 'constant' to keep the image's shape"
        )


def _source(image: Image, options: EdgeOptions) -> Tensor:
    """The tensor the chain runs on: the image itself in mode "valid", else the image padded by the chain's reach."""
    _check_size(image, options)
    if options.mode == "valid":
        return image if isinstance(image, Tensor) else from_numpy(image)
    pixels = to_numpy(image) if isinstance(image, Tensor) else image
    return pad_image(pixels, options.reach, options.mode, options.cval)


def _inner(mask: np.ndarray | None, options: EdgeOptions) -> np.ndarray | None:
    """The part of `mask` over the result's pixels."""
    t = options.trim
    return mask if mask is None or t == 0 else mask[t:-t, t:-t]


def exact_depth(image: Image) -> tuple[int, int] | None:
    """The bits and the largest value of an image the exact chain reads as it is (bool, uint8, uint16), else None."""
    if isinstance(image, Tensor):
        return None
    kind, size = image.dtype.kind, image.dtype.itemsize
    if kind == "b":
        return 8, 1
    if kind == "u" and size in (1, 2):
        return 8 * size, (1 << (8 * size)) - 1
    return None


def chosen_arithmetic(image: Image, options: EdgeOptions) -> str:
    """The arithmetic the chain computes `image` in, "exact" or "float32", or the reason "exact" was refused.

    "auto" takes the exact chain whenever it can compute the image with these
    settings (an integer image of 8 or 16 bits, blur passes, a whole cval), and
    the float32 chain otherwise.
    """
    if options.arithmetic == "float32":
        return "float32"
    depth = exact_depth(image)
    if depth is None:
        if options.arithmetic == "auto":
            return "float32"
        what = "a Tensor (float32 values)" if isinstance(image, Tensor) else f"an array of dtype {image.dtype}"
        raise TypeError(
            f"arithmetic='exact' takes images of bool, uint8 or uint16 pixels, not {what}: convert an image of "
            "whole numbers with .astype(numpy.uint16), or use arithmetic='float32'"
        )
    why = options.exact_refusal(*depth)
    if why is None:
        return "exact"
    if options.arithmetic == "auto":
        return "float32"
    raise ValueError(f"arithmetic='exact' cannot compute this image: {why}; or use arithmetic='float32'")


def _integer_pixels(image: np.ndarray) -> np.ndarray:
    """`image` itself when the native side can read it where it lies (native order, rows contiguous), else a copy."""
    if not image.dtype.isnative:
        image = image.astype(image.dtype.newbyteorder("="))
    row, col = image.strides
    size = image.itemsize
    if col != size or row < size * image.shape[1] or row % size:
        image = np.ascontiguousarray(image)
    return image


def detect(image: Image, options: EdgeOptions, mask: npt.ArrayLike | None = None) -> Image:
    """The edge map in one native call: a bool array for an array, a Tensor of 0.0/255.0 for a Tensor."""
    inside = _inner(_mask(mask, _shape(image)), options)
    if chosen_arithmetic(image, options) == "exact":
        assert isinstance(image, np.ndarray)
        _check_size(image, options)
        return exact_edges(
            _integer_pixels(image),
            cast(float, options.low),
            cast(float, options.high),
            blur=cast(int, options.blur),
            thin=options.thin,
            threads=options.thread_count,
            thresholds=options.thresholds,
            mode=options.mode,
            cval=int(options.cval),
            mask=inside,
        )
    _check_finite(image, options)
    run = detect_edges if isinstance(image, Tensor) else edge_mask
    return run(_source(image, options), options.low, options.high, mask=inside, **options.native())  # type: ignore[arg-type]


def _crop(t: Tensor, by: int) -> Tensor:
    return from_numpy(to_numpy(t)[by:-by, by:-by]) if by else t


def _quantile_thresholds(magnitude: Tensor, inside: np.ndarray | None, options: EdgeOptions) -> tuple[float, float]:
    values = to_numpy(magnitude)
    values = values[inside] if inside is not None else values.ravel()
    values = values[~np.isnan(values)]
    if values.size == 0:
        return float("nan"), float("nan")
    low, high = np.quantile(values, [options.low, options.high], method="lower")
    return float(low), float(high)


def stages(
    image: Image, options: EdgeOptions, mask: npt.ArrayLike | None = None, *, thresholded: bool = False
) -> Iterator[tuple[str, Image]]:
    """The chain stage by stage, each computed when the next pair is asked for; nothing is printed.

    The stages are those of the arithmetic `detect` computes `image` in: the
    exact chain's (orvandel._exact_stages) or the float32 chain's. The
    arguments are checked and the image padded by this call; the pairs come
    from the generator it returns.
    """
    inside = _inner(_mask(mask, _shape(image)), options)
    if chosen_arithmetic(image, options) == "exact":
        assert isinstance(image, np.ndarray)
        _check_size(image, options)
        return exact_stages(image, options, inside, thresholded, lambda: cast(np.ndarray, detect(image, options, mask)))
    _check_finite(image, options)
    source = _source(image, options)
    as_array = not isinstance(image, Tensor)
    return _stages(source, options, inside, as_array, thresholded)


def _stages(
    source: Tensor, options: EdgeOptions, inside: np.ndarray | None, as_array: bool, thresholded: bool
) -> Iterator[tuple[str, Image]]:
    def out(t: Tensor) -> Image:
        return to_numpy(t) if as_array else t

    blurred = blurred_image(source, options.blur or 0, sigma=options.sigma or 0.0, threads=options.thread_count)
    # The padded modes show the blur over the image itself: the pad minus the Sobel's pixel.
    yield "blurred", out(_crop(blurred, 1 if options.mode != "valid" else 0))
    relative = options.thresholds == "relative"
    magnitude = sobel_operator(blurred) if relative else sobel_magnitude(blurred)
    yield "sobel", out(magnitude)
    suppressed = thin_suppression(blurred, rescale=relative) if options.thin else non_max_suppression(magnitude)
    yield "suppressed", out(suppressed)
    # Floats once the options are built.
    low, high = cast(float, options.low), cast(float, options.high)
    if options.thresholds == "quantile":
        low, high = _quantile_thresholds(magnitude, inside, options)
    if inside is not None:
        # Outside the mask nothing compares at or above a threshold.
        suppressed = from_numpy(np.where(inside, to_numpy(suppressed), np.float32(np.nan)))
    if thresholded:
        yield "thresholded", out(double_threshold(suppressed, low, high))
    edges = hysterisis(suppressed, low, high)
    yield "edges", to_numpy(edges) == 255 if as_array else edges


def edge_stages(
    image: ImageSource,
    low: float | None = None,
    high: float | None = None,
    *,
    mode: str = "reflect",
    cval: float = 0.0,
    blur: int | None = None,
    sigma: float | None = None,
    thresholds: str = "relative",
    mask: npt.ArrayLike | None = None,
    thresholded: bool = False,
    thin: bool = False,
    max_pixels: int = DEFAULT_MAX_PIXELS,
    max_scans: int = DEFAULT_MAX_SCANS,
    arithmetic: str = "auto",
) -> Iterator[tuple[str, Image]]:
    """(stage, image) pairs of the chain as each is computed: blurred, sobel, suppressed, [thresholded], edges.

    Each stage is computed only when the next pair is asked for, so a caller can
    time the stages and write each one out as it comes. The arguments are those of
    ``canny``, and the last stage is ``canny``'s result, bit for bit. An array or a
    path gives float arrays (float32, or float64 from the exact chain, below) and
    a bool array of edges; a Tensor gives Tensors. In the padded modes every stage
    has the image's shape. "sobel" is the magnitude on the scale the thresholds
    use (rescaled to 0-255 for "relative", else as it is); "suppressed" is
    ``non_max_suppression`` of it, or with `thin` ``thin_suppression`` of the blur
    (in the exact chain, the same rules on whole numbers); "thresholded" (the
    double threshold's 255/50/0 classes, outside the mask 0) costs a pass of its
    own and comes only when asked for. The arguments are checked, and a path is read as ``canny``
    reads it, by this call, before the first pair is asked for. Nothing is printed.

    The stages are those of the arithmetic ``canny`` computes the image in
    (`arithmetic`, as ``canny`` takes it). In the exact chain (an integer image
    under "auto" or "exact") they are computed in whole numbers with NumPy and
    shown as float64 arrays on the scales above: the blur is its numerator over
    159**blur, the magnitudes the square roots of the whole squared ones
    (rescaled so that the largest is 255 for "relative"); "thresholded" is
    float32 as in the float32 chain, and the edges are the exact chain's own.
    """
    options = EdgeOptions(
        low,
        high,
        blur,
        thin,
        max_pixels=max_pixels,
        mode=mode,
        cval=cval,
        sigma=sigma,
        thresholds=thresholds,
        max_scans=max_scans,
        arithmetic=arithmetic,
    )
    return stages(as_image(image, options.max_pixels, options.max_scans), options, mask, thresholded=thresholded)


@overload
def canny(
    image: Tensor,
    low: float | None = None,
    high: float | None = None,
    *,
    mode: str = "reflect",
    cval: float = 0.0,
    blur: int | None = None,
    sigma: float | None = None,
    thresholds: str = "relative",
    mask: npt.ArrayLike | None = None,
    thin: bool = False,
    threads: int | None = None,
    max_pixels: int = DEFAULT_MAX_PIXELS,
    max_scans: int = DEFAULT_MAX_SCANS,
    arithmetic: str = "auto",
) -> Tensor: ...


@overload
def canny(
    image: StrPath | npt.ArrayLike,
    low: float | None = None,
    high: float | None = None,
    *,
    mode: str = "reflect",
    cval: float = 0.0,
    blur: int | None = None,
    sigma: float | None = None,
    thresholds: str = "relative",
    mask: npt.ArrayLike | None = None,
    thin: bool = False,
    threads: int | None = None,
    max_pixels: int = DEFAULT_MAX_PIXELS,
    max_scans: int = DEFAULT_MAX_SCANS,
    arithmetic: str = "auto",
) -> npt.NDArray[np.bool_]: ...


def canny(
    image: ImageSource,
    low: float | None = None,
    high: float | None = None,
    *,
    mode: str = "reflect",
    cval: float = 0.0,
    blur: int | None = None,
    sigma: float | None = None,
    thresholds: str = "relative",
    mask: npt.ArrayLike | None = None,
    thin: bool = False,
    threads: int | None = None,
    max_pixels: int = DEFAULT_MAX_PIXELS,
    max_scans: int = DEFAULT_MAX_SCANS,
    arithmetic: str = "auto",
) -> Image:
    """Find the edges of a grayscale image with a Canny-style detector.

    The stages, each one of orvandel's operations on the previous result:

    1. Smoothing: `blur` passes of a 5 x 5 Gaussian kernel (weights / 159), or with
       `sigma` one Gaussian of that standard deviation, a row pass then a column pass.
    2. The Sobel gradient magnitude, scaled so that its largest value is 255 (with
       ``thresholds="relative"``) or as it is.
    3. Non-maximum suppression: a pixel stays only when it is at least as large as both
       neighbours along one of the four lines through it (horizontal, vertical, either
       diagonal); the others become 0.
    4. Hysteresis: pixels at or above `high` are edges, and so are pixels at or above
       `low` joined to an edge through such pixels (8-connected).

    Parameters
    ----------
    image : array_like, path or Tensor
        A 2-D array of a bool, integer or real dtype (anything ``numpy.asarray`` takes);
        the path of an image file (str, bytes or os.PathLike), read at its own depth
        (8-bit, 16-bit or float; colour converted to gray as OpenCV converts it) once its
        header has shown that it is within `max_pixels`; or a rank-2 Tensor.
    low, high : float, optional
        The weak- and strong-edge thresholds, `low` <= `high`, in the units `thresholds`
        names. Defaults: 20.0 and 60.0; 0.8 and 0.9 for quantiles.
    mode : {"reflect", "nearest", "constant", "valid"}, keyword-only, optional
        How the image is extended past its edges, so that the result has the image's
        shape: "reflect" (the default) mirrors it without repeating the edge pixel
        (``numpy.pad``'s "reflect", OpenCV's default border), "nearest" repeats the edge
        pixel, "constant" is `cval` all round. "valid" does not extend it: the result is
        smaller by the chain's reach on every side (2 * blur + 1 pixels, or
        floor(4 * sigma + 0.5) + 1).
    cval : float, keyword-only, optional
        The value outside the image for mode "constant". Default 0.0.
    blur : int, keyword-only, optional
        The number of passes of the 5 x 5 Gaussian, at least 1. Default 1, unless `sigma`
        is given. One pass smooths with a standard deviation of 1.155 pixels (its
        variance along each axis is 212 / 159 = 4 / 3), and n passes with sqrt(n) times
        that: 2 passes about sigma=1.63, 3 passes 2.0.
    sigma : float, keyword-only, optional
        Smooth with one Gaussian of this standard deviation (> 0) instead: weights
        exp(-k**2 / (2 sigma**2)) for k = -r .. r, r = floor(4 * sigma + 0.5), normalised
        in double precision and rounded to float32. Not together with `blur`.
    thresholds : {"relative", "absolute", "quantile"}, keyword-only, optional
        "relative" (the default): the magnitudes are rescaled so that the image's strongest
        is 255, and the thresholds are on that scale. "absolute": the magnitudes are not
        rescaled, so the thresholds are in the image's own units (for a uint8 image a
        step from 0 to 255 gives a magnitude of 1020) and mean the same on every image and
        every tile. "quantile": `low` and `high` are levels in [0, 1] and the thresholds
        are those quantiles of the magnitudes over the result's pixels (inside `mask`),
        NaN left out, as ``numpy.quantile(..., method="lower")`` gives them.
    mask : array_like of bool, keyword-only, optional
        The image's shape: only pixels where it is True can be edges, and edges connect
        only through them. Default: everywhere.
    thin : bool, keyword-only, optional
        One-pixel-wide edges, for tracing contours: stage 3 compares each pixel only with
        its two neighbours across the edge (along the line nearest the Sobel gradient's
        direction) and keeps one pixel of two equal ones. Default False.
    threads : int or None, keyword-only, optional
        The number of threads to compute with; 0 means one per core, though an image of
        fewer than 2**14 pixels per thread gets fewer. None (the default) takes the
        environment variable ``ORVANDEL_THREADS``, else does as 0. The result is the same
        for every count.
    max_pixels : int, keyword-only, optional
        The most pixels (width x height, as the file's header declares them) a file given
        by path may have; a larger one is refused before any pixel is decoded, and so is
        one whose size its header does not state in a form read here (OpenEXR, Radiance
        HDR, AVIF, DICOM: convert it, or pass 0). 0 means no limit. Default
        ``DEFAULT_MAX_PIXELS`` (178956970, where Pillow refuses too).
    max_scans : int, keyword-only, optional
        The most scans a JPEG given by path may hold: a progressive JPEG is decoded scan
        by scan, each a pass over the whole image, so a small file of thousands of scans
        takes minutes to decode. Counted, and a file over it refused, before decoding.
        0 means no limit. Default ``DEFAULT_MAX_SCANS`` (100; encoders write about 10).
    arithmetic : {"auto", "exact", "float32"}, keyword-only, optional
        What the chain computes in. "exact": whole numbers, with no rounding anywhere (see
        Notes), for images of bool, uint8 or uint16 pixels, with `blur` up to 3 (8-bit)
        or 2 (16-bit), and in mode "constant" a whole-number `cval` within the pixels'
        range; anything else is refused (a float array or a Tensor with TypeError, the
        rest with ValueError), never converted behind your back: convert an image of
        whole numbers with ``.astype(numpy.uint16)``. "float32": the stage functions'
        single-precision chain, for every input; in mode "valid" its result equals the
        stage functions' bit for bit. "auto" (the default): "exact" wherever it can
        compute the image, else "float32", so float images, Tensors, `sigma` (a Gaussian
        of any sigma has no integer weights) and the cases above run in float32.

    Returns
    -------
    ndarray of bool or Tensor
        For an array or a path, a bool array: True on edges, of the image's shape (smaller
        in mode "valid"). For a Tensor, a Tensor of 255.0 on edges and 0.0 elsewhere.

    Raises
    ------
    TypeError
        If an argument is of the wrong type: the image's or the mask's dtype, a threshold
        or `sigma` that is not a real number, a bool where an int is wanted.
    ValueError
        If a value is out of its range: a threshold negative, not finite, above 1 for
        quantiles, `low` > `high`; `blur` < 1, `sigma` <= 0, both given; an unknown mode;
        the image not 2-D (a colour image: "pass one channel or convert to gray first") or
        too small for mode "valid"; the mask's shape; a file declaring more than
        `max_pixels` pixels, or no size under a limit, or a JPEG of more than `max_scans`
        scans; with ``thresholds="relative"``, an image holding infinite values (their
        gradient is infinite, so every other magnitude would be rescaled to 0), or finite
        ones so large that the gradient overflows float32: replace or scale them
        (``numpy.nan_to_num``) or use absolute thresholds. NaN pixels are kept;
        every comparison with them is false, so they are never edges.
    OSError
        If the file cannot be opened: FileNotFoundError, IsADirectoryError,
        PermissionError, naming the path.
    RuntimeError
        If the file's bytes are not an image OpenCV can decode, or are cut short (a PNG
        or JPEG that ends before its image data does, which OpenCV would fill in).

    Notes
    -----
    Every result is exactly reproducible: the same bits on every CPU, at every SIMD level
    the kernels pick at run time, and for every thread count. In the padded modes the
    result is, bit for bit, the "valid" result of ``numpy.pad(image, reach, mode)``.

    "Exact" means two things. The integer chain (integer images) has no rounding at all:
    it blurs with the integer kernel and keeps the numerators (n passes are whole
    numbers over 159**n), compares squared gradient magnitudes, which are whole numbers,
    and turns every threshold test into a comparison of whole numbers, so its edges are
    those of the chain computed in real numbers. The float32 chain (float images and
    Tensors) rounds every operation to float32, in one fixed order, with no fused
    multiply-add and no reassociation: exact to that order, not to the real numbers. The
    two agree except where two float32 magnitudes tie or cross a threshold by rounding:
    on the camera picture of scikit-image, on no pixel at the defaults.

    Unlike the classic Canny detector, the default suppression uses the magnitude alone,
    without the gradient's direction, and keeps ties: an edge can be more than one pixel
    wide; ``thin=True`` gives edges one pixel wide.

    The interpreter lock is released while the edges are computed, so other Python
    threads run meanwhile.

    Examples
    --------
    A bright disk on a dark ground, with the default thresholds:

    >>> import numpy as np
    >>> import orvandel
    >>> yy, xx = np.mgrid[:16, :16]
    >>> disk = np.where(np.hypot(yy - 7.5, xx - 7.5) < 5, 200, 0).astype(np.uint8)
    >>> edges = orvandel.canny(disk, thin=True)
    >>> edges.shape, edges.dtype
    ((16, 16), dtype('bool'))
    >>> for row in edges[3:13]:
    ...     print("".join("#" if v else "-" for v in row))
    -----######-----
    ----##----##----
    ---##------##---
    ---#--------#---
    ---#--------#---
    ---#--------#---
    ---#--------#---
    ---##------##---
    ----##----##----
    -----######-----

    From a file, with a wider Gaussian and thresholds in the file's own units:

    >>> edges = orvandel.canny("photo.png", 40, 120, sigma=2, thresholds="absolute")  # doctest: +SKIP
    """
    options = EdgeOptions(
        low,
        high,
        blur,
        thin,
        threads,
        max_pixels,
        mode=mode,
        cval=cval,
        sigma=sigma,
        thresholds=thresholds,
        max_scans=max_scans,
        arithmetic=arithmetic,
    )
    return detect(as_image(image, options.max_pixels, options.max_scans), options, mask)
