"""The stage generator behind canny and the command line, held to the NumPy reference chain."""

import numpy as np
import pytest

from orvandel import _edges, to_numpy
from tests.python.support import (
    assert_same_bits,
    ref_double_threshold,
    ref_gaussian_blur,
    ref_hysterisis,
    ref_non_max_suppression,
    ref_sobel_operator,
)


@pytest.mark.parametrize("thresholded", [False, True])
def test_stages_come_in_order_and_match_the_reference(scene_pixels, thresholded):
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

    stages = list(_edges.edge_stages(scene_pixels, 15, 45, blur=2, thresholded=thresholded))

    assert [name for name, _ in stages] == list(expected)
    for name, tensor in stages:
        assert_same_bits(to_numpy(tensor), expected[name])
