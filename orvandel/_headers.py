"""What the bytes of an image file say about themselves, without decoding a pixel.

- ``declared_size(data)``: (width, height) as the header states them.
- ``ends_early(data)``: the bytes stop before the image data does.
- ``scan_count(data, most)``: the scans of a JPEG, each a pass of decoding.
- ``format_name(data)``: the image format the first bytes are those of.

Sizes of Sun raster, JPEG 2000 and GIF files come from Pillow's lazy open, which
reads a header and no pixels. Pillow is called through each format's opener
rather than ``PIL.Image.open``, which would apply Pillow's own pixel limit (a
warning or an error, by the global ``Image.MAX_IMAGE_PIXELS`` that the user's
other code may rely on); here the caller's limit decides.

PNG, JPEG, TIFF (classic and BigTIFF), BMP, WebP and netpbm (PBM, PGM, PPM,
PAM, PFM) are read by small parsers of our own, each reading its header as the
decoder OpenCV uses reads it, because Pillow reads them otherwise:

- it refuses files those decoders decode: a PNG with a bad checksum in an
  ancillary chunk (libpng warns and reads on), a JPEG with an application
  segment Pillow cannot parse, a TIFF whose sample layout has no Pillow mode
  (three float channels, ...), a BMP with an info header of a size Pillow does
  not list, any PAM (``P7``) or colour PFM (``PF``); a file refused for its size
  would then reach the decoder unchecked;
- where a TIFF repeats its width or length tag, Pillow takes the last and
  libtiff the first, so Pillow can state fewer pixels than libtiff decodes;
- it takes netpbm digits cut off by the end of the bytes for a whole number;
- its WebP opener hands the whole file to libwebp's animation decoder, which
  reserves two frames of 4 bytes per declared pixel before it tells the size;
- its JPEG and TIFF openers parse EXIF and directories with Python warnings
  ("Truncated File Read", "Corrupt EXIF data") for files the decoders read
  without a word, and silencing them would mean changing the process's warning
  filters, which other threads share.

OpenCV also decodes OpenEXR, Radiance HDR, AVIF and DICOM, whose sizes are not
read here (None), nor are those of Sun raster, JPEG 2000 and GIF where Pillow is
not installed: under a pixel limit such files are refused (see
orvandel._pixel_limit), and ``format_name`` tells them from bytes that are no
image at all.
"""

import functools
import io
import re
import struct
from collections.abc import Callable, Iterator
from typing import IO, TYPE_CHECKING, Final

if TYPE_CHECKING:
    from PIL.ImageFile import ImageFile

__all__ = ["Size", "declared_size", "ends_early", "format_name", "scan_count"]

type Size = tuple[int, int]

# The formats Pillow opens for us: those OpenCV decodes that no parser here reads
# (GIF for the OpenCV versions that have a GIF decoder).
_PILLOW_FORMATS: Final = ("SUN", "JPEG2000", "GIF")

# The netpbm headers and PAM's lines are read from this many bytes at most: a
# longer run of comments is made to make a reader wander, and its size is left
# to OpenCV's own check.
_TEXT_HEAD: Final = 64 * 1024

# Markers a JPEG walk visits before it gives up: real files have a few dozen
# before the frame header.
_JPEG_MARKERS: Final = 10_000


@functools.cache
def _pillow_openers() -> tuple[
    tuple[Callable[[IO[bytes], str | bytes], ImageFile], Callable[[bytes], bool | str] | None], ...
]:
    # Imported on first use: Pillow is needed only once a file is read. Without
    # it these formats are left to OpenCV's own limit, as every format was
    # before sizes were read here.
    try:
        from PIL import (  # noqa: F401  (each import registers its format)
            GifImagePlugin,
            Image,
            Jpeg2KImagePlugin,
            SunImagePlugin,
        )
    except ImportError:
        return ()
    return tuple(Image.OPEN[name] for name in _PILLOW_FORMATS)


def _pillow_size(data: bytes) -> Size | None:
    prefix = data[:16]
    for factory, accept in _pillow_openers():
        if accept is not None and accept(prefix) is not True:
            continue
        try:
            image = factory(io.BytesIO(data), "")
        except Exception:
            # Pillow refuses in many ways (SyntaxError, OSError, ValueError, ...);
            # each only means "not by this opener".
            continue
        size = image.size
        image.close()
        return size
    return None


def _png(data: bytes) -> Size | None:
    # The signature, then the first chunk, which must be IHDR: length, type, width, height.
    if len(data) < 24 or data[12:16] != b"IHDR":
        return None
    width, height = struct.unpack(">II", data[16:24])
    return width, height


