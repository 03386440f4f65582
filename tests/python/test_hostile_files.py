"""Files built to hurt, and images that would quietly give nothing: each refused in words before any
decoding or edge work, the same way through canny, edge_stages, edge_files and the command line."""

import os
import struct
import subprocess
import sys

import numpy as np
import pytest

import orvandel
from orvandel import batch
from orvandel._edges import edge_stages
from orvandel._files import read_array, read_array_unless
from orvandel._headers import scan_count
from tests.python.support import encode, jpeg_bomb, jpeg_scan_bomb, progressive_jpeg, replace_once

GRAY = np.random.default_rng(3).integers(0, 256, (24, 20), dtype=np.uint8)


def run(*args):
    return subprocess.run(
        [sys.executable, "-P", "-m", "orvandel", *map(os.fsencode, args)],
        capture_output=True,
        text=True,
        timeout=120,
        env=dict(os.environ),
    )


def written(path, data):
    path.write_bytes(data)
    return path


# ---------------------------------------------------------------- headers that hide their size


def sized_jpeg(width, height):
    data = encode(".jpg", GRAY)
    sof = b"\xff\xc0\x00\x0b\x08"
    return replace_once(data, sof + struct.pack(">HH", 24, 20), sof + struct.pack(">HH", height, width))


@pytest.mark.parametrize(
    "padding",
    [
        pytest.param(b"\xff" * 70_000, id="fill-bytes"),
        # Comments, each stepped over by its length, further in than any walk goes.
        pytest.param(b"\xff\xfe\x00\x02" * 10_001, id="10001-comments"),
    ],
)
def test_a_size_hidden_past_the_first_read_is_found_or_the_file_refused(tmp_path, padding):
    data = sized_jpeg(14000, 14000)
    path = written(tmp_path / "far.jpg", data[:2] + padding + data[2:])
    with pytest.raises(ValueError, match=r"(declares 14000 x 14000 pixels|cannot be read from its header)"):
        orvandel.canny(path, max_pixels=1_000_000)


# ---------------------------------------------------------------- scans


def test_scans_are_counted_by_a_walk_of_the_markers():
    plain = progressive_jpeg(GRAY)
    assert scan_count(plain, 100) == plain.count(b"\xff\xda") > 1
    assert scan_count(encode(".jpg", GRAY), 100) == 1
    assert scan_count(jpeg_scan_bomb(300), 100) == 101  # stops once past the limit
    assert scan_count(jpeg_scan_bomb(300), 1000) == 300
    assert scan_count(encode(".png", GRAY), 100) == 0
    # A scan's data holding 0xFF 0x00 and restarts, and a segment holding the bytes of an SOS marker.
    tricky = b"\xff\xd8\xff\xfe\x00\x04\xff\xda\xff\xda\x00\x02\x12\xff\x00\xff\xd3\x34\xff\xff\xd9"
    assert scan_count(tricky, 100) == 1


SCAN_REFUSAL = r"the JPEG holds more scans than the limit of 100 .*; raise max_scans \(--max-scans\) to read it"


@pytest.mark.parametrize(
    "read",
    [
        lambda path, **kw: orvandel.canny(path, **kw),
        lambda path, **kw: edge_stages(path, **kw),
        lambda path, **kw: read_array(path, **kw),
    ],
    ids=["canny", "edge_stages", "read_array"],
)
def test_a_scan_bomb_is_refused_before_decoding(tmp_path, read):
    path = written(tmp_path / "scans.jpg", jpeg_scan_bomb(300))
    with pytest.raises(ValueError, match=SCAN_REFUSAL):
        read(path)
    with pytest.raises(ValueError, match=SCAN_REFUSAL.replace("100", "299")):
        read(path, max_scans=299)


def test_the_scan_limit_is_inclusive(tmp_path):
    data = progressive_jpeg(GRAY)
    scans = data.count(b"\xff\xda")
    path = written(tmp_path / "p.jpg", data)
    assert read_array(path, max_scans=scans).shape == GRAY.shape
    assert read_array(path, max_scans=0).shape == GRAY.shape
    with pytest.raises(ValueError, match=rf"more scans than the limit of {scans - 1} "):
        read_array(path, max_scans=scans - 1)


def test_edge_files_and_the_command_line_refuse_a_scan_bomb(tmp_path):
    bomb = written(tmp_path / "scans.jpg", jpeg_scan_bomb(300))
    [result] = batch.edge_files([bomb], tmp_path / "out", jobs=1)
    assert result.error is not None and result.error.startswith("the JPEG holds more scans than the limit of 100 ")
    [result] = batch.edge_files([bomb], tmp_path / "out", jobs=1, max_scans=50)
    assert "limit of 50 " in result.error
    done = run(bomb, "-o", tmp_path / "e.png", "--max-scans", "120")
    assert done.returncode == 1
    assert done.stderr.startswith(f"orvandel: {bomb}: the JPEG holds more scans than the limit of 120 ")
    assert not (tmp_path / "e.png").exists()


# ---------------------------------------------------------------- sizes that cannot be read


@pytest.mark.slow  # worker processes
def test_a_file_that_cannot_be_sized_is_refused_alike_in_every_mode(tmp_path):
    exr = written(tmp_path / "depth.exr", encode(".exr", GRAY.astype(np.float32)))
    good = written(tmp_path / "good.png", encode(".png", GRAY))
    said = []
    for jobs in ("1", "2"):
        done = run(exr, good, "-j", jobs, "--max-pixels", "1000000", "-o", tmp_path / f"out{jobs}/")
        assert done.returncode == 1
        said.append(done.stderr)
    assert said[0] == said[1].replace("out2", "out1")
    assert said[0].startswith(f"orvandel: {exr}: the size of this OpenEXR file cannot be read from its header")
    assert "pass max_pixels=0 (--max-pixels 0) to read it without a limit" in said[0]
    assert (tmp_path / "out1" / "good-edges.png").is_file()
    assert run(exr, "--max-pixels", "0", "-o", tmp_path / "e.png").returncode == 0


