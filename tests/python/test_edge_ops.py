"""non_max_suppression, double_threshold and hysterisis against the NumPy
reference, bit for bit, plus their worked examples, checks and messages."""

import math
import os

import cv2
import numpy as np
import pytest
import skimage

from orvandel._orvandel import Tensor, double_threshold, hysterisis, non_max_suppression
from tests.python import support
from tests.python.support import (
    assert_same_bits,
    read_image,
    ref_double_threshold,
    ref_hysterisis,
    ref_non_max_suppression,
    to_array,
    to_tensor,
)

NAN = math.nan
INF = math.inf
SKIMAGE_DATA = os.path.join(os.path.dirname(skimage.__file__), "data")


def run_all(a, thresholds):
    """Runs every operation on `a`, compares each with the reference, and
    checks that the caller's tensor is left as it was."""
    t = to_tensor(a)
    assert_same_bits(to_array(non_max_suppression(t)), ref_non_max_suppression(a))
    for low, high in thresholds:
        assert_same_bits(to_array(double_threshold(t, low, high)), ref_double_threshold(a, low, high))
        assert_same_bits(to_array(hysterisis(t, low, high)), ref_hysterisis(a, low, high))
    assert_same_bits(to_array(t), a)


def random_image(seed, rows, cols):
    """Ties among small integers, a spread across both thresholds, and NaN,
    infinities, both zeros and the thresholds themselves sprinkled in."""
    return support.random_image(
        seed, rows, cols, span=(-20, 160), ties=0.5, special=0.1, specials=(*support.SPECIALS, 50.0, 100.0)
    )


# Hysteresis from Python takes only thresholds that pass its checks.
THRESHOLDS = [(50, 100), (1, 2), (2, 2), (0, 0), (-0.0, 0.0), (NAN, 100), (50, NAN), (0, INF)]


@pytest.mark.parametrize("rows, cols", [(1, 1), (1, 9), (2, 7), (3, 3), (4, 5), (5, 17), (13, 67), (40, 33)])
def test_random_images_match_reference(rows, cols):
    run_all(random_image(rows * 1000 + cols, rows, cols), THRESHOLDS)


def gradient_magnitude(a):
    """A plain float32 gradient magnitude, as input of the realistic kind."""
    gx = a[1:-1, 2:] - a[1:-1, :-2]
    gy = a[2:, 1:-1] - a[:-2, 1:-1]
    return np.sqrt(gx * gx + gy * gy).astype(np.float32)


@pytest.mark.parametrize(
    "name",
    [
        "camera.png",
        "coins.png",
        "text.png",
        "page.png",
        "chessboard_GRAY.png",
        "microaneurysms.png",
        "foo3x5x4indexed.png",
    ],
)
def test_skimage_images_match_reference(name):
    image = read_image(os.path.join(SKIMAGE_DATA, name), cv2.IMREAD_GRAYSCALE).astype(np.float32)
    magnitude = gradient_magnitude(image)
    t = to_tensor(magnitude)
    thinned = non_max_suppression(t)
    want = ref_non_max_suppression(magnitude)
    assert_same_bits(to_array(thinned), want)
    assert_same_bits(to_array(double_threshold(thinned, 20, 60)), ref_double_threshold(want, 20, 60))
    assert_same_bits(to_array(hysterisis(thinned, 20, 60)), ref_hysterisis(want, 20, 60))
    assert_same_bits(to_array(t), magnitude)
    # The raw image too: wide flat areas full of ties and long weak runs.
    assert_same_bits(to_array(hysterisis(to_tensor(image), 90, 180)), ref_hysterisis(image, 90, 180))


# ---- worked examples ---------------------------------------------------------


@pytest.mark.parametrize(
    "image, expected",
    [
        pytest.param([[1, 1, 1], [1, 5, 1], [1, 1, 1]], [[0, 0, 0], [0, 5, 0], [0, 0, 0]], id="peak"),
        pytest.param([[3, 3, 0], [3, 2, 0], [3, 0, 0]], [[0] * 3] * 3, id="every-line-has-a-larger-neighbour"),
        pytest.param([[3, 3, 0], [3, 2, 0], [1, 0, 0]], [[0, 0, 0], [0, 2, 0], [0, 0, 0]], id="anti-diagonal-holds"),
        pytest.param([[7] * 4] * 4, [[0, 0, 0, 0], [0, 7, 7, 0], [0, 7, 7, 0], [0, 0, 0, 0]], id="ties-kept"),
        pytest.param(
            [[0] * 5, [10] * 5, [0] * 5, [0] * 5], [[0] * 5, [0, 10, 10, 10, 0], [0] * 5, [0] * 5], id="horizontal-line"
        ),
        pytest.param([[0, 0, 0], [0, NAN, 0], [0, 0, 0]], [[0] * 3] * 3, id="nan-centre"),
        pytest.param([[-0.0] * 3] * 3, [[0, 0, 0], [0, -0.0, 0], [0, 0, 0]], id="kept-negative-zero"),
        pytest.param([[9, 9, 9], [9, 9, 9]], [[0, 0, 0], [0, 0, 0]], id="two-rows"),
        pytest.param([[9, 9]] * 4, [[0, 0]] * 4, id="two-columns"),
    ],
)
def test_non_max_suppression_examples(image, expected):
    assert_same_bits(to_array(non_max_suppression(to_tensor(image))), expected)


