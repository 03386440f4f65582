"""The pixel limit: image sizes read from file headers, and files that declare too many pixels refused unread."""

import builtins
import os
import struct
import subprocess
import sys

import cv2
import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import orvandel
from orvandel import _limits, batch, cli
from orvandel._limits import (
    check_pixels,
    declared_size,
    read_gray_limited,
)
from tests.python.support import encode, jpeg_bomb, png_bomb, png_chunk, read_image, tiff_bomb


@pytest.fixture
def bytes_read(monkeypatch):
    """The number of bytes read from every file opened in the test, as a list that grows."""
    counts = []
    real_open = builtins.open

    class Counting:
        def __init__(self, f):
            self._f = f
            counts.append(0)

        def read(self, *args):
            data = self._f.read(*args)
            counts[-1] += len(data)
            return data

        def __getattr__(self, name):
            return getattr(self._f, name)

        def __enter__(self):
            return self

        def __exit__(self, *exc):
            self._f.close()

    monkeypatch.setattr(builtins, "open", lambda *a, **k: Counting(real_open(*a, **k)))
    return counts


@pytest.mark.parametrize("name, make", [("bomb.png", png_bomb), ("bomb.jpg", jpeg_bomb), ("bomb.tif", tiff_bomb)])
def test_bombs_are_refused_from_their_header(tmp_path, bytes_read, name, make):
    path = tmp_path / name
    path.write_bytes(make())
    assert path.stat().st_size > 100
    with pytest.raises(ValueError) as err:
        read_gray_limited(path)
    assert str(err.value) == (
        f"{path}: the image declares 20000 x 20000 pixels (400000000), more than the limit of 178956970; "
        "raise max_pixels (--max-pixels) to read it"
    )
    # Only the header was read: the pixel data never reached a decoder.
    assert bytes_read and max(bytes_read) <= 4096
    # No limit: the check lets it through without reading anything.
    del bytes_read[:]
    check_pixels(path, 0)
    assert bytes_read == []


@pytest.fixture
def png_40x30(tmp_path):
    path = tmp_path / "small.png"
    pixels = np.random.default_rng(4).integers(0, 256, (30, 40), dtype=np.uint8)
    path.write_bytes(encode(".png", pixels))
    return path, pixels


def test_limit_is_inclusive(png_40x30):
    path, pixels = png_40x30
    for path_form in (path, str(path), bytes(path)):
        t = read_gray_limited(path_form, max_pixels=1200)
        assert t.dims == [30, 40]
        assert t.get(29, 39) == float(pixels[29, 39])
    with pytest.raises(ValueError, match=r"declares 40 x 30 pixels \(1200\), more than the limit of 1199;"):
        read_gray_limited(path, max_pixels=1199)


@pytest.mark.parametrize(
    "max_pixels, error, message",
    [
        (-1, ValueError, "max_pixels must be 0 (no limit) or a positive number of pixels, got -1"),
        (True, TypeError, "max_pixels must be an int (a number of pixels, 0 for no limit), not bool"),
        (1e9, TypeError, "max_pixels must be an int (a number of pixels, 0 for no limit), not float"),
        (np.int64(-2), ValueError, "max_pixels must be 0 (no limit) or a positive number of pixels, got -2"),
    ],
)
def test_bad_limits_are_refused_before_the_file_is_opened(tmp_path, max_pixels, error, message):
    missing = tmp_path / "missing.png"
    for call in (
        check_pixels,
        read_gray_limited,
        lambda _, m: _limits.limit_opencv(m),
        lambda p, m: orvandel.canny(p, max_pixels=m),
        lambda p, m: batch.edge_files([p], tmp_path / "out", 20, 60, max_pixels=m),
    ):
        with pytest.raises(error) as err:
            call(missing, max_pixels)
        assert str(err.value) == message


