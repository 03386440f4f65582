"""The C allocator's settings for a long batch in a process of our own (the command line).

glibc hands blocks of 128 KiB and more straight back to the system when they
are freed, and trims the top of its heap, so the next image of the same size
is mapped afresh and every one of its pages faults on first touch: for a
1920 x 1080 file that costs as much as its edges. Kept instead, the memory of
one file serves the next. Only for a process the package owns: a library call
leaves its caller's allocator alone.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import sys

# mallopt's parameters (malloc.h) and the values set: blocks up to 32 MiB (the
# most glibc allows) come from the heap, which is trimmed only past 2 GiB of
# free top (mallopt takes an int) and grows in large steps, so a batch's images
# stay mapped from one file to the next.
_SETTINGS = (
    ("MALLOC_TRIM_THRESHOLD_", -1, (1 << 31) - 1),
    ("MALLOC_TOP_PAD_", -2, 256 << 20),
    ("MALLOC_MMAP_THRESHOLD_", -3, 32 << 20),
)

# The same, for processes started from here (a local cluster's workers), which
# read them from their environment when they start.
KEEP_FREED_ENV = {name: str(value) for name, _, value in _SETTINGS}


def keep_freed_memory() -> bool:
    """Tell glibc's malloc to keep freed memory for reuse; False where there is no glibc.

    A setting the user made through its environment variable is left as it is.
    """
    if not sys.platform.startswith("linux"):
        return False
    try:
        libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6")
        mallopt = libc.mallopt
    except OSError, AttributeError:  # not glibc (musl has no mallopt)
        return False
    mallopt.argtypes = (ctypes.c_int, ctypes.c_int)
    mallopt.restype = ctypes.c_int
    return all(mallopt(param, value) == 1 for name, param, value in _SETTINGS if name not in os.environ)
