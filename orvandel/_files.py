"""Every image file the package reads, read one way: opened once, checked, then decoded.

The file is opened once, without blocking, and its bytes are read from that one
descriptor; everything after works on those bytes: the size its header declares
is held against the pixel limit (orvandel._pixel_limit), a PNG or JPEG that ends
before its image data does is refused, and only then does OpenCV decode them
(``orvandel._detector.decode_gray`` to 8-bit gray, ``decode_image`` at the
file's own depth; both without the interpreter lock). So a file
is never opened a second time to be decoded, cannot be swapped between the
check and the decode, and a named pipe or a device cannot make a reader wait.

Errors, each naming the file:

- ``OSError`` when there are no bytes to read, with the reason in words as its
  ``strerror`` and the path as its ``filename``: ``FileNotFoundError`` ("no such
  file"), ``IsADirectoryError`` ("is a folder, not an image file"),
  ``PermissionError`` ("the file cannot be read: permission denied"), a plain
  ``OSError`` (errno EINVAL) for anything else that is not a regular file ("is a
  named pipe (FIFO), not an image file", a device, a socket), and the class of
  any other failure to open or read ("the file cannot be read: <the system's
  words>").
- ``ValueError`` when the header declares more pixels than the limit:
  "<file>: the image declares W x H pixels (N), more than the limit of L; raise
  max_pixels (--max-pixels) to read it"; when, under a limit, the header states
  no size that orvandel._headers reads (OpenEXR, DICOM, a damaged header): the
  message says to convert the file or pass max_pixels=0; and when a JPEG holds
  more scans than ``max_scans`` (see orvandel._pixel_limit).
- ``RuntimeError`` when the bytes are not an image OpenCV decodes whole:
  "<file>: the file is empty (0 bytes)", "<file>: the file ends before its image
  data does (cut short?)", "<file>: not an image file OpenCV can decode[: what
  OpenCV said]".

A file that grows while it is read is read to the size it had when it was
opened, the size its checks were made for.
"""

import errno
import os
import stat
from collections.abc import Callable, Sequence
from typing import TYPE_CHECKING, Final

from ._detector import DecodedImage, decode_file, decode_gray
from ._headers import Size, ends_early, format_name, scan_count
from ._headers import declared_size as declared_in
from ._orvandel import Tensor
from ._pixel_limit import (
    DEFAULT_MAX_PIXELS,
    DEFAULT_MAX_SCANS,
    check_declared,
    check_scans,
    checked_limit,
    checked_scan_limit,
)
from ._types import StrPath

if TYPE_CHECKING:
    import numpy as np

__all__ = ["declared_size", "is_complete_image", "read_array", "read_array_unless", "read_image"]

# Linux reads at most this much in one call; a larger file takes several.
_MAX_READ: Final = 0x7FFFF000

# What a header needs: a file whose header lies further in (a TIFF keeps its
# directory anywhere) is read whole before its size is known.
_HEAD: Final = 64 * 1024

_NOT_REGULAR: Final = (
    (stat.S_ISFIFO, "is a named pipe (FIFO), not an image file"),
    (stat.S_ISCHR, "is a character device, not an image file"),
    (stat.S_ISBLK, "is a block device, not an image file"),
    (stat.S_ISSOCK, "is a socket, not an image file"),
)


def _in_words(error: OSError, name: str) -> OSError:
    """The same kind of error, with a reason a user can act on."""
    if isinstance(error, FileNotFoundError):
        words = "no such file"
    elif isinstance(error, IsADirectoryError):
        words = "is a folder, not an image file"
    elif isinstance(error, PermissionError):
        words = "the file cannot be read: permission denied"
    else:
        words = f"the file cannot be read: {error.strerror or error}"
    # OSError picks the subclass from the error number, as the system's own errors do.
    return OSError(error.errno, words, name)


