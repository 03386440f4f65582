"""gaussian_blur and sobel_operator: checks and messages, the progress line, and
every result against the NumPy float32 reference, bit for bit."""

import contextlib
import io
from pathlib import Path

import cv2
import numpy as np
import pytest
import skimage.data

from orvandel._orvandel import Tensor, gaussian_blur, sobel_operator
from tests.python.support import (
    assert_same_bits,
    read_image,
    ref_gaussian_blur,
    ref_sobel_operator,
    to_array,
    to_tensor,
)

LINE = "gaussian_blur\n"
SPECIALS = np.array([np.nan, -np.nan, np.inf, -np.inf, -0.0, 0.0, 1e-45], dtype=np.float32)
SAMPLES = ["camera.png", "coins.png", "moon.png", "text.png", "astronaut.png", "brick.png"]


def random_image(seed, rows, cols, special=0.0):
    rng = np.random.default_rng(seed)
    image = rng.uniform(-300, 300, (rows, cols)).astype(np.float32)
    mask = rng.random((rows, cols)) < special
    image[mask] = rng.choice(SPECIALS, mask.sum())
    return image


def sample(name):
    image = read_image(Path(skimage.data.data_dir) / name, cv2.IMREAD_GRAYSCALE)
    assert image is not None, name
    return image.astype(np.float32)


# ---------------------------------------------------------------- checks, messages, progress line


@pytest.mark.parametrize(
    "call, dims, lines",
    [
        (lambda t: gaussian_blur(t), [6, 8], 1),
        (lambda t: gaussian_blur(t, 1), [6, 8], 1),
        (lambda t: gaussian_blur(image=t, times=1), [6, 8], 1),
        (lambda t: gaussian_blur(t, times=2), [2, 4], 2),
        (lambda t: sobel_operator(t), [8, 10], 0),
        (lambda t: sobel_operator(image=t), [8, 10], 0),
    ],
)
def test_extents_and_progress_lines(capfd, call, dims, lines):
    out = call(Tensor(10, 12))
    assert isinstance(out, Tensor)
    assert out.rank == 2 and out.dims == dims
    assert capfd.readouterr().out == LINE * lines


def test_progress_line_bypasses_sys_stdout(capfd):
    captured = io.StringIO()
    with contextlib.redirect_stdout(captured):
        gaussian_blur(Tensor(9, 9), 2)
    assert captured.getvalue() == ""
    assert capfd.readouterr().out == LINE * 2


@pytest.mark.parametrize(
    "call, message, lines",
    [
        (lambda: gaussian_blur(Tensor(10, 10), 0), "gaussian_blur: times must be >= 1", 0),
        (lambda: gaussian_blur(Tensor(10, 10), -3), "gaussian_blur: times must be >= 1", 0),
        (lambda: gaussian_blur(Tensor(30)), "conv: must have rank 2", 1),
        (lambda: gaussian_blur(Tensor(), 2), "conv: must have rank 2", 1),
        (lambda: gaussian_blur(Tensor(3, 7)), "conv: kernel 5x5 is larger than the 3x7 image", 1),
        (lambda: gaussian_blur(Tensor(4, 7), 2), "conv: kernel 5x5 is larger than the 0x3 image", 2),
        (lambda: sobel_operator(Tensor(9)), "conv: must have rank 2", 0),
        (lambda: sobel_operator(Tensor(3, 3, 3)), "conv: must have rank 2", 0),
        (lambda: sobel_operator(Tensor(1, 5)), "conv: kernel 3x3 is larger than the 1x5 image", 0),
        (lambda: sobel_operator(Tensor(5, 1)), "conv: kernel 3x3 is larger than the 5x1 image", 0),
    ],
)
def test_errors(capfd, call, message, lines):
    with pytest.raises(RuntimeError) as info:
        call()
    assert str(info.value) == message
    assert capfd.readouterr().out == LINE * lines


@pytest.mark.parametrize(
    "call",
    [
        lambda: gaussian_blur(None),
        lambda: gaussian_blur(Tensor(9, 9), 1.0),
        lambda: gaussian_blur(Tensor(9, 9), 2**31),
        lambda: gaussian_blur([[1.0] * 9] * 9),
        lambda: sobel_operator(None),
        lambda: sobel_operator(Tensor(9, 9), 1),
    ],
)
def test_refused_arguments(capfd, call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call()
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize(
    "call, dims",
    [
        (lambda: gaussian_blur(Tensor(4, 9)), [0, 5]),
        (lambda: gaussian_blur(Tensor(8, 8), 2), [0, 0]),
        (lambda: sobel_operator(Tensor(2, 5)), [0, 3]),
        (lambda: sobel_operator(Tensor(6, 2)), [4, 0]),
    ],
)
def test_empty_results(capfd, call, dims):
    out = call()
    assert out.dims == dims and out.length == 0
    capfd.readouterr()


# ---------------------------------------------------------------- values, bit for bit


@pytest.mark.parametrize(
    "image, expected",
    [
        ([[0, 0, 1]] * 3, [[255.0]]),
        ([[0, 0, 0], [0, 0, 0], [1, 1, 1]], [[255.0]]),
        ([[0, 0, 1], [0, 0, 2.5], [0, 0, 1]], [[254.99998474121094]]),  # largest magnitude 7
        ([[3.0] * 4] * 3, [[0.0, 0.0]]),  # flat: zeros, not NaN
        ([[3, 3, 3, 3], [3, 3, 3, 3], [3, 3, 3, np.nan]], [[0.0, np.nan]]),
        ([[0, 0, 1, np.nan], [0, 0, 1, 1], [0, 0, 1, 1]], [[255.0, np.nan]]),
    ],
)
def test_sobel_examples(image, expected):
    assert_same_bits(to_array(sobel_operator(to_tensor(image))), expected)


@pytest.mark.parametrize("value, expected", [(255.0, 255.0000457763672), (100.0, 100.0)])
def test_blur_of_a_constant_image(capfd, value, expected):
    out = to_array(gaussian_blur(to_tensor(np.full((7, 9), value))))
    assert_same_bits(out, np.full((3, 5), expected))
    capfd.readouterr()


@pytest.mark.parametrize(
    "seed, rows, cols, special",
    [
        (1, 5, 5, 0.0),
        (2, 9, 67, 0.0),
        (3, 17, 33, 0.05),
        (4, 40, 23, 0.01),
        (5, 13, 70, 0.2),
    ],
)
@pytest.mark.parametrize("times", [1, 2, 3])
def test_random_images_match_the_reference(capfd, seed, rows, cols, special, times):
    image = random_image(seed, rows + 8, cols + 8, special)
    t = to_tensor(image)
    assert_same_bits(to_array(gaussian_blur(t, times)), ref_gaussian_blur(image, times))
    assert_same_bits(to_array(sobel_operator(t)), ref_sobel_operator(image))
    assert_same_bits(to_array(t), image)
    assert capfd.readouterr().out == LINE * times


@pytest.mark.parametrize("name", SAMPLES)
def test_sample_images_match_the_reference(capfd, name):
    image = sample(name)
    t = to_tensor(image)
    for times in (1, 2, 3):
        blurred = gaussian_blur(t, times)
        expected = ref_gaussian_blur(image, times)
        assert_same_bits(to_array(blurred), expected)
    assert_same_bits(to_array(sobel_operator(t)), ref_sobel_operator(image))
    assert_same_bits(to_array(sobel_operator(gaussian_blur(t))), ref_sobel_operator(ref_gaussian_blur(image)))
    assert_same_bits(to_array(t), image)
    assert capfd.readouterr().out == LINE * 7
