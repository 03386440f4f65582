"""Edge maps of many image files: in this process, in a local process pool or on a Dask cluster.

Every file is one task, run by `run_task` wherever it runs, so the three ways
give the same bits. A task gets paths and numbers and gives back a small
`FileResult`; images never travel between processes or machines, which is why
the inputs and the output folder must be at the same paths on every machine of a
cluster (a shared file system). Outputs are written whole under a temporary
name, flushed to disk and then renamed (imwrite's durable writes), so a task
that dies half-way, or a machine that loses power, leaves no half-written file
under an output's name, and `skip_existing` can resume an interrupted batch.

Every input's header is read before the file is decoded, and a file that
declares more pixels than `max_pixels` is refused as a bad file (see
orvandel._limits): a small file that declares a huge image would otherwise
take a worker's memory, and the next worker's after it.

The `distributed` package is needed only when a `distributed.Client` is passed
(``pip install orvandel[dask]``).
"""

from __future__ import annotations

import asyncio
import logging
import os
import sys
import tempfile
import time
from collections.abc import Callable, Iterator, Sequence
from concurrent.futures import ProcessPoolExecutor, as_completed
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING

from ._edges import STAGES, blur_passes, edge_stages
from ._interop import imwrite
from ._limits import DEFAULT_MAX_PIXELS, OPENCV_ENV, _checked_limit, check_pixels, declared_size
from ._orvandel import Tensor, imread
from ._types import StrPath

if TYPE_CHECKING:
    from distributed import Client, LocalCluster

__all__ = ["FileResult", "edge_files"]

DASK_HINT = "pip install orvandel[dask]"

# A task that fails only because its worker died is run again this many times.
RETRIES = 2

# For the worker processes: OpenCV's warnings (a file it cannot open, say)
# would otherwise reach the terminal beside our own message about the same
# file, and a thread pool of its own would have every worker process use every
# core. OpenCV reads both when its core library loads, which in a process that
# has imported orvandel is already past: they serve the processes started from
# it. What the decoders say while a task reads its file is caught apart (see
# read_image).
QUIET_SINGLE_THREADED = {"OPENCV_LOG_LEVEL": "ERROR", "OPENCV_FOR_THREADS_NUM": "1"}

# The step names of FileResult.timings, by the stage that ends the step.
STEP_OF_STAGE = {
    "blurred": "blur",
    "sobel": "sobel",
    "suppressed": "suppress",
    "thresholded": "threshold",
    "edges": "hysteresis",
}


@dataclass(frozen=True)
class EdgeTask:
    """What a task needs: where to read, where to write, and the detector's parameters."""

    source: str
    output: str
    stages_dir: str | None
    low: float
    high: float
    blur: int
    skip_existing: bool = False
    max_pixels: int = DEFAULT_MAX_PIXELS
    thin: bool = False


@dataclass(frozen=True)
class FileResult:
    """What became of one input file.

    `written` is the edge map's path when this run wrote it (None when it failed
    or when an existing output was kept, which `skipped` tells); `error` says why
    the file failed. `timings` lists (step, seconds, what the step wrote or "")
    in the order run: read, blur, sobel, suppress, [threshold,] hysteresis, write.
    """

    source: str
    written: str | None
    error: str | None
    timings: tuple[tuple[str, float, str], ...] = ()
    skipped: bool = False

    @property
    def ok(self) -> bool:
        return self.error is None


def quiet_single_threaded() -> None:
    """Keep OpenCV quiet (errors only) and single-threaded in the processes started from here.

    What the user set in the environment wins.
    """
    for name, value in QUIET_SINGLE_THREADED.items():
        os.environ.setdefault(name, value)


@contextmanager
def fd_redirected(fd: int, target: int) -> Iterator[None]:
    """Point file descriptor `fd` at `target` for the duration: native code writes there, past sys.stdout/stderr."""
    try:
        for stream in (sys.stdout, sys.stderr):
            stream.flush()
        saved = os.dup(fd)
    except OSError, ValueError:  # no such stream to protect
        yield
        return
    try:
        os.dup2(target, fd)
        yield
    finally:
        os.dup2(saved, fd)
        os.close(saved)


