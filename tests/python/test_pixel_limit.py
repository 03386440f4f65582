"""The pixel limit: files that declare too many pixels refused unread, wherever a file is read."""

import os
import subprocess
import sys

import numpy as np
import pytest

import orvandel
from orvandel import batch, cli
from orvandel._files import read_image
from orvandel._pixel_limit import OPENCV_ENV, checked_limit, limit_opencv
from tests.python.support import encode, jpeg_bomb, png_bomb, tiff_bomb

BOMBS = pytest.mark.parametrize(
    "name, make",
    [("bomb.png", png_bomb), ("bomb.jpg", jpeg_bomb), ("bomb.tif", tiff_bomb)],
    ids=["png", "jpeg", "tiff"],
)
WHY = (
    "the image declares 20000 x 20000 pixels (400000000), more than the limit of 178956970; "
    "raise max_pixels (--max-pixels) to read it"
)


@BOMBS
def test_bombs_are_refused_from_their_header(tmp_path, name, make):
    path = tmp_path / name
    path.write_bytes(make())
    with pytest.raises(ValueError) as err:
        read_image(path)
    assert str(err.value) == f"{path}: {WHY}"


@pytest.fixture
def png_40x30(tmp_path):
    path = tmp_path / "small.png"
    pixels = np.random.default_rng(4).integers(0, 256, (30, 40), dtype=np.uint8)
    path.write_bytes(encode(".png", pixels))
    return path, pixels


def test_limit_is_inclusive(png_40x30):
    path, pixels = png_40x30
    for path_form in (path, str(path), bytes(path)):
        t = read_image(path_form, max_pixels=1200)
        assert t.dims == [30, 40]
        assert t.get(29, 39) == float(pixels[29, 39])
    with pytest.raises(ValueError, match=r"declares 40 x 30 pixels \(1200\), more than the limit of 1199;"):
        read_image(path, max_pixels=1199)
    assert read_image(path, max_pixels=0).dims == [30, 40]


@pytest.mark.parametrize(
    "max_pixels, error, message",
    [
        (-1, ValueError, "max_pixels must be 0 (no limit) or a positive number of pixels, got -1"),
        (True, TypeError, "max_pixels must be an int (a number of pixels, 0 for no limit), not bool"),
        (1e9, TypeError, "max_pixels must be an int (a number of pixels, 0 for no limit), not float"),
        ("5", TypeError, "max_pixels must be an int (a number of pixels, 0 for no limit), not str"),
        (np.int64(-2), ValueError, "max_pixels must be 0 (no limit) or a positive number of pixels, got -2"),
    ],
)
def test_bad_limits_are_refused_before_the_file_is_opened(tmp_path, max_pixels, error, message):
    missing = tmp_path / "missing.png"
    for call in (
        lambda _, m: checked_limit(m),
        read_image,
        lambda _, m: limit_opencv(m),
        lambda p, m: orvandel.canny(p, max_pixels=m),
        lambda p, m: batch.edge_files([p], tmp_path / "out", 20, 60, max_pixels=m),
    ):
        with pytest.raises(error) as err:
            call(missing, max_pixels)
        assert str(err.value) == message


def test_checked_limit_takes_any_integer():
    assert checked_limit(np.uint16(7)) == 7
    assert type(checked_limit(np.int64(5))) is int
    assert checked_limit(0) == 0


CHILD = """
import os, sys
from orvandel import _orvandel
try:
    print(_orvandel.imread(sys.argv[1]).dims)
except RuntimeError as e:
    print("RuntimeError", e)
"""


