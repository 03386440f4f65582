"""Images of several megabytes, whose element arrays come from recycled blocks.

Freed image-sized arrays are kept for the next result of about their size,
and a result that its operation overwrites whole is not cleared first. So the
memory under every result here last held NaN, left on purpose, and the result
must still be exactly the NumPy reference; a fresh Tensor must still be zeros.
"""

import os

import numpy as np
import pytest

import orvandel as o
from tests.python import support
from tests.python.support import assert_same_bits

# 4.4 MB and 33 MB of float32: both above the size from which arrays are recycled.
LARGE = (1100, 1000)
UHD = (2160, 3840)
# How many freed blocks the storage keeps, at most.
KEPT = 4
# AddressSanitizer needs every array from the ordinary allocator, so the
# sanitized build recycles nothing (make test-sanitize preloads its runtime).
RECYCLES = "libasan" not in os.environ.get("LD_PRELOAD", "")


def address(t):
    return o.to_numpy(t).__array_interface__["data"][0]


def freed_nan_blocks(shape):
    """Frees KEPT tensors of `shape` full of NaN and answers where their elements were.

    Tensors of both large sizes are made first and freed last: they take
    whatever blocks earlier tests left for reuse, so that the NaN ones are the
    blocks kept, and theirs are not.
    """
    holding = [o.Tensor(*s) for s in (LARGE, UHD) for _ in range(KEPT)]
    nans = [o.from_numpy(np.full(shape, np.nan, np.float32)) for _ in range(KEPT)]
    addresses = {address(t) for t in nans}
    del nans
    del holding
    return addresses


def picture(shape, seed=3):
    """Gray levels with sharp and soft edges, flat areas and a few NaN and infinite pixels."""
    rows, cols = shape
    rng = np.random.default_rng(seed)
    yy, xx = np.mgrid[:rows, :cols]
    img = 60 + 40 * np.sin(xx / 37.0) * np.cos(yy / 53.0) + rng.normal(0, 4, shape)
    img[rows // 5 : rows // 2, cols // 6 : cols // 2] = 210
    img[np.hypot(yy - rows * 0.6, xx - cols * 0.7) < min(shape) / 5] = 140
    img[rows - 40 :, :] = 90  # a flat band
    img = img.astype(np.float32)
    for value in (np.nan, np.inf, -np.inf):
        img[tuple(rng.integers(0, n, 3) for n in shape)] = value
    return img


# Each operation on the input it meets in the chain, from the NumPy reference.
OPERATIONS = {
    "gaussian_blur": (lambda t: o.gaussian_blur(t), lambda a: support.ref_gaussian_blur(a)),
    "gaussian_blur x2": (lambda t: o.gaussian_blur(t, 2), lambda a: support.ref_gaussian_blur(a, 2)),
    "sobel_operator": (o.sobel_operator, support.ref_sobel_operator),
    "non_max_suppression": (o.non_max_suppression, support.ref_non_max_suppression),
    "double_threshold": (lambda t: o.double_threshold(t, 20, 60), lambda a: support.ref_double_threshold(a, 20, 60)),
    "hysterisis": (lambda t: o.hysterisis(t, 20, 60), lambda a: support.ref_hysterisis(a, 20, 60)),
}
INPUT_OF = {
    "gaussian_blur": "image",
    "gaussian_blur x2": "image",
    "sobel_operator": "blurred",
    "non_max_suppression": "sobel",
    "double_threshold": "suppressed",
    "hysterisis": "suppressed",
}


def chain_inputs(shape):
    image = picture(shape)
    blurred = support.ref_gaussian_blur(image)
    sobel = support.ref_sobel_operator(blurred)
    return {"image": image, "blurred": blurred, "sobel": sobel, "suppressed": support.ref_non_max_suppression(sobel)}


@pytest.fixture(scope="module")
def large_inputs():
    return chain_inputs(LARGE)


@pytest.fixture(scope="module")
def uhd_inputs():
    return chain_inputs(UHD)


@pytest.mark.parametrize(
    "make",
    [lambda s: o.Tensor(*s), lambda s: o.Tensor(2, list(s)), lambda s: o.Tensor(s[0], 2, s[1] // 2)],
    ids=["Tensor(*dims)", "Tensor(rank, dims)", "rank 3"],
)
@pytest.mark.parametrize("shape", [LARGE, UHD], ids=["1100x1000", "3840x2160"])
def test_fresh_tensor_is_zeros_in_a_recycled_block(make, shape):
    blocks = freed_nan_blocks(shape)
    t = make(shape)
    if RECYCLES:
        assert address(t) in blocks
    assert not o.to_numpy(t).view(np.uint32).any()


def run_operation(name, inputs, capfd):
    native, numpy_form = OPERATIONS[name]
    given = inputs[INPUT_OF[name]]
    t = o.from_numpy(given)
    blocks = freed_nan_blocks(given.shape)
    result = native(t)
    capfd.readouterr()  # the blur's progress lines
    if RECYCLES:
        assert address(result) in blocks
    assert_same_bits(numpy_form(given), o.to_numpy(result))
    assert_same_bits(given, o.to_numpy(t))  # the input is left as it was


@pytest.mark.parametrize("name", OPERATIONS)
def test_operation_on_a_large_image_matches_numpy(name, large_inputs, capfd):
    run_operation(name, large_inputs, capfd)


@pytest.mark.slow
@pytest.mark.parametrize("name", OPERATIONS)
def test_operation_on_a_uhd_image_matches_numpy(name, uhd_inputs, capfd):
    run_operation(name, uhd_inputs, capfd)