def test_open_errors_propagate_unchanged(tmp_path):
    with pytest.raises(FileNotFoundError) as err:
        read_gray_limited(tmp_path / "missing.png")
    assert err.value.filename == str(tmp_path / "missing.png")
    with pytest.raises(IsADirectoryError):
        check_pixels(tmp_path)


def test_unrecognised_formats_are_left_to_opencv(ov, tmp_path):
    # Sun raster: OpenCV reads it, the header check does not know it.
    path = tmp_path / "small.ras"
    path.write_bytes(encode(".sr", np.zeros((30, 40), np.uint8)))
    assert declared_size(path) is None
    assert read_gray_limited(path, max_pixels=1).dims == [30, 40]
    for data in (b"", b"hello", b"\x00" * 100):
        path.write_bytes(data)
        assert declared_size(path) is None
        with pytest.raises(RuntimeError, match="read_gray: No image data"):
            read_gray_limited(path, max_pixels=1)


RNG = np.random.default_rng(7)
GRAY = RNG.integers(0, 256, (23, 37), dtype=np.uint8)
COLOUR = RNG.integers(0, 256, (19, 41, 3), dtype=np.uint8)
ALPHA = RNG.integers(0, 256, (13, 29, 4), dtype=np.uint8)

# Files as OpenCV writes them, in every format it writes that the header check knows.
ENCODED = {
    "png": encode(".png", COLOUR),
    "png16": encode(".png", GRAY.astype(np.uint16) * 257),
    "jpg": encode(".jpg", GRAY),
    "jpg-colour": encode(".jpg", COLOUR),
    "jpg-progressive": encode(".jpg", COLOUR, [cv2.IMWRITE_JPEG_PROGRESSIVE, 1]),
    "tif": encode(".tif", GRAY),
    "tif-colour": encode(".tif", COLOUR),
    "bmp": encode(".bmp", GRAY),
    "bmp-colour": encode(".bmp", COLOUR),
    "webp-lossy": encode(".webp", COLOUR, [cv2.IMWRITE_WEBP_QUALITY, 80]),
    "webp-lossless": encode(".webp", COLOUR, [cv2.IMWRITE_WEBP_QUALITY, 101]),
    "webp-alpha": encode(".webp", ALPHA, [cv2.IMWRITE_WEBP_QUALITY, 80]),
    "pgm": encode(".pgm", GRAY),
    "pgm-ascii": encode(".pgm", GRAY, [cv2.IMWRITE_PXM_BINARY, 0]),
    "ppm": encode(".ppm", COLOUR),
    "pbm": encode(".pbm", GRAY),
    "pam": encode(".pam", COLOUR),
    "pfm": encode(".pfm", GRAY.astype(np.float32)),
}


def cv2_size(path):
    pixels = read_image(path)
    return pixels.shape[1], pixels.shape[0]


@pytest.mark.parametrize("kind", ENCODED)
def test_declared_size_is_the_size_opencv_decodes(tmp_path, kind):
    path = tmp_path / "image"
    path.write_bytes(ENCODED[kind])
    assert declared_size(path) == cv2_size(path)


def test_webp_holds_each_kind_of_first_chunk():
    # So that the table above covers all three ways WebP states a size.
    kinds = {ENCODED[k][12:16] for k in ("webp-lossy", "webp-lossless", "webp-alpha")}
    assert kinds == {b"VP8 ", b"VP8L", b"VP8X"}


@pytest.mark.parametrize("kind", ENCODED)
def test_truncated_headers_give_none_or_the_size(tmp_path, kind):
    data = ENCODED[kind]
    path = tmp_path / "image"
    path.write_bytes(data)
    size = cv2_size(path)
    found = [declared_size(path)]
    for n in range(len(data)):
        path.write_bytes(data[:n])
        found.append(declared_size(path))
    # Once the header has stated the size, every longer prefix states it too.
    assert found[0] == size
    assert set(found) == {None, size}
    first = found.index(size, 1)
    assert found[first:] == [size] * (len(found) - first)


FUZZ = os.environ.get("ORVANDEL_FUZZ")


