"""Plain gray PNGs are read, and edge maps written, without OpenCV's codec library, and with OpenCV's results.

Every file here is decoded by the package and by cv2.imdecode: the package reads the
plain gray ones itself and hands the rest to OpenCV, and either way the two must give
the same pixels of the same type, or both refuse. Child interpreters show which files
never load libopencv_imgcodecs, and that OpenCV's pixel limit still holds.
"""

import os
import struct
import subprocess
import sys

import cv2
import numpy as np
import pytest

from orvandel import imwrite
from orvandel._detector import decode_gray, decode_image
from tests.python.support import png_chunk, png_file, to_array

RNG = np.random.default_rng(5)
GRAY8 = RNG.integers(0, 256, (7, 13))
GRAY16 = RNG.integers(0, 65536, (5, 9))
# Exif, big-endian: one entry, orientation 6 (the picture is turned a quarter).
EXIF_TURNED = b"MM\x00\x2a\x00\x00\x00\x08\x00\x01\x01\x12\x00\x03\x00\x00\x00\x01\x00\x06\x00\x00\x00\x00\x00\x00"
TEXT_CHUNKS = dict(
    before=[(b"tEXt", b"Comment\x00orvandel"), (b"pHYs", struct.pack(">IIB", 2835, 2835, 1))],
    after=[(b"tIME", struct.pack(">HBBBBB", 2026, 12, 18, 9, 30, 0))],
    parts=3,
)


def bad_crc(data):
    at = data.index(b"IDAT") + 4 + struct.unpack(">I", data[data.index(b"IDAT") - 4 : data.index(b"IDAT")])[0]
    return data[:at] + bytes([data[at] ^ 1]) + data[at + 1 :]


# name: (file, read by the package itself with the depth kept, and at 8 bits)
PLAIN = {
    "gray8": (png_file(GRAY8), True, True),
    "gray8-one-pixel": (png_file([[200]]), True, True),
    "gray8-interlaced": (png_file(GRAY8, interlaced=True), True, True),
    "gray8-text-chunks": (png_file(GRAY8, **TEXT_CHUNKS), True, True),
    "gray8-bytes-after-the-end": (png_file(GRAY8) + b"trailing", True, True),
    "gray16": (png_file(GRAY16, depth=16), True, False),
    "gray16-interlaced": (png_file(GRAY16, depth=16, interlaced=True), True, False),
}
TO_OPENCV = {
    "gray8-transparent": png_file(GRAY8, before=[(b"tRNS", b"\x00\x07")]),
    "gray8-exif-turned": png_file(GRAY8, before=[(b"eXIf", EXIF_TURNED)]),
    "gray8-gamma": png_file(GRAY8, before=[(b"gAMA", struct.pack(">I", 100000))]),
    "gray4": png_file(GRAY8 % 16, depth=4),
    "gray1-interlaced": png_file(GRAY8 % 2, depth=1, interlaced=True),
    "palette": png_file(GRAY8 % 16, color=3, before=[(b"PLTE", bytes(range(0, 240, 5)))]),
    "rgb": png_file(RNG.integers(0, 256, (7, 13, 3)), color=2),
    "gray-alpha": png_file(RNG.integers(0, 256, (7, 13, 2)), color=4),
    "rgba16": png_file(RNG.integers(0, 65536, (3, 4, 4)), depth=16, color=6),
    "bad-crc": bad_crc(png_file(GRAY8)),
    "cut-in-the-image-data": png_file(GRAY8)[:60],
    "no-image-data": b"\x89PNG\r\n\x1a\n"
    + png_chunk(b"IHDR", struct.pack(">IIBBBBB", 4, 4, 8, 0, 0, 0, 0))
    + png_chunk(b"IEND", b""),
}
FILES = {name: data for name, (data, _, _) in PLAIN.items()} | TO_OPENCV


