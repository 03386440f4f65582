"""Stopping a run from the terminal: Ctrl-C (SIGINT) or SIGTERM.

The first signal only asks: no file is started after it, the files being
computed are finished (each takes a fraction of a second, and an output is
renamed into place only once it is whole), and the command line then says what
was done and exits with 128 + the signal's number, as a shell expects. A second
signal ends the process at once; a file it cuts short is left under its
temporary name, never under its final one.
"""

from __future__ import annotations

import contextlib
import os
import signal
import threading
from collections.abc import Iterator
from types import FrameType

SIGNALS = (signal.SIGINT, signal.SIGTERM)
NAMES = {signal.SIGINT: "Ctrl-C (SIGINT)", signal.SIGTERM: "SIGTERM"}


class Stop:
    """Set by the first of `SIGNALS` to arrive; `signum` says which."""

    def __init__(self) -> None:
        self.event = threading.Event()
        self.signum: int | None = None

    @property
    def requested(self) -> bool:
        return self.event.is_set()

    @property
    def exit_status(self) -> int:
        """What a shell shows for a process ended by the signal: 130 for SIGINT, 143 for SIGTERM."""
        return 128 + (self.signum or 0)

    @property
    def cause(self) -> str:
        return NAMES.get(signal.Signals(self.signum), f"signal {self.signum}") if self.signum else "request"

    def _handle(self, signum: int, frame: FrameType | None) -> None:
        if self.event.is_set():
            with contextlib.suppress(OSError):
                os.write(2, b"orvandel: stopped at once\n")
            os._exit(128 + signum)
        self.signum = signum
        self.event.set()


@contextlib.contextmanager
def stop_on_signals() -> Iterator[Stop]:
    """A `Stop` that SIGINT and SIGTERM set while the block runs; the handlers before it are restored after.

    Signal handlers can only be set from the main thread; elsewhere the block
    runs with the handlers as they are (Ctrl-C then raises KeyboardInterrupt
    in the main thread, as usual).
    """
    stop = Stop()
    if threading.current_thread() is not threading.main_thread():
        yield stop
        return
    before = {signum: signal.signal(signum, stop._handle) for signum in SIGNALS}
    try:
        yield stop
    finally:
        for signum, handler in before.items():
            signal.signal(signum, handler)
