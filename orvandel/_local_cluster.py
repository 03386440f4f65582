"""The local Dask cluster of a run; imported only when one is used, with the `distributed` package."""

from __future__ import annotations

import contextlib
import os
import signal
from collections.abc import Generator
from typing import Any, Self

from distributed import LocalCluster
from distributed.core import Status

# Closing waits this long for the workers to leave; any still there are then killed.
CLOSE_SECONDS = 10


class RunCluster(LocalCluster):
    """A LocalCluster whose ``with`` block neither waits for its workers to start nor, for long, to stop.

    LocalCluster's own waits for every worker at both ends, and a worker that
    was killed while it started (over and over, on a machine short of memory)
    can keep it waiting for ever, before any file is run or after all are.
    """

    def __await__(self) -> Generator[Any, Any, Self]:
        # What a Client waits for when it starts, and the ``with`` block too.
        async def started() -> Self:
            if self.status == Status.created:  # __init__ starts it, unless asynchronous
                await self._start()  # type: ignore[no-untyped-call]
            return self

        return started().__await__()

    async def __aenter__(self) -> Self:
        return await self

    def __exit__(self, *exc: object) -> None:
        pids = self._worker_pids()
        with contextlib.suppress(Exception):
            self.close(timeout=CLOSE_SECONDS)
        # A stopped worker outlives a close that went well as much as one that
        # timed out, and this process would wait for it at exit, for ever.
        for pid in pids | self._worker_pids():
            if _parent(pid) == os.getpid():
                with contextlib.suppress(OSError):
                    os.kill(pid, signal.SIGKILL)

    def _worker_pids(self) -> set[int]:
        """The worker processes the nannies started, as far as they know of them."""
        pids = set()
        nannies: dict[Any, Any] = dict(self.workers)
        for nanny in nannies.values():
            pid = getattr(getattr(nanny, "process", None), "pid", None)
            if isinstance(pid, int):
                pids.add(pid)
        return pids


def _parent(pid: int) -> int | None:
    """The parent of process `pid` (None once it is gone): a pid the system gave to another process is not ours."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return int(stat.read().rsplit(")", 1)[1].split()[1])
    except OSError, ValueError, IndexError:
        return None
