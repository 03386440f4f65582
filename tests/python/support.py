"""What the Python tests share: paths and messages, argument stand-ins, the
moves between NumPy and Tensor, test images (drawn and sample pictures), image
files through OpenCV's codecs, the stage functions' chain, the independent
NumPy reference of the edge chain, and the two references of the exact
integer edge chain.

conftest.py picks which orvandel package the run imports before it imports
this module, so the package is imported here at the top like anywhere else.
"""

import itertools
import math
import struct
import zlib
from fractions import Fraction
from pathlib import Path

import cv2
import numpy as np
import pytest
from scipy import ndimage

import orvandel
from orvandel._manifest import MANIFEST_NAME
from orvandel._orvandel import from_list

# ---------------------------------------------------------------- paths and messages

ROOT = Path(__file__).resolve().parents[2]

# The start of pybind11's error for a value its cast refuses inside a call;
# the rest names the value's Python type.
CAST_FAILURE = r"^Unable to cast Python instance of type "


# ---------------------------------------------------------------- argument stand-ins


class Index:
    """An int only through __index__: not an int instance."""

    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class Floaty:
    """A number only through __float__."""

    def __float__(self):
        return 2.75


# ---------------------------------------------------------------- NumPy <-> Tensor
# In through from_list and out through Tensor.get, so that the operation tests
# do not rest on orvandel._detector.


def to_tensor(image):
    """A rank-2 Tensor holding the float32 values of `image`."""
    return from_list(np.asarray(image, dtype=np.float32).tolist())


def to_array(t):
    """The elements of a rank-2 Tensor as a float32 array."""
    assert t.rank == 2
    rows, cols = t.dims
    return np.array([[t.get(r, c) for c in range(cols)] for r in range(rows)], dtype=np.float32).reshape(rows, cols)


def elements(t):
    """Every element of a Tensor of any rank, in row-major order."""
    return [t.get(*i) for i in itertools.product(*map(range, t.dims))]


# ---------------------------------------------------------------- test images

# NaN of both signs, the infinities and both zeros.
SPECIALS = (math.nan, -math.nan, math.inf, -math.inf, 0.0, -0.0)


def random_image(seed, rows, cols, *, span=(-300, 300), ties=0.0, top=3, special=0.0, specials=SPECIALS):
    """A float32 array of uniform values in `span`; a `ties` share of them small integers 0..`top`
    (equal neighbours, gradients on the suppression lines' boundaries) and a `special` share drawn
    from `specials`."""
    rng = np.random.default_rng(seed)
    a = rng.uniform(*span, (rows, cols)).astype(F32)
    a = np.where(rng.random((rows, cols)) < ties, rng.integers(0, top + 1, (rows, cols)).astype(F32), a)
    picks = np.asarray(specials, F32)[rng.integers(0, len(specials), (rows, cols))]
    return np.where(rng.random((rows, cols)) < special, picks, a).astype(F32)


def sample(name):
    """One of scikit-image's sample pictures as float32 gray (colour averaged); skipped without scikit-image."""
    skimage = pytest.importorskip("skimage")
    pixels = read_image(Path(skimage.__file__).parent / "data" / name)
    if pixels.ndim == 3:
        # OpenCV gives BGR(A); the mean of the three colours does not care about their order.
        pixels = pixels[..., :3].mean(axis=2)
    return pixels.astype(F32)


# ---------------------------------------------------------------- the stage functions' chain


def chain(image, low, high, blur=1, thin=False):
    """The edge map as the four public stage functions give it, one after another."""
    o = orvandel
    t = image if isinstance(image, o.Tensor) else o.from_numpy(image)
    blurred = o.gaussian_blur(t, blur)
    suppressed = o.thin_suppression(blurred) if thin else o.non_max_suppression(o.sobel_operator(blurred))
    return o.hysterisis(suppressed, low, high)


# ---------------------------------------------------------------- image files
# cv2.imread and cv2.imwrite keep a reference to the path string they are given
# and never release it, so every call loses the string; the sanitized run's
# leak check would report those as leaks. The files are decoded and encoded in
# memory instead, by the same codecs, with the file itself read and written by
# Python.


