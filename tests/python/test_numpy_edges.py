"""canny on NumPy arrays: border modes, threshold modes, sigma and masks, against the
definition written out in NumPy (numpy.pad, then the reference stages)."""

import re

import cv2
import numpy as np
import pytest

import orvandel
from orvandel._edges import edge_stages
from tests.python.support import as_array, random_image, ref_edges, sample


def steps(seed, rows, cols):
    """Integer gray levels with flat runs, steps and ties: edges, and equal neighbours to suppress."""
    rng = np.random.default_rng(seed)
    coarse = rng.integers(0, 4, ((rows + 2) // 3, (cols + 2) // 3)) * 60
    image = np.kron(coarse, np.ones((3, 3), np.int64))[:rows, :cols]
    return (image + rng.integers(0, 3, (rows, cols))).astype(np.uint8)


@pytest.fixture(scope="module")
def camera_crop():
    return sample("camera.png")[180:260, 200:296]


@pytest.fixture(scope="module")
def specials():
    """Noise with NaN, infinities and signed zeros among the pixels."""
    return random_image(5, 30, 34, ties=0.2, special=0.04)


SHAPES = [(1, 1), (1, 6), (2, 2), (3, 7), (6, 5), (9, 9), (17, 12)]


@pytest.mark.parametrize("mode", ["reflect", "nearest", "constant"])
@pytest.mark.parametrize("blur", [1, 2, 3])
def test_padded_modes_are_the_valid_result_of_numpy_pad(mode, blur):
    for k, (rows, cols) in enumerate(SHAPES):
        image = steps(k, rows, cols)
        for thin in (False, True):
            got = orvandel.canny(image, 10, 40, mode=mode, cval=90.5, blur=blur, thin=thin)
            want = ref_edges(image, 10, 40, mode=mode, cval=90.5, blur=blur, thin=thin)
            assert got.dtype == np.bool_ and got.shape == (rows, cols)
            np.testing.assert_array_equal(got, want, err_msg=f"{rows}x{cols} thin={thin}")


@pytest.mark.parametrize(
    ("thresholds", "low", "high"),
    [("relative", 20, 60), ("absolute", 40, 160), ("absolute", 0, 0), ("quantile", 0.5, 0.9), ("quantile", 0, 1)],
)
@pytest.mark.parametrize("mode", ["reflect", "valid"])
@pytest.mark.parametrize("thin", [False, True])
def test_threshold_modes(camera_crop, specials, thresholds, low, high, mode, thin):
    if thresholds == "relative":
        # An infinite pixel would rescale every other magnitude to 0: refused, and compared as NaN.
        with pytest.raises(ValueError, match=r"^the image holds \d+ infinite values"):
            orvandel.canny(specials, low, high, thresholds=thresholds, mode=mode, thin=thin)
        specials = np.where(np.isinf(specials), np.float32(np.nan), specials)
    for image in (camera_crop, specials):
        got = orvandel.canny(image, low, high, thresholds=thresholds, mode=mode, thin=thin)
        want = ref_edges(image, low, high, thresholds=thresholds, mode=mode, thin=thin)
        np.testing.assert_array_equal(got, want)


def test_absolute_thresholds_do_not_move_with_the_strongest_pixel(camera_crop):
    """One bright pixel rescales every relative magnitude; absolute thresholds ignore it."""
    spiked = camera_crop.copy()
    spiked[5, 5] = 5000
    far = np.s_[20:, 20:]
    relative = [orvandel.canny(x)[far] for x in (camera_crop, spiked)]
    absolute = [orvandel.canny(x, 100, 300, thresholds="absolute")[far] for x in (camera_crop, spiked)]
    assert not np.array_equal(*relative)
    np.testing.assert_array_equal(*absolute)


@pytest.mark.parametrize("sigma", [0.5, 1.4, 3.0])
@pytest.mark.parametrize("mode", ["reflect", "valid"])
def test_sigma_is_the_separable_gaussian_of_its_definition(camera_crop, sigma, mode):
    got = orvandel.canny(camera_crop, sigma=sigma, mode=mode)
    np.testing.assert_array_equal(got, ref_edges(camera_crop, 20, 60, sigma=sigma, mode=mode))
    reach = int(4 * sigma + 0.5) + 1
    assert got.shape == ((80, 96) if mode == "reflect" else (80 - 2 * reach, 96 - 2 * reach))


@pytest.mark.parametrize(
    ("mode", "thresholds", "low", "high"),
    [("reflect", "relative", 10, 30), ("valid", "relative", 10, 30), ("reflect", "quantile", 0.6, 0.95)],
)
def test_mask_keeps_edges_and_their_connections_inside(camera_crop, mode, thresholds, low, high):
    rng = np.random.default_rng(3)
    yy, xx = np.mgrid[:80, :96]
    masks = {
        "disk": np.hypot(yy - 40, xx - 48) < 30,
        "noise": rng.random((80, 96)) < 0.7,
        "nothing": np.zeros((80, 96), bool),
    }
    for name, mask in masks.items():
        for thin in (False, True):
            got = orvandel.canny(camera_crop, low, high, mode=mode, thresholds=thresholds, mask=mask, thin=thin)
            want = ref_edges(camera_crop, low, high, mode=mode, thresholds=thresholds, mask=mask, thin=thin)
            np.testing.assert_array_equal(got, want, err_msg=f"{name} thin={thin}")
    unmasked = orvandel.canny(camera_crop, 10, 30, mode=mode)
    inside = orvandel.canny(camera_crop, 10, 30, mode=mode, mask=masks["disk"])
    trim = 0 if mode == "reflect" else 3
    assert not np.any(inside & ~masks["disk"][trim : 80 - trim, trim : 96 - trim])
    assert np.count_nonzero(inside) < np.count_nonzero(unmasked)


OPTIONS = [
    {},
    {"thin": True},
    {"mode": "constant", "cval": 255.0, "blur": 2},
    {"sigma": 2.2, "thresholds": "absolute", "low": 30, "high": 90},
    {"thresholds": "quantile", "low": 0.7, "high": 0.9, "mask": "disk"},
]


@pytest.mark.parametrize("options", OPTIONS, ids=lambda o: ",".join(o) or "defaults")
def test_every_thread_count_gives_the_same_bits(options):
    image = sample("camera.png")[:300]
    options = dict(options)
    if options.get("mask") == "disk":
        yy, xx = np.mgrid[:300, :512]
        options["mask"] = np.hypot(yy - 150, xx - 256) < 140
    results = [orvandel.canny(image, threads=n, **options) for n in (1, 2, 3, 4)]
    for r in results[1:]:
        np.testing.assert_array_equal(r, results[0])
    low, high = options.pop("low", 20), options.pop("high", 60)
    np.testing.assert_array_equal(results[0], ref_edges(image, low, high, **options))


def test_results_follow_what_came_in(tmp_path, camera_crop):
    """An array, a list or a path gives a bool array of its shape; a Tensor a Tensor of 0/255."""
    pixels = camera_crop.astype(np.uint8)
    path = tmp_path / "crop.png"
    orvandel.imwrite(path, orvandel.from_numpy(pixels))
    expected = ref_edges(pixels, 20, 60)
    for image in (pixels, pixels.tolist(), str(path), path):
        got = orvandel.canny(image)
        assert isinstance(got, np.ndarray) and got.dtype == np.bool_
        np.testing.assert_array_equal(got, expected)
    tensor = orvandel.canny(orvandel.from_numpy(pixels))
    assert isinstance(tensor, orvandel.Tensor)
    np.testing.assert_array_equal(as_array(tensor), np.where(expected, 255, 0))


@pytest.mark.parametrize(
    "options",
    [{}, {"mode": "valid"}, {"sigma": 1.2, "mode": "nearest"}, {"thresholds": "absolute", "thin": True}, {"mask": 1}],
    ids=lambda o: ",".join(o) or "defaults",
)
def test_edge_stages_end_in_cannys_result(camera_crop, options):
    options = dict(options)
    if "mask" in options:
        options["mask"] = np.arange(80 * 96).reshape(80, 96) % 7 != 0
        options["thresholds"] = "quantile"
    for image in (camera_crop, orvandel.from_numpy(camera_crop)):
        pairs = list(edge_stages(image, thresholded=True, **options))
        assert [name for name, _ in pairs] == ["blurred", "sobel", "suppressed", "thresholded", "edges"]
        edges = pairs[-1][1]
        if isinstance(image, orvandel.Tensor):
            assert all(isinstance(v, orvandel.Tensor) for _, v in pairs)
            np.testing.assert_array_equal(as_array(edges), as_array(orvandel.canny(image, **options)))
        else:
            assert all(v.dtype == np.float32 for _, v in pairs[:-1]) and edges.dtype == np.bool_
            np.testing.assert_array_equal(edges, orvandel.canny(image, **options))
            if options.get("mode", "reflect") != "valid":
                assert {v.shape for _, v in pairs} == {(80, 96)}


ERRORS = [
    ({"image": np.zeros((4, 4, 3))}, ValueError, r"^expected a 2-D gray image, got shape \(4, 4, 3\); pass one"),
    ({"image": np.zeros(5)}, ValueError, r"expected a 2-D gray image .*\(5,\)"),
    ({"image": np.zeros((0, 4))}, ValueError, r"no pixels"),
    ({"image": np.zeros((9, 9), complex)}, TypeError, r"dtype complex128 \(take \.real"),
    ({"image": [["a"]]}, TypeError, r"dtype <U1"),
    ({"low": float("nan")}, ValueError, r"^low must be a finite number"),
    ({"high": float("inf")}, ValueError, r"^high must be a finite number"),
    ({"low": -1}, ValueError, r"^low must not be negative"),
    ({"low": 70}, ValueError, r"low \(70\) must not be above high \(60\)"),
    ({"low": "20"}, TypeError, r"^low must be a real number .*not str"),
    ({"thresholds": "quantile", "high": 1.5}, ValueError, r"^high must lie in \[0, 1\]"),
    ({"thresholds": "percent"}, ValueError, r"^thresholds must be one of 'relative', 'absolute', 'quantile'"),
    ({"mode": "wrap"}, ValueError, r"^mode must be one of 'reflect', 'nearest', 'constant', 'valid', got 'wrap'"),
    ({"mode": None}, TypeError, r"^mode must be one of .*not NoneType"),
    ({"blur": 0}, ValueError, r"^blur must be at least 1"),
    ({"blur": 1.5}, TypeError, r"^blur must be an int"),
    ({"sigma": 0}, ValueError, r"^sigma must be a finite number above 0"),
    ({"sigma": float("nan")}, ValueError, r"^sigma must be a finite number above 0"),
    ({"sigma": 1.0, "blur": 1}, ValueError, r"give either blur .* or sigma"),
    ({"mask": np.ones((9, 9), np.uint8)}, TypeError, r"^mask must be a bool array .*try mask != 0"),
    ({"mask": np.ones((9, 8), bool)}, ValueError, r"^mask must have the image's shape \(9, 9\), got \(9, 8\)"),
    (
        {"mode": "valid", "image": np.zeros((6, 30))},
        ValueError,
        r"6 x 30 pixels is too small for mode='valid' with blur=1: it needs at least 7 x 7",
    ),
    (
        {"mode": "valid", "sigma": 2.0},
        ValueError,
        r"too small for mode='valid' with sigma=2: it needs at least 19 x 19",
    ),
]


@pytest.mark.parametrize(("arguments", "error", "message"), ERRORS)
def test_bad_arguments_are_refused_in_words(arguments, error, message):
    arguments = {"image": np.zeros((9, 9), np.uint8), **arguments}
    with pytest.raises(error, match=message):
        orvandel.canny(**arguments)


def test_files_that_cannot_be_read_are_named(tmp_path):
    missing = tmp_path / "missing.png"
    with pytest.raises(FileNotFoundError, match=r"missing\.png"):
        orvandel.canny(missing)
    with pytest.raises(IsADirectoryError, match=re.escape(tmp_path.name)):
        orvandel.canny(tmp_path)


def test_tiny_images_keep_their_shape():
    for rows, cols in [(1, 1), (1, 2), (3, 1)]:
        assert orvandel.canny(np.full((rows, cols), 9, np.uint8)).shape == (rows, cols)


@pytest.mark.parametrize(
    ("suffix", "dtype", "scale"),
    [(".png", np.uint16, 4095 / 255), (".tif", np.float32, 1 / 255), (".tif", np.uint16, 65535 / 255)],
)
def test_files_are_read_at_their_own_depth(tmp_path, camera_crop, suffix, dtype, scale):
    """A 12-bit PNG or a float TIFF gives the edges of the very array written into it, fine levels included."""
    fine = np.random.default_rng(8).uniform(0, 0.9, camera_crop.shape)
    pixels = ((camera_crop + fine) * scale).astype(dtype)
    path = tmp_path / f"deep{suffix}"
    ok, data = cv2.imencode(suffix, pixels)
    assert ok
    path.write_bytes(data.tobytes())
    for options in ({}, {"thresholds": "absolute", "low": 20 * scale, "high": 60 * scale}):
        np.testing.assert_array_equal(
            orvandel.canny(path, **options), ref_edges(pixels, **{"low": 20, "high": 60, **options})
        )
