"""edge_stages in the exact chain: the NumPy stages of integer images, whose classes joined by
an independent hysteresis give canny's native edges on every mode, rule and depth; their
scales held to the float32 chain's stages; a threshold met exactly; what "float32" keeps."""

from fractions import Fraction

import numpy as np
import pytest
from scipy import ndimage

import orvandel
from orvandel._edges import edge_stages
from orvandel._exact_stages import HORIZONTAL, VERTICAL, _lines

STAGE_NAMES = ["blurred", "sobel", "suppressed", "thresholded", "edges"]


def hysteresis(classes):
    """Edges from the double threshold's classes: each 8-connected region of weak or strong pixels
    that holds a strong one (pixels outside the mask are class 0, so nothing joins through them)."""
    labels, _ = ndimage.label(classes > 0, structure=np.ones((3, 3), bool))
    seeds = np.unique(labels[classes == 255])
    return np.isin(labels, seeds[seeds > 0])


def float_classes(stages, keywords, inside):
    """The double threshold of the suppressed stage's float64 values, with the quantiles taken by NumPy
    from the sobel stage: the exact classes wherever no magnitude lies within rounding of a threshold."""
    rule = keywords.get("thresholds", "relative")
    low, high = keywords.get("low"), keywords.get("high")
    if low is None:
        low, high = (0.8, 0.9) if rule == "quantile" else (20.0, 60.0)
    sobel, suppressed = stages["sobel"], stages["suppressed"]
    if rule == "relative" and not sobel.any():
        return np.zeros(sobel.shape, np.float32)  # a flat image has no edges
    if rule == "quantile":
        low, high = np.quantile(sobel[inside], [low, high], method="lower")
    classes = np.where(suppressed >= high, 255, np.where(suppressed >= low, 50, 0)).astype(np.float32)
    classes[~inside] = 0
    return classes


def images(scene):
    yy, xx = np.mgrid[:40, :48]
    rng = np.random.default_rng(3)
    return {
        "scene": scene,
        # Detail below the eighth bit, and levels far above it.
        "deep": scene.astype(np.uint16) * 250 + np.arange(scene.shape[1], dtype=np.uint16) % 7,
        "disk": np.hypot(yy - 20, xx - 22) < 11,
        # Diagonal steps of the full 16-bit range: with 2 passes M2 reaches 0.9 * 2**63, far past
        # the whole numbers float64 holds.
        "steps": np.where((yy + xx) % 16 < 8, 65535, 0).astype(np.uint16),
        "noise": rng.integers(0, 256, (40, 48)).astype(np.uint8),
        "tiny": np.array([[0, 255, 7]], np.uint8),
    }


CASES = [
    ("scene", {}),
    ("scene", {"thin": True}),
    ("scene", {"thresholds": "absolute", "low": 30, "high": 90, "mode": "nearest"}),
    ("scene", {"thresholds": "quantile", "mode": "constant", "cval": 255, "blur": 3}),
    ("scene", {"mode": "valid", "blur": 2, "thin": True, "low": 10, "high": 30}),
    ("deep", {"thresholds": "absolute", "low": 500, "high": 2000, "blur": 2}),
    ("deep", {"thin": True, "mode": "constant", "cval": 65535}),
    ("disk", {"thin": True, "blur": 3}),
    ("disk", {"thresholds": "absolute", "low": 0.05, "high": 0.1}),
    ("steps", {"blur": 2, "thresholds": "absolute", "low": 10000, "high": 40000, "thin": True}),
    ("steps", {"blur": 2, "thresholds": "quantile", "low": 0.5, "high": 0.7}),
    ("noise", {"thin": True, "low": 40, "high": 80}),
    ("noise", {"thresholds": "quantile", "low": 0.3, "high": 0.6, "mode": "valid"}),
    ("noise", {"low": 0, "high": 0}),
    ("tiny", {"low": 0, "high": 0}),
    ("tiny", {"thresholds": "absolute", "low": 1, "high": 5}),
]


@pytest.mark.parametrize("masked", [False, True])
@pytest.mark.parametrize("name, keywords", CASES)
def test_the_stages_classes_joined_by_hysteresis_give_cannys_edges(scene_pixels, name, keywords, masked):
    image = images(scene_pixels)[name]
    mask = None
    if masked:
        mask = np.random.default_rng(len(name)).random(image.shape) < 0.8
        keywords = {**keywords, "mask": mask}
    expected = orvandel.canny(image, **keywords)

    stages = list(edge_stages(image, thresholded=True, **keywords))

    assert [stage for stage, _ in stages] == STAGE_NAMES
    got = dict(stages)
    assert {got[s].dtype for s in ("blurred", "sobel", "suppressed")} == {np.dtype(np.float64)}
    assert got["thresholded"].dtype == np.float32
    assert set(np.unique(got["thresholded"])) <= {0, 50, 255}
    assert {got[s].shape for s in STAGE_NAMES[1:]} == {expected.shape}
    trim = 2 * keywords.get("blur", 1) + 1 if keywords.get("mode") == "valid" else 0
    inside = np.ones(image.shape, bool) if mask is None else mask
    inside = inside[trim : image.shape[0] - trim, trim : image.shape[1] - trim]
    np.testing.assert_array_equal(got["thresholded"], float_classes(got, keywords, inside))
    np.testing.assert_array_equal(hysteresis(got["thresholded"]), expected)
    np.testing.assert_array_equal(got["edges"], expected)
    # Something to find, in most cases: a check that holds on empty maps alone proves little.
    if name not in ("tiny", "disk") and not masked:
        assert expected.any()


