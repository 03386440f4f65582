"""A pixel limit for image files, checked before any pixel is decoded.

A few hundred kilobytes of compressed zeros can declare an image of 20000 x 20000
pixels; decoding it takes seconds and gigabytes, and the edge chain several
times more. Every image format states its size in a header near the start of
the file, so the size is read from there (a few hundred bytes, never the pixel
data) and a file that declares more pixels than allowed is refused before
OpenCV sees it.

- ``declared_size(path)``: (width, height) from the header of a PNG, JPEG,
  TIFF (classic and BigTIFF), BMP, WebP, GIF or netpbm file (PBM, PGM, PPM,
  PAM, PFM); None for any other format, or for a header too broken to state a
  size (OpenCV then gives its own error).
- ``check_pixels(path, max_pixels)``: a ValueError that names the file, its
  size and the limit when width * height > max_pixels. 0 means no limit.
- ``read_gray_limited(path, max_pixels)``: check_pixels, then ``imread``.
- ``limit_opencv(max_pixels)``: the second line, for formats OpenCV decodes and
  ``declared_size`` does not know (OpenEXR, JPEG 2000, Radiance HDR, Sun
  raster, ...), in the processes started from here on.

OpenCV has a size check of its own, applied to every format once its header is
read and before its pixels are, set by the environment variable
``OPENCV_IO_MAX_IMAGE_PIXELS`` (default 2**30 pixels). OpenCV 4.10 reads the
variable once, when its image library is loaded, which is when a process first
imports orvandel or cv2; a later change does not reach that process, nor the
children it forks, only interpreters started afterwards (spawned workers, a
re-run of the command). The command line sets it from ``--max-pixels`` through
``limit_opencv`` for the processes it starts. A value that is not a number of
pixels makes OpenCV abort the process as it loads, so only ``limit_opencv``
writes it. A file OpenCV refuses this way reaches Python as a RuntimeError from
``imread``, with OpenCV's text.
"""

import operator
import os
import struct
from collections.abc import Callable
from typing import BinaryIO, Final

from ._orvandel import Tensor, imread
from ._types import StrPath

__all__ = ["DEFAULT_MAX_PIXELS", "check_pixels", "declared_size", "limit_opencv", "read_gray_limited"]

# The size at which Pillow refuses an image outright (twice the size at which it
# warns), so that files other tools open are opened here too.
DEFAULT_MAX_PIXELS: Final = 178_956_970

OPENCV_ENV: Final = "OPENCV_IO_MAX_IMAGE_PIXELS"

# Headers sit in the first few hundred bytes. The budget only matters for
# files built to make a reader wander (long comment runs in a netpbm header,
# junk between JPEG markers): past it the answer is None, and OpenCV's own
# check is left to catch what such a file declares.
_READ_BUDGET: Final = 64 * 1024
_CHUNK: Final = 512


class _Header:
    """Bounded reads from a file: at most _READ_BUDGET bytes in all, however they are asked for."""

    def __init__(self, f: BinaryIO) -> None:
        self._f = f
        self._left = _READ_BUDGET

    def at(self, offset: int, n: int) -> bytes:
        """Up to n bytes from offset: fewer at the end of the file or of the budget."""
        n = min(n, self._left)
        if n <= 0 or offset < 0:
            return b""
        self._f.seek(offset)
        parts = []
        while n > 0:
            part = self._f.read(n)
            if not part:
                break
            parts.append(part)
            n -= len(part)
            self._left -= len(part)
        return b"".join(parts)


class _Stream:
    """The file's bytes one at a time from an offset, read in small chunks; None at the end."""

    def __init__(self, h: _Header, offset: int) -> None:
        self._h = h
        self.pos = offset
        self._buf = b""
        self._buf_at = offset

    def byte(self) -> int | None:
        i = self.pos - self._buf_at
        if not 0 <= i < len(self._buf):
            self._buf, self._buf_at, i = self._h.at(self.pos, _CHUNK), self.pos, 0
            if not self._buf:
                return None
        self.pos += 1
        return self._buf[i]


Size = tuple[int, int]


def _png(h: _Header, head: bytes) -> Size | None:
    # The signature, then the first chunk, which must be IHDR: length, type, width, height.
    if len(head) < 24 or head[12:16] != b"IHDR":
        return None
    width, height = struct.unpack(">II", head[16:24])
    return width, height


# SOF0..SOF15 but DHT (C4), JPG (C8) and DAC (CC), which share the range.
_SOF_MARKERS: Final = frozenset(range(0xC0, 0xD0)) - {0xC4, 0xC8, 0xCC}
# Markers without a length field: TEM, RST0..7, SOI.
_STANDALONE: Final = frozenset({0x01, *range(0xD0, 0xD8), 0xD8})


