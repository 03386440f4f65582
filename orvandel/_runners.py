"""Where the tasks run: on threads of this process, or on a Dask cluster.

Every way calls the same `run_task` on the same `EdgeTask`, so every way gives
the same bits. A file's work is decode, edges and encode, and all three run
without the interpreter lock (the decoders and encoders in the native bridge,
the edges in the one-call detector on the task's own thread), so threads
overlap files as worker processes would, with nothing to start, no start-up
guard in the caller's script, and no process to outlive the caller. The
`distributed` package is imported only when a cluster is used.
"""

from __future__ import annotations

import logging
import os
import queue
import threading
from collections.abc import Callable, Sequence
from typing import TYPE_CHECKING

from ._cluster import run_on_cluster, stall_seconds
from ._options import job_count
from ._pixel_limit import DEFAULT_MAX_PIXELS, OPENCV_ENV, checked_limit
from ._task import QUIET_SINGLE_THREADED, EdgeTask, FileResult, run_task

if TYPE_CHECKING:
    from distributed import Client, LocalCluster

DASK_HINT = "pip install orvandel[dask]"

# The error of a file a stopped run did not start; on a cluster, a file whose
# task was running when the run stopped is "not finished: ...". Callers count
# both by `was_stopped`.
NOT_STARTED = "not started: the run was stopped"
STOPPED_PREFIXES = ("not started:", "not finished:")

# How often the thread that reports results looks at the stop flag while no
# file finishes; signal handlers run in it between two looks.
_POLL_SECONDS = 0.1

# A task whose worker dies under it is run again once: a second death is its
# file's error, since a file that takes its worker's memory would take the next
# worker's too.
LOCAL_ALLOWED_FAILURES = 1


def start_local_cluster(workers: int, max_pixels: int = DEFAULT_MAX_PIXELS) -> LocalCluster:
    """A Dask cluster of `workers` single-threaded worker processes on this machine, for one run.

    Only loopback is used. The scheduler's HTTP server, which it starts even
    without a dashboard, gets a free port rather than 8787, which another
    cluster may hold (and Dask would warn about it on the terminal). A task
    is tried on two workers at most; Dask's messages, a dying worker's
    included, stay off the terminal (the results tell what became of each
    file). The workers' OpenCV refuses images over `max_pixels` itself (0:
    its default), behind the header check every task makes.

    Returns, and enters its ``with`` block, once the scheduler is up; the
    workers start behind it and take tasks as they come.
    """
    from ._local_cluster import RunCluster

    count = job_count(workers, "workers")
    env = dict(QUIET_SINGLE_THREADED)
    limit = checked_limit(max_pixels)
    if limit > 0:
        env[OPENCV_ENV] = str(limit)
    cluster = RunCluster(
        n_workers=0,
        threads_per_worker=1,
        processes=True,
        dashboard_address=None,
        host="127.0.0.1",
        env=env,
        scheduler_kwargs={"dashboard_address": "127.0.0.1:0", "allowed_failures": LOCAL_ALLOWED_FAILURES},
        silence_logs=logging.CRITICAL,
    )
    cluster.scale(count)  # type: ignore[no-untyped-call]
    return cluster


def default_jobs() -> int:
    """Files at a time when none is asked for: one per core this process may use."""
    return os.process_cpu_count() or 1


def run_tasks(
    tasks: Sequence[EdgeTask],
    *,
    client: Client | None = None,
    jobs: int | None = None,
    on_done: Callable[[int, FileResult], None] | None = None,
    stall: float | None = None,
    stop: threading.Event | None = None,
    group_bytes: int | None = None,
) -> list[FileResult]:
    """Run every task: `jobs` files at a time on threads of this process, or on `client`'s cluster.

    `jobs` defaults to one per core (``default_jobs``). The files are computed
    on threads other than the calling one (with `jobs` 1, one file after
    another on one thread), so the calling thread stays free for signal
    handlers. `on_done(index, result)` is called in the calling thread as each
    task finishes, in whatever order they finish;
    the list returned is in the order of `tasks`, one result for each.

    Once `stop` is set (a signal handler may set it), no file is started; the
    files being computed are finished, so no output is left half-made, and
    every file not started gets the error ``NOT_STARTED``. When the calling
    thread is interrupted (KeyboardInterrupt), the files being computed are
    finished before the exception goes on, so nothing is written after this
    function has left.

    On a cluster, consecutive files run as one task of about `group_bytes`
    input bytes (orvandel._cluster.group_size: None for 4 MB, or less so that
    every worker thread gets 8 tasks; 0 for one file a task). A task whose
    worker dies under it more often than the scheduler allows (twice on
    `start_local_cluster`'s) is split into one task a file, so that only the
    file that killed it becomes that file's error,
    and when no task has finished for `stall` seconds (default: the
    ORVANDEL_STALL_SECONDS environment variable, else 60) the run is ended and
    every file left is an error saying so: a stopped or hung worker costs that
    long, not Dask's ten minutes.

    Raises
    ------
    ValueError
        When the stall limit is not a positive number of seconds, or `jobs` is
        not a whole number of at least 1.
    """
    workers = job_count(jobs) if jobs is not None else default_jobs()
    stop = stop if stop is not None else threading.Event()
    results: list[FileResult | None] = [None] * len(tasks)

    def finished(index: int, result: FileResult) -> None:
        results[index] = result
        if on_done is not None:
            on_done(index, result)

    if client is not None:
        run_on_cluster(client, tasks, finished, stall_seconds(stall), group_bytes=group_bytes, stop=stop)
    elif tasks:
        _run_on_threads(min(workers, len(tasks)), tasks, finished, stop)
    return [result for result in results if result is not None]


def was_stopped(result: FileResult) -> bool:
    """Whether a file's result says the run stopped before the file was done (not that the file failed)."""
    return result.error is not None and result.error.startswith(STOPPED_PREFIXES)


def _not_started(task: EdgeTask) -> FileResult:
    return FileResult(task.source, None, NOT_STARTED)


def _run_on_threads(
    workers: int, tasks: Sequence[EdgeTask], finished: Callable[[int, FileResult], None], stop: threading.Event
) -> None:
    """`workers` threads take the files in order, one at a time each; `finished` runs in the calling thread."""
    settled: queue.SimpleQueue[tuple[int, FileResult]] = queue.SimpleQueue()
    claim = threading.Lock()
    upcoming = iter(range(len(tasks)))
    ended = threading.Event()  # the caller's `stop` is theirs: it is only read

    def work() -> None:
        while not stop.is_set() and not ended.is_set():
            with claim:
                index = next(upcoming, None)
            if index is None:
                return
            try:
                result = run_task(tasks[index])
            except BaseException as error:  # run_task reports its file's failures itself; this is a last resort
                result = FileResult(tasks[index].source, None, str(error) or type(error).__name__)
            settled.put((index, result))

    threads = [threading.Thread(target=work, name=f"orvandel-file-{n}", daemon=True) for n in range(workers)]
    reported = [False] * len(tasks)
    try:
        for thread in threads:
            thread.start()
        while not all(reported):
            try:
                index, result = settled.get(timeout=_POLL_SECONDS)
            except queue.Empty:
                if not any(thread.is_alive() for thread in threads) and settled.empty():
                    break  # stopped: what was started has been reported
                continue
            reported[index] = True
            finished(index, result)
    finally:
        ended.set()
        for thread in threads:
            thread.join()
    while not settled.empty():  # finished between the last look and the stop
        index, result = settled.get()
        reported[index] = True
        finished(index, result)
    for index, task in enumerate(tasks):
        if not reported[index]:
            finished(index, _not_started(task))
