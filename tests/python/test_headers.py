"""Image sizes read from the bytes of a header, and files cut short found without decoding."""

import io
import os
import struct
import subprocess
import sys
import warnings

import cv2
import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from PIL import Image

from orvandel._headers import declared_size, ends_early
from tests.python.support import BOMB, encode, jpeg_bomb, png_bomb, png_chunk, replace_once, tiff_bomb


def cv2_size(data):
    """(width, height) of what OpenCV decodes from the bytes, None where it decodes nothing."""
    try:
        pixels = cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_GRAYSCALE) if data else None
    except cv2.error:  # a header of no pixels fails OpenCV's own size check
        pixels = None
    return None if pixels is None else (pixels.shape[1], pixels.shape[0])


def pillow_refuses(data):
    try:
        Image.open(io.BytesIO(data)).close()
    except Exception:
        return True
    return False


RNG = np.random.default_rng(7)
GRAY = RNG.integers(0, 256, (23, 37), dtype=np.uint8)
COLOUR = RNG.integers(0, 256, (19, 41, 3), dtype=np.uint8)
ALPHA = RNG.integers(0, 256, (13, 29, 4), dtype=np.uint8)

# Files as OpenCV writes them, in every format it writes whose size is read.
ENCODED = {
    "png": encode(".png", COLOUR),
    "png16": encode(".png", GRAY.astype(np.uint16) * 257),
    "jpg": encode(".jpg", GRAY),
    "jpg-colour": encode(".jpg", COLOUR),
    "jpg-progressive": encode(".jpg", COLOUR, [cv2.IMWRITE_JPEG_PROGRESSIVE, 1]),
    "tif": encode(".tif", GRAY),
    "tif-colour": encode(".tif", COLOUR),
    "tif-float-colour": encode(".tif", COLOUR.astype(np.float32)),  # no Pillow mode: the parser's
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
    "pfm-colour": encode(".pfm", COLOUR.astype(np.float32)),
    "sun-raster": encode(".sr", COLOUR),
    # OpenJPEG wants a few pixels per resolution level.
    "jp2": encode(".jp2", np.kron(COLOUR, np.ones((4, 4, 1), np.uint8))),
}


@pytest.mark.parametrize("kind", ENCODED)
def test_declared_size_is_the_size_opencv_decodes(kind):
    assert declared_size(ENCODED[kind]) == cv2_size(ENCODED[kind]) is not None


def test_webp_holds_each_kind_of_first_chunk():
    # So that the table above covers all three ways WebP states a size.
    kinds = {ENCODED[k][12:16] for k in ("webp-lossy", "webp-lossless", "webp-alpha")}
    assert kinds == {b"VP8 ", b"VP8L", b"VP8X"}


# Thousands of header reads a file: pure Python over bytes, minutes under the
# sanitizers for nothing they could find, so the sanitized run leaves them out.
@pytest.mark.slow
@pytest.mark.parametrize("kind", ENCODED)
def test_truncated_headers_give_none_or_the_size(kind):
    data = ENCODED[kind]
    size = cv2_size(data)
    found = [declared_size(data[:n]) for n in range(len(data) + 1)]
    assert found[-1] == size
    assert set(found) == {None, size}
    # Once the header has stated the size, every longer prefix states it too; but
    # Pillow's JPEG 2000 opener looks a few bytes into the code stream, and a
    # prefix that ends there states nothing.
    first = found.index(size)
    if kind != "jp2":
        assert found[first:] == [size] * (len(found) - first)


FUZZ = os.environ.get("ORVANDEL_FUZZ")


@pytest.mark.slow
@settings(
    max_examples=int(os.environ.get("ORVANDEL_FUZZ_EXAMPLES", "3000")) if FUZZ else 300,
    derandomize=not FUZZ,
    database=None,
    deadline=None,
    suppress_health_check=[HealthCheck.function_scoped_fixture],
)
@given(kind=st.sampled_from(sorted(ENCODED)), data=st.data())
def test_damaged_headers_never_understate_what_opencv_decodes(kind, data):
    image = bytearray(ENCODED[kind])
    # A few bytes changed, most in the first 64 where headers are, some anywhere (TIFF
    # keeps its directory at the end), then perhaps cut short.
    n = len(image)
    places = st.one_of(st.integers(0, 63), st.integers(0, n - 1), st.integers(max(0, n - 200), n - 1))
    for _ in range(data.draw(st.integers(1, 4))):
        image[data.draw(places)] = data.draw(st.integers(0, 255))
    image = bytes(image[: data.draw(st.integers(0, n))] if data.draw(st.booleans()) else image)
    got = declared_size(image)
    if got is None:
        return
    width, height = got
    assert width >= 0 and height >= 0
    # Decoding only what declares little, so a damaged header cannot make the test allocate gigabytes.
    if width * height <= 1 << 20:
        decoded = cv2_size(image)
        if decoded is not None:
            assert decoded[0] * decoded[1] == width * height


