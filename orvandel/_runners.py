"""Where the tasks run: in this process, in a local process pool, or on a Dask cluster.

Every way calls the same `run_task` on the same `EdgeTask`, so every way gives
the same bits. The `distributed` package is imported only when a cluster is used.
"""

from __future__ import annotations

import logging
import os
from collections.abc import Callable, Sequence
from concurrent.futures import ProcessPoolExecutor, as_completed
from typing import TYPE_CHECKING

from ._cluster import run_on_cluster, stall_seconds
from ._options import job_count
from ._pixel_limit import DEFAULT_MAX_PIXELS, OPENCV_ENV, checked_limit
from ._task import QUIET_SINGLE_THREADED, EdgeTask, FileResult, quiet_single_threaded, run_task

if TYPE_CHECKING:
    from distributed import Client, LocalCluster

DASK_HINT = "pip install orvandel[dask]"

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
        processes=True,  # type: ignore[no-untyped-call]
        dashboard_address=None,
        host="127.0.0.1",
        env=env,
        scheduler_kwargs={"dashboard_address": "127.0.0.1:0", "allowed_failures": LOCAL_ALLOWED_FAILURES},
        silence_logs=logging.CRITICAL,
    )
    cluster.scale(count)  # type: ignore[no-untyped-call]
    return cluster


def run_tasks(
    tasks: Sequence[EdgeTask],
    *,
    client: Client | None = None,
    jobs: int | None = None,
    on_done: Callable[[int, FileResult], None] | None = None,
    stall: float | None = None,
) -> list[FileResult]:
    """Run every task, in this process (jobs 1), a process pool of `jobs` or on `client`'s cluster.

    `jobs` defaults to one per core. `on_done(index, result)` is called in this
    thread as each task finishes, in whatever order they finish; the list
    returned is in the order of `tasks`, one result for each.

    On a cluster, a task whose worker dies under it more often than the
    scheduler allows (twice on `start_local_cluster`'s) is that file's error,
    and when no task has finished for `stall` seconds (default: the
    ORVANDEL_STALL_SECONDS environment variable, else 60) the run is ended and
    every file left is an error saying so: a stopped or hung worker costs that
    long, not Dask's ten minutes.

    Raises
    ------
    ValueError
        When the stall limit is not a positive number of seconds.
    """
    workers = job_count(jobs) if jobs is not None else os.process_cpu_count() or 1
    results: list[FileResult | None] = [None] * len(tasks)

    def finished(index: int, result: FileResult) -> None:
        results[index] = result
        if on_done is not None:
            on_done(index, result)

    if client is not None:
        run_on_cluster(client, tasks, finished, stall_seconds(stall))
    elif min(workers, len(tasks)) <= 1:
        for index, task in enumerate(tasks):
            finished(index, run_task(task))
    else:
        _run_in_pool(min(workers, len(tasks)), tasks, finished)
    return [result for result in results if result is not None]


def _worker_failed(task: EdgeTask, error: BaseException) -> FileResult:
    text = str(error) or type(error).__name__
    return FileResult(task.source, None, f"worker process failed: {text}")


def _run_in_pool(workers: int, tasks: Sequence[EdgeTask], finished: Callable[[int, FileResult], None]) -> None:
    with ProcessPoolExecutor(max_workers=workers, initializer=quiet_single_threaded) as pool:
        futures = {pool.submit(run_task, task): index for index, task in enumerate(tasks)}
        for future in as_completed(futures):
            index = futures[future]
            try:
                result = future.result()
            except Exception as error:
                result = _worker_failed(tasks[index], error)
            finished(index, result)