# SOF0..SOF15 but DHT (C4), JPG (C8) and DAC (CC), which share the range.
_SOF_MARKERS: Final = frozenset(range(0xC0, 0xD0)) - {0xC4, 0xC8, 0xCC}
# Markers without a length field: TEM, RST0..7, SOI.
_STANDALONE: Final = frozenset({0x01, *range(0xD0, 0xD8), 0xD8})
# The next marker as libjpeg finds one: anything up to an 0xFF is skipped, then
# fill bytes (more 0xFF), then the code. 0xFF 0x00 is a stuffed byte of
# entropy-coded data and the restart markers sit between its intervals; both
# are passed over inside the expression, so a scan's data is crossed at the
# speed of the regular expression engine rather than in one step of Python for
# each 0xFF in it. Anchored and possessive: one pass over the bytes, whatever
# runs of 0xFF they hold.
_MARKER: Final = re.compile(rb"(?:[^\xff]++|\xff++[\x00\xd0-\xd7])*+\xff++([^\x00\xd0-\xd7\xff])")
_SOS: Final = 0xDA
_EOI: Final = 0xD9


def _jpeg_markers(data: bytes, most: int = _JPEG_MARKERS) -> Iterator[tuple[int, int]]:
    """The markers of a JPEG after its SOI, as (marker, offset of its length field), but restarts.

    Each segment is stepped over by its length, so what a segment holds is never
    taken for a marker; after a scan's header the search goes on through its
    entropy-coded data. Ends at an end of image, a length shorter than itself,
    the end of the bytes, or after `most` markers: a walk the caller must take
    as unfinished.
    """
    pos = 2
    for _ in range(most):
        found = _MARKER.match(data, pos)
        if found is None:
            return
        marker, pos = found[1][0], found.end()
        yield marker, pos
        if marker == _EOI:
            return
        if marker in _STANDALONE:
            continue
        if len(data) < pos + 2:
            return
        (length,) = struct.unpack(">H", data[pos : pos + 2])
        if length < 2:
            return
        pos += length


def _jpeg_segment(data: bytes, wanted: frozenset[int]) -> tuple[int, int] | None:
    """The first segment of a marker in `wanted`, as (marker, offset of its length field).

    None when an end of image, a length shorter than itself, the end of the
    bytes or the walk's bound (real files have a few dozen markers before the
    frame header) comes first.
    """
    return next(((m, at) for m, at in _jpeg_markers(data) if m in wanted), None)


def _jpeg(data: bytes) -> Size | None:
    found = _jpeg_segment(data, _SOF_MARKERS | {_SOS})
    if found is None or found[0] == _SOS:  # scan data before any frame header
        return None
    # Length, sample precision, height, width.
    at = found[1]
    if len(data) < at + 7:
        return None
    height, width = struct.unpack(">HH", data[at + 3 : at + 7])
    return width, height


def scan_count(data: bytes, most: int) -> int | None:
    """How many scans (SOS markers) a JPEG's bytes hold, counted up to `most` + 1.

    A progressive JPEG is decoded scan by scan, each a pass over the whole
    image's coefficients, so a small file of thousands of tiny scans takes
    minutes however few pixels it declares. The count stops once it passes
    `most`, so a file of millions of scans costs no more than one just over.

    Parameters
    ----------
    data : bytes
        The whole file.
    most : int
        The caller's limit, at least 1.

    Returns
    -------
    int or None
        The scans counted, at most `most` + 1; 0 for any other format. None when
        the walk met more than max(10000, 4 * `most`) markers (a scan and its
        tables take a few each): it did not reach the end, and the count is unknown.
    """
    if _kind(data) != "jpeg":
        return 0
    bound = max(_JPEG_MARKERS, 4 * most)
    scans = markers = 0
    for marker, _ in _jpeg_markers(data, bound + 1):
        markers += 1
        if marker == _SOS:
            scans += 1
            if scans > most:
                break
    if markers > bound and scans <= most:
        return None
    return scans


# TIFF field types that hold an unsigned or signed integer of this many bytes;
# libtiff accepts any of them for the image's width and length.
_TIFF_INT_TYPES: Final = {1: "B", 3: "H", 4: "I", 6: "b", 8: "h", 9: "i", 16: "Q", 17: "q"}
_TIFF_WIDTH: Final = 256
_TIFF_LENGTH: Final = 257