def sun_raster_bomb():
    data = encode(".sr", np.zeros((16, 8), np.uint8))
    # Magic, width, height, all big-endian 32-bit.
    return data[:4] + struct.pack(">II", BOMB, BOMB) + data[12:]


def gif_bomb():
    return gif(BOMB, BOMB)


@pytest.mark.parametrize("make", [png_bomb, jpeg_bomb, tiff_bomb, sun_raster_bomb, gif_bomb])
def test_a_bomb_states_its_size_past_pillows_own_limit(make):
    # 400 million pixels: Pillow's Image.open refuses past 2 x MAX_IMAGE_PIXELS and
    # warns past it. Neither may decide here, and its setting, global to the
    # process, stays as the user left it. (Sun raster and GIF have no parser of
    # our own to fall back on.)
    pillows_limit = Image.MAX_IMAGE_PIXELS
    assert pillows_limit * 2 < BOMB * BOMB
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert declared_size(make()) == (BOMB, BOMB)
    assert pillows_limit == Image.MAX_IMAGE_PIXELS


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
def test_tiff_byte_orders_and_field_types(order, big, width, types):
    data = tiff(order, big, width, 7, *types)
    assert cv2_size(data) == (width, 7)
    assert declared_size(data) == (width, 7)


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
        (jpeg(APP0, b"\xff" * 100_000), None),  # fill bytes to the end
    ],
    ids=[
        "plain",
        "fill",
        "standalone",
        "junk",
        "dht",
        "long-app1",
        "sos-first",
        "eoi",
        "bad-length",
        "no-sof",
        "fill-to-the-end",
    ],
)
def test_jpeg_marker_walk(data, size):
    assert declared_size(data) == size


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


def gif(width, height):
    """A GIF with a logical screen of width x height and one black pixel at its corner."""
    screen = b"GIF89a" + struct.pack("<HHBBB", width, height, 0x80, 0, 0) + bytes(6)  # two-colour table
    frame = b"," + struct.pack("<HHHHB", 0, 0, 1, 1, 0) + b"\x02\x02\x44\x01\x00"
    return screen + frame + b";"


