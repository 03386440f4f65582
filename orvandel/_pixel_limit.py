"""The pixel limit: how many pixels a file may declare before it is refused unread.

A few hundred kilobytes of compressed zeros can declare an image of 20000 x 20000
pixels; decoding it takes seconds and gigabytes, and the edge chain several
times more. So the size a file declares in its header (see orvandel._headers)
is held against a limit before any pixel is decoded.

OpenCV has a size check of its own, applied to every format once its header is
read and before its pixels are, set by the environment variable
``OPENCV_IO_MAX_IMAGE_PIXELS`` (default 2**30 pixels). OpenCV 4.10 reads the
variable once, when its image library is loaded, which is when a process first
imports orvandel or cv2; a later change does not reach that process, nor the
children it forks, only interpreters started afterwards (spawned workers, a
re-run of the command). It is the second line, for the formats whose size
orvandel._headers cannot read (OpenEXR, Radiance HDR, ...): the command line
sets it from ``--max-pixels`` through ``limit_opencv`` for the processes it
starts. A value that is not a number of pixels makes OpenCV abort the process
as it loads, so only ``limit_opencv`` writes it. A file OpenCV refuses this way
is a decoding error, with OpenCV's text. Under a limit, though, a file whose
size no parser here reads is refused before OpenCV sees it, so that every way in
(a call in this process, -j 1, worker processes, a cluster) gives one verdict.

Pixels are not the only lever a small file has on the time its decoding takes:

- A progressive JPEG is decoded scan by scan, each scan a pass over all of the
  image's coefficients, and nothing bounds how many scans a file holds: a few
  megabytes of empty scans of a 4000 x 4000 image keep a decoder busy for
  minutes. The scans are counted (SOS markers, found by a walk of the markers
  that is a small fraction of the decoding's cost) and held against a second
  limit, ``max_scans`` (``--max-scans``), ``DEFAULT_MAX_SCANS`` = 100 by
  default. Encoders write up to about a dozen (libjpeg's progressive script:
  6 for gray, 10 for colour); libjpeg-turbo's own optional scan limit is 500.
- A PNG inflates to at most the rows its header declares, so the pixel limit
  bounds its image data; libpng caps what its ancillary chunks (text, ICC
  profiles) may inflate to on its own (8 MB each by default).
- OpenCV decodes a TIFF's first page only, whose strips or tiles cover the
  declared size, so the pixel limit bounds it too; later pages are not read.
- A JPEG 2000 file's tiles, quality layers and resolution levels have no limit
  here beyond the pixels; such a file from outside is best converted first.
"""

import operator
import os
from typing import Final

from ._types import StrPath

__all__ = [
    "DEFAULT_MAX_PIXELS",
    "DEFAULT_MAX_SCANS",
    "OPENCV_ENV",
    "check_declared",
    "check_scans",
    "checked_limit",
    "checked_scan_limit",
    "limit_opencv",
]

# The size at which Pillow refuses an image outright (twice the size at which it
# warns), so that files other tools open are opened here too.
DEFAULT_MAX_PIXELS: Final = 178_956_970

# Ten times the scans an encoder writes, a fifth of libjpeg-turbo's own limit:
# a 4000 x 4000 file of this many scans decodes within a few seconds.
DEFAULT_MAX_SCANS: Final = 100

OPENCV_ENV: Final = "OPENCV_IO_MAX_IMAGE_PIXELS"


def checked_limit(max_pixels: object) -> int:
    """The pixel limit as an int, 0 meaning none.

    Parameters
    ----------
    max_pixels : int
        A number of pixels, or 0 for no limit; anything with ``__index__`` but a bool.

    Returns
    -------
    int
        `max_pixels` as a plain int.

    Raises
    ------
    TypeError
        If `max_pixels` is a bool or not an integer.
    ValueError
        If `max_pixels` is negative.
    """
    if isinstance(max_pixels, bool):
        raise TypeError("max_pixels must be an int (a number of pixels, 0 for no limit), not bool")
    try:
        limit = operator.index(max_pixels)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(
            f"max_pixels must be an int (a number of pixels, 0 for no limit), not {type(max_pixels).__name__}"
        ) from None
    if limit < 0:
        raise ValueError(f"max_pixels must be 0 (no limit) or a positive number of pixels, got {limit}")
    return limit