@settings(
    max_examples=int(os.environ.get("ORVANDEL_FUZZ_EXAMPLES", "3000")) if FUZZ else 300,
    derandomize=not FUZZ,
    database=None,
    deadline=None,
    suppress_health_check=[HealthCheck.function_scoped_fixture],
)
@given(kind=st.sampled_from(sorted(ENCODED)), data=st.data())
def test_damaged_headers_never_understate_what_opencv_decodes(tmp_path, kind, data):
    image = bytearray(ENCODED[kind])
    # A few bytes changed, most in the first 64 where headers are, some anywhere (TIFF
    # keeps its directory at the end), then perhaps cut short.
    n = len(image)
    places = st.one_of(st.integers(0, 63), st.integers(0, n - 1), st.integers(max(0, n - 200), n - 1))
    for _ in range(data.draw(st.integers(1, 4))):
        image[data.draw(places)] = data.draw(st.integers(0, 255))
    image = image[: data.draw(st.integers(0, n))] if data.draw(st.booleans()) else image
    path = tmp_path / "image"
    path.write_bytes(image)
    got = declared_size(path)
    if got is None:
        return
    width, height = got
    assert width >= 0 and height >= 0
    # Decoding only what declares little, so a damaged header cannot make the test allocate gigabytes.
    if width * height <= 1 << 20:
        pixels = read_image(path)
        if pixels is not None:
            assert pixels.shape[0] * pixels.shape[1] == width * height


def tiff(order, big, width, height, width_type, height_type):
    """A gray 8-bit uncompressed TIFF in one strip (BigTIFF if big), width and length stored as the types given."""
    pixels = bytes(i % 251 for i in range(width * height))
    fmt = {3: "H", 4: "I", 16: "Q"}
    entries = [
        (256, width_type, width),
        (257, height_type, height),
        (258, 3, 8),
        (259, 3, 1),
        (262, 3, 1),
        (273, 4, None),
        (277, 3, 1),
        (278, 4, height),
        (279, 4, len(pixels)),
    ]
    magic = {"<": b"II", ">": b"MM"}[order]
    if big:
        head = magic + struct.pack(order + "HHHQ", 43, 8, 0, 16)
        count_fmt, value_size = "Q", 8
    else:
        head = magic + struct.pack(order + "HI", 42, 8)
        count_fmt, value_size = "I", 4
    entry_count_fmt = "Q" if big else "H"
    strip = len(head) + struct.calcsize(entry_count_fmt) + len(entries) * (4 + 2 * value_size) + value_size
    ifd = struct.pack(order + entry_count_fmt, len(entries))
    for tag, type_, value in entries:
        field = struct.pack(order + fmt[type_], strip if value is None else value).ljust(value_size, b"\x00")
        ifd += struct.pack(order + "HH" + count_fmt, tag, type_, 1) + field
    ifd += bytes(value_size)  # no next directory
    assert len(head) + len(ifd) == strip
    return head + ifd + pixels


@pytest.mark.parametrize("order", ["<", ">"])
@pytest.mark.parametrize(
    "big, width, types",
    [
        (False, 11, (3, 3)),
        (False, 70000, (4, 4)),
        (False, 70000, (4, 3)),
        (True, 11, (3, 3)),
        (True, 70000, (4, 3)),
        (True, 70000, (16, 16)),
    ],
    ids=["short", "long", "mixed", "big-short", "big-mixed", "big-long8"],
)
def test_tiff_byte_orders_and_field_types(tmp_path, order, big, width, types):
    path = tmp_path / "image.tif"
    path.write_bytes(tiff(order, big, width, 7, *types))
    assert cv2_size(path) == (width, 7)
    assert declared_size(path) == (width, 7)


def jpeg(*segments):
    """A JPEG head: SOI, then the given bytes as they are."""
    return b"\xff\xd8" + b"".join(segments)


