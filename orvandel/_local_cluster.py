"""The local Dask cluster of a run; imported only when one is used, with the `distributed` package."""

from __future__ import annotations

import contextlib
import ctypes
import os
import signal
import sys
from collections.abc import Generator
from typing import Any, Self

import dask.config
from distributed import LocalCluster, Nanny
from distributed.core import Status

from ._allocator import KEEP_FREED_ENV

# Closing waits this long for the workers to leave; any still there are then killed.
CLOSE_SECONDS = 10

# The process that started the cluster, in its workers' environment.
PARENT_ENV = "ORVANDEL_CLUSTER_PARENT"
_PR_SET_PDEATHSIG = 1


class _Nanny(Nanny):
    """A nanny whose worker keeps the memory it frees for the next file, as the command line does.

    glibc reads its settings when a process starts, so they go in the
    environment the worker is spawned with (Dask's own default there trims
    freed memory eagerly: each file's images would be mapped afresh). What the
    user set in the environment wins.
    """

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        keep = {name: value for name, value in KEEP_FREED_ENV.items() if name not in os.environ}
        self.pre_spawn_env.update(keep)
        self.env.update(keep)


class RunCluster(LocalCluster):
    """A LocalCluster whose ``with`` block neither waits for its workers to start nor, for long, to stop.

    LocalCluster's own waits for every worker at both ends, and a worker that
    was killed while it started (over and over, on a machine short of memory)
    can keep it waiting for ever, before any file is run or after all are.

    Its workers end with the process that started it, however that ends (see
    `dask_setup`).
    """

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        kwargs["env"] = {**(kwargs.get("env") or {}), PARENT_ENV: str(os.getpid())}
        preload = kwargs.get("preload") or []
        kwargs["preload"] = [*([preload] if isinstance(preload, str) else preload), __name__]
        kwargs.setdefault("worker_class", _Nanny)
        # One task at a time on each single-threaded worker, none queued behind
        # it: a worker that is lost then takes one group (or file) with it, not
        # two, and a file that kills its workers fails alone. The groups keep
        # the scheduler's round trip between tasks small next to a task.
        with dask.config.set({"distributed.scheduler.worker-saturation": 1.0}):
            super().__init__(*args, **kwargs)  # type: ignore[no-untyped-call]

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


def dask_setup(worker: object) -> None:
    """Run in each worker process as it starts: the system kills it when the process that started its cluster ends.

    Dask's own watch on the parent is a thread, which waits for the
    interpreter's lock: a worker in the middle of a file could still write
    it after the command line was killed. A signal from the system does not
    wait. Where there is no such request (not Linux), Dask's watch is all.
    """
    parent = os.environ.get(PARENT_ENV, "")
    if not parent.isdigit():
        return
    if sys.platform.startswith("linux"):
        with contextlib.suppress(OSError, AttributeError):
            ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
    # A parent that ended before the request was made is not signalled for.
    if os.getppid() != int(parent):
        os._exit(1)
