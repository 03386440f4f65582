"""The stage generator behind canny and the command line, held to the NumPy reference chain."""

import numpy as np
import pytest

from orvandel import _edges, to_numpy
from tests.python import reference as ref
from tests.python import reference_edges as ref_edges


@pytest.mark.parametrize("thresholded", [False, True])
def test_stages_come_in_order_and_match_the_reference(scene_pixels, thresholded):
    image = scene_pixels.astype(np.float32)
    blurred = ref.gaussian_blur(image, 2)
    sobel = ref.sobel_operator(blurred)
    suppressed = ref_edges.non_max_suppression(sobel)
    expected = {"blurred": blurred, "sobel": sobel, "suppressed": suppressed,
                "thresholded": ref_edges.double_threshold(suppressed, 15, 45),
                "edges": ref_edges.hysterisis(suppressed, 15, 45)}
    if not thresholded:
        del expected["thresholded"]

    stages = list(_edges.edge_stages(scene_pixels, 15, 45, blur=2, thresholded=thresholded))

    assert [name for name, _ in stages] == list(expected)
    for name, tensor in stages:
        ref.assert_same_bits(expected[name], to_numpy(tensor))

