"""Edge maps of many image files: on threads of this process or on a Dask cluster.

Every file is one task (orvandel._task), run by `run_task` wherever it runs
(orvandel._runners), so both ways give the same bits. Images never travel
between processes or machines, which is why the inputs and the output folder
must be at the same paths on every machine of a cluster (a shared file system).
Outputs are written durably, so `skip_existing` can resume an interrupted batch.
`run_batch` runs the tasks from the process that coordinates them and keeps the
record of every edge map in its folder's manifest (orvandel._manifest), which
tells `skip_existing` what is done: made from the same input, with the same
settings, and untouched since.

Every input's header is read before the file is decoded, and a file that
declares more pixels than `max_pixels` is refused as a bad file: a small file
that declares a huge image would otherwise take a worker's memory, and the next
worker's after it.

The `distributed` package is needed only when a `distributed.Client` is passed
(``pip install orvandel[dask]``).
"""

from __future__ import annotations

import dataclasses
import os
from collections.abc import Callable, Sequence
from typing import TYPE_CHECKING, Any

from ._cluster import stall_seconds
from ._manifest import MANIFEST_NAME, Manifests
from ._names import DEFAULT_FORMAT, edge_outputs, output_format
from ._options import EdgeOptions, whole_number
from ._pixel_limit import DEFAULT_MAX_PIXELS, DEFAULT_MAX_SCANS
from ._runners import DASK_HINT, run_tasks, start_local_cluster
from ._task import EdgeTask, FileResult, quiet_single_threaded, run_task
from ._types import StrPath

if TYPE_CHECKING:
    from distributed import Client

__all__ = [
    "DASK_HINT",
    "MANIFEST_NAME",
    "TASK_THREADS",
    "EdgeTask",
    "FileResult",
    "edge_files",
    "edge_tasks",
    "quiet_single_threaded",
    "run_batch",
    "run_task",
    "run_tasks",
    "start_local_cluster",
]

# Tasks run side by side, one per core, so each computes on one thread.
TASK_THREADS = 1


def edge_tasks(
    sources: Sequence[str],
    outputs: Sequence[str],
    options: EdgeOptions,
    *,
    stages_dir: str | None = None,
    skip_existing: bool = False,
    timings: bool = False,
    fmt: str = DEFAULT_FORMAT,
) -> list[EdgeTask]:
    """One task for each source and its edge map's path; `fmt` is the stages' format (their extension).

    What the manifests record for each edge map (`EdgeTask.previous`) is filled
    in by `run_batch`, which reads them.
    """
    return [
        EdgeTask(source, output, options, stages_dir=stages_dir, skip_existing=skip_existing, timings=timings, fmt=fmt)
        for source, output in zip(sources, outputs, strict=True)
    ]