def _jpeg(h: _Header, head: bytes) -> Size | None:
    s = _Stream(h, 2)
    byte = s.byte
    while True:
        # As libjpeg finds the next marker: skip anything up to an 0xFF, then
        # fill bytes (more 0xFF); 0xFF 0x00 is a stuffed byte, not a marker.
        b = byte()
        while True:
            while b is not None and b != 0xFF:
                b = byte()
            while b == 0xFF:
                b = byte()
            if b != 0x00:
                break
            b = byte()
        if b is None or b == 0xD9:  # the end of the file or of the image, and no frame
            return None
        marker = b
        if marker in _STANDALONE:
            continue
        seg = h.at(s.pos, 7)
        if len(seg) < 2:
            return None
        (length,) = struct.unpack(">H", seg[:2])
        if marker in _SOF_MARKERS:
            # Length, sample precision, height, width.
            if len(seg) < 7:
                return None
            height, width = struct.unpack(">HH", seg[3:7])
            return width, height
        if marker == 0xDA or length < 2:  # scan data before any frame header
            return None
        s.pos += length


# TIFF field types that hold an unsigned or signed integer of this many bytes;
# libtiff accepts any of them for the image's width and length.
_TIFF_INT_TYPES: Final = {1: "B", 3: "H", 4: "I", 6: "b", 8: "h", 9: "i", 16: "Q", 17: "q"}
_TIFF_WIDTH: Final = 256
_TIFF_LENGTH: Final = 257


def _tiff(h: _Header, head: bytes) -> Size | None:
    if len(head) < 8:
        return None
    order = "<" if head[:2] == b"II" else ">"
    (version,) = struct.unpack(order + "H", head[2:4])
    if version == 42:
        (ifd,) = struct.unpack(order + "I", head[4:8])
        count_fmt, field_fmt, value_size = "H", "I", 4
    elif version == 43:  # BigTIFF: 8-byte offsets and counts
        if len(head) < 16:
            return None
        (ifd,) = struct.unpack(order + "Q", head[8:16])
        count_fmt, field_fmt, value_size = "Q", "Q", 8
    else:
        return None
    count_size = struct.calcsize(count_fmt)
    # Tag, type, number of values, then the value itself if it fits.
    field_size = struct.calcsize(field_fmt)
    entry_size = 4 + field_size + value_size
    raw = h.at(ifd, count_size)
    if len(raw) < count_size:
        return None
    (count,) = struct.unpack(order + count_fmt, raw)
    # Entries are sorted by tag, and the width and length are the lowest
    # tags an image needs, so they come within the first few entries.
    entries = h.at(ifd + count_size, min(count, 64) * entry_size)
    found: dict[int, int] = {}
    for start in range(0, len(entries) - entry_size + 1, entry_size):
        entry = entries[start : start + entry_size]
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


def _bmp(h: _Header, head: bytes) -> Size | None:
    if len(head) < 18:
        return None
    (info_size,) = struct.unpack("<I", head[14:18])
    if info_size == 12:  # the OS/2 core header: 16-bit unsigned width and height
        if len(head) < 22:
            return None
        width, height = struct.unpack("<HH", head[18:22])
        return width, height
    if info_size < 16 or len(head) < 26:
        return None
    width, height = struct.unpack("<ii", head[18:26])
    if width < 0:
        return None
    # A negative height stores the rows top-down; the image is as tall.
    return width, abs(height)


