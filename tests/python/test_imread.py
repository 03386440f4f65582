"""imread: any image OpenCV decodes, as a rank-2 tensor of 8-bit gray levels."""

from pathlib import Path

import cv2
import numpy as np
import pytest
import skimage

from tests.python.support import read_image, to_array, write_image

SKIMAGE_PNGS = sorted((Path(skimage.__file__).parent / "data").glob("*.png"))


def write(path, pixels):
    assert write_image(path, pixels)
    return path


@pytest.fixture
def gray_png(tmp_path):
    # 3 rows by 5 columns, every value distinct and the extremes included, so a
    # transposed or shifted read shows.
    pixels = np.array([[0, 1, 2, 3, 4], [127, 128, 129, 130, 131], [251, 252, 253, 254, 255]], np.uint8)
    return write(tmp_path / "gray.png", pixels), pixels


def test_gray_png_gives_its_exact_levels(ov, gray_png):
    path, pixels = gray_png
    t = ov.imread(str(path))
    assert t.dims == [3, 5]
    np.testing.assert_array_equal(to_array(t), pixels.astype(np.float32))


@pytest.mark.parametrize(
    "pixels",
    [
        pytest.param(np.random.default_rng(1).integers(0, 256, (7, 11, 3), dtype=np.uint8), id="colour"),
        pytest.param(np.random.default_rng(2).integers(0, 256, (6, 9, 4), dtype=np.uint8), id="colour-alpha"),
        pytest.param(np.random.default_rng(3).integers(0, 65536, (5, 8), dtype=np.uint16), id="16-bit"),
    ],
)
def test_other_pngs_are_reduced_to_one_8bit_channel(ov, tmp_path, pixels):
    path = write(tmp_path / "in.png", pixels)
    expected = read_image(path, cv2.IMREAD_GRAYSCALE)
    t = ov.imread(str(path))
    assert t.dims == list(pixels.shape[:2])
    np.testing.assert_array_equal(to_array(t), expected.astype(np.float32))


@pytest.mark.parametrize("path", SKIMAGE_PNGS, ids=lambda p: p.name)
def test_sample_pngs_match_opencv(ov, path):
    expected = read_image(path, cv2.IMREAD_GRAYSCALE)
    t = ov.imread(str(path))
    assert t.dims == list(expected.shape)
    rows, cols = expected.shape
    # Large samples are compared on a sparse grid that still includes the last
    # row and column.
    ys = np.unique(np.r_[np.linspace(0, rows - 1, min(rows, 64)).astype(int), rows - 1])
    xs = np.unique(np.r_[np.linspace(0, cols - 1, min(cols, 64)).astype(int), cols - 1])
    got = np.array([[t.get(int(y), int(x)) for x in xs] for y in ys], dtype=np.float32)
    np.testing.assert_array_equal(got, expected[np.ix_(ys, xs)].astype(np.float32))


def test_path_kinds_read_the_same_file(ov, tmp_path, gray_png):
    path, pixels = gray_png
    # A str path is taken as UTF-8, so a non-ASCII name works.
    named = path.rename(tmp_path / "grå bild.png")
    expected = pixels.astype(np.float32)
    for p in (str(named), bytes(named), bytearray(bytes(named))):
        np.testing.assert_array_equal(to_array(ov.imread(p)), expected)


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda d: "", "imread: path is empty"),
        (lambda d: b"", "imread: path is empty"),
        (lambda d: str(d / "missing.png"), "read_gray: No image data"),
        (lambda d: str(d), "read_gray: No image data"),
        (lambda d: str(d / "empty.png"), "read_gray: No image data"),
        (lambda d: str(d / "garbage.png"), "read_gray: No image data"),
        (lambda d: str(d / "truncated.png"), "read_gray: No image data"),
        # Stopping at the NUL would read another file than the one named.
        (lambda d: str(d / "gray.png") + "\0.txt", "imread: path contains a NUL byte"),
    ],
    ids=["empty", "empty-bytes", "missing", "directory", "zero-length", "garbage", "truncated", "nul"],
)
def test_unreadable_paths(ov, tmp_path, make, message):
    write(tmp_path / "gray.png", np.zeros((4, 4), np.uint8))
    (tmp_path / "empty.png").write_bytes(b"")
    (tmp_path / "garbage.png").write_bytes(bytes(range(256)) * 4)
    png = (tmp_path / "gray.png").read_bytes()
    (tmp_path / "truncated.png").write_bytes(png[: len(png) // 2])
    with pytest.raises(RuntimeError) as info:
        ov.imread(make(tmp_path))
    assert str(info.value) == message


@pytest.mark.parametrize("path", [3, None, Path("x.png")], ids=["int", "None", "Path"])
def test_non_string_path_is_a_type_error(ov, path):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        ov.imread(path)


def test_docstring(ov):
    assert ov.imread.__doc__.splitlines() == [
        "imread(path: str) -> orvandel._orvandel.Tensor",
        "",
        "Read an image as grayscale Tensor<float>.",
    ]