class _Opened:
    """A regular file, opened once for reading; `info` is fstat's, taken when it was opened, and `size` its size."""

    def __init__(self, path: StrPath) -> None:
        self.name = os.fsdecode(path)
        self._head: bytes | None = None
        try:
            # Without O_NONBLOCK, opening a named pipe waits for a writer.
            self._fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
        except OSError as error:
            raise _in_words(error, self.name) from None
        try:
            self.info = info = os.fstat(self._fd)
            mode, self.size = info.st_mode, info.st_size
            if stat.S_ISDIR(mode):
                raise IsADirectoryError(errno.EISDIR, "is a folder, not an image file", self.name)
            if not stat.S_ISREG(mode):
                words = next((w for test, w in _NOT_REGULAR if test(mode)), "is not a regular file, not an image file")
                raise OSError(errno.EINVAL, words, self.name)
        except BaseException:
            os.close(self._fd)
            raise

    def head(self) -> bytes:
        """The first bytes, where a header is, read once without moving the position of `read`."""
        if self._head is None:
            try:
                self._head = os.pread(self._fd, min(self.size, _HEAD), 0)
            except OSError as error:
                raise _in_words(error, self.name) from None
        return self._head

    def declared_size(self) -> Size | None:
        """The size the header declares, as ``declared_size`` gives it, leaving the position of `read` at the start.

        A header that is not within the first bytes (a TIFF's directory can be
        anywhere) costs a read of the whole file.
        """
        head = self.head()
        size = declared_in(head)
        if size is None and len(head) < self.size:
            size = declared_in(self.read(self.size))
            self.rewind()
        return size

    def read(self, n: int) -> bytes:
        """Up to n more bytes, fewer only where the file ends."""
        chunks = []
        try:
            while n > 0:
                chunk = os.read(self._fd, min(n, _MAX_READ))
                if not chunk:
                    break
                chunks.append(chunk)
                n -= len(chunk)
        except OSError as error:
            raise _in_words(error, self.name) from None
        # One chunk, as a file under 2 GiB is read, is returned as it is, uncopied.
        return b"".join(chunks)

    def rewind(self) -> None:
        """Read from the first byte again."""
        os.lseek(self._fd, 0, os.SEEK_SET)

    def close(self) -> None:
        os.close(self._fd)

    def __enter__(self) -> _Opened:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def _file_bytes(path: StrPath, limit: int = 0) -> tuple[str, bytes]:
    with _Opened(path) as f:
        return f.name, _rest(f, limit)


def _rest(f: _Opened, limit: int) -> bytes:
    """All of an opened file's bytes, once a large file's first ones declare no more than `limit`."""
    if limit and f.size > _HEAD:
        # A large file whose first bytes already declare too much is refused
        # before the rest is read; the whole is checked again once read.
        size = declared_in(f.head())
        if size is not None:
            check_declared(f.name, size, limit)
    return f.read(f.size)


def _checked_bytes(name: str, data: bytes, limit: int, scans: int = 0) -> None:
    if not data:
        raise RuntimeError(f"{name}: the file is empty (0 bytes)")
    if limit:
        size = declared_in(data)
        kind = format_name(data) if size is None else None
        if size is None and kind is None:
            # No size to hold to the limit, and no format OpenCV decodes either.
            raise RuntimeError(f"{name}: not an image file OpenCV can decode")
        check_declared(name, size, limit, kind)
    if scans:
        check_scans(name, scan_count(data, scans), scans)
    if ends_early(data):
        raise RuntimeError(f"{name}: the file ends before its image data does (cut short?)")


def read_image(path: StrPath, max_pixels: int = DEFAULT_MAX_PIXELS, max_scans: int = DEFAULT_MAX_SCANS) -> Tensor:
    """Read an image file as 8-bit gray, as ``imread`` does, once its header is within the limit.

    Parameters
    ----------
    path : str, bytes or os.PathLike
        A regular file in any format OpenCV decodes; colour is converted by OpenCV.
    max_pixels : int, optional
        The most pixels (width x height, as the header declares them) the file may
        have; 0 means no limit. Default ``DEFAULT_MAX_PIXELS``. Under a limit, a
        file whose header states no size that is read here is refused.
    max_scans : int, optional
        The most scans a JPEG may hold (a progressive JPEG is decoded scan by scan);
        0 means no limit. Default ``DEFAULT_MAX_SCANS`` (100).

    Returns
    -------
    Tensor
        Rank 2, dims ``[rows, cols]``, gray levels 0-255.

    Raises
    ------
    TypeError, ValueError
        If `max_pixels` or `max_scans` is not an int or is negative, before the file
        is opened.
    OSError
        If the file cannot be opened or read, or is not a regular file (see the
        module's notes for the classes and words).
    ValueError
        If the header declares more than `max_pixels` pixels or, under a limit, no
        size that is read here; if a JPEG holds more than `max_scans` scans. No pixel
        is decoded.
    RuntimeError
        If the file is empty, is a PNG or JPEG cut short, or is not an image file
        OpenCV can decode.
    """
    name, data = _checked_file(path, max_pixels, max_scans)
    try:
        return decode_gray(data)
    except RuntimeError as error:
        raise RuntimeError(f"{name}: {str(error).removeprefix('decode_gray: ')}") from None


def read_array(path: StrPath, max_pixels: int = DEFAULT_MAX_PIXELS, max_scans: int = DEFAULT_MAX_SCANS) -> np.ndarray:
    """Read an image file as a gray array at the file's own depth, once its header is within the limit.

    The file is opened, checked and refused as ``read_image`` does it; only the
    decoding differs: OpenCV keeps the depth the file stores.

    Parameters
    ----------
    path : str, bytes or os.PathLike
        A regular file in any format OpenCV decodes; colour is converted to gray by OpenCV.
    max_pixels, max_scans : int, optional
        As ``read_image``.

    Returns
    -------
    numpy.ndarray
        Shape ``(rows, cols)``: uint8 for an 8-bit file, uint16 for a 16-bit PNG,
        TIFF or PGM (a 12-bit image keeps its values), float32 for a float TIFF
        or OpenEXR file.

    Raises
    ------
    TypeError, ValueError, OSError, RuntimeError
        As ``read_image``.

    Examples
    --------
    >>> import numpy as np
    >>> from orvandel import imwrite
    >>> from orvandel._files import read_array
    >>> imwrite("depth.png", np.array([[0, 4095], [65535, 7]], np.uint16))
    >>> read_array("depth.png")
    array([[    0,  4095],
           [65535,     7]], dtype=uint16)
    """
    image = read_array_unless(path, None, max_pixels, max_scans)
    assert image is not None  # nothing to say no
    return image