def read_image(path, flags=cv2.IMREAD_UNCHANGED):
    """The pixels cv2.imread(path, flags) gives for the file at path (None where it cannot decode it)."""
    data = np.frombuffer(Path(path).read_bytes(), np.uint8)
    return cv2.imdecode(data, flags) if data.size else None


def write_image(path, pixels):
    """cv2.imwrite(path, pixels): True once the file holds the encoded image."""
    ok, encoded = cv2.imencode(Path(path).suffix, pixels)
    if ok:
        Path(path).write_bytes(encoded.tobytes())
    return ok


# Image bombs: small files whose headers declare BOMB x BOMB pixels.
BOMB = 20000


def encode(ext, pixels, params=()):
    # OpenCV's Sun raster encoder reads a pixel past the last one: the pixels go in
    # with a spare row behind them, so that the sanitized run reads memory it owns.
    padded = np.zeros((pixels.shape[0] + 1, *pixels.shape[1:]), pixels.dtype)
    padded[:-1] = pixels
    ok, data = cv2.imencode(ext, padded[:-1], list(params))
    assert ok
    return data.tobytes()


def replace_once(data, old, new):
    assert data.count(old) == 1, (old, data.count(old))
    return data.replace(old, new)


def png_chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))


# Adam7's passes: first column, first row, column step, row step.
ADAM7 = ((0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2))