@pytest.mark.parametrize(
    "image, low, high, expected",
    [
        ([10, 50, 100], 50, 100, [0, 50, 255]),
        ([10, 50, 100], 120, 60, [0, 0, 255]),
        ([10, 50, 100], 50, 50, [0, 255, 255]),
        ([0, -0.0, 3, NAN], -1, 100, [50, 50, 50, 0]),
        ([NAN, INF, -INF, 100], 50, 100, [0, 255, 0, 255]),
        ([10, 60, 1000], 50, NAN, [0, 50, 50]),
        # thresholds are narrowed to single precision before comparing
        ([50, 100], 50.000001, 100.000001, [50, 255]),
    ],
)
def test_double_threshold_examples(image, low, high, expected):
    assert_same_bits(to_array(double_threshold(to_tensor([image]), low, high)), [expected])


@pytest.mark.parametrize(
    "image, low, high, expected",
    [
        pytest.param([[200, 60, 60, 60]], 50, 100, [[255, 255, 255, 255]], id="weak-run-joined"),
        pytest.param([[200, 10, 60]], 50, 100, [[255, 0, 0]], id="chain-broken"),
        pytest.param([[200, 0], [0, 60]], 50, 100, [[255, 0], [0, 255]], id="diagonal-step"),
        pytest.param([[60, 70], [99, 60]], 50, 100, [[0, 0], [0, 0]], id="no-strong-pixel"),
        pytest.param(
            [[0, 0, 0], [0, 100, 0], [0, 0, 0]], 50, 100, [[0, 0, 0], [0, 255, 0], [0, 0, 0]], id="isolated-strong"
        ),
        pytest.param([[80, 79, 100, 0]], 80, 80, [[255, 0, 255, 0]], id="low-equals-high"),
        pytest.param([[0, 0, 200], [60, 0, 0]], 50, 100, [[0, 0, 255], [0, 0, 0]], id="no-wrap-across-rows"),
        pytest.param([[200, 60, 1000]], 50, NAN, [[0, 0, 0]], id="nan-high"),
        pytest.param([[200, 60, 1000]], NAN, 100, [[255, 0, 255]], id="nan-low"),
    ],
)
def test_hysterisis_examples(image, low, high, expected):
    assert_same_bits(to_array(hysterisis(to_tensor(image), low, high)), expected)


# ---- checks and errors ---------------------------------------------------------


@pytest.mark.parametrize(
    "low, high, message",
    [
        (-1, 10, "hysterisis: thresholds must be >= 0"),
        (10, -1, "hysterisis: thresholds must be >= 0"),
        (-5, -10, "hysterisis: thresholds must be >= 0"),
        (20, 10, "hysterisis: low must be <= high"),
        (-INF, 10, "hysterisis: thresholds must be >= 0"),
    ],
)
def test_hysterisis_refuses_thresholds(low, high, message):
    with pytest.raises(RuntimeError) as e:
        hysterisis(to_tensor([[1, 2]]), low, high)
    assert str(e.value) == message


def test_hysterisis_checks_thresholds_before_the_image():
    with pytest.raises(RuntimeError, match=r"^hysterisis: low must be <= high$"):
        hysterisis(Tensor(5), 2, 1)


@pytest.mark.parametrize(
    "make",
    [Tensor, lambda: Tensor(5), lambda: Tensor(3, 3, 2), lambda: Tensor(3, 4, 1, 1)],
    ids=["rank-0", "rank-1", "rank-3", "rank-4"],
)
@pytest.mark.parametrize(
    "op",
    [non_max_suppression, lambda t: double_threshold(t, 1, 2), lambda t: hysterisis(t, 1, 2)],
    ids=["nms", "threshold", "hysterisis"],
)
def test_wrong_rank_fails_at_the_first_read(make, op):
    with pytest.raises(RuntimeError) as e:
        op(make())
    assert str(e.value) == "Error: incorrect number of indexes"


@pytest.mark.parametrize("dims", [(2, 5, 3), (4, 1, 7), (1, 1, 2, 2)])
def test_suppression_of_a_higher_rank_without_interior_reads_nothing(dims):
    result = non_max_suppression(Tensor(*dims))
    assert result.rank == 2
    assert result.dims == list(dims[:2])
    assert_same_bits(to_array(result), np.zeros(dims[:2]))


@pytest.mark.parametrize(
    "call",
    [
        lambda t: double_threshold(t, 10),
        lambda t: hysterisis(t, 10),
        lambda t: double_threshold(t, "10", 20),
        lambda t: hysterisis(t, 10, None),
        lambda t: non_max_suppression([[1.0, 2.0]]),
        lambda t: non_max_suppression(None),
        lambda t: double_threshold(None, 1, 2),
        lambda t: non_max_suppression(t, t),
    ],
    ids=[
        "threshold-missing-high",
        "hysterisis-missing-high",
        "string-threshold",
        "none-threshold",
        "list-image",
        "none-image",
        "none-image-threshold",
        "extra-argument",
    ],
)
def test_arguments_refused_by_conversion(call):
    with pytest.raises(TypeError):
        call(to_tensor([[1, 2]]))


def test_keywords_and_integer_thresholds():
    t = to_tensor([[10, 60, 200]])
    assert to_array(non_max_suppression(image=t)).shape == (1, 3)
    assert to_array(double_threshold(image=t, low=50, high=100)).tolist() == [[0, 50, 255]]
    assert to_array(hysterisis(t, high=100, low=50)).tolist() == [[0, 255, 255]]