APP0 = b"\xff\xe0" + struct.pack(">H", 16) + b"JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00"
SOF2 = b"\xff\xc2\x00\x0b\x08" + struct.pack(">HH", 480, 640) + b"\x01\x01\x11\x00"
SOS = b"\xff\xda\x00\x08\x01\x01\x00\x00\x3f\x00"


@pytest.mark.parametrize(
    "data, size",
    [
        (jpeg(APP0, SOF2), (640, 480)),
        (jpeg(APP0, b"\xff\xff\xff", SOF2), (640, 480)),  # fill bytes before a marker
        (jpeg(b"\xff\xd0\xff\x01", APP0, SOF2), (640, 480)),  # standalone markers
        (jpeg(APP0, b"junk\xff\x00", SOF2), (640, 480)),  # stray bytes, as libjpeg skips them
        (jpeg(b"\xff\xc4\x00\x04\xff\xc0", SOF2), (640, 480)),  # a DHT that holds a would-be SOF0
        (jpeg(b"\xff\xe1" + struct.pack(">H", 60002) + bytes(60000), SOF2), (640, 480)),  # a long segment, skipped
        (jpeg(APP0, SOS, SOF2), None),  # scan data before any frame
        (jpeg(APP0, b"\xff\xd9", SOF2), None),  # end of image
        (jpeg(b"\xff\xe0\x00\x01", SOF2), None),  # a length shorter than itself
        (jpeg(APP0), None),
    ],
    ids=["plain", "fill", "standalone", "junk", "dht", "long-app1", "sos-first", "eoi", "bad-length", "no-sof"],
)
def test_jpeg_marker_walk(tmp_path, bytes_read, data, size):
    path = tmp_path / "image.jpg"
    path.write_bytes(data)
    assert declared_size(path) == size
    assert max(bytes_read) <= 4096


def bmp(info_size, width, height):
    if info_size == 12:
        info = struct.pack("<IHHHH", 12, width, height, 1, 8)
    else:
        info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 8, 0, 0, 0, 0, 0, 0)
    return b"BM" + struct.pack("<IHHI", 14 + len(info), 0, 0, 14 + len(info)) + info


def webp_vp8x(width, height):
    size = (width - 1).to_bytes(3, "little") + (height - 1).to_bytes(3, "little")
    chunk = b"VP8X" + struct.pack("<I", 10) + bytes(4) + size
    return b"RIFF" + struct.pack("<I", 4 + len(chunk)) + b"WEBP" + chunk