def png_file(samples, *, depth=8, color=0, interlaced=False, before=(), after=(), parts=1):
    """A PNG built chunk by chunk: `samples` (rows, cols[, channels]) at `depth` bits, colour type `color`.

    Every row goes in unfiltered; `before` and `after` are (type, body) chunks around the
    image data, which is split into `parts` IDAT chunks.
    """
    samples = np.asarray(samples)
    rows, cols = samples.shape[:2]

    def scanline(row):
        flat = row.reshape(-1).astype(np.uint16)
        if depth == 16:
            return flat.astype(">u2").tobytes()
        if depth == 8:
            return flat.astype(np.uint8).tobytes()
        bits = np.unpackbits(flat.astype(np.uint8)[:, None], axis=1)[:, 8 - depth :].reshape(-1)
        return np.packbits(bits).tobytes()

    passes = ADAM7 if interlaced else ((0, 0, 1, 1),)
    raw = b"".join(
        b"\x00" + scanline(samples[y, x0::dx]) for x0, y0, dx, dy in passes if x0 < cols for y in range(y0, rows, dy)
    )
    stream = zlib.compress(raw)
    cut = [len(stream) * k // parts for k in range(parts + 1)]
    return (
        b"\x89PNG\r\n\x1a\n"
        + png_chunk(b"IHDR", struct.pack(">IIBBBBB", cols, rows, depth, color, 0, 0, int(interlaced)))
        + b"".join(png_chunk(kind, body) for kind, body in before)
        + b"".join(png_chunk(b"IDAT", stream[a:b]) for a, b in itertools.pairwise(cut))
        + b"".join(png_chunk(kind, body) for kind, body in after)
        + png_chunk(b"IEND", b"")
    )


def png_bomb():
    """Gray, 8 bits, 20000 x 20000: 400 MB of zeros (a filter byte, then the row) in 389 KB.

    The zeros go in as 100 equal parts, each ended by a full flush, so that
    every part after the first compresses to the same bytes; the checksum of
    n zeros is n % 65521 in its upper half and 1 in its lower.
    """
    n = (BOMB + 1) * BOMB
    part = bytes(n // 100)
    z = zlib.compressobj(9)
    first = z.compress(part) + z.flush(zlib.Z_FULL_FLUSH)
    again = z.compress(part) + z.flush(zlib.Z_FULL_FLUSH)
    stream = first + again * 99 + z.flush()[:-4] + struct.pack(">I", (n % 65521) << 16 | 1)
    return (
        b"\x89PNG\r\n\x1a\n"
        + png_chunk(b"IHDR", struct.pack(">IIBBBBB", BOMB, BOMB, 8, 0, 0, 0, 0))
        + png_chunk(b"IDAT", stream)
        + png_chunk(b"IEND", b"")
    )


def jpeg_bomb():
    data = encode(".jpg", np.full((16, 8), 90, np.uint8))
    # SOF0: marker, length 11, 8-bit samples, height 16, width 8.
    sof = b"\xff\xc0\x00\x0b\x08"
    return replace_once(data, sof + b"\x00\x10\x00\x08", sof + struct.pack(">HH", BOMB, BOMB))


def tiff_bomb():
    data = encode(".tif", np.full((16, 8), 90, np.uint8))
    # ImageWidth and ImageLength entries: tag, SHORT, count 1, value.
    data = replace_once(data, struct.pack("<HHIHH", 256, 3, 1, 8, 0), struct.pack("<HHIHH", 256, 3, 1, BOMB, 0))
    return replace_once(data, struct.pack("<HHIHH", 257, 3, 1, 16, 0), struct.pack("<HHIHH", 257, 3, 1, BOMB, 0))


def progressive_jpeg(pixels):
    """A progressive JPEG of `pixels`: a few scans, each a pass of decoding."""
    return encode(".jpg", pixels, [cv2.IMWRITE_JPEG_PROGRESSIVE, 1])


def jpeg_scan_bomb(scans=300):
    """A 16 x 16 progressive JPEG whose last scan is repeated until it holds `scans` scans.

    Small as it is, a file built so for a large image keeps a decoder busy for a
    pass over the whole image per scan.
    """
    data = progressive_jpeg(np.full((16, 16), 90, np.uint8))
    last = data.rfind(b"\xff\xda")
    extra = scans - data.count(b"\xff\xda")
    return data[:-2] + data[last:-2] * extra + b"\xff\xd9"


def picture_files(folder, pixels, count, shift=7):
    """`count` PNGs pic0.png, pic1.png, ... in `folder`: `pixels` rolled `shift` more columns each time."""
    folder.mkdir(exist_ok=True)
    paths = []
    for k in range(count):
        path = folder / f"pic{k}.png"
        assert write_image(path, np.roll(pixels, shift * k, axis=1))
        paths.append(str(path))
    return paths


def output_names(folder):
    """The files a batch wrote into `folder`, sorted by name: the manifest it keeps there left out."""
    return sorted(path.name for path in Path(folder).iterdir() if path.name != MANIFEST_NAME)


# ---------------------------------------------------------------- reference edge chain
# NumPy float32 forms of the edge operations, written from their rules; they
# share no code with the module and are the expected values of the bit-exact
# tests.
#
# Blur and Sobel build each output element by the same single-precision
# operations in the same order as the native code: one rounded product per tap,
# added to a float32 sum that starts at +0.0, kernel rows outer and columns
# inner. NumPy works across whole arrays, but every element still sees exactly
# that sequence.

F32 = np.float32

GAUSSIAN_WEIGHTS = [
    [2, 4, 5, 4, 2],
    [4, 9, 12, 9, 4],
    [5, 12, 15, 12, 5],
    [4, 9, 12, 9, 4],
    [2, 4, 5, 4, 2],
]
SOBEL_X = np.array([[-1, 0, 1], [-2, 0, 2], [-1, 0, 1]], dtype=F32)
SOBEL_Y = np.array([[-1, -2, -1], [0, 0, 0], [1, 2, 1]], dtype=F32)

STRONG = F32(255.0)
WEAK = F32(50.0)
NONE = F32(0.0)


def gaussian_kernel():
    """The weights divided entry by entry by 159, one float32 division each."""
    return np.array(GAUSSIAN_WEIGHTS, dtype=F32) / F32(159)


def ref_conv(image, kernel):
    """Valid-region convolution, the kernel unflipped."""
    rows, cols = image.shape
    kh, kw = kernel.shape
    out_rows, out_cols = rows - kh + 1, cols - kw + 1
    s = np.zeros((out_rows, out_cols), dtype=F32)
    with np.errstate(all="ignore"):
        for i in range(kh):
            for j in range(kw):
                s = s + image[i : i + out_rows, j : j + out_cols] * kernel[i, j]
    assert s.dtype == F32
    return s


def ref_gaussian_blur(image, times=1):
    kernel = gaussian_kernel()
    out = image
    for _ in range(times):
        out = ref_conv(out, kernel)
    return out


def ref_sobel_magnitude(image):
    """sqrt(gx^2 + gy^2) of the valid region, not rescaled."""
    gx = ref_conv(image, SOBEL_X)
    gy = ref_conv(image, SOBEL_Y)
    with np.errstate(all="ignore"):
        return np.sqrt(gx * gx + gy * gy)


def ref_sobel_operator(image):
    magnitude = ref_sobel_magnitude(image)
    # Walked in storage order, a value replaces the maximum only when strictly
    # greater, so NaN never does: the result is the largest non-NaN value, or
    # the starting -2**31 when there is none.
    largest = F32(-2147483648.0)
    finite = magnitude[~np.isnan(magnitude)]
    if finite.size and finite.max() > largest:
        largest = finite.max()
    # A flat image keeps its zero magnitudes (255 / 0 would make them NaN).
    if largest == 0:
        return magnitude
    scale = F32(255) / largest
    with np.errstate(all="ignore"):
        return magnitude * scale


def ref_non_max_suppression(a):
    """Keep x where it is >= both neighbours along any of the four lines; the
    border and every other pixel become +0.0. NaN compares false."""
    a = np.asarray(a, dtype=F32)
    out = np.zeros(a.shape, dtype=F32)
    rows, cols = a.shape
    if rows <= 2 or cols <= 2:
        return out
    x = a[1:-1, 1:-1]

    def n(di, dj):
        return a[1 + di : rows - 1 + di, 1 + dj : cols - 1 + dj]

    keep = (
        (x >= n(0, -1)) & (x >= n(0, 1))
        | (x >= n(-1, 0)) & (x >= n(1, 0))
        | (x >= n(-1, -1)) & (x >= n(1, 1))
        | (x >= n(-1, 1)) & (x >= n(1, -1))
    )
    out[1:-1, 1:-1] = np.where(keep, x, NONE)
    return out


TAN_22_5 = F32(0.41421356)
TAN_67_5 = F32(2.41421356)


def ref_thin_suppression(image, rescale=True):
    """Thin suppression of ref_sobel_operator(image) (ref_sobel_magnitude(image)
    without `rescale`), from its rule: each pixel against its two neighbours
    along the line nearest the gradient (gx, gy), kept when greater than the
    first (left or above) and at least the second; the border and every other
    pixel +0.0. NaN compares false."""
    image = np.asarray(image, dtype=F32)
    s = ref_sobel_operator(image) if rescale else ref_sobel_magnitude(image)
    gx = ref_conv(image, SOBEL_X)
    gy = ref_conv(image, SOBEL_Y)
    rows, cols = s.shape
    out = np.zeros(s.shape, dtype=F32)
    if rows <= 2 or cols <= 2:
        return out
    with np.errstate(all="ignore"):
        ax, ay = np.abs(gx), np.abs(gy)
        t1, t2 = ax * TAN_22_5, ax * TAN_67_5
    assert t1.dtype == F32 and t2.dtype == F32
    horizontal = ay <= t1
    vertical = ~horizontal & (ay >= t2)
    alike = (gx < 0) == (gy < 0)
    main = ~horizontal & ~vertical & alike
    anti = ~horizontal & ~vertical & ~alike
    x = s[1:-1, 1:-1]

    def n(di, dj):
        return s[1 + di : rows - 1 + di, 1 + dj : cols - 1 + dj]

    def inner(mask):
        return mask[1:-1, 1:-1]

    keep = (
        inner(horizontal) & (x > n(0, -1)) & (x >= n(0, 1))
        | inner(vertical) & (x > n(-1, 0)) & (x >= n(1, 0))
        | inner(main) & (x > n(-1, -1)) & (x >= n(1, 1))
        | inner(anti) & (x > n(-1, 1)) & (x >= n(1, -1))
    )
    out[1:-1, 1:-1] = np.where(keep, x, NONE)
    return out


def ref_double_threshold(a, low, high):
    """255 where v >= high, else 50 where v >= low, else 0 (thresholds in float32)."""
    a = np.asarray(a, dtype=F32)
    low, high = F32(low), F32(high)
    return np.where(a >= high, STRONG, np.where(a >= low, WEAK, NONE)).astype(F32)


def ref_hysterisis(a, low, high):
    """255 on every 8-connected region of weak-or-strong pixels that holds a
    strong pixel, 0 elsewhere."""
    levels = ref_double_threshold(a, low, high)
    candidates = levels > 0
    labels, _ = ndimage.label(candidates, structure=np.ones((3, 3), dtype=bool))
    seeded = np.unique(labels[levels == STRONG])
    return np.where(np.isin(labels, seeded) & candidates, STRONG, NONE).astype(F32)


def ref_gaussian_weights(sigma):
    """The separable Gaussian's weights from their definition: exp(-k^2 / (2 sigma^2)) in
    double precision for k = -r .. r, r = floor(4 sigma + 0.5), each divided by their sum
    (added in that order), then rounded to float32."""
    r = math.floor(4.0 * sigma + 0.5)
    e = [math.exp(-(k * k) / (2.0 * sigma * sigma)) for k in range(-r, r + 1)]
    total = 0.0
    for v in e:
        total += v
    return np.array([v / total for v in e], dtype=F32)


NUMPY_MODES = {"reflect": "reflect", "nearest": "edge", "constant": "constant"}


def ref_edges(
    image, low, high, *, mode="reflect", cval=0.0, blur=1, sigma=None, thresholds="relative", mask=None, thin=False
):
    """canny's bool result from its definition: numpy.pad by the chain's reach (unless
    "valid"), the reference stages, thresholds by their mode, and the mask as NaN
    outside it before hysteresis."""
    a = np.asarray(image, dtype=F32)
    reach = (math.floor(4.0 * sigma + 0.5) if sigma else 2 * blur) + 1
    if mode == "valid":
        if mask is not None:
            mask = mask[reach:-reach, reach:-reach]
    else:
        extra = {"constant_values": F32(cval)} if mode == "constant" else {}
        a = np.pad(a, reach, NUMPY_MODES[mode], **extra)
    if sigma:
        w = ref_gaussian_weights(sigma)
        blurred = ref_conv(ref_conv(a, w[None, :]), w[:, None])
    else:
        blurred = ref_gaussian_blur(a, blur)
    relative = thresholds == "relative"
    magnitude = ref_sobel_operator(blurred) if relative else ref_sobel_magnitude(blurred)
    suppressed = ref_thin_suppression(blurred, rescale=relative) if thin else ref_non_max_suppression(magnitude)
    if thresholds == "quantile":
        values = magnitude[mask] if mask is not None else magnitude.ravel()
        values = values[~np.isnan(values)]
        low, high = np.quantile(values, [low, high], method="lower") if values.size else (np.nan, np.nan)
    if mask is not None:
        suppressed = np.where(mask, suppressed, F32(np.nan))
    return ref_hysterisis(suppressed, low, high) == STRONG


def as_array(values):
    """A Tensor's elements (through to_numpy) or anything else numpy.asarray takes, as float32."""
    if isinstance(values, orvandel.Tensor):
        return orvandel.to_numpy(values, copy=True)
    return np.asarray(values, dtype=F32)


def bits(values):
    """The uint32 bit patterns of a Tensor's or an array's float32 elements, as a flat list."""
    return as_array(values).view(np.uint32).ravel().tolist()


def assert_same_bits(actual, expected):
    """Equal shapes, NaN in the same places and every other value to the bit (so -0.0 and 0.0 differ).

    Either side may be a Tensor or anything numpy.asarray takes.
    """
    expected = as_array(expected)
    actual = as_array(actual)
    assert actual.shape == expected.shape
    nan_e, nan_a = np.isnan(expected), np.isnan(actual)
    assert np.array_equal(nan_e, nan_a), f"NaN at {np.argwhere(nan_e != nan_a)[:5].tolist()}"
    bits_e = expected.view(np.uint32)[~nan_e]
    bits_a = actual.view(np.uint32)[~nan_a]
    if not np.array_equal(bits_e, bits_a):
        where = np.argwhere((expected.view(np.uint32) != actual.view(np.uint32)) & ~nan_e)[:5]
        details = [(tuple(p), float(expected[tuple(p)]), float(actual[tuple(p)])) for p in where.tolist()]
        raise AssertionError(f"values differ at (index, expected, actual): {details}")


# ---------------------------------------------------------------- reference exact edge chain
# The integer edge chain for images of whole numbers (bool as 0/1), written
# twice from its rules: once in plain Python integers for small images, once
# with NumPy for large ones. Neither divides anything: the blur keeps the
# numerators of its passes (N_n = 159^n times the blurred image), the
# gradients and M2 = gx^2 + gy^2 follow as integers, and each threshold is an
# exact comparison between rationals, the threshold taken as the double it is.
#
# The mask is taken as canny takes it, of the image's shape (cropped to the
# result in mode "valid"), or already of the result's shape.

SOBEL_X_WEIGHTS = [[-1, 0, 1], [-2, 0, 2], [-1, 0, 1]]
SOBEL_Y_WEIGHTS = [[-1, -2, -1], [0, 0, 0], [1, 2, 1]]

# The thin rule's constants, the float32 values they are, as exact fractions.
EXACT_TAN_22_5 = Fraction(float(np.float32(0.41421356)))
EXACT_TAN_67_5 = Fraction(float(np.float32(2.41421356)))

# Each line through a pixel as its two neighbours, first then second, in the
# thin rule's order (ops/detail/thin.hpp).
HORIZONTAL = ((0, -1), (0, 1))
VERTICAL = ((-1, 0), (1, 0))
MAIN_DIAGONAL = ((-1, -1), (1, 1))  # "\": gx and gy alike
ANTI_DIAGONAL = ((-1, 1), (1, -1))  # "/"
LINES = (HORIZONTAL, VERTICAL, MAIN_DIAGONAL, ANTI_DIAGONAL)


def exact_padded(image, blur=1, mode="reflect", cval=0):
    """The image as int64 whole numbers, extended by numpy.pad by the chain's reach 2 * blur + 1 (not in "valid")."""
    a = np.asarray(image)
    assert a.dtype.kind in "bu", f"the exact chain takes whole numbers, not {a.dtype}"
    a = a.astype(np.int64)
    if mode == "valid":
        assert min(a.shape) >= 2 * (2 * blur + 1) + 1, f"{a.shape} is too small for mode valid with blur {blur}"
        return a
    reach = 2 * blur + 1
    if mode == "constant":
        assert cval == int(cval), cval
        return np.pad(a, reach, "constant", constant_values=int(cval))
    return np.pad(a, reach, NUMPY_MODES[mode])


def exact_inside(mask, image_shape, result_shape):
    """The mask over the result's pixels (None: everywhere)."""
    if mask is None:
        return None
    m = np.asarray(mask, dtype=bool)
    if m.shape == tuple(result_shape):
        return m
    assert m.shape == tuple(image_shape), (m.shape, image_shape, result_shape)
    t = (image_shape[0] - result_shape[0]) // 2
    return m[t : m.shape[0] - t, t : m.shape[1] - t]


# ----------------------------- in Python integers, pixel by pixel


def _py_correlate(a, kernel):
    """Valid-region correlation of a list of rows of ints with an unflipped kernel."""
    kh, kw = len(kernel), len(kernel[0])
    rows, cols = len(a) - kh + 1, len(a[0]) - kw + 1
    taps = [(u, v, kernel[u][v]) for u in range(kh) for v in range(kw) if kernel[u][v]]
    return [[sum(w * a[i + u][j + v] for u, v, w in taps) for j in range(cols)] for i in range(rows)]


def exact_gradients_reference(image, *, blur=1, mode="reflect", cval=0):
    """(gx, gy) of the exact chain as lists of rows of Python ints: Sobel of N_blur, the blur's numerators."""
    n = [[int(v) for v in row] for row in exact_padded(image, blur, mode, cval).tolist()]
    for _ in range(blur):
        n = _py_correlate(n, GAUSSIAN_WEIGHTS)
    return _py_correlate(n, SOBEL_X_WEIGHTS), _py_correlate(n, SOBEL_Y_WEIGHTS)


def _py_thin_line(gx, gy):
    ax, ay = abs(gx), abs(gy)
    if ay <= EXACT_TAN_22_5 * ax:
        return HORIZONTAL
    if ay >= EXACT_TAN_67_5 * ax:
        return VERTICAL
    return MAIN_DIAGONAL if (gx < 0) == (gy < 0) else ANTI_DIAGONAL


def exact_edges_reference(
    image, low, high, *, blur=1, mode="reflect", cval=0, thresholds="relative", thin=False, mask=None
):
    """canny's exact result for a small image, computed pixel by pixel in Python integers."""
    gx, gy = exact_gradients_reference(image, blur=blur, mode=mode, cval=cval)
    rows, cols = len(gx), len(gx[0])
    m2 = [[gx[i][j] ** 2 + gy[i][j] ** 2 for j in range(cols)] for i in range(rows)]
    inside = exact_inside(mask, np.shape(image), (rows, cols))

    def within(i, j):
        return inside is None or bool(inside[i][j])

    # Suppression: the frame is never kept.
    value = [[0] * cols for _ in range(rows)]
    for i in range(1, rows - 1):
        for j in range(1, cols - 1):
            x = m2[i][j]
            if thin:
                (a, b), (c, d) = _py_thin_line(gx[i][j], gy[i][j])
                keep = x > m2[i + a][j + b] and x >= m2[i + c][j + d]
            else:
                keep = any(x >= m2[i + a][j + b] and x >= m2[i + c][j + d] for (a, b), (c, d) in LINES)
            if keep:
                value[i][j] = x

    largest = max(max(row) for row in m2)
    if thresholds == "relative":
        if largest == 0:
            return np.zeros((rows, cols), bool)

        def meets(v, t):  # 255 sqrt(v) / sqrt(largest) >= t
            t = Fraction(float(t))
            return 65025 * v >= t * t * largest

    elif thresholds == "absolute":

        def meets(v, t):  # sqrt(v) / 159^blur >= t
            t = Fraction(float(t))
            return v >= t * t * 159 ** (2 * blur)

    else:
        ordered = sorted(m2[i][j] for i in range(rows) for j in range(cols) if within(i, j))
        if not ordered:
            return np.zeros((rows, cols), bool)

        def meets(v, t):
            return v >= ordered[math.floor(float(len(ordered) - 1) * float(t))]

    strong = [[within(i, j) and meets(value[i][j], high) for j in range(cols)] for i in range(rows)]
    weak = [[within(i, j) and meets(value[i][j], low) for j in range(cols)] for i in range(rows)]
    # Hysteresis: a walk from every strong pixel through 8-connected weak ones.
    edges = np.zeros((rows, cols), bool)
    todo = [(i, j) for i in range(rows) for j in range(cols) if strong[i][j]]
    for i, j in todo:
        edges[i, j] = True
    while todo:
        i, j = todo.pop()
        for a in (-1, 0, 1):
            for b in (-1, 0, 1):
                p, q = i + a, j + b
                if 0 <= p < rows and 0 <= q < cols and weak[p][q] and not edges[p, q]:
                    edges[p, q] = True
                    todo.append((p, q))
    return edges


# ----------------------------- with NumPy, whole arrays at a time


def _np_correlate(a, kernel):
    """Valid-region correlation in int64, refusing any value that could overflow it."""
    k = np.asarray(kernel, dtype=np.int64)
    assert int(np.abs(a).max(initial=0)) * int(np.abs(k).sum()) < 2**63
    kh, kw = k.shape
    rows, cols = a.shape[0] - kh + 1, a.shape[1] - kw + 1
    s = np.zeros((rows, cols), dtype=np.int64)
    for u in range(kh):
        for v in range(kw):
            if k[u, v]:
                s += k[u, v] * a[u : u + rows, v : v + cols]
    return s


def exact_gradients_numpy(image, *, blur=1, mode="reflect", cval=0):
    """(gx, gy, M2) of the exact chain: gx and gy int64, M2 uint64, or Python ints (object) past 2^64."""
    n = exact_padded(image, blur, mode, cval)
    for _ in range(blur):
        n = _np_correlate(n, GAUSSIAN_WEIGHTS)
    gx, gy = _np_correlate(n, SOBEL_X_WEIGHTS), _np_correlate(n, SOBEL_Y_WEIGHTS)
    ax, ay = np.abs(gx).astype(np.uint64), np.abs(gy).astype(np.uint64)
    if int(ax.max(initial=0)) ** 2 + int(ay.max(initial=0)) ** 2 < 2**64:
        return gx, gy, ax * ax + ay * ay
    ax, ay = ax.astype(object), ay.astype(object)
    return gx, gy, ax * ax + ay * ay


def _np_at_least(values, t):
    """values >= the integer t, for a t past the dtype's range too."""
    if values.dtype != object and t > int(np.iinfo(values.dtype).max):
        return np.zeros(values.shape, bool)
    return np.asarray(values >= t, dtype=bool)


def exact_suppressed_numpy(m2, gx, gy, thin=False):
    """The suppression stage on M2: each pixel's M2 where kept, else 0; the frame 0."""
    out = np.zeros_like(m2)
    rows, cols = m2.shape
    if rows < 3 or cols < 3:
        return out
    x = m2[1:-1, 1:-1]

    def n(di, dj):
        return m2[1 + di : rows - 1 + di, 1 + dj : cols - 1 + dj]

    def along(line, first=np.greater_equal):
        (a, b), (c, d) = line
        return first(x, n(a, b)) & (x >= n(c, d))

    if thin:
        gx, gy = gx[1:-1, 1:-1], gy[1:-1, 1:-1]
        ax, ay = np.abs(gx), np.abs(gy)
        # |gy| <= (p / q) |gx| as q |gy| <= p |gx|: in int64 while the products fit, else in Python ints.
        top = max(int(ax.max(initial=0)), int(ay.max(initial=0)))
        if top * max(EXACT_TAN_22_5.denominator, EXACT_TAN_67_5.numerator) >= 2**63:
            ax, ay = ax.astype(object), ay.astype(object)
        horizontal = ay * EXACT_TAN_22_5.denominator <= ax * EXACT_TAN_22_5.numerator
        vertical = ~horizontal & (ay * EXACT_TAN_67_5.denominator >= ax * EXACT_TAN_67_5.numerator)
        diagonal = ~horizontal & ~vertical
        alike = (gx < 0) == (gy < 0)
        keep = (
            horizontal & along(HORIZONTAL, np.greater)
            | vertical & along(VERTICAL, np.greater)
            | diagonal & alike & along(MAIN_DIAGONAL, np.greater)
            | diagonal & ~alike & along(ANTI_DIAGONAL, np.greater)
        )
    else:
        keep = along(HORIZONTAL) | along(VERTICAL) | along(MAIN_DIAGONAL) | along(ANTI_DIAGONAL)
    out[1:-1, 1:-1] = np.where(keep, x, 0)
    return out


def exact_threshold_numpy(t, thresholds, blur, largest, ordered):
    """The least integer value that meets threshold t: a test of v >= T instead of one between rationals."""
    if thresholds == "quantile":
        return int(ordered[math.floor(float(ordered.size - 1) * float(t))])
    t = Fraction(float(t))
    if thresholds == "relative":  # 65025 v >= t^2 largest
        return math.ceil(t * t * int(largest) / 65025)
    return math.ceil(t * t * 159 ** (2 * blur))


def exact_edges_numpy(
    image, low, high, *, blur=1, mode="reflect", cval=0, thresholds="relative", thin=False, mask=None
):
    """canny's exact result, as exact_edges_reference gives it, for images of any size."""
    gx, gy, m2 = exact_gradients_numpy(image, blur=blur, mode=mode, cval=cval)
    inside = exact_inside(mask, np.shape(image), m2.shape)
    none = np.zeros(m2.shape, bool)
    largest = m2.max()
    ordered = np.sort(m2[inside] if inside is not None else m2.ravel())
    if (thresholds == "relative" and largest == 0) or (thresholds == "quantile" and ordered.size == 0):
        return none
    value = exact_suppressed_numpy(m2, gx, gy, thin)
    t_low, t_high = (exact_threshold_numpy(t, thresholds, blur, largest, ordered) for t in (low, high))
    weak, strong = _np_at_least(value, t_low), _np_at_least(value, t_high)
    if inside is not None:
        weak, strong = weak & inside, strong & inside
    candidates = weak | strong
    labels, _ = ndimage.label(candidates, structure=np.ones((3, 3), dtype=bool))
    return np.isin(labels, np.unique(labels[strong])) & candidates
