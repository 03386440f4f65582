"""Running the tasks on a Dask cluster, where workers die, stop and come back.

Every input ends the run with a result: its own, an error from the scheduler
(its worker was lost too often), or an error saying it was not processed
because the run made no progress for too long. Nothing waits without a bound:
each wait for a finished task has a timeout, and a run in which no task has
finished and no worker has joined for `stall_seconds` is ended. Dask's own log lines and tracebacks are
kept off the terminal for the run; what they would tell is in the results.
"""

from __future__ import annotations

import contextlib
import logging
import math
import os
import queue
import time
from collections.abc import Callable, Iterator, Sequence
from concurrent.futures import CancelledError
from typing import TYPE_CHECKING

from ._task import EdgeTask, FileResult, run_task

if TYPE_CHECKING:
    from distributed import Client, Future

STALL_ENV = "ORVANDEL_STALL_SECONDS"
# Long enough for a large file on a slow worker; a stopped worker then costs a minute.
DEFAULT_STALL_SECONDS = 60.0

# How often the stall clock is looked at while no task finishes.
_POLL_SECONDS = 1.0
# A finished task's result is a few hundred bytes; a gather that takes longer
# than this is waiting for a lost result to be computed again.
_GATHER_SECONDS = 10.0


def stall_seconds(value: float | None = None) -> float:
    """The stall limit: `value`, else the ORVANDEL_STALL_SECONDS environment variable, else 60 s.

    Raises
    ------
    ValueError
        When the limit is not a positive number of seconds.
    """
    where = "stall_seconds"
    if value is None:
        text = os.environ.get(STALL_ENV, "").strip()
        if not text:
            return DEFAULT_STALL_SECONDS
        where = STALL_ENV
        try:
            value = float(text)
        except ValueError:
            raise ValueError(f"{where} must be a positive number of seconds, not {text!r}") from None
    if not value > 0 or math.isinf(value):
        raise ValueError(f"{where} must be a positive number of seconds, not {value!r}")
    return float(value)


@contextlib.contextmanager
def quiet_dask() -> Iterator[None]:
    """Dask's loggers in this process (the client's, and a local cluster's scheduler and nannies) off for the run.

    Their messages (a gather that failed, a worker that left, a reconnection's
    traceback) are about files whose results say the same in one line.
    """
    manager = logging.Logger.manager
    names = ["distributed", *(name for name in manager.loggerDict if name.startswith("distributed."))]
    loggers = [logging.getLogger(name) for name in names]
    before = [logger.disabled for logger in loggers]
    for logger in loggers:
        logger.disabled = True
    try:
        yield
    finally:
        for logger, disabled in zip(loggers, before, strict=True):
            logger.disabled = disabled


class _ClientError(Exception):
    """The client failed at something only it does (submitting, watching a future), said in one line."""


@contextlib.contextmanager
def _client_step() -> Iterator[None]:
    try:
        yield
    except Exception as error:
        raise _ClientError(_one_line(error)) from error


def _one_line(error: BaseException) -> str:
    text = str(error).strip()
    return text.splitlines()[0] if text else type(error).__name__


def _workers(client: Client) -> frozenset[str]:
    """The workers the client last heard of (it asks the scheduler every few seconds, apart from any wait here)."""
    try:
        return frozenset(client._scheduler_identity.get("workers", {}))
    except Exception:
        return frozenset()


def _times(count: int) -> str:
    return {1: "once", 2: "twice"}.get(count, f"{count} times")


def _outcome(future: Future, task: EdgeTask) -> FileResult | None:
    """The task's result when its future is settled; None while it is to be computed (again)."""
    from distributed.scheduler import KilledWorker

    status = future.status
    try:
        if status == "finished":
            result: FileResult = future.result(timeout=_GATHER_SECONDS)  # type: ignore[no-untyped-call]
            return result
        if status == "error":
            error = future.exception(timeout=_GATHER_SECONDS)  # type: ignore[no-untyped-call]
        elif status == "cancelled":
            return FileResult(task.source, None, "not processed: the Dask scheduler cancelled its task")
        else:
            return None
    except TimeoutError:
        return None
    except CancelledError:
        return FileResult(task.source, None, "not processed: the Dask scheduler cancelled its task")
    except Exception as raised:
        error = raised
    if isinstance(error, KilledWorker):
        lost = _times(error.allowed_failures + 1)
        return FileResult(task.source, None, f"its worker was lost {lost} (killed or out of memory); not processed")
    return FileResult(task.source, None, f"worker process failed: {_one_line(error)}")


def run_on_cluster(
    client: Client,
    tasks: Sequence[EdgeTask],
    finished: Callable[[int, FileResult], None],
    stall: float,
) -> None:
    """Every task on `client`'s cluster; `finished(index, result)` once for each, in this thread.

    Ends, with a "not processed" result for every task left, when no task has
    finished, and no worker joined, for `stall` seconds.
    """
    settled: queue.SimpleQueue[int] = queue.SimpleQueue()
    futures: list[Future] = []
    left = set(range(len(tasks)))
    message = (
        f"not processed: no file was finished for {stall:g} s, so the run was ended "
        f"(a worker may be stopped or hung; {STALL_ENV} sets how long to wait)"
    )

    def watch(index: int) -> None:
        with _client_step():
            futures[index].add_done_callback(lambda _: settled.put(index))  # type: ignore[no-untyped-call]

    with quiet_dask():
        try:
            for index, task in enumerate(tasks):
                with _client_step():
                    futures.append(client.submit(run_task, task, pure=False))  # type: ignore[no-untyped-call]
                watch(index)
            progress = time.monotonic()
            seen = _workers(client)
            while left:
                waited = time.monotonic() - progress
                if waited >= stall:
                    break
                try:
                    index = settled.get(timeout=min(_POLL_SECONDS, stall - waited))
                except queue.Empty:
                    # A worker that joins is progress too: a cluster whose workers
                    # take long to start (or to restart) is not stalled.
                    now = _workers(client)
                    if now - seen:
                        progress = time.monotonic()
                    seen = now
                    continue
                result = _outcome(futures[index], tasks[index]) if index in left else None
                if result is None:
                    if index in left:  # its result was lost with its worker, and is being computed again
                        watch(index)
                    continue
                left.discard(index)
                progress = time.monotonic()
                futures[index].release()  # type: ignore[no-untyped-call]
                finished(index, result)
        except _ClientError as error:  # the scheduler is gone, most likely
            message = f"not processed: the Dask client failed ({error})"
        finally:
            # Releasing, unlike cancelling, never waits for the scheduler: what is
            # not started is dropped once the scheduler hears of it.
            for future in futures:
                future.release()  # type: ignore[no-untyped-call]
        for index in sorted(left):
            finished(index, FileResult(tasks[index].source, None, message))