@pytest.mark.parametrize(
    "data, size",
    [
        (bmp(40, 37, -23), (37, 23)),  # top-down rows
        (bmp(40, 37, 23), (37, 23)),
        (bmp(40, -37, 23), None),
        (bmp(12, 65535, 2), (65535, 2)),  # the old core header, 16-bit fields
        (webp_vp8x(1 << 24, 3), (1 << 24, 3)),  # the largest canvas WebP can state
        (b"GIF89a" + struct.pack("<HH", 37, 23) + b"\x00\x00\x00", (37, 23)),
        (b"GIF87a" + struct.pack("<HH", 65535, 65535) + b"\x00\x00\x00", (65535, 65535)),
        (b"P5\n# made by hand\n  37 # width\n# height next\r23\n255\n", (37, 23)),
        (b"P2 37\t23 ", (37, 23)),
        (b"P3\n#only a comment", None),
        (b"P6\n37 x 23\n", None),
        (b"P4 " + b"9" * 40 + b" 1\n", None),
        (b"P7\n# pam\nHEIGHT 23\nWIDTH 37\nDEPTH 1\nMAXVAL 255\nTUPLTYPE GRAYSCALE\nENDHDR\n", (37, 23)),
        (b"P7\nWIDTH 37\nENDHDR\nHEIGHT 23\n", None),
        (b"PF\n37 23\n-1.0\n", (37, 23)),
        (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IDAT", b"\x00" * 13), None),  # the first chunk must be IHDR
        (b"II*\x00" + struct.pack("<I", 1 << 30), None),  # a first directory past the end
        (b"RIFF\x00\x00\x00\x00WEBPVP8 " + bytes(14), None),  # no key frame's start code
    ],
    ids=[
        "bmp-top-down",
        "bmp",
        "bmp-negative-width",
        "bmp-core",
        "webp-vp8x",
        "gif89a",
        "gif87a",
        "pgm-comments",
        "pgm-ascii-tight",
        "ppm-comment-only",
        "ppm-not-a-number",
        "pbm-too-many-digits",
        "pam",
        "pam-height-after-end",
        "pfm",
        "png-no-ihdr",
        "tiff-ifd-past-end",
        "webp-no-start-code",
    ],
)
def test_headers_made_by_hand(tmp_path, data, size):
    path = tmp_path / "image"
    path.write_bytes(data)
    assert declared_size(path) == size


def test_netpbm_comments_match_opencv(tmp_path):
    path = tmp_path / "image.pgm"
    path.write_bytes(b"P5\n# made by hand\n  37 # width\n# height next\r23\n255\n" + GRAY.tobytes())
    assert cv2_size(path) == declared_size(path) == (37, 23)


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
    # Sun raster: a format the header check does not know, so only OpenCV's limit stands.
    path = tmp_path / "small.ras"
    path.write_bytes(encode(".sr", np.zeros((30, 40), np.uint8)))
    assert declared_size(path) is None
    monkeypatch.delenv(_limits.OPENCV_ENV, raising=False)
    _limits.limit_opencv(limit)
    assert os.environ[_limits.OPENCV_ENV] == str(limit)
    done = subprocess.run(
        [sys.executable, "-P", "-c", CHILD, str(path)], capture_output=True, text=True, timeout=120, check=False
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith(out), done.stdout
    if out == "RuntimeError":
        assert "CV_IO_MAX_IMAGE_PIXELS" in done.stdout


def test_limit_opencv_zero_leaves_the_environment(monkeypatch):
    monkeypatch.setenv(_limits.OPENCV_ENV, "5000")
    _limits.limit_opencv(0)
    assert os.environ[_limits.OPENCV_ENV] == "5000"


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


@pytest.mark.parametrize("name, make", [("bomb.png", png_bomb), ("bomb.jpg", jpeg_bomb), ("bomb.tif", tiff_bomb)])
def test_bombs_are_refused_unread_by_canny_the_command_line_and_a_batch(tmp_path, scene_file, name, make):
    bomb = tmp_path / name
    bomb.write_bytes(make())
    env = {k: v for k, v in os.environ.items() if k != _limits.OPENCV_ENV}
    done = subprocess.run(
        [sys.executable, "-P", "-c", BOMB_RUN, str(bomb), str(scene_file), str(tmp_path / "out")],
        capture_output=True,
        text=True,
        timeout=300,
        check=False,
        env=env,
    )
    why = (
        "the image declares 20000 x 20000 pixels (400000000), more than the limit of 178956970; "
        "raise max_pixels (--max-pixels) to read it"
    )
    lines = done.stdout.splitlines()
    assert lines[:3] == [f"canny: {bomb}: {why}", "exit: 1", f"batch: {[(False, why), (True, None)]}"], done.stderr
    assert done.stderr == f"orvandel: {bomb}: {why}\norvandel: 1 of 2 files failed\n"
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
        assert orvandel.canny(scene_file, max_pixels=limit).dims == [50, 66]
    [result] = batch.edge_files([scene_file], tmp_path / "out", 20, 60, jobs=1, max_pixels=limit)
    assert (result.written is not None, result.error) == ((False, why) if refused else (True, None))
    status = cli.main([str(scene_file), "-o", str(tmp_path / "e.png"), "--max-pixels", str(limit)])
    assert (status, capsys.readouterr().err) == ((1, f"orvandel: {scene_file}: {why}\n") if refused else (0, ""))