@pytest.mark.parametrize("name", FILES)
@pytest.mark.parametrize(
    ("decode", "flags"),
    [(decode_image, cv2.IMREAD_GRAYSCALE | cv2.IMREAD_ANYDEPTH), (decode_gray, cv2.IMREAD_GRAYSCALE)],
    ids=["depth-kept", "8-bit"],
)
def test_every_png_decodes_as_opencv_decodes_it(name, decode, flags):
    data = FILES[name]
    expected = cv2.imdecode(np.frombuffer(data, np.uint8), flags)
    if expected is None:
        with pytest.raises(RuntimeError, match="not an image file OpenCV can decode"):
            decode(data)
        return
    got = decode(data)
    if decode is decode_gray:
        got, expected = to_array(got), expected.astype(np.float32)
    assert got.dtype == expected.dtype
    np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("name", [n for n in PLAIN if n.startswith("gray8")] + ["gray16"])
def test_a_plain_file_holds_the_pixels_it_was_built_from(name):
    pixels = GRAY16 if name == "gray16" else [[200]] if name == "gray8-one-pixel" else GRAY8
    np.testing.assert_array_equal(decode_image(PLAIN[name][0]), pixels)


def run_child(code, **env):
    done = subprocess.run(
        [sys.executable, "-c", code], env=os.environ | env, capture_output=True, text=True, timeout=60, check=False
    )
    assert done.returncode == 0, done.stderr
    return done.stdout.split()


def test_plain_files_and_edge_maps_never_load_opencvs_codecs(tmp_path):
    kept = [data for data, depth_kept, _ in PLAIN.values() if depth_kept]
    eight = [data for data, _, at_8_bits in PLAIN.values() if at_8_bits]
    code = f"""
import numpy as np
from orvandel import imwrite
from orvandel._detector import decode_gray, decode_image
def loaded():
    return "libopencv_imgcodecs" in open("/proc/self/maps").read()
for data in {kept!r}:
    decode_image(data)
for data in {eight!r}:
    decode_gray(data)
imwrite({str(tmp_path / "edges.png")!r}, np.eye(9, dtype=bool))
print(loaded())
decode_image({TO_OPENCV["palette"]!r})
print(loaded())
"""
    assert run_child(code) == ["False", "True"]


@pytest.mark.parametrize(("limit", "readable"), [("91", "True"), ("90", "False")])
def test_opencvs_pixel_limit_holds_for_the_files_read_here(limit, readable):
    code = f"""
import cv2, numpy as np
from orvandel._detector import decode_image
data = {PLAIN["gray8"][0]!r}
try:
    print(cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_GRAYSCALE | cv2.IMREAD_ANYDEPTH) is not None)
except cv2.error:
    print(False)
try:
    decode_image(data)
    print(True)
except RuntimeError:
    print(False)
"""
    # 7 x 13 = 91 pixels.
    assert run_child(code, OPENCV_IO_MAX_IMAGE_PIXELS=limit) == [readable, readable]


@pytest.mark.parametrize("shape", [(1, 1), (1, 7), (2, 8), (3, 9), (5, 17), (16, 64)], ids=lambda s: f"{s[0]}x{s[1]}")
@pytest.mark.parametrize("fill", ["random", "none", "all"])
def test_an_edge_map_is_written_in_the_bytes_opencv_writes(tmp_path, shape, fill):
    mask = {"random": RNG.random(shape) < 0.3, "none": np.zeros(shape, bool), "all": np.ones(shape, bool)}[fill]
    path = tmp_path / "edges.png"
    imwrite(path, mask)
    params = [
        cv2.IMWRITE_PNG_BILEVEL,
        1,
        cv2.IMWRITE_PNG_COMPRESSION,
        1,
        cv2.IMWRITE_PNG_STRATEGY,
        cv2.IMWRITE_PNG_STRATEGY_RLE,
    ]
    ok, expected = cv2.imencode(".png", mask.astype(np.uint8) * 255, params)
    assert ok
    assert path.read_bytes() == expected.tobytes()