def _tiff(data: bytes) -> Size | None:
    if len(data) < 8:
        return None
    order = "<" if data[:2] == b"II" else ">"
    (version,) = struct.unpack(order + "H", data[2:4])
    if version == 42:
        (ifd,) = struct.unpack(order + "I", data[4:8])
        count_fmt, field_fmt, value_size = "H", "I", 4
    elif version == 43:  # BigTIFF: 8-byte offsets and counts
        if len(data) < 16:
            return None
        (ifd,) = struct.unpack(order + "Q", data[8:16])
        count_fmt, field_fmt, value_size = "Q", "Q", 8
    else:
        return None
    count_size = struct.calcsize(count_fmt)
    # Tag, type, number of values, then the value itself if it fits.
    field_size = struct.calcsize(field_fmt)
    entry_size = 4 + field_size + value_size
    raw = data[ifd : ifd + count_size]
    if len(raw) < count_size:
        return None
    (count,) = struct.unpack(order + count_fmt, raw)
    # Entries are sorted by tag, and the width and length are the lowest
    # tags an image needs, so they come within the first few entries.
    start = ifd + count_size
    entries = data[start : start + min(count, 64) * entry_size]
    found: dict[int, int] = {}
    for at in range(0, len(entries) - entry_size + 1, entry_size):
        entry = entries[at : at + entry_size]
        tag, type_ = struct.unpack(order + "HH", entry[:4])
        if tag not in (_TIFF_WIDTH, _TIFF_LENGTH) or tag in found:
            continue
        fmt = _TIFF_INT_TYPES.get(type_)
        (n,) = struct.unpack(order + field_fmt, entry[4 : 4 + field_size])
        if fmt is None or n < 1 or struct.calcsize(fmt) > value_size:
            return None
        value_at = 4 + field_size
        (value,) = struct.unpack(order + fmt, entry[value_at : value_at + struct.calcsize(fmt)])
        if value < 0:
            return None
        found[tag] = value
    if _TIFF_WIDTH in found and _TIFF_LENGTH in found:
        return found[_TIFF_WIDTH], found[_TIFF_LENGTH]
    return None


def _bmp(data: bytes) -> Size | None:
    if len(data) < 18:
        return None
    (info_size,) = struct.unpack("<I", data[14:18])
    if info_size == 12:  # the OS/2 core header: 16-bit unsigned width and height
        if len(data) < 22:
            return None
        width, height = struct.unpack("<HH", data[18:22])
        return width, height
    if info_size < 16 or len(data) < 26:
        return None
    width, height = struct.unpack("<ii", data[18:26])
    if width < 0:
        return None
    # A negative height stores the rows top-down; the image is as tall.
    return width, abs(height)


