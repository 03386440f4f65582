"""The stage generator behind canny and the command line, in mode "valid" held to the NumPy
reference chain: Tensors for a Tensor, float32 arrays and bool edges for an array."""

import numpy as np
import pytest

from orvandel import Tensor, _edges, from_numpy, to_numpy
from tests.python.support import (
    STRONG,
    assert_same_bits,
    ref_double_threshold,
    ref_gaussian_blur,
    ref_hysterisis,
    ref_non_max_suppression,
    ref_sobel_operator,
)


@pytest.mark.parametrize("form", ["array", "tensor"])
@pytest.mark.parametrize("thresholded", [False, True])
def test_stages_come_in_order_and_match_the_reference(scene_pixels, thresholded, form):
    image = scene_pixels.astype(np.float32)
    blurred = ref_gaussian_blur(image, 2)
    sobel = ref_sobel_operator(blurred)
    suppressed = ref_non_max_suppression(sobel)
    expected = {
        "blurred": blurred,
        "sobel": sobel,
        "suppressed": suppressed,
        "thresholded": ref_double_threshold(suppressed, 15, 45),
        "edges": ref_hysterisis(suppressed, 15, 45),
    }
    if not thresholded:
        del expected["thresholded"]
    source = from_numpy(scene_pixels) if form == "tensor" else scene_pixels

    stages = list(
        _edges.edge_stages(source, 15, 45, blur=2, thresholded=thresholded, mode="valid", arithmetic="float32")
    )

    assert [name for name, _ in stages] == list(expected)
    for name, stage in stages:
        if form == "tensor":
            assert isinstance(stage, Tensor)
            assert_same_bits(to_numpy(stage), expected[name])
        elif name == "edges":
            assert stage.dtype == np.bool_
            np.testing.assert_array_equal(stage, expected[name] == STRONG)
        else:
            assert stage.dtype == np.float32
            assert_same_bits(stage, expected[name])
