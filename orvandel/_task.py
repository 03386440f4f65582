"""One file of a batch, from its path to its edge map on disk, wherever the task runs.

A task gets paths and options and gives back a small `FileResult`: images never
travel between processes or machines. It opens its input once (``read_array``
checks the declared size and the scans, then decodes the bytes it read at the
file's own depth: 8 or 16 bits, or float), and with `skip_existing` decides
from that same open file whether its outputs are done, so the file judged is
the file read. Its result carries the `Record` of what it wrote (or kept), for
the coordinating process to keep in the output folder's manifest
(orvandel._manifest): a task never reads or writes the manifest itself. It
never raises: whatever goes wrong with the file is said in the result, in
words a user can act on. The edge map comes from the one-call detector on one
thread (tasks run side by side, one per core), unless the stages are to be
written or timed; those come from the stage sequence, which gives the same
bits. Nothing here prints, and no file descriptor is touched.

The edge map is written as 0/255 bytes. A stage whose values are on the input's
own scale (the blurred image; the Sobel magnitude and its suppression too unless
the thresholds are relative, which scales them to 0-255) keeps a 16-bit input's
depth in a format that holds it (PNG, TIFF, PGM, PNM); everything else is 8-bit.
Every value is truncated toward zero and clipped to the file's range (NaN as 0),
so an 8-bit input's stages are written exactly as before. The stages are those
of the arithmetic the options choose for the file (the exact chain's are
float64, the float32 chain's float32), written by the same rule.

Outputs are written whole under a temporary name, flushed to disk and renamed
(imwrite's durable writes), so a task that dies half-way, or a machine that
loses power, leaves no half-written file under an output's name, and
`skip_existing` can trust what it finds.

With `skip_existing`, the outputs are kept only when the task's record of them
(`EdgeTask.previous`) says they were made from this very input (its size,
modification time and inode, from fstat of the descriptor then read) with these
very settings, and they are still the files written then and complete images
of the size the input's header declares. Anything else is made again.
"""

import hashlib
import json
import os
import time
from dataclasses import dataclass
from typing import TYPE_CHECKING, cast

from . import __version__
from ._arrays import imwrite
from ._detector import DecodedImage, exact_edge_file
from ._files import _Opened, is_complete_image, read_pixels_unless
from ._headers import Size
from ._manifest import Record, file_fingerprint, fingerprint
from ._names import DEFAULT_FORMAT, SIXTEEN_BIT_FORMATS, stage_name
from ._options import STAGES, EdgeOptions

if TYPE_CHECKING:
    import numpy as np
    import numpy.typing as npt

# For the worker processes: OpenCV's warnings (a file it cannot decode, say)
# would otherwise reach the terminal beside our own message about the same
# file, and a thread pool of its own would have every worker process use every
# core. OpenCV reads both when its core library loads, which in a process that
# has imported orvandel is already past: they serve the processes started from it.
QUIET_SINGLE_THREADED = {"OPENCV_LOG_LEVEL": "ERROR", "OPENCV_FOR_THREADS_NUM": "1"}

# The step names of FileResult.timings, by the stage that ends the step.
STEP_OF_STAGE = {
    "blurred": "blur",
    "sobel": "sobel",
    "suppressed": "suppress",
    "thresholded": "threshold",
    "edges": "hysteresis",
}


def quiet_single_threaded() -> None:
    """Keep OpenCV quiet (errors only) and single-threaded in the processes started from here.

    What the user set in the environment wins.
    """
    for name, value in QUIET_SINGLE_THREADED.items():
        os.environ.setdefault(name, value)