def _webp(data: bytes) -> Size | None:
    if len(data) < 30:
        return None
    kind = data[12:16]
    if kind == b"VP8 ":
        # A key frame's tag (3 bytes), start code, then 14-bit width and height
        # whose top 2 bits are an upscaling hint, not part of the size.
        if data[23:26] != b"\x9d\x01\x2a":
            return None
        width, height = struct.unpack("<HH", data[26:30])
        return width & 0x3FFF, height & 0x3FFF
    if kind == b"VP8L":
        # Signature byte, then width - 1 and height - 1 in 14 bits each.
        if data[20] != 0x2F:
            return None
        (bits,) = struct.unpack("<I", data[21:25])
        return (bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1
    if kind == b"VP8X":
        # Flags (4 bytes), then the canvas's width - 1 and height - 1 in 24 bits each.
        width = int.from_bytes(data[24:27], "little") + 1
        height = int.from_bytes(data[27:30], "little") + 1
        return width, height
    return None


# Whitespace and comments (from '#' to the end of the line) before each number.
# The byte that ends a number is taken with it, as OpenCV takes it, so a '#'
# right after the digits starts no comment. More digits than any real size has
# are not a header, and digits that run up to the end of the bytes may be cut short.
_NETPBM_GAP: Final = rb"(?:[ \t\n\v\f\r]|#[^\n\r]*[\n\r])*"
_NETPBM_SIZE: Final = re.compile(rb"P[1-6Ff]" + (_NETPBM_GAP + rb"(\d{1,20})\D") * 2)


def _netpbm(data: bytes) -> Size | None:
    head = data[:_TEXT_HEAD]
    if head[1:2] == b"7":
        return _pam(head)
    found = _NETPBM_SIZE.match(head)
    return (int(found[1]), int(found[2])) if found else None


def _pam(head: bytes) -> Size | None:
    # Lines of "NAME value" and comments, up to ENDHDR; a last line cut short states nothing.
    fields: dict[bytes, bytes] = {}
    for line in head[2:].split(b"\n")[:-1]:
        words = line[:256].split()  # no field is longer; a longer line is a comment or junk
        if words and not words[0].startswith(b"#"):
            if words[0] == b"ENDHDR":
                break
            if len(words) >= 2:
                fields.setdefault(words[0], words[1])
        if b"WIDTH" in fields and b"HEIGHT" in fields:
            break
    width, height = fields.get(b"WIDTH", b""), fields.get(b"HEIGHT", b"")
    if not (width.isdigit() and height.isdigit()):
        return None
    return int(width), int(height)


def _kind(data: bytes) -> str | None:
    if data.startswith(b"\x89PNG\r\n\x1a\n"):
        return "png"
    if data.startswith(b"\xff\xd8"):
        return "jpeg"
    if data[:4] in (b"II*\x00", b"MM\x00*", b"II+\x00", b"MM\x00+"):
        return "tiff"
    if data.startswith(b"BM"):
        return "bmp"
    if data.startswith(b"RIFF") and data[8:12] == b"WEBP":
        return "webp"
    if data[:1] == b"P" and data[1:2] in (b"1", b"2", b"3", b"4", b"5", b"6", b"7", b"F", b"f"):
        return "netpbm"
    return None


# The first bytes of the other formats OpenCV decodes, by name.
_SIGNATURES: Final = (
    ("Sun raster", 0, (b"\x59\xa6\x6a\x95",)),
    ("JPEG 2000", 0, (b"\x00\x00\x00\x0cjP  \r\n\x87\n", b"\xff\x4f\xff\x51")),
    ("GIF", 0, (b"GIF87a", b"GIF89a")),
    ("OpenEXR", 0, (b"\x76\x2f\x31\x01",)),
    ("Radiance HDR", 0, (b"#?RGBE", b"#?RADIANCE")),
    ("AVIF", 4, (b"ftypavif", b"ftypavis")),
    ("DICOM", 128, (b"DICM",)),
)

_NAMES: Final = {"png": "PNG", "jpeg": "JPEG", "tiff": "TIFF", "bmp": "BMP", "webp": "WebP", "netpbm": "netpbm"}


def format_name(data: bytes) -> str | None:
    """The name of the image format whose signature `data` begins with ("PNG", "OpenEXR", ...).

    Parameters
    ----------
    data : bytes
        The file's first bytes (132 are enough).

    Returns
    -------
    str or None
        None when they are those of no format OpenCV decodes.
    """
    kind = _kind(data)
    if kind is not None:
        return _NAMES[kind]
    for name, at, signatures in _SIGNATURES:
        if data[at:].startswith(signatures):
            return name
    return None


_PARSERS: Final[dict[str, Callable[[bytes], Size | None]]] = {
    "png": _png,
    "jpeg": _jpeg,
    "tiff": _tiff,
    "bmp": _bmp,
    "webp": _webp,
    "netpbm": _netpbm,
}


def declared_size(data: bytes) -> Size | None:
    """The size the header of an image file's bytes declares.

    Parameters
    ----------
    data : bytes
        The file's bytes, all of them (a TIFF may keep its header anywhere) or a
        prefix; only the header is read.

    Returns
    -------
    tuple of int or None
        (width, height); None when no reader here knows the format, or the header
        is cut short or too broken to state a size (OpenCV then has its say).
    """
    kind = _kind(data)
    return _PARSERS[kind](data) if kind else _pillow_size(data)


_IEND: Final = b"\x00\x00\x00\x00IEND"


def ends_early(data: bytes) -> bool:
    """The bytes of a PNG or JPEG stop before its image data ends, as a file cut short does.

    A PNG must hold its IEND chunk (length, type and checksum), a JPEG that
    begins a scan an end of image marker after it; bytes after either are
    allowed, as the decoders allow them. Decoded from memory, a cut JPEG gives a
    whole image, its missing rows filled in, without a word; a cut PNG fails
    with a message that does not say why. Other formats: False, their decoders
    refuse what is cut short. Both searches run from the end, where the marker
    is, so a whole file costs microseconds.

    Parameters
    ----------
    data : bytes
        The whole file.

    Returns
    -------
    bool
        True when the file is a PNG or a JPEG cut short.
    """
    kind = _kind(data)
    if kind == "png":
        at = data.rfind(_IEND, 8)
        return at < 0 or len(data) < at + 12
    if kind == "jpeg":
        # Entropy-coded data holds no marker (an 0xFF in it is followed by 0x00
        # or a restart marker), so an end of image after the first scan begins
        # is the image's own. A file cut before any scan fails in the decoder.
        scan = _jpeg_segment(data, frozenset({_SOS}))
        return scan is not None and data.rfind(b"\xff\xd9", scan[1]) < 0
    return False