def checked_scan_limit(max_scans: object) -> int:
    """The scan limit as an int, 0 meaning none.

    Parameters
    ----------
    max_scans : int
        The most scans a JPEG may hold, or 0 for no limit; anything with ``__index__`` but a bool.

    Returns
    -------
    int
        `max_scans` as a plain int.

    Raises
    ------
    TypeError
        If `max_scans` is a bool or not an integer.
    ValueError
        If `max_scans` is negative.
    """
    what = "an int (the most scans a JPEG may hold, 0 for no limit)"
    if isinstance(max_scans, bool):
        raise TypeError(f"max_scans must be {what}, not bool")
    try:
        limit = operator.index(max_scans)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"max_scans must be {what}, not {type(max_scans).__name__}") from None
    if limit < 0:
        raise ValueError(f"max_scans must be 0 (no limit) or a positive number of scans, got {limit}")
    return limit


def check_declared(path: StrPath, size: tuple[int, int] | None, limit: int, kind: str | None = None) -> None:
    """Refuse a file whose declared size is over a limit already checked by `checked_limit`, or not known.

    Parameters
    ----------
    path : str, bytes or os.PathLike
        The file, named in the message.
    size : tuple of int or None
        (width, height) as the file declares them; None when its header states none
        that orvandel._headers reads.
    limit : int
        The limit, 0 for none: then nothing is refused.
    kind : str or None
        The file's format, named in the message when its size is not known.

    Raises
    ------
    ValueError
        If width * height > `limit` > 0: "<file>: the image declares W x H pixels (N),
        more than the limit of L; raise max_pixels (--max-pixels) to read it"; or if
        `size` is None and `limit` > 0: the file could not be held to the limit,
        and the message says how to read it all the same.
    """
    if limit == 0:
        return
    name = os.fsdecode(path)
    if size is None:
        what = f"this {kind} file" if kind else "this file"
        raise ValueError(
            f"{name}: the size of {what} cannot be read from its header (orvandel does not read the sizes of "
            "OpenEXR, Radiance HDR, AVIF or DICOM files, and a damaged header states none), so it cannot be held "
            f"to the limit of {limit} pixels; convert it to PNG or TIFF, or pass max_pixels=0 (--max-pixels 0) "
            "to read it without a limit if you trust it"
        )
    width, height = size
    if width * height > limit:
        raise ValueError(
            f"{name}: the image declares {width} x {height} pixels ({width * height}), "
            f"more than the limit of {limit}; raise max_pixels (--max-pixels) to read it"
        )


def check_scans(path: StrPath, count: int | None, limit: int) -> None:
    """Refuse a JPEG that holds more scans than a limit already checked by `checked_scan_limit`.

    Parameters
    ----------
    path : str, bytes or os.PathLike
        The file, named in the message.
    count : int or None
        The scans counted (see orvandel._headers.scan_count); None when the count
        could not be finished.
    limit : int
        The limit, 0 for none.

    Raises
    ------
    ValueError
        If `count` > `limit` > 0, or `count` is None and `limit` > 0.
    """
    if limit == 0 or (count is not None and count <= limit):
        return
    name = os.fsdecode(path)
    if count is None:
        raise ValueError(
            f"{name}: the JPEG holds too many markers to count its scans against the limit of {limit}; "
            "raise max_scans (--max-scans) to read it, or pass max_scans=0 (--max-scans 0) for no limit"
        )
    raise ValueError(
        f"{name}: the JPEG holds more scans than the limit of {limit} (each scan is one more pass of decoding "
        "over the whole image); raise max_scans (--max-scans) to read it"
    )


def limit_opencv(max_pixels: int) -> None:
    """Set OpenCV's own pixel limit for the processes started from now on.

    Not for this process: OpenCV read the setting when orvandel was imported.

    Parameters
    ----------
    max_pixels : int
        The limit; 0 (no limit) leaves the environment as it is, and with it
        OpenCV's default of 2**30 pixels unless the user set another.

    Raises
    ------
    TypeError, ValueError
        As `checked_limit`.
    """
    limit = checked_limit(max_pixels)
    if limit > 0:
        os.environ[OPENCV_ENV] = str(limit)