def edge_files(
    inputs: Sequence[StrPath],
    output_dir: StrPath,
    low: float | None = None,
    high: float | None = None,
    blur: int | None = None,
    *,
    mode: str = "reflect",
    cval: float = 0.0,
    sigma: float | None = None,
    thresholds: str = "relative",
    thin: bool = False,
    client: Client | None = None,
    jobs: int | None = None,
    skip_existing: bool = False,
    stages: bool | StrPath = False,
    fmt: str = DEFAULT_FORMAT,
    max_pixels: int = DEFAULT_MAX_PIXELS,
    max_scans: int = DEFAULT_MAX_SCANS,
    stall: float | None = None,
    arithmetic: str = "auto",
    task_bytes: int | None = None,
) -> list[FileResult]:
    """Write the edge map of every input as output_dir/<stem>-edges.<fmt>; one FileResult per input, in order.

    Each file is read at its own depth (8 or 16 bits, or float) and its edges are
    those of ``canny(path, low, high, blur=blur, mode=mode, cval=cval,
    sigma=sigma, thresholds=thresholds, thin=thin, arithmetic=arithmetic)``,
    bit for bit, written as 0/255 bytes. Nothing is returned in memory but the
    records: the edge maps are on disk.

    With no `client`, `jobs` files (default: one per core) are computed at a
    time on threads of this process: decoding, edges and encoding all run
    without the interpreter lock, so no worker process is started and a script
    needs no ``if __name__ == "__main__":`` guard; with a
    `distributed.Client`, consecutive files are run in tasks of about
    `task_bytes` input bytes on its cluster (None: 4 MB, or less so that every
    worker thread gets 8 tasks; 0: one file a task); a task whose worker is
    lost twice is split, so that only the file that killed it fails. Each file
    is computed on one thread. A file that fails is reported in its result and the
    others go on; so is a file whose header declares more than `max_pixels`
    pixels (0: no limit), or no size that is read (OpenEXR, DICOM, ...) under a
    limit, and a JPEG of more than `max_scans` scans (0: no limit), undecoded.
    Every run records how each edge map was made in a hidden file of its folder,
    ``MANIFEST_NAME``. `skip_existing` keeps the outputs of an input only when
    that record says they were made from the same input file (same path, size,
    modification time and inode: a file edited or replaced since is new) with
    the same settings (low, high, blur, sigma, mode, cval, thresholds, thin,
    arithmetic, `fmt`, whether and where `stages` go), they are still the files
    written then, and each is a complete image of the size the input's header
    gives; everything else is made again. So a second call resumes an
    interrupted batch and redoes a file whose output was cut short, zeroed or
    replaced, or whose input or settings changed; a missing or damaged record
    only costs the work again. `stages` (True, or a
    folder other than output_dir) also writes every stage of the chain as
    <stem>-<n>-<stage>.<fmt>, the stages of the arithmetic the file is computed
    in; a 16-bit input's stages are 16-bit where `fmt` holds it (png, tif, tiff,
    pgm, pnm), else 8-bit, clipped. `fmt` is the
    outputs' format, as an extension. Every output is written durably (flushed
    to disk before its rename). On a cluster, a file whose worker is lost twice
    is reported as not processed, and when no file has finished and no worker
    has joined for `stall` seconds (None: ``$ORVANDEL_STALL_SECONDS``, else 60)
    the run ends, reporting the files left.

    Raises
    ------
    TypeError, ValueError
        As ``canny`` for the detector's arguments; ValueError for a `fmt` that is not
        one of png, tif, tiff, jpg, jpeg, bmp, pgm, pnm, webp, sr, ras, and when two inputs
        share a stem (their edge maps would have one name), before anything is written.
    """
    if task_bytes is not None:
        whole_number(task_bytes, "task_bytes", least=0)  # checked before any work
    if client is not None:
        stall_seconds(stall)
    options = EdgeOptions(
        low,
        high,
        blur,
        thin,
        threads=TASK_THREADS,
        max_pixels=max_pixels,
        mode=mode,
        cval=cval,
        sigma=sigma,
        thresholds=thresholds,
        max_scans=max_scans,
        arithmetic=arithmetic,
    )
    fmt = output_format(fmt)
    sources = [os.fsdecode(path) for path in inputs]
    outputs = edge_outputs(sources, output_dir, fmt)
    out = os.fsdecode(output_dir)
    stages_dir = out if stages is True else None if stages is False else os.fsdecode(stages)
    for folder in {out, stages_dir} - {None}:
        os.makedirs(folder, exist_ok=True)  # type: ignore[arg-type]
    tasks = edge_tasks(sources, outputs, options, stages_dir=stages_dir, skip_existing=skip_existing, fmt=fmt)
    return run_batch(tasks, client=client, jobs=jobs, stall=stall, group_bytes=task_bytes)


def run_batch(
    tasks: Sequence[EdgeTask],
    *,
    on_done: Callable[[int, FileResult], None] | None = None,
    warn: Callable[[str], None] | None = None,
    record: bool = True,
    **keywords: Any,
) -> list[FileResult]:
    """``run_tasks`` (the same keywords), with the manifests of the edge maps' folders read before and kept after.

    Each task with `skip_existing` is given what its folder's manifest records
    for its edge map (`EdgeTask.previous`). As results arrive, the record each
    task hands back replaces the old one (a kept file's is the same); a file
    that failed keeps its old record only while the outputs it describes are
    untouched. Records of files not in this batch stay. The manifests are
    written from here alone, about once a second as results arrive and at the
    end, even when the run is interrupted, so that what finished is recorded.
    A manifest that cannot be written is said once to `warn` (default: a
    RuntimeWarning) and costs only the work again when resuming. With
    `record` False no manifest is read or written (a single edge map named by
    the caller, say), and `skip_existing` keeps nothing.
    """
    if not record:
        return run_tasks(tasks, on_done=on_done, **keywords)
    manifests = Manifests((task.output for task in tasks), warn)
    tasks = [
        dataclasses.replace(task, previous=manifests.previous(task.output)) if task.skip_existing else task
        for task in tasks
    ]

    def finished(index: int, result: FileResult) -> None:
        manifests.settle(tasks[index].output, result.record)
        if on_done is not None:
            on_done(index, result)
        manifests.save_if_due()

    try:
        return run_tasks(tasks, on_done=finished, **keywords)
    finally:
        manifests.save()