# ---------------------------------------------------------------- one file, checked and decoded


def test_the_file_decoded_is_the_file_whose_size_was_checked(tmp_path):
    path = written(tmp_path / "p.png", encode(".png", GRAY))
    bomb = written(tmp_path / "bomb.jpg", jpeg_bomb())
    seen = []

    def swap(opened):
        seen.append(opened.declared_size())
        os.replace(bomb, path)  # atomically, as a hostile writer would
        return False

    image = read_array_unless(path, swap, max_pixels=1000)
    assert seen == [(20, 24)]
    np.testing.assert_array_equal(image, GRAY)
    with pytest.raises(ValueError, match="declares 20000 x 20000 pixels"):
        read_array(path, max_pixels=1000)


def test_a_named_pipe_is_refused_in_every_mode_without_waiting(tmp_path):
    pipe = tmp_path / "pipe.png"
    os.mkfifo(pipe)
    good = written(tmp_path / "good.png", encode(".png", GRAY))
    for extra in (["-j", "1"], ["-j", "2"], ["--skip-existing"]):
        done = run(pipe, good, *extra, "-o", tmp_path / "out/")
        assert done.returncode == 1
        assert f"orvandel: {pipe}: is a named pipe (FIFO), not an image file\n" in done.stderr


def test_a_name_that_is_not_utf8_is_read(tmp_path):
    raw = os.path.join(os.fsencode(tmp_path), b"gr\xe5.png")
    with open(raw, "wb") as f:
        f.write(encode(".png", GRAY))
    name = os.fsdecode(raw)  # with a surrogate escape
    expected = orvandel.canny(GRAY)
    for form in (raw, name, tmp_path / name):
        np.testing.assert_array_equal(orvandel.canny(form), expected)
    done = run(raw, "-o", tmp_path / "e.png")
    assert (done.returncode, done.stderr) == (0, "")


# ---------------------------------------------------------------- infinite pixels


INFINITE = r"^the image holds {} \(the first at \({}, {}\)\); with relative thresholds no edge would be left: "


def with_values(dtype, *cells):
    image = GRAY.astype(dtype)
    for r, c, v in cells:
        image[r, c] = v
    return image


OVERFLOW = r"^the image's gradient overflows float32 at {} \(its pixels reach {}\); with relative thresholds no edge"


@pytest.mark.parametrize(
    "image, words",
    [
        (with_values(np.float32, (3, 4, np.inf)), INFINITE.format("1 infinite value", 3, 4)),
        (with_values(np.float32, (9, 1, -np.inf), (2, 7, np.inf)), INFINITE.format("2 infinite values", 2, 7)),
        (
            with_values(np.float64, (5, 5, 1e300)),
            INFINITE.format(r"1 infinite value as float32 \(its dtype is float64\)", 5, 5),
        ),
        (orvandel.from_numpy(with_values(np.float32, (0, 0, -np.inf))), INFINITE.format("1 infinite value", 0, 0)),
        (with_values(np.float32, (3, 4, 3e38)), OVERFLOW.format(r"\d+ pixels", r"3e\+38")),
        (with_values(np.float32, (3, 4, np.nan), (9, 9, -1e38)), OVERFLOW.format(r"\d+ pixels", r"1e\+38")),
        (orvandel.from_numpy(with_values(np.float32, (0, 0, 1e37))), OVERFLOW.format(r"\d+ pixels", r"1e\+37")),
    ],
    ids=["one", "two", "float64-overflow", "tensor", "gradient-overflow", "gradient-with-nan", "gradient-tensor"],
)
def test_infinite_pixels_and_gradients_are_refused_with_relative_thresholds(image, words):
    for call in (lambda: orvandel.canny(image), lambda: edge_stages(image)):
        with pytest.raises(ValueError, match=words):
            call()
    # In the image's own units the gradient elsewhere is as it is.
    edges = orvandel.canny(image, 40, 120, thresholds="absolute")
    assert np.asarray(orvandel.to_numpy(edges) if isinstance(edges, orvandel.Tensor) else edges).any()


@pytest.mark.parametrize("value", [2.0**60, 1e18, -2e18], ids=["2^60", "1e18", "-2e18"])
@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.int64])
def test_large_pixels_whose_gradient_stays_finite_keep_their_edges(value, dtype):
    image = with_values(dtype, (9, 9, value))
    edges = orvandel.canny(image)
    assert edges.any() and edges.sum() < 100  # the ring around the one large pixel


def test_nan_pixels_are_kept():
    image = with_values(np.float32, (3, 4, np.nan), (8, 8, np.nan))
    edges = orvandel.canny(image)
    assert edges.any() and not edges[3, 4] and not edges[8, 8]


def test_an_infinite_cval_is_refused_with_relative_thresholds():
    with pytest.raises(ValueError, match=r"^cval is inf: with relative thresholds no edge would be left"):
        orvandel.canny(GRAY, mode="constant", cval=np.inf)
    assert orvandel.canny(GRAY, 40, 120, mode="constant", cval=np.inf, thresholds="absolute").shape == GRAY.shape