@pytest.mark.parametrize(
    "name, keywords",
    [
        ("scene", {}),
        ("scene", {"mode": "valid", "blur": 3, "thresholds": "absolute"}),
        ("deep", {"mode": "nearest", "blur": 2, "thresholds": "quantile"}),
        ("steps", {"mode": "constant", "cval": 9, "blur": 2, "thresholds": "absolute"}),
        ("disk", {"mode": "reflect", "blur": 1}),
    ],
)
def test_the_stages_are_on_the_float32_chains_scales(scene_pixels, name, keywords):
    """The blur and the magnitudes are the float32 chain's to its rounding: same pad, crop and scale."""
    image = images(scene_pixels)[name]
    exact = dict(edge_stages(image, **keywords))
    floats = dict(edge_stages(image, arithmetic="float32", **keywords))
    for stage in ("blurred", "sobel"):
        assert floats[stage].dtype == np.float32
        top = float(np.abs(floats[stage]).max())
        np.testing.assert_allclose(exact[stage], floats[stage], rtol=1e-4, atol=1e-5 * top, err_msg=stage)


def test_a_threshold_met_exactly_keeps_its_pixels_and_the_next_double_does_not():
    """Two steps, one twice the other: in real numbers the smaller one's ridge is exactly
    127.5 on the relative scale and the larger one's exactly 255. Thin suppression keeps the
    left one of each ridge's two equal columns."""
    image = np.zeros((12, 40), np.uint8)
    image[:, 12:] = 60
    image[:, 26:] = 180
    rows = slice(1, -1)  # the one-pixel frame is never kept
    ridges = {}
    for t in (127.5, np.nextafter(127.5, np.inf), 255.0, np.nextafter(255.0, np.inf)):
        stages = dict(edge_stages(image, t, t, thin=True, thresholded=True))
        strong = stages["thresholded"] == 255
        assert (strong[rows] == strong[1]).all() and not strong[[0, -1]].any()
        ridges[t] = list(np.flatnonzero(strong[1]))
        np.testing.assert_array_equal(stages["edges"], strong)
    small, large = [11], [25]
    assert ridges[127.5] == small + large
    assert ridges[np.nextafter(127.5, np.inf)] == large
    assert ridges[255.0] == large
    assert ridges[np.nextafter(255.0, np.inf)] == []
    sobel = dict(edge_stages(image))["sobel"]
    assert sobel[5, 11] == sobel[5, 12] == 127.5 and sobel[5, 25] == 255.0


@pytest.mark.parametrize("tangent", [np.float32(0.41421356), np.float32(2.41421356)])
def test_the_thin_rules_direction_splits_exactly_at_its_float32_tangents(tangent):
    """Gradients either side of |gy| = tangent * |gx| in real numbers, the tangent the float32
    constant it is: a whole |gx| of 2**25 puts the boundary itself on whole numbers."""
    ratio = Fraction(float(tangent))
    gx = 1 << 25
    on = ratio * gx
    assert on.denominator == 1
    rows = []
    for gy in (int(on) - 1, int(on), int(on) + 1):
        rows.append((gy, Fraction(gy) <= ratio * gx, Fraction(gy) >= ratio * gx))
    got = _lines(np.array([[gx] * 3]), np.array([[gy for gy, _, _ in rows]]))[0]
    for (gy, at_most, at_least), line in zip(rows, got, strict=True):
        if tangent < 1:  # 22.5 degrees: horizontal up to it
            assert (line == HORIZONTAL) == at_most, gy
        else:  # 67.5 degrees: vertical from it
            assert (line == VERTICAL) == at_least, gy


def test_a_flat_image_has_no_edges_even_at_threshold_0():
    stages = dict(edge_stages(np.full((9, 9), 77, np.uint8), 0, 0, thresholded=True))
    for stage in ("sobel", "suppressed", "thresholded", "edges"):
        assert not stages[stage].any(), stage
    assert (stages["blurred"] == 77).all()


def test_float32_keeps_the_float_chain_and_auto_falls_back_to_it(scene_pixels):
    for keywords in ({"arithmetic": "float32"}, {"blur": 4}, {"sigma": 1.5}):
        stages = dict(edge_stages(scene_pixels, thresholded=True, **keywords))
        assert {stages[s].dtype for s in STAGE_NAMES[:4]} == {np.dtype(np.float32)}, keywords
        np.testing.assert_array_equal(stages["edges"], orvandel.canny(scene_pixels, **keywords))


@pytest.mark.parametrize(
    "image, keywords, error, message",
    [
        (np.zeros((9, 9), np.float32), {}, TypeError, "arithmetic='exact' takes images of bool, uint8 or uint16"),
        (np.zeros((9, 9), np.uint8), {"blur": 4}, ValueError, "it takes at most blur=3 for 8-bit images"),
        (np.zeros((9, 9), np.uint16), {"mode": "constant", "cval": 0.5}, ValueError, "whole-number cval"),
        (np.zeros((9, 9), np.uint8), {"mode": "valid", "blur": 2}, ValueError, "too small for mode='valid'"),
    ],
)
def test_exact_refuses_what_canny_refuses_before_any_stage(image, keywords, error, message):
    for call in (
        lambda: edge_stages(image, arithmetic="exact", **keywords),
        lambda: orvandel.canny(image, arithmetic="exact", **keywords),
    ):
        with pytest.raises(error, match=message):
            call()