@dataclass(frozen=True)
class EdgeTask:
    """What a task needs: where to read and write, the detector's options, and what else to do.

    Parameters
    ----------
    source, output : str
        The image file to read and the edge map's path (its extension picks the format).
    options : EdgeOptions
        The detector's settings; `options.threads` is the task's thread count (the
        batches give 1: their tasks run side by side).
    stages_dir : str or None
        Also write every stage there, as <stem>-<n>-<stage>.<fmt>.
    skip_existing : bool
        Keep the outputs, and do nothing else, when `previous` records that they were
        made from this very input (same size, modification time and inode: a file
        edited or replaced since is a new input) with the same settings (everything
        `parameters` covers), they are still the files it wrote (same size,
        modification time and inode), and each is a complete image of the size the
        input's header gives. Otherwise they are made again.
    timings : bool
        Time each stage apart. Stages and timings come from the stage sequence; without
        either, the edge map is computed in one call and timed as one "edges" step.
    fmt : str
        The stages' format, as their files' extension ("png", "tif", ...).
    previous : Record or None
        What the output folder's manifest holds for this edge map: the coordinating
        process (``batch.run_batch``) fills it in; only `skip_existing` reads it.
    """

    source: str
    output: str
    options: EdgeOptions
    stages_dir: str | None = None
    skip_existing: bool = False
    timings: bool = False
    fmt: str = DEFAULT_FORMAT
    previous: Record | None = None

    def paths(self) -> list[str]:
        """Every file the task writes: the stages in order when asked for, then the edge map."""
        stage_paths = [self.stage_path(index, stage) for index, stage in enumerate(STAGES, 1)]
        return [*(stage_paths if self.stages_dir is not None else []), self.output]

    def outputs(self, rows: int, cols: int) -> dict[str, list[int]]:
        """The dims of every file the task writes, by path, for an input of rows x cols."""
        dims = self.options.stage_dims(rows, cols)
        wanted = [dims[stage] for stage in STAGES] if self.stages_dir is not None else []
        return dict(zip(self.paths(), [*wanted, dims["edges"]], strict=True))

    def stage_path(self, index: int, stage: str) -> str:
        return os.path.join(self.stages_dir or "", stage_name(self.source, index, stage, self.fmt))

    def parameters(self) -> str:
        """A fingerprint of everything that decides the bits or the names of the files the task writes.

        The version is in it, since a release may change the bits; the thread
        count, the limits and the timings are not, since they change no bit of
        a file written.
        """
        o = self.options
        settings = {
            "version": __version__,
            "low": o.low,
            "high": o.high,
            "blur": o.blur,
            "sigma": o.sigma,
            "mode": o.mode,
            "cval": o.cval if o.mode == "constant" else None,  # read past the border only in that mode
            "thresholds": o.thresholds,
            "thin": o.thin,
            "arithmetic": o.arithmetic,
            "format": self.fmt,
            "outputs": [os.path.abspath(path) for path in self.paths()],
        }
        text = json.dumps(settings, sort_keys=True)
        return hashlib.sha256(text.encode("utf-8", "surrogateescape")).hexdigest()[:32]


@dataclass(frozen=True)
class FileResult:
    """What became of one input file.

    `written` is the edge map's path when this run wrote it (None when it failed
    or when an existing output was kept, which `skipped` tells); `error` says why
    the file failed. `timings` lists (step, seconds, what the step wrote or "")
    in the order run: read, then blur, sobel, suppress, [threshold,] hysteresis
    when the stages were written or timed, else edges; then write. `record` is
    what the output folder's manifest is to hold for the edge map: how this run
    made the outputs, or the record they were kept by; None when the file
    failed (or, rarely, an output just written could not be looked at).
    """

    source: str
    written: str | None
    error: str | None
    timings: tuple[tuple[str, float, str], ...] = ()
    skipped: bool = False
    record: Record | None = None

    @property
    def ok(self) -> bool:
        return self.error is None


def unreadable(source: str, error: Exception) -> str:
    """Why read_array refused `source`, in its words less the path, which the result names already."""
    if isinstance(error, OSError) and error.strerror:
        return error.strerror
    return str(error).removeprefix(f"{source}: ")


def outputs_done(task: EdgeTask, size: Size | None) -> bool:
    """Every output of the task is a complete image of the size an input of `size` (its header's) gives."""
    if size is None:
        return False
    cols, rows = size
    return all(is_complete_image(path, dims) for path, dims in task.outputs(rows, cols).items())


def recorded_as_written(task: EdgeTask) -> bool:
    """Whether the task's record is of its input's path and its settings, and its outputs are the files written then.

    All of it is known before the input is opened.
    """
    previous = task.previous
    if previous is None or previous.source != os.path.abspath(task.source):
        return False
    if previous.parameters != task.parameters():
        return False
    listed = [path for path, _ in previous.outputs]
    return listed == [os.path.abspath(path) for path in task.paths()] and previous.outputs_unchanged()


def written_record(task: EdgeTask, read: os.stat_result) -> Record | None:
    """The record of outputs just written from the input `read` describes; None when one cannot be looked at."""
    outputs = []
    for path in map(os.path.abspath, task.paths()):
        written = file_fingerprint(path)
        if written is None:
            return None
        outputs.append((path, written))
    return Record(os.path.abspath(task.source), fingerprint(read), task.parameters(), tuple(outputs))