def _webp(h: _Header, head: bytes) -> Size | None:
    if len(head) < 30:
        return None
    kind = head[12:16]
    if kind == b"VP8 ":
        # A key frame's tag (3 bytes), start code, then 14-bit width and height
        # whose top 2 bits are an upscaling hint, not part of the size.
        if head[23:26] != b"\x9d\x01\x2a":
            return None
        width, height = struct.unpack("<HH", head[26:30])
        return width & 0x3FFF, height & 0x3FFF
    if kind == b"VP8L":
        # Signature byte, then width - 1 and height - 1 in 14 bits each.
        if head[20] != 0x2F:
            return None
        (bits,) = struct.unpack("<I", head[21:25])
        return (bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1
    if kind == b"VP8X":
        # Flags (4 bytes), then the canvas's width - 1 and height - 1 in 24 bits each.
        width = int.from_bytes(head[24:27], "little") + 1
        height = int.from_bytes(head[27:30], "little") + 1
        return width, height
    return None


def _gif(h: _Header, head: bytes) -> Size | None:
    if len(head) < 10:
        return None
    width, height = struct.unpack("<HH", head[6:10])
    return width, height


_NETPBM_SPACE: Final = frozenset(b" \t\n\v\f\r")
# More digits than any real size has: a longer run is not a header.
_NETPBM_DIGITS: Final = 20


def _netpbm(h: _Header, head: bytes) -> Size | None:
    byte = _Stream(h, 2).byte
    if head[1:2] == b"7":
        return _pam(byte)

    def number() -> int | None:
        # Whitespace and comments (from '#' to the end of the line) may come
        # before each number.
        b = byte()
        while b is not None and (b in _NETPBM_SPACE or b == ord("#")):
            if b == ord("#"):
                while b is not None and b not in (ord("\n"), ord("\r")):
                    b = byte()
            b = byte()
        digits = bytearray()
        while b is not None and ord("0") <= b <= ord("9") and len(digits) <= _NETPBM_DIGITS:
            digits.append(b)
            b = byte()
        # Digits that run up to the end of the file may be cut short.
        if not digits or len(digits) > _NETPBM_DIGITS or b is None:
            return None
        return int(digits)

    width = number()
    height = number() if width is not None else None
    if width is None or height is None:
        return None
    return width, height


def _pam(byte: Callable[[], int | None]) -> Size | None:
    # Lines of "NAME value", comments, up to ENDHDR.
    fields: dict[bytes, bytes] = {}
    while True:
        line = bytearray()
        b = byte()
        while b is not None and b != ord("\n"):
            if len(line) < 256:  # no field is longer; a longer line is a comment or junk
                line.append(b)
            b = byte()
        if b is None:  # a last line cut short states nothing
            break
        words = bytes(line).split()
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


def _sniff(h: _Header) -> Size | None:
    head = h.at(0, 32)
    if head.startswith(b"\x89PNG\r\n\x1a\n"):
        return _png(h, head)
    if head.startswith(b"\xff\xd8"):
        return _jpeg(h, head)
    if head[:4] in (b"II*\x00", b"MM\x00*", b"II+\x00", b"MM\x00+"):
        return _tiff(h, head)
    if head.startswith(b"BM"):
        return _bmp(h, head)
    if head.startswith(b"RIFF") and head[8:12] == b"WEBP":
        return _webp(h, head)
    if head[:6] in (b"GIF87a", b"GIF89a"):
        return _gif(h, head)
    if head[:1] == b"P" and head[1:2] in (b"1", b"2", b"3", b"4", b"5", b"6", b"7", b"F", b"f"):
        return _netpbm(h, head)
    return None


def declared_size(path: StrPath) -> tuple[int, int] | None:
    """(width, height) as the file's header declares them, or None.

    Reads the header only: a few hundred bytes for any well-formed file, at
    most 64 KiB for a malformed one, never the pixel data. None when the format
    is none of PNG, JPEG, TIFF, BMP, WebP, GIF, netpbm, and when the header is
    truncated or malformed before it states a size. OSError from opening or
    reading the file propagates.
    """
    with open(path, "rb", buffering=0) as f:
        return _sniff(_Header(f))


def _checked_limit(max_pixels: int) -> int:
    if isinstance(max_pixels, bool):
        raise TypeError("max_pixels must be an int (a number of pixels, 0 for no limit), not bool")
    try:
        limit = operator.index(max_pixels)
    except TypeError:
        raise TypeError(
            f"max_pixels must be an int (a number of pixels, 0 for no limit), not {type(max_pixels).__name__}"
        ) from None
    if limit < 0:
        raise ValueError(f"max_pixels must be 0 (no limit) or a positive number of pixels, got {limit}")
    return limit


def check_pixels(path: StrPath, max_pixels: int = DEFAULT_MAX_PIXELS) -> None:
    """Raise ValueError if the file declares more than max_pixels pixels (0: no limit).

    Files whose size cannot be read from their header pass (OpenCV then has
    its say). OSError from opening the file propagates unchanged.
    """
    limit = _checked_limit(max_pixels)
    if limit == 0:
        return
    size = declared_size(path)
    if size is None:
        return
    width, height = size
    if width * height > limit:
        raise ValueError(
            f"{os.fsdecode(path)}: the image declares {width} x {height} pixels ({width * height}), "
            f"more than the limit of {limit}; raise max_pixels (--max-pixels) to read it"
        )


def read_gray_limited(path: StrPath, max_pixels: int = DEFAULT_MAX_PIXELS) -> Tensor:
    """imread(path), once check_pixels(path, max_pixels) has let the file through."""
    check_pixels(path, max_pixels)
    return imread(os.fspath(path))


def limit_opencv(max_pixels: int) -> None:
    """Set OpenCV's own pixel limit to max_pixels for the processes started from now on.

    Not for this process: OpenCV read the setting when orvandel was imported.
    0 (no limit) leaves the environment as it is, and with it OpenCV's default
    of 2**30 pixels unless the user set another.
    """
    limit = _checked_limit(max_pixels)
    if limit > 0:
        os.environ[OPENCV_ENV] = str(limit)
