"""How the command line's process ends once its work is done and its streams are flushed.

An interpreter that exits the usual way tears down every module and then every
loaded library: about 9 ms a run, a tenth of a command line's start, spent on
memory the system reclaims anyway.
The command line owns its process, so when nothing else of its own is still
running it runs the exit callbacks (logging's flush, say), flushes what it
printed (Python's streams and C's, which the native code writes to) and leaves
at once. Otherwise, or where a flush fails, it exits the usual way, which
reports as Python always has.
"""

from __future__ import annotations

import atexit
import ctypes
import os
import sys
import threading
from typing import NoReturn

# Modules whose import means child processes or their bookkeeping may exist:
# their exit handlers (joining workers, the resource tracker, a cluster's
# shutdown) must run.
_EXIT_HANDLED = ("multiprocessing", "concurrent.futures.process", "distributed")


def _alone() -> bool:
    return threading.active_count() == 1 and not any(name in sys.modules for name in _EXIT_HANDLED)


def leave(status: int) -> NoReturn:
    """End the process with `status`: at once when it runs nothing more, else through SystemExit."""
    if _alone():
        atexit._run_exitfuncs()  # what the usual exit would run first; each error is printed, as there
        try:
            sys.stdout.flush()
            sys.stderr.flush()
            ctypes.CDLL(None).fflush(None)
        except OSError, ValueError:  # a closed pipe, a closed stream: let the usual exit say so
            pass
        else:
            os._exit(status)
    raise SystemExit(status)