def read_array_unless(
    path: StrPath,
    unless: Callable[[_Opened], bool] | None,
    max_pixels: int = DEFAULT_MAX_PIXELS,
    max_scans: int = DEFAULT_MAX_SCANS,
) -> np.ndarray | None:
    """``read_array``, unless what the open file says of itself says it is not wanted.

    Parameters
    ----------
    path : str, bytes or os.PathLike
        As ``read_array``.
    unless : callable or None
        Given the opened file before its pixels are read: its ``info`` (fstat of
        the descriptor) and ``declared_size()`` (the size its header declares,
        read on demand) are those of the very file then read, checked and
        decoded from the same descriptor, so a file renamed over the path in
        between cannot pass one check and be decoded after another. True stops
        there.
    max_pixels, max_scans : int, optional
        As ``read_image``.

    Returns
    -------
    numpy.ndarray or None
        As ``read_array``; None when `unless` said so.

    Raises
    ------
    TypeError, ValueError, OSError, RuntimeError
        As ``read_image``.
    """
    decoded = read_pixels_unless(path, unless, max_pixels, max_scans)
    return None if decoded is None else decoded.to_array()


def read_pixels_unless(
    path: StrPath,
    unless: Callable[[_Opened], bool] | None,
    max_pixels: int = DEFAULT_MAX_PIXELS,
    max_scans: int = DEFAULT_MAX_SCANS,
) -> DecodedImage | None:
    """``read_array_unless``, with the pixels in a ``_detector.DecodedImage`` rather than an array (no NumPy)."""
    limit, scans = checked_limit(max_pixels), checked_scan_limit(max_scans)
    with _Opened(path) as f:
        if unless is not None and unless(f):
            return None
        name, data = f.name, _rest(f, limit)
    _checked_bytes(name, data, limit, scans)
    try:
        return decode_file(data)
    except RuntimeError as error:
        raise RuntimeError(f"{name}: {str(error).removeprefix('decode_image: ')}") from None


def _checked_file(path: StrPath, max_pixels: int, max_scans: int) -> tuple[str, bytes]:
    limit, scans = checked_limit(max_pixels), checked_scan_limit(max_scans)
    name, data = _file_bytes(path, limit)
    _checked_bytes(name, data, limit, scans)
    return name, data


def is_complete_image(path: StrPath, dims: Sequence[int] | None = None) -> bool:
    """Whether a file is a whole image, as a finished output is, of the given dims.

    For resuming a batch: a copy that stopped half-way, a file another tool left
    or one a machine lost power under may be cut short or zeroed. The header is
    compared with `dims` before anything is decoded, so a large file of the wrong
    size costs no decoding.

    Parameters
    ----------
    path : str, bytes or os.PathLike
        The file.
    dims : sequence of int, optional
        The expected ``[rows, cols]``; None takes any size within
        ``DEFAULT_MAX_PIXELS``.

    Returns
    -------
    bool
        True when the file is a non-empty regular file whose header states its size
        and that decodes whole (not a PNG or JPEG cut short), and has `dims` when
        they are given. Never raises
        for a file that is missing, unreadable or not an image.
    """
    try:
        name, data = _file_bytes(path)
    except OSError:
        return False
    want = None if dims is None else list(dims)
    try:
        if want is None:
            _checked_bytes(name, data, DEFAULT_MAX_PIXELS, DEFAULT_MAX_SCANS)
        else:
            # Every format an output is written in states its size; one that
            # does not is no output of ours, and is not decoded unsized.
            size = declared_in(data)
            if size is None or [size[1], size[0]] != want:
                return False
            _checked_bytes(name, data, 0, DEFAULT_MAX_SCANS)
        image = decode_gray(data)
    except ValueError, RuntimeError:
        return False
    return want is None or image.dims == want


def declared_size(path: StrPath) -> Size | None:
    """The size a file's header declares, reading no more of the file than the header needs.

    Parameters
    ----------
    path : str, bytes or os.PathLike
        A regular file.

    Returns
    -------
    tuple of int or None
        (width, height); None when the format is not one whose size is read (see
        orvandel._headers) or the header does not state one.

    Raises
    ------
    OSError
        As ``read_image``.
    """
    with _Opened(path) as f:
        return f.declared_size()