@pytest.mark.parametrize("limit, out", [(1199, "RuntimeError"), (1200, "[30, 40]")])
def test_opencv_applies_its_own_limit_in_processes_started_after_limit_opencv(tmp_path, monkeypatch, limit, out):
    # Read by imread itself, so that only OpenCV's limit stands.
    path = tmp_path / "small.ras"
    path.write_bytes(encode(".sr", np.zeros((30, 40), np.uint8)))
    monkeypatch.delenv(OPENCV_ENV, raising=False)
    limit_opencv(limit)
    assert os.environ[OPENCV_ENV] == str(limit)
    done = subprocess.run(
        [sys.executable, "-P", "-c", CHILD, str(path)], capture_output=True, text=True, timeout=120, check=False
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith(out), done.stdout
    if out == "RuntimeError":
        assert "CV_IO_MAX_IMAGE_PIXELS" in done.stdout


def test_limit_opencv_zero_leaves_the_environment(monkeypatch):
    monkeypatch.setenv(OPENCV_ENV, "5000")
    limit_opencv(0)
    assert os.environ[OPENCV_ENV] == "5000"


# Everything a user reaches a file through, in one fresh process: its OpenCV
# loads without a pixel limit of its own, so only the header check stands
# between the bomb and the decoder. Pool workers count in the children's peak.
BOMB_RUN = """
import resource, sys
import orvandel
from orvandel import batch, cli

def peak_mib():
    return max(resource.getrusage(who).ru_maxrss for who in (resource.RUSAGE_SELF, resource.RUSAGE_CHILDREN)) // 1024

bomb, good, out = sys.argv[1:]
before = peak_mib()
try:
    orvandel.canny(bomb)
except ValueError as error:
    print("canny:", error)
print("exit:", cli.main([bomb, good, "-o", out, "-j", "2"]))
results = batch.edge_files([bomb, good], out + "/api", 20, 60, jobs=1)
print("batch:", [(r.written is not None, r.error) for r in results])
print("grew:", peak_mib() - before)
"""


@BOMBS
def test_bombs_are_refused_unread_by_canny_the_command_line_and_a_batch(tmp_path, scene_file, name, make):
    bomb = tmp_path / name
    bomb.write_bytes(make())
    env = {k: v for k, v in os.environ.items() if k != OPENCV_ENV}
    done = subprocess.run(
        [sys.executable, "-P", "-c", BOMB_RUN, str(bomb), str(scene_file), str(tmp_path / "out")],
        capture_output=True,
        text=True,
        timeout=300,
        check=False,
        env=env,
    )
    lines = done.stdout.splitlines()
    assert lines[:3] == [f"canny: {bomb}: {WHY}", "exit: 1", f"batch: {[(False, WHY), (True, None)]}"], done.stderr
    assert done.stderr == f"orvandel: {bomb}: {WHY}\norvandel: 1 of 2 files failed\n"
    assert (tmp_path / "out" / "scene-edges.png").is_file()
    # Decoding would take one byte per declared pixel, 381 MiB, at the least.
    assert int(lines[3].removeprefix("grew: ")) < 100


@pytest.mark.parametrize("limit", [0, 4032, 4031])
def test_an_image_at_the_limit_is_read_and_one_pixel_over_is_refused(scene_file, tmp_path, capsys, limit):
    refused = limit == 4031  # the scene is 72 x 56
    why = (
        "the image declares 72 x 56 pixels (4032), more than the limit of 4031; "
        "raise max_pixels (--max-pixels) to read it"
    )
    if refused:
        with pytest.raises(ValueError) as err:
            orvandel.canny(scene_file, max_pixels=limit)
        assert str(err.value) == f"{scene_file}: {why}"
    else:
        assert orvandel.canny(scene_file, max_pixels=limit).shape == (56, 72)
    [result] = batch.edge_files([scene_file], tmp_path / "out", 20, 60, jobs=1, max_pixels=limit)
    assert (result.written is not None, result.error) == ((False, why) if refused else (True, None))
    status = cli.main([str(scene_file), "-o", str(tmp_path / "e.png"), "--max-pixels", str(limit)])
    assert (status, capsys.readouterr().err) == ((1, f"orvandel: {scene_file}: {why}\n") if refused else (0, ""))