@contextmanager
def native_stdout_silenced() -> Iterator[None]:
    """Send what native code prints on standard output (the blur's per-pass lines) to /dev/null."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    try:
        with fd_redirected(1, devnull):
            yield
    finally:
        os.close(devnull)


def decode(path: str) -> tuple[Tensor | None, str, str]:
    """imread's tensor (None when it fails, with its message) and what the decoders printed meanwhile.

    The decoders (libpng's "Read Error", libjpeg's "Premature end of JPEG
    file") write to standard error themselves; caught here, their words can go
    into the message that names the file.
    """
    with tempfile.TemporaryFile() as caught:
        image, failure = None, ""
        try:
            with fd_redirected(2, caught.fileno()):
                image = imread(path)
        except RuntimeError as error:
            failure = str(error)
        caught.seek(0)
        said = caught.read().decode(errors="replace")
    return image, failure, said


def read_image(path: str) -> Tensor:
    """imread, with what the decoders said in the error when the file cannot be decoded.

    A file that decodes despite their complaints is read as OpenCV reads it, and
    what they said is passed on to standard error.
    """
    image, failure, said = decode(path)
    if image is None:
        # OpenCV's own log lines ("[ WARN:...") repeat what the message says.
        words = "; ".join(line for line in said.splitlines() if line.strip() and not line.startswith("["))
        raise RuntimeError(f"{failure} (not an image file OpenCV can decode{': ' + words if words else ''})")
    if said:
        sys.stderr.write(said)
    return image


def stage_path(stages_dir: str, source: str, index: int, stage: str) -> str:
    return os.path.join(stages_dir, f"{Path(source).stem}-{index}-{stage}.png")


def unreadable_reason(path: str) -> str | None:
    """Why the file at `path` cannot be an image, in words a user can act on; None when it may be one.

    OpenCV answers every one of these cases with the same "No image data", and
    logs a warning of its own for some of them.
    """
    try:
        with open(path, "rb") as file:
            if not file.read(1):
                return "the file is empty (0 bytes)"
    except FileNotFoundError:
        return "no such file"
    except IsADirectoryError:
        return "is a folder, not an image file"
    except PermissionError:
        return "the file cannot be read: permission denied"
    except OSError as error:
        return f"the file cannot be read: {error.strerror or error}"
    return None


def is_complete_image(path: str, dims: list[int] | None = None) -> bool:
    """A non-empty file that decodes as an image without a complaint from the decoder, of `dims` when given.

    Our own writes never leave less under an output's name; a copy that
    stopped half-way, a file from another tool or a file that a machine lost
    power under before it reached the disk may.
    """
    try:
        if not os.path.isfile(path) or os.path.getsize(path) == 0:
            return False
    except OSError:
        return False
    image, _, said = decode(path)
    return image is not None and not said and (dims is None or image.dims == dims)


def expected_dims(task: EdgeTask) -> dict[str, list[int]] | None:
    """The dims of every output of the task, by path (the edge map last), from the input's header; None without one.

    Each blur pass trims 2 pixels from every side, the Sobel stage 1 more.
    """
    try:
        size = declared_size(task.source)
    except OSError:
        return None
    if size is None:
        return None
    cols, rows = size
    trim = 4 * task.blur
    blurred = [rows - trim, cols - trim]
    edges = [rows - trim - 2, cols - trim - 2]
    stages = (
        {
            stage_path(task.stages_dir, task.source, k, name): blurred if name == "blurred" else edges
            for k, name in enumerate(STAGES, 1)
        }
        if task.stages_dir is not None
        else {}
    )
    return {**stages, task.output: edges}


def already_done(task: EdgeTask) -> bool:
    """Every output of the task is a complete image of the size the input gives."""
    dims = expected_dims(task)
    return dims is not None and all(is_complete_image(path, want) for path, want in dims.items())


def run_task(task: EdgeTask) -> FileResult:
    """Read, detect and write one file; any failure is reported in the result, never raised."""
    quiet_single_threaded()
    steps: list[tuple[str, float, str]] = []
    try:
        if task.skip_existing and already_done(task):
            return FileResult(task.source, None, None, skipped=True)
        reason = unreadable_reason(task.source)
        if reason is not None:
            return FileResult(task.source, None, reason)
        try:
            check_pixels(task.source, task.max_pixels)
        except ValueError as error:
            # The message leads with the path, which the result names already.
            return FileResult(task.source, None, str(error).removeprefix(f"{task.source}: "))
        clock = time.perf_counter()
        writing = 0.0
        try:
            image = read_image(task.source)
        except RuntimeError as error:
            return FileResult(task.source, None, str(error))
        now = time.perf_counter()
        steps.append(("read", now - clock, ""))
        clock = now

        def write(path: str, image: Tensor) -> None:
            """Writes are timed apart from the step that made the image."""
            nonlocal clock, writing
            imwrite(path, image, durable=True)
            now = time.perf_counter()
            writing += now - clock
            clock = now

        with native_stdout_silenced():
            chain = edge_stages(
                image, task.low, task.high, blur=task.blur, thresholded=task.stages_dir is not None, thin=task.thin
            )
            for index, (stage, tensor) in enumerate(chain, 1):
                now = time.perf_counter()
                step = (STEP_OF_STAGE[stage], now - clock, "")
                clock = now
                if task.stages_dir is not None:
                    written = stage_path(task.stages_dir, task.source, index, stage)
                    write(written, tensor)
                    step = (step[0], step[1], written)
                steps.append(step)
        write(task.output, tensor)
        extra = " and the 5 stages" if task.stages_dir is not None else ""
        steps.append(("write", writing, task.output + extra))
        return FileResult(task.source, task.output, None, tuple(steps))
    except Exception as error:
        return FileResult(task.source, None, str(error) or type(error).__name__, tuple(steps))


def start_local_cluster(workers: int, max_pixels: int = DEFAULT_MAX_PIXELS) -> LocalCluster:
    """A Dask cluster of `workers` single-threaded worker processes on this machine, for one run.

    Only loopback is used. The scheduler's HTTP server, which it starts even
    without a dashboard, gets a free port rather than 8787, which another
    cluster may hold (and Dask would warn about it on the terminal). The
    workers' OpenCV refuses images over `max_pixels` itself (0: its default),
    behind the header check every task makes.
    """
    from distributed import LocalCluster

    env = dict(QUIET_SINGLE_THREADED)
    limit = _checked_limit(max_pixels)
    if limit > 0:
        env[OPENCV_ENV] = str(limit)
    return LocalCluster(
        n_workers=workers,
        threads_per_worker=1,
        processes=True,  # type: ignore[no-untyped-call]
        dashboard_address=None,
        host="127.0.0.1",
        env=env,
        scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
        silence_logs=logging.ERROR,
    )


def worker_failed(task: EdgeTask, error: BaseException) -> FileResult:
    text = str(error) or type(error).__name__
    return FileResult(task.source, None, f"worker process failed: {text}")


def run_tasks(
    tasks: Sequence[EdgeTask],
    *,
    client: Client | None = None,
    jobs: int | None = None,
    on_done: Callable[[int, FileResult], None] | None = None,
) -> list[FileResult]:
    """Run every task, in this process (jobs 1), a process pool of `jobs` or on `client`'s cluster.

    `on_done(index, result)` is called in this thread as each task finishes, in
    whatever order they finish; the list returned is in the order of `tasks`.
    """
    results: list[FileResult | None] = [None] * len(tasks)

    def finished(index: int, result: FileResult) -> None:
        results[index] = result
        if on_done is not None:
            on_done(index, result)

    if client is not None:
        _run_on_cluster(client, tasks, finished)
    else:
        workers = min(jobs if jobs is not None else os.process_cpu_count() or 1, len(tasks))
        if workers <= 1:
            for index, task in enumerate(tasks):
                finished(index, run_task(task))
        else:
            _run_in_pool(workers, tasks, finished)
    return [result for result in results if result is not None]


def _run_in_pool(workers: int, tasks: Sequence[EdgeTask], finished: Callable[[int, FileResult], None]) -> None:
    with ProcessPoolExecutor(max_workers=workers, initializer=quiet_single_threaded) as pool:
        futures = {pool.submit(run_task, task): index for index, task in enumerate(tasks)}
        for future in as_completed(futures):
            index = futures[future]
            try:
                result = future.result()
            except Exception as error:
                result = worker_failed(tasks[index], error)
            finished(index, result)


def _run_on_cluster(client: Client, tasks: Sequence[EdgeTask], finished: Callable[[int, FileResult], None]) -> None:
    import distributed

    futures = [
        client.submit(run_task, task, pure=False, retries=RETRIES)  # type: ignore[no-untyped-call]
        for task in tasks
    ]
    index_of = {future.key: index for index, future in enumerate(futures)}
    try:
        for future in distributed.as_completed(futures):  # type: ignore[no-untyped-call]
            index = index_of[future.key]
            try:
                result = future.result()
            except (Exception, asyncio.CancelledError) as error:
                result = worker_failed(tasks[index], error)
            finished(index, result)
            future.release()
    finally:
        client.cancel([future for future in futures if not future.done()])  # type: ignore[no-untyped-call]


def edge_files(
    inputs: Sequence[StrPath],
    output_dir: StrPath,
    low: float,
    high: float,
    blur: int = 1,
    *,
    client: Client | None = None,
    jobs: int | None = None,
    skip_existing: bool = False,
    stages: bool | StrPath = False,
    max_pixels: int = DEFAULT_MAX_PIXELS,
    thin: bool = False,
) -> list[FileResult]:
    """Write the edge map of every input as output_dir/<stem>-edges.png; one FileResult per input, in order.

    With no `client`, the files are shared among `jobs` local worker processes
    (default: one per core; 1 runs them in this process); with a
    `distributed.Client`, every file is one task on its cluster. A file that
    fails is reported in its result and the others go on; so is a file whose
    header declares more than `max_pixels` pixels (0: no limit), unread.
    `skip_existing` keeps the outputs of an input when every one of them is
    already a complete image of the size the input's header gives, so a second
    call resumes an interrupted batch and redoes a file whose output was cut
    short, zeroed or replaced. `stages` (True, or a folder other than
    output_dir) also writes every stage of the chain as <stem>-<n>-<stage>.png.
    `thin` gives one-pixel-wide edges, as ``canny(..., thin=True)`` does (stage
    3 is then thin_suppression).
    Every output is written durably (flushed to disk before its rename).
    """
    passes = blur_passes(blur, name="edge_files: blur")
    limit = _checked_limit(max_pixels)
    sources = [os.fsdecode(path) for path in inputs]
    out = os.fsdecode(output_dir)
    stages_dir = out if stages is True else None if stages is False else os.fsdecode(stages)
    stems: dict[str, str] = {}
    for source in sources:
        stem = Path(source).stem
        if stems.setdefault(stem, source) != source:
            raise ValueError(f"edge_files: {stems[stem]!r} and {source!r} would both be written as {stem}-edges.png")
    for folder in {out, stages_dir} - {None}:
        os.makedirs(folder, exist_ok=True)  # type: ignore[arg-type]
    tasks = [
        EdgeTask(
            source,
            os.path.join(out, f"{Path(source).stem}-edges.png"),
            stages_dir,
            float(low),
            float(high),
            passes,
            skip_existing,
            limit,
            bool(thin),
        )
        for source in sources
    ]
    return run_tasks(tasks, client=client, jobs=jobs)