def run_task(task: EdgeTask) -> FileResult:
    """Read, detect and write one file; any failure is reported in the result, never raised."""
    quiet_single_threaded()
    steps: list[tuple[str, float, str]] = []
    try:
        # Without a record of these very outputs there is nothing to judge, and
        # the input is read once, to compute it.
        previous = task.previous if task.skip_existing and recorded_as_written(task) else None
        read: list[os.stat_result] = []  # the input's, as it was opened

        def unless(f: _Opened) -> bool:
            read.append(f.info)
            return (
                previous is not None and fingerprint(f.info) == previous.input and outputs_done(task, f.declared_size())
            )

        clock = time.perf_counter()
        try:
            decoded = read_pixels_unless(task.source, unless, task.options.max_pixels, task.options.max_scans)
        except (OSError, ValueError, RuntimeError) as error:
            return FileResult(task.source, None, unreadable(task.source, error))
        if decoded is None:
            return FileResult(task.source, None, None, skipped=True, record=previous)
        now = time.perf_counter()
        steps.append(("read", now - clock, ""))
        if task.stages_dir is None and not task.timings and in_one_call(decoded, task.options):
            edges_s, write_s = exact_edge_file(
                decoded,
                task.output,
                cast(float, task.options.low),
                cast(float, task.options.high),
                blur=cast(int, task.options.blur),
                thin=task.options.thin,
                threads=task.options.thread_count,
                thresholds=task.options.thresholds,
                mode=task.options.mode,
                cval=int(task.options.cval),
                durable=True,
            )
            steps += [("edges", edges_s, ""), ("write", write_s, task.output)]
            return FileResult(task.source, task.output, None, tuple(steps), record=written_record(task, read[0]))
        from ._edges import detect  # NumPy's, and so only for what the one call does not take

        image = decoded.to_array()
        if task.stages_dir is None and not task.timings:
            edges = detect(image, task.options)
            done = time.perf_counter()
            steps.append(("edges", done - now, ""))
            imwrite(task.output, edges, durable=True)
            steps.append(("write", time.perf_counter() - done, task.output))
        else:
            _stage_by_stage(task, image, steps)
        return FileResult(task.source, task.output, None, tuple(steps), record=written_record(task, read[0]))
    except Exception as error:
        return FileResult(task.source, None, str(error) or type(error).__name__, tuple(steps))


def in_one_call(decoded: DecodedImage, options: EdgeOptions) -> bool:
    """Whether ``detect`` would take this image to the exact chain, which ``exact_edge_file`` then runs.

    That is an 8- or 16-bit image, settings the exact chain takes at either
    depth, and a mode that keeps the image's size (mode "valid" refuses images
    too small for it in ``detect``'s words, so it goes there).
    """
    return (
        decoded.dtype in ("uint8", "uint16")
        and options.arithmetic != "float32"
        and options.mode != "valid"
        and options.exact_refusal(8, 255) is None
        and options.exact_refusal(16, 65535) is None
    )


def in_input_units(stage: str, options: EdgeOptions) -> bool:
    """Whether a stage's values are on the input's own scale, rather than 0-255 or the threshold's classes."""
    return stage == "blurred" or (stage in ("sobel", "suppressed") and options.thresholds != "relative")


def file_pixels(
    stage: str, value: npt.NDArray[np.generic], depth: np.dtype, fmt: str, options: EdgeOptions
) -> npt.NDArray[np.generic]:
    """A stage's values as its file holds them, by the rule in the module's docstring (a bool array as it is)."""
    import numpy as np

    if value.dtype == np.bool_:
        return value
    wide = depth == np.uint16 and fmt.lower() in SIXTEEN_BIT_FORMATS and in_input_units(stage, options)
    kind, top = (np.uint16, 65535) if wide else (np.uint8, 255)
    pixels: npt.NDArray[np.generic] = np.clip(np.nan_to_num(value, nan=0.0), 0, top).astype(kind)
    return pixels


def _stage_by_stage(task: EdgeTask, image: npt.NDArray[np.generic], steps: list[tuple[str, float, str]]) -> None:
    """The steps of the stage sequence onto `steps`, each timed apart from the writes of its result."""
    from ._edges import stages

    writing = 0.0
    clock = time.perf_counter()
    edges = image
    wanted = task.stages_dir is not None
    for index, (stage, result) in enumerate(stages(image, task.options, thresholded=wanted), 1):
        value = cast("npt.NDArray[np.generic]", result)  # an array in, arrays out
        now = time.perf_counter()
        seconds, clock, written = now - clock, now, ""
        if task.stages_dir is not None:
            written = task.stage_path(index, stage)
            imwrite(written, file_pixels(stage, value, image.dtype, task.fmt, task.options), durable=True)
            clock = time.perf_counter()
            writing += clock - now
        steps.append((STEP_OF_STAGE[stage], seconds, written))
        edges = value
    imwrite(task.output, edges, durable=True)
    writing += time.perf_counter() - clock
    also = " and the 5 stages" if task.stages_dir is not None else ""
    steps.append(("write", writing, task.output + also))