@pytest.mark.parametrize(
    "data, size",
    [
        (bmp(40, 37, -23), (37, 23)),  # top-down rows
        (bmp(40, 37, 23), (37, 23)),
        (bmp(40, -37, 23), None),
        (bmp(12, 65535, 2), (65535, 2)),  # the old core header, 16-bit fields
        (webp_vp8x(1 << 24, 3), (1 << 24, 3)),  # the largest canvas WebP can state
        (gif(37, 23), (37, 23)),
        (gif(65535, 65535), (65535, 65535)),
        (b"P5\n# made by hand\n  37 # width\n# height next\r23\n255\n", (37, 23)),
        (b"P2 37\t23 ", (37, 23)),
        (b"P5\n3# 23\n255\n", (3, 23)),  # the byte that ends a number starts no comment
        (b"P3\n#only a comment", None),
        (b"P6\n37 x 23\n", None),
        (b"P4 " + b"9" * 40 + b" 1\n", None),
        (b"P5 37 23", None),  # digits up to the end may be cut short
        (b"P7\n# pam\nHEIGHT 23\nWIDTH 37\nDEPTH 1\nMAXVAL 255\nTUPLTYPE GRAYSCALE\nENDHDR\n", (37, 23)),
        (b"P7\nWIDTH 37\nENDHDR\nHEIGHT 23\n", None),
        (b"P7\nWIDTH 37\nHEIGHT 23", None),  # a last line cut short
        (b"PF\n37 23\n-1.0\n", (37, 23)),
        (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IDAT", b"\x00" * 13), None),  # the first chunk must be IHDR
        (b"II*\x00" + struct.pack("<I", 1 << 30), None),  # a first directory past the end
        (b"RIFF\x00\x00\x00\x00WEBPVP8 " + bytes(14), None),  # no key frame's start code
        (b"hello", None),
        (b"", None),
        (bytes(100), None),
    ],
    ids=[
        "bmp-top-down",
        "bmp",
        "bmp-negative-width",
        "bmp-core",
        "webp-vp8x",
        "gif",
        "gif-largest",
        "pgm-comments",
        "pgm-ascii-tight",
        "pgm-hash-after-digits",
        "ppm-comment-only",
        "ppm-not-a-number",
        "pbm-too-many-digits",
        "pgm-cut-in-a-number",
        "pam",
        "pam-height-after-end",
        "pam-cut-in-a-line",
        "pfm",
        "png-no-ihdr",
        "tiff-ifd-past-end",
        "webp-no-start-code",
        "text",
        "empty",
        "zeros",
    ],
)
def test_headers_made_by_hand(data, size):
    assert declared_size(data) == size


def test_netpbm_comments_match_opencv():
    data = b"P5\n# made by hand\n  37 # width\n# height next\r23\n255\n" + GRAY.tobytes()
    assert cv2_size(data) == declared_size(data) == (37, 23)


def with_png_chunk_before_idat(data, chunk):
    at = data.index(b"IDAT") - 4
    return data[:at] + chunk + data[at:]


def bmp_info_size(data, size):
    """The BMP with its 40-byte info header grown to `size` bytes, the pixels moved along."""
    (offset,) = struct.unpack("<I", data[10:14])
    grown = bytearray(data[14:54]) + bytes(size - 40)
    grown[:4] = struct.pack("<I", size)
    return b"BM" + struct.pack("<IHHI", len(data) + size - 40, 0, 0, offset + size - 40) + grown + data[54:]


BAD_CRC_TEXT = png_chunk(b"tEXt", b"a\x00b")[:-1] + b"\x00"
SHORT_ADOBE = b"\xff\xee\x00\x07Adobe"

# Files OpenCV decodes that Pillow refuses: each shows a reason to keep a parser of our own.
PILLOW_REFUSES = {
    "png-bad-ancillary-checksum": with_png_chunk_before_idat(ENCODED["png"], BAD_CRC_TEXT),
    "jpeg-short-adobe-segment": ENCODED["jpg"][:2] + SHORT_ADOBE + ENCODED["jpg"][2:],
    "tiff-float-colour": ENCODED["tif-float-colour"],
    "bmp-uncommon-info-size": bmp_info_size(ENCODED["bmp"], 100),
    "pam": ENCODED["pam"],
    "pfm-colour": ENCODED["pfm-colour"],
}


@pytest.mark.parametrize("kind", PILLOW_REFUSES)
def test_the_parsers_size_what_pillow_refuses_and_opencv_decodes(kind, capfd):
    data = PILLOW_REFUSES[kind]
    assert pillow_refuses(data)
    assert declared_size(data) == cv2_size(data) is not None
    capfd.readouterr()  # libpng's and libjpeg's warnings


def jpeg_with_broken_exif():
    """A JPEG whose EXIF directory points past its segment, and with no JFIF segment to give a density."""
    data = ENCODED["jpg"]
    at = data.index(b"\xff\xe0")
    (length,) = struct.unpack(">H", data[at + 2 : at + 4])
    directory = b"II*\x00" + struct.pack("<IHHHII", 8, 1, 0x0128, 3, 1000, 5000) + bytes(4)
    exif = b"Exif\x00\x00" + directory
    return data[:2] + b"\xff\xe1" + struct.pack(">H", 2 + len(exif)) + exif + data[at + 2 + length :]


@pytest.mark.parametrize(
    "data",
    [jpeg_with_broken_exif(), ENCODED["tif"][:100]],  # a TIFF's first bytes, its directory further in
    ids=["jpeg-broken-exif", "tiff-head"],
)
def test_reading_a_size_warns_of_nothing(data):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        pillow_refuses(data)
        assert caught, "Pillow itself warns"
        caught.clear()
        declared_size(data)
    assert [str(w.message) for w in caught] == []


def test_a_repeated_tiff_width_counts_as_libtiff_counts_it():
    # PlanarConfiguration (284, its default value 1) turned into a second ImageWidth:
    # libtiff keeps the first, Pillow the last.
    data = replace_once(ENCODED["tif"], struct.pack("<HHIHH", 284, 3, 1, 1, 0), struct.pack("<HHIHH", 256, 3, 1, 1, 0))
    assert Image.open(io.BytesIO(data)).size == (1, 23)
    assert declared_size(data) == cv2_size(data) == (37, 23)


def float_colour_tiff_bomb():
    data = encode(".tif", np.zeros((16, 8, 3), np.float32))
    # ImageWidth and ImageLength entries: tag, SHORT, count 1, value.
    data = replace_once(data, struct.pack("<HHIHH", 256, 3, 1, 8, 0), struct.pack("<HHIHH", 256, 3, 1, BOMB, 0))
    return replace_once(data, struct.pack("<HHIHH", 257, 3, 1, 16, 0), struct.pack("<HHIHH", 257, 3, 1, BOMB, 0))


@pytest.mark.parametrize(
    "kind, bomb",
    [
        ("png", with_png_chunk_before_idat(png_bomb(), BAD_CRC_TEXT)),
        ("jpeg", jpeg_bomb()[:2] + SHORT_ADOBE + jpeg_bomb()[2:]),
        ("tiff", float_colour_tiff_bomb()),
    ],
)
def test_bombs_pillow_refuses_still_state_their_size(kind, bomb):
    assert pillow_refuses(bomb)
    assert declared_size(bomb) == (BOMB, BOMB)


RESERVED = """
import sys
from orvandel._headers import declared_size

def peak_kib():
    return next(int(line.split()[1]) for line in open("/proc/self/status") if line.startswith("VmPeak:"))

data = sys.stdin.buffer.read()
before = peak_kib()
print(declared_size(data), (peak_kib() - before) // 1024)
"""


def test_webp_is_sized_without_reserving_its_pixels():
    # Lossless, 16384 x 16384 as its bitstream header states (14 bits each of
    # width - 1 and height - 1): Pillow's opener would have libwebp reserve 2 GiB
    # of address space for it.
    data = bytearray(ENCODED["webp-lossless"])
    assert data[12:16] == b"VP8L" and data[20] == 0x2F
    bits = int.from_bytes(data[21:25], "little")
    data[21:25] = (bits & ~((1 << 28) - 1) | 0x3FFF | 0x3FFF << 14).to_bytes(4, "little")
    done = subprocess.run(
        [sys.executable, "-P", "-c", RESERVED], input=bytes(data), capture_output=True, timeout=120, check=True
    )
    size, grown_mib = done.stdout.decode().rsplit(" ", 1)
    assert size == "(16384, 16384)"
    assert int(grown_mib) < 100


# ------------------------------------------------------------------ files cut short


def jpeg_with_thumbnail():
    """A JPEG whose EXIF segment holds a whole smaller JPEG, end of image marker included."""
    thumbnail = encode(".jpg", GRAY[:8, :8])
    exif = b"Exif\x00\x00" + thumbnail
    main = encode(".jpg", np.kron(COLOUR, np.ones((3, 3, 1), np.uint8)))
    return main[:2] + b"\xff\xe1" + struct.pack(">H", 2 + len(exif)) + exif + main[2:]


THUMBNAILED = jpeg_with_thumbnail()


@pytest.mark.parametrize(
    "data, early",
    [
        (ENCODED["png"], False),
        (ENCODED["png"] + b"trailing bytes", False),
        (ENCODED["png"][:-1], True),  # IEND's checksum cut
        (ENCODED["png"][:-12], True),
        (ENCODED["png"][: len(ENCODED["png"]) // 2], True),
        (ENCODED["jpg"], False),
        (ENCODED["jpg-progressive"], False),
        (ENCODED["jpg"] + bytes(64), False),
        (ENCODED["jpg"][:-2], True),
        (ENCODED["jpg-progressive"][: len(ENCODED["jpg-progressive"]) * 3 // 4], True),
        (THUMBNAILED, False),
        (THUMBNAILED[:-100], True),  # the thumbnail's end of image marker is not the image's
        (ENCODED["tif"][:-10], False),  # libtiff refuses cut strips itself
        (b"", False),
    ],
    ids=[
        "png",
        "png-trailing",
        "png-iend-cut",
        "png-no-iend",
        "png-half",
        "jpeg",
        "jpeg-progressive",
        "jpeg-trailing",
        "jpeg-no-eoi",
        "jpeg-progressive-cut",
        "jpeg-thumbnail",
        "jpeg-thumbnail-cut",
        "tiff",
        "empty",
    ],
)
def test_ends_early(data, early):
    assert ends_early(data) is early


def test_a_cut_jpeg_still_decodes_so_only_the_bytes_can_tell():
    # Why the check exists: decoded from memory, a cut JPEG gives a whole image, without a word.
    assert cv2_size(THUMBNAILED[:-100]) == cv2_size(THUMBNAILED)


WITHOUT_PILLOW = """
import sys
sys.modules["PIL"] = None  # as if it were not installed
import numpy as np, cv2
from orvandel._headers import declared_size
sun = cv2.imencode(".sr", np.zeros((4, 5), np.uint8)[:3])[1].tobytes()  # a spare row: see support.encode
png = cv2.imencode(".png", np.zeros((3, 5), np.uint8))[1].tobytes()
print(declared_size(sun), declared_size(png))
"""


def test_without_pillow_the_formats_it_reads_are_left_to_opencv():
    done = subprocess.run(
        [sys.executable, "-P", "-c", WITHOUT_PILLOW], capture_output=True, text=True, timeout=120, check=True
    )
    assert done.stdout == "None (5, 3)\n"


def test_pillow_is_imported_when_a_size_is_first_read():
    # Its import takes tens of milliseconds, which `import orvandel` and the command line's --help do not need.
    code = (
        "import sys, orvandel, orvandel.cli, orvandel.batch; before = 'PIL' in sys.modules; "
        "from orvandel._headers import declared_size; declared_size(b'GIF89a'); print(before, 'PIL' in sys.modules)"
    )
    done = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True, timeout=120, check=True)
    assert done.stdout == "False True\n"
