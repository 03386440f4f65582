"""The orvandel package: the native names as they are, canny in one call, its version."""

import doctest
import os
import tomllib

import numpy as np
import pytest

import orvandel
from orvandel import _edges, _orvandel, cli, to_numpy
from tests.python.support import ROOT, chain, read_image, write_image


def test_every_native_name_is_the_same_object():
    native = [n for n in vars(_orvandel) if not n.startswith("_")]
    for name in native:
        assert getattr(orvandel, name) is getattr(_orvandel, name), name
    assert set(orvandel.__all__) == set(native) | {
        "to_numpy",
        "from_numpy",
        "imwrite",
        "thin_suppression",
        "canny",
        "hysteresis",
    }
    assert orvandel.hysteresis is orvandel.hysterisis


@pytest.mark.parametrize("form", ["tensor", "uint8 array", "float64 array", "str", "Path", "bytes"])
def test_canny_takes_a_tensor_an_array_or_a_path(scene_file, scene_pixels, form):
    image = {
        "tensor": lambda: orvandel.imread(str(scene_file)),
        "uint8 array": lambda: scene_pixels,
        "float64 array": lambda: scene_pixels.astype(np.float64),
        "str": lambda: str(scene_file),
        "Path": lambda: scene_file,
        "bytes": lambda: os.fsencode(scene_file),
    }[form]()
    expected = to_numpy(chain(orvandel.from_numpy(scene_pixels), 20, 60))
    assert set(np.unique(expected)) == {0.0, 255.0}
    edges = orvandel.canny(image, 20, 60, mode="valid")
    if form == "tensor":
        np.testing.assert_array_equal(to_numpy(edges), expected)
    else:
        assert edges.dtype == np.bool_
        np.testing.assert_array_equal(edges, expected == 255)


@pytest.mark.parametrize("blur", [2, np.int64(2)])
def test_canny_blur_passes(scene_pixels, blur):
    t = orvandel.from_numpy(scene_pixels)
    edges = orvandel.canny(t, 10, 30, blur=blur, mode="valid")
    assert edges.dims == [56 - 10, 72 - 10]
    np.testing.assert_array_equal(to_numpy(edges), to_numpy(chain(t, 10, 30, blur=2)))


@pytest.mark.parametrize(
    "blur, error, message",
    [
        (0, ValueError, "blur must be at least 1 (the number of blur passes), got 0"),
        (-3, ValueError, "blur must be at least 1 (the number of blur passes), got -3"),
        (1.5, TypeError, "blur must be an int (the number of blur passes), not float"),
        ("2", TypeError, "blur must be an int (the number of blur passes), not str"),
        (True, TypeError, "blur must be an int (the number of blur passes), not a bool"),
    ],
)
def test_canny_refuses_a_bad_blur(scene_pixels, blur, error, message):
    with pytest.raises(error) as info:
        orvandel.canny(scene_pixels, 20, 60, blur=blur)
    assert str(info.value) == message


def test_canny_of_a_file_it_cannot_open_says_so(tmp_path):
    with pytest.raises(FileNotFoundError):
        orvandel.canny(tmp_path / "missing.png", 20, 60)
    with pytest.raises(IsADirectoryError):
        orvandel.canny(tmp_path, 20, 60)


@pytest.fixture
def contrast_ladder(tmp_path):
    """Edges of every strength, so that a threshold moved by 1 changes the edge map: a disk
    whose brightness grows with the angle (its rim fades from strong to nothing), and
    squares of rising contrast, each on its own."""
    yy, xx = np.mgrid[:48, :48]
    angle = np.arctan2(yy - 23.5, xx - 23.5) % (2 * np.pi)
    image = np.zeros((48, 96))
    image[:, :48] = np.where(np.hypot(yy - 23.5, xx - 23.5) < 16, 200 * angle / (2 * np.pi), 0)
    for k, level in enumerate(range(40, 90, 4)):
        r, c = divmod(k, 4)
        image[4 + 11 * r : 10 + 11 * r, 52 + 11 * c : 58 + 11 * c] = level
    path = tmp_path / "ladder.png"
    assert write_image(path, image.astype(np.uint8))
    return path


def test_canny_defaults_are_20_and_60_as_on_the_command_line(contrast_ladder, tmp_path):
    edges = orvandel.canny(contrast_ladder, mode="valid", arithmetic="float32")
    np.testing.assert_array_equal(edges, to_numpy(chain(orvandel.imread(str(contrast_ladder)), 20, 60)) == 255)
    out = tmp_path / "edges.png"
    assert cli.main([str(contrast_ladder), "-o", str(out), "--mode", "valid", "--arithmetic", "float32"]) == 0
    np.testing.assert_array_equal(read_image(out), edges.astype(np.uint8) * 255)
    # None is the default too, for each threshold alone.
    np.testing.assert_array_equal(orvandel.canny(contrast_ladder, None, 60, mode="valid", arithmetic="float32"), edges)
    np.testing.assert_array_equal(orvandel.canny(contrast_ladder, 20, None, mode="valid", arithmetic="float32"), edges)


def test_canny_examples_hold():
    results = doctest.testmod(_edges)
    assert results.attempted > 0 and results.failed == 0


def test_version_is_the_one_in_pyproject():
    with open(ROOT / "pyproject.toml", "rb") as f:
        assert orvandel.__version__ == tomllib.load(f)["project"]["version"]
