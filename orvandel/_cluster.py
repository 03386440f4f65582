"""Running the tasks on a Dask cluster, where workers die, stop and come back.

Files are run in groups: one task for each run of consecutive files whose
input bytes add up to 4 MB at most (DEFAULT_GROUP_BYTES; a larger file is a
group of its own), so that a file of a few tens of milliseconds does not pay the
scheduler's costs alone; and to no more than an 8th of each thread's share of
the batch, so that every thread gets 8 groups at least and none is left idle
long at the end. A group whose worker is lost as
often as the scheduler allows is split, and each of its files run again in a
task of its own: a file that kills its workers fails alone.

Every input ends the run with a result: its own, an error from the scheduler
(its worker was lost too often), or an error saying it was not processed
because the run made no progress for too long. A file whose result was lost
with its worker, but whose outputs that worker had written (each is renamed
into place whole), is told as written. Nothing waits without a bound:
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
import threading
import time
import uuid
from collections.abc import Callable, Iterator, Sequence
from concurrent.futures import CancelledError
from typing import TYPE_CHECKING

from ._manifest import Fingerprint, file_fingerprint
from ._task import EdgeTask, FileResult, run_task, written_record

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
# How often a run that may be stopped looks at its stop event: it returns within this of it.
_STOP_POLL_SECONDS = 0.1

# A group's input bytes, by the default rule. Measured on 1920x1080 PNGs (1 MB
# and 30 ms each) on 2 local workers: one file a task runs some 4 % slower than
# groups of 4 MB; 16 MB groups are no faster, and leave workers idle at the end.
DEFAULT_GROUP_BYTES = 4 * 1024 * 1024
# At least this many groups for each thread that runs them, so that a slow group
# leaves the others little time idle at the end of a run.
GROUPS_PER_SLOT = 8
# The threads assumed when the scheduler knows of none yet.
UNKNOWN_SLOTS = 16

_CANCELLED = "not processed: the Dask scheduler cancelled its task"
_NOT_STARTED = "not started: the run was stopped before its task began"
_NOT_FINISHED = "not finished: the run was stopped while its task was running"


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


def group_size(client: Client, sizes: Sequence[int], group_bytes: int | None = None) -> int:
    """How many input bytes make a group: `group_bytes`, else the default rule (see the module's docstring).

    0 or 1 is one file a task. Raises ValueError for anything but None or a
    whole number of bytes, 0 or more.
    """
    if group_bytes is not None:
        if isinstance(group_bytes, bool) or not isinstance(group_bytes, int) or group_bytes < 0:
            raise ValueError(f"group_bytes must be a whole number of bytes, 0 or more, not {group_bytes!r}")
        return max(group_bytes, 1)
    share = math.ceil(sum(sizes) / (GROUPS_PER_SLOT * _slots(client)))
    return max(1, min(DEFAULT_GROUP_BYTES, share))


def groups(sizes: Sequence[int], limit: int) -> list[list[int]]:
    """The indices of `sizes` in runs of consecutive files of `limit` bytes at most (a larger file alone).

    A limit of 1 or less puts each file alone, an empty one too.
    """
    found: list[list[int]] = []
    total = 0
    for index, size in enumerate(sizes):
        if not found or limit <= 1 or total + size > limit:
            found.append([])
            total = 0
        found[-1].append(index)
        total += size
    return found


def input_bytes(task: EdgeTask) -> int:
    """The size of the task's input (0 when it cannot be looked at: the task says why)."""
    try:
        return max(os.stat(task.source).st_size, 0)
    except OSError, ValueError:
        return 0


def _slots(client: Client) -> int:
    """The threads that run tasks: the known workers' threads, or as many as the workers a local cluster asked for."""
    try:
        known = client._scheduler_identity.get("workers", {})
        threads = sum(max(int(info.get("nthreads", 1)), 1) for info in known.values())
    except Exception:
        threads = 0
    planned = getattr(getattr(client, "cluster", None), "worker_spec", None)
    asked = len(planned) if isinstance(planned, dict) else 0
    # A scheduler whose workers have not joined yet: small groups cost little,
    # and too few would leave the workers that join idle.
    return max(threads, asked) or UNKNOWN_SLOTS


def run_group(tasks: Sequence[EdgeTask], marker: tuple[str, int] | None = None) -> list[FileResult]:
    """The tasks one after another in this worker, their results in order; tells the run when it starts."""
    if marker is not None:
        topic, unit = marker
        # Only for what a stopped run tells of each file: a marker that is lost costs nothing else.
        with contextlib.suppress(Exception):
            from distributed import get_worker

            get_worker().log_event(topic, unit)
    return [run_task(task) for task in tasks]


def _outcome(future: Future, sources: Sequence[str]) -> tuple[list[FileResult] | None, bool, bool]:
    """The unit's results once its future is settled (None while it is to be computed again), if it failed whole,
    and if they are the tasks' own (not made here for results that were lost)."""
    from distributed.scheduler import KilledWorker

    status = future.status
    try:
        if status == "finished":
            results: list[FileResult] = future.result(timeout=_GATHER_SECONDS)  # type: ignore[no-untyped-call]
            return list(results), False, True
        if status == "error":
            error = future.exception(timeout=_GATHER_SECONDS)  # type: ignore[no-untyped-call]
        elif status == "cancelled":
            return [FileResult(source, None, _CANCELLED) for source in sources], False, False
        else:
            return None, False, False
    except TimeoutError:
        return None, False, False
    except CancelledError:
        return [FileResult(source, None, _CANCELLED) for source in sources], False, False
    except Exception as raised:
        error = raised
    if isinstance(error, KilledWorker):
        text = f"its worker was lost {_times(error.allowed_failures + 1)} (killed or out of memory); not processed"
    else:
        text = f"worker process failed: {_one_line(error)}"
    return [FileResult(source, None, text) for source in sources], True, False


def _outputs_now(task: EdgeTask) -> tuple[Fingerprint | None, ...]:
    return tuple(file_fingerprint(path) for path in task.paths())


def _written_meanwhile(task: EdgeTask, before: tuple[Fingerprint | None, ...]) -> FileResult | None:
    """The task's result when every one of its outputs is another file than when it was submitted; else None.

    Only a task of this run puts a file there (whole, by a rename), so its
    outputs are complete even though its worker was lost before telling.
    """
    now = _outputs_now(task)
    if any(found is None or found == then for found, then in zip(now, before, strict=True)):
        return None
    try:
        read = os.stat(task.source)
    except OSError:
        return None
    return FileResult(task.source, task.output, None, record=written_record(task, read))


def run_on_cluster(
    client: Client,
    tasks: Sequence[EdgeTask],
    finished: Callable[[int, FileResult], None],
    stall: float,
    *,
    group_bytes: int | None = None,
    stop: threading.Event | None = None,
) -> None:
    """Every task on `client`'s cluster, in groups; `finished(index, result)` once for each, in this thread.

    The tasks are grouped by `group_size` (`group_bytes`: None for the default
    rule, 0 or 1 for one file a task); a group's results are told as it ends.
    A group that fails as a whole (its worker lost too often, most likely) is
    split, each of its files run again as a task of its own.

    Ends, with a "not processed" result for every task left, when no task has
    finished, and no worker joined, for `stall` seconds. Once `stop` is set, no
    task is submitted, those not started are dropped, and it returns within a
    fraction of a second: each file left is "not started", or "not finished"
    when its group had started (a group that runs on may yet write its files,
    each whole under its final name).

    Raises
    ------
    ValueError
        For a `group_bytes` that is not a whole number of bytes, 0 or more.
    """
    sizes = [input_bytes(task) for task in tasks]
    units = groups(sizes, group_size(client, sizes, group_bytes))
    settled: queue.SimpleQueue[int] = queue.SimpleQueue()
    futures: dict[int, Future] = {}
    members: list[list[int]] = []  # the indices of the tasks of each unit: a group, or a file split from one
    current: dict[int, int] = {}  # the unit each task is in now
    starts: queue.SimpleQueue[int] = queue.SimpleQueue()  # the units that began, told by their workers
    left = set(range(len(tasks)))
    topic = f"orvandel-started-{uuid.uuid4().hex}"
    message = (
        f"not processed: no file was finished for {stall:g} s, so the run was ended "
        f"(a worker may be stopped or hung; {STALL_ENV} sets how long to wait)"
    )

    before: dict[int, tuple[Fingerprint | None, ...]] = {}  # each task's outputs when first submitted

    def stopped() -> bool:
        return stop is not None and stop.is_set()

    def tell(index: int, result: FileResult, own: bool) -> None:
        """`finished`; for a result made here in place of a lost one (not `own`), unless the outputs were written."""
        left.discard(index)
        if not own:
            result = _written_meanwhile(tasks[index], before[index]) or result
        finished(index, result)

    def watch(unit: int) -> None:
        with _client_step():
            futures[unit].add_done_callback(lambda _: settled.put(unit))  # type: ignore[no-untyped-call]

    def submit(indices: list[int]) -> None:
        for index in indices:
            before.setdefault(index, _outputs_now(tasks[index]))
        unit = len(members)
        members.append(indices)
        current.update(dict.fromkeys(indices, unit))
        with _client_step():
            futures[unit] = client.submit(  # type: ignore[no-untyped-call]
                run_group, [tasks[index] for index in indices], (topic, unit), pure=False
            )
        watch(unit)

    def drop(unit: int) -> None:
        future = futures.pop(unit, None)
        if future is not None:
            future.release()  # type: ignore[no-untyped-call]

    def settle(unit: int) -> bool:
        """Whether the unit's files were told (or handed on to units of their own)."""
        if unit not in futures:
            return False
        results, failed, own = _outcome(futures[unit], [tasks[index].source for index in members[unit]])
        if results is None:  # its result was lost with its worker, and is being computed again
            watch(unit)
            return False
        drop(unit)
        if failed and len(members[unit]) > 1 and not stopped():
            for index in members[unit]:
                submit([index])
            return True
        for index, result in zip(members[unit], results, strict=True):
            tell(index, result, own)
        return True

    with quiet_dask():
        subscribed = False
        try:
            with contextlib.suppress(Exception):
                client.subscribe_topic(topic, lambda event: starts.put(event[1]))  # type: ignore[no-untyped-call]
                subscribed = True
            for indices in units:
                if stopped():
                    break
                submit(indices)
            progress = time.monotonic()
            seen = _workers(client)
            poll = _STOP_POLL_SECONDS if stop is not None else _POLL_SECONDS
            while left and not stopped():
                waited = time.monotonic() - progress
                if waited >= stall:
                    break
                try:
                    ready = settled.get(timeout=min(poll, stall - waited))
                except queue.Empty:
                    # A worker that joins is progress too: a cluster whose workers
                    # take long to start (or to restart) is not stalled.
                    now = _workers(client)
                    if now - seen:
                        progress = time.monotonic()
                    seen = now
                    continue
                if settle(ready):
                    progress = time.monotonic()
            if stopped():
                # What has ended already is told as it is; nothing more is waited for.
                with contextlib.suppress(queue.Empty):
                    while True:
                        settle(settled.get_nowait())
        except _ClientError as error:  # the scheduler is gone, most likely
            message = f"not processed: the Dask client failed ({error})"
        finally:
            # Releasing, unlike cancelling, never waits for the scheduler: what is
            # not started is dropped once the scheduler hears of it.
            for held in list(futures):
                drop(held)
            if subscribed:
                with contextlib.suppress(Exception):
                    client.unsubscribe_topic(topic)  # type: ignore[no-untyped-call]
        if stopped():
            began = set()
            with contextlib.suppress(queue.Empty):
                while True:
                    began.add(starts.get_nowait())
            for index in sorted(left):
                text = _NOT_FINISHED if current.get(index) in began else _NOT_STARTED
                tell(index, FileResult(tasks[index].source, None, text), own=index not in before)
            return
        for index in sorted(left):
            tell(index, FileResult(tasks[index].source, None, message), own=index not in before)
