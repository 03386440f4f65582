"""NumPy float32 forms of the image operations, written from their arithmetic.

Each output element is built by the same single-precision operations in the
same order as the native code: one rounded product per tap, added to a float32
sum that starts at +0.0, kernel rows outer and columns inner. NumPy works
across whole arrays, but every element still sees exactly that sequence.
These are the expected values of the bit-exact tests; they share no code with
the module.
"""

import numpy as np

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


def gaussian_kernel():
    """The weights divided entry by entry by 159, one float32 division each."""
    return np.array(GAUSSIAN_WEIGHTS, dtype=F32) / F32(159)


def conv(image, kernel):
    rows, cols = image.shape
    kh, kw = kernel.shape
    out_rows, out_cols = rows - kh + 1, cols - kw + 1
    s = np.zeros((out_rows, out_cols), dtype=F32)
    with np.errstate(all="ignore"):
        for k in range(kh):
            for l in range(kw):
                s = s + image[k:k + out_rows, l:l + out_cols] * kernel[k, l]
    assert s.dtype == F32
    return s


def gaussian_blur(image, times=1):
    kernel = gaussian_kernel()
    out = image
    for _ in range(times):
        out = conv(out, kernel)
    return out


def sobel_operator(image):
    gx = conv(image, SOBEL_X)
    gy = conv(image, SOBEL_Y)
    with np.errstate(all="ignore"):
        magnitude = np.sqrt(gx * gx + gy * gy)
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


def assert_same_bits(expected, actual):
    """Equal shapes, NaN in the same places and every other value to the bit."""
    expected = np.asarray(expected, dtype=F32)
    actual = np.asarray(actual, dtype=F32)
    assert actual.shape == expected.shape
    nan_e, nan_a = np.isnan(expected), np.isnan(actual)
    assert np.array_equal(nan_e, nan_a), f"NaN at {np.argwhere(nan_e != nan_a)[:5].tolist()}"
    bits_e = expected.view(np.uint32)[~nan_e]
    bits_a = actual.view(np.uint32)[~nan_a]
    if not np.array_equal(bits_e, bits_a):
        where = np.argwhere((expected.view(np.uint32) != actual.view(np.uint32)) & ~nan_e)[:5]
        details = [(tuple(p), float(expected[tuple(p)]), float(actual[tuple(p)])) for p in where.tolist()]
        raise AssertionError(f"values differ at (index, expected, actual): {details}")
