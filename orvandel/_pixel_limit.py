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
is a decoding error, with OpenCV's text.
"""

import operator
import os
from typing import Final

from ._types import StrPath

__all__ = ["DEFAULT_MAX_PIXELS", "OPENCV_ENV", "check_declared", "checked_limit", "limit_opencv"]

# The size at which Pillow refuses an image outright (twice the size at which it
# warns), so that files other tools open are opened here too.
DEFAULT_MAX_PIXELS: Final = 178_956_970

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


def check_declared(path: StrPath, size: tuple[int, int] | None, limit: int) -> None:
    """Refuse a file whose declared size is over a limit already checked by `checked_limit`.

    Parameters
    ----------
    path : str, bytes or os.PathLike
        The file, named in the message.
    size : tuple of int or None
        (width, height) as the file declares them; None (not known) passes.
    limit : int
        The limit, 0 for none.

    Raises
    ------
    ValueError
        If width * height > `limit` > 0: "<file>: the image declares W x H pixels (N),
        more than the limit of L; raise max_pixels (--max-pixels) to read it".
    """
    if limit == 0 or size is None:
        return
    width, height = size
    if width * height > limit:
        raise ValueError(
            f"{os.fsdecode(path)}: the image declares {width} x {height} pixels ({width * height}), "
            f"more than the limit of {limit}; raise max_pixels (--max-pixels) to read it"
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
