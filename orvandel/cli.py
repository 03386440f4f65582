"""The command line: orvandel IN... -o OUT.

Output naming
  one input, OUT not a directory   the edge map is written to OUT; its extension
                                   picks the format (.png, .jpg, .bmp, .tif, ...)
  one input, OUT a directory       (an existing one, or OUT ends with a slash)
  or several inputs                OUT/<stem>-edges.png for each input; OUT is
                                   created when missing; two inputs with the same
                                   stem are refused before anything runs
  --stages DIR                     DIR/<stem>-1-blurred.png, -2-sobel, -3-suppressed,
                                   -4-thresholded (double_threshold) and -5-edges

The native blur prints one "gaussian_blur" line per pass on the process's standard
output; the command line sends those lines to /dev/null (file descriptor 1 is
redirected around the call), so that its own output stays readable.
"""

import argparse
import os
import sys
import time
from collections.abc import Iterator, Sequence
from concurrent.futures import ProcessPoolExecutor, as_completed
from contextlib import contextmanager
from dataclasses import dataclass, field
from pathlib import Path

from ._edges import DEFAULT_HIGH, DEFAULT_LOW
from ._interop import imwrite
from ._orvandel import (
    Tensor,
    double_threshold,
    gaussian_blur,
    hysterisis,
    imread,
    imshow,
    non_max_suppression,
    sobel_operator,
)
from ._progress import ProgressBar

STAGES = ("blurred", "sobel", "suppressed", "thresholded", "edges")


@dataclass(frozen=True)
class Job:
    source: str
    output: str
    stages_dir: str | None
    low: float
    high: float
    blur: int
    keep_edges: bool


@dataclass
class Outcome:
    source: str
    output: str
    error: str | None = None
    # (step, seconds, image written of the step's result or "") in the order run
    steps: list[tuple[str, float, str]] = field(default_factory=list)
    edges: Tensor | None = None


@contextmanager
def native_stdout_silenced() -> Iterator[None]:
    """Point file descriptor 1 at /dev/null for the duration (native prints bypass sys.stdout)."""
    try:
        sys.stdout.flush()
        saved = os.dup(1)
    except (OSError, ValueError):  # no standard output to protect
        yield
        return
    devnull = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(devnull, 1)
        yield
    finally:
        os.dup2(saved, 1)
        os.close(saved)
        os.close(devnull)


def stage_path(stages_dir: str, source: str, index: int, stage: str) -> str:
    return os.path.join(stages_dir, f"{Path(source).stem}-{index}-{stage}.png")


def run_job(job: Job) -> Outcome:
    """Read, detect and write one file; any failure is reported in the outcome, never raised."""
    outcome = Outcome(job.source, job.output)
    try:
        clock = time.perf_counter()
        writing = 0.0

        def step(name: str) -> None:
            nonlocal clock
            now = time.perf_counter()
            outcome.steps.append((name, now - clock, ""))
            clock = now

        def write(path: str, image: Tensor, stage: bool = True) -> None:
            """Writes are timed apart from the step that made the image."""
            nonlocal clock, writing
            imwrite(path, image)
            now = time.perf_counter()
            writing += now - clock
            clock = now
            if stage:
                name, seconds, _ = outcome.steps[-1]
                outcome.steps[-1] = (name, seconds, path)

        def stage(image: Tensor, index: int) -> None:
            if job.stages_dir is not None:
                write(stage_path(job.stages_dir, job.source, index, STAGES[index - 1]), image)

        image = imread(job.source)
        step("read")
        with native_stdout_silenced():
            blurred = gaussian_blur(image, job.blur)
        step("blur")
        stage(blurred, 1)
        magnitude = sobel_operator(blurred)
        step("sobel")
        stage(magnitude, 2)
        thin = non_max_suppression(magnitude)
        step("suppress")
        stage(thin, 3)
        if job.stages_dir is not None:
            classes = double_threshold(thin, job.low, job.high)
            step("threshold")
            stage(classes, 4)
        edges = hysterisis(thin, job.low, job.high)
        step("hysteresis")
        stage(edges, 5)
        write(job.output, edges, stage=False)
        extra = " and the 5 stages" if job.stages_dir is not None else ""
        outcome.steps.append(("write", writing, job.output + extra))
        if job.keep_edges:
            outcome.edges = edges
    except Exception as error:  # reported per file; the run goes on with the others
        outcome.error = str(error) or type(error).__name__
    return outcome


def _blur_count(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {value}")
    return value


def _job_count(text: str) -> int:
    return _blur_count(text)


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="orvandel",
        description="Find edges in grayscale images with orvandel's Canny-style detector: Gaussian blur, "
        "Sobel gradient magnitude, non-maximum suppression and hysteresis. Colour images are read as gray.",
        epilog="With one input, OUT is the edge map's file name (its extension picks the format) unless it "
        "is a directory. With several inputs, OUT is a directory (created if missing) and each edge map is "
        "written as OUT/<stem>-edges.png. A file that cannot be read or processed is reported with its name "
        "and the reason; the others are still processed, and the exit status is 1. The blur's own "
        "per-pass 'gaussian_blur' lines are kept off the terminal.",
    )
    parser.add_argument("inputs", nargs="+", metavar="IN", help="image files to read (any format OpenCV decodes)")
    parser.add_argument("-o", "--output", required=True, metavar="OUT",
                        help="edge map file (one input) or directory (several inputs, or an existing directory)")
    parser.add_argument("--low", type=float, default=DEFAULT_LOW,
                        help="weak-edge threshold: suppressed gradient magnitudes (0-255) at or above it "
                        "are kept when connected to a strong edge (default: %(default)s)")
    parser.add_argument("--high", type=float, default=DEFAULT_HIGH,
                        help="strong-edge threshold: magnitudes at or above it are always edges "
                        "(default: %(default)s)")
    parser.add_argument("--blur", type=_blur_count, default=1, metavar="N",
                        help="number of 5x5 Gaussian blur passes, each trimming 2 pixels from every side "
                        "(default: %(default)s)")
    parser.add_argument("--stages", metavar="DIR",
                        help="also write every intermediate stage as DIR/<stem>-<n>-<stage>.png: "
                        "1-blurred, 2-sobel, 3-suppressed, 4-thresholded (the double threshold's 255/50/0 "
                        "classes) and 5-edges")
    parser.add_argument("--show", action="store_true",
                        help="open each edge map in a window when done (press a key to go on)")
    parser.add_argument("-j", "--jobs", type=_job_count, default=os.process_cpu_count() or 1, metavar="N",
                        help="worker processes for several inputs; the results are identical to -j 1 "
                        "(default: the number of cores, %(default)s here)")
    parser.add_argument("--timings", action="store_true",
                        help="print, for each file, how long each step took and the images it wrote")
    parser.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                        help="progress bar on standard error (default: when it is a terminal and there "
                        "are several inputs)")
    return parser


def plan_outputs(parser: argparse.ArgumentParser, inputs: Sequence[str], out: str) -> list[str]:
    """The edge map path of each input, by the rules in the module's docstring."""
    into_dir = len(inputs) > 1 or os.path.isdir(out) or out.endswith(("/", os.sep))
    if not into_dir:
        return [out]
    if os.path.exists(out) and not os.path.isdir(out):
        parser.error(f"OUT must be a directory when there are several inputs, and {out!r} is a file")
    stems: dict[str, str] = {}
    for source in inputs:
        stem = Path(source).stem
        if stem in stems and stems[stem] != source:
            parser.error(f"{stems[stem]!r} and {source!r} would both be written as {stem}-edges.png")
        stems[stem] = source
    return [os.path.join(out, f"{Path(source).stem}-edges.png") for source in inputs]


def print_timings(outcome: Outcome) -> None:
    print(f"{outcome.source}:")
    for name, seconds, written in outcome.steps:
        print(f"  {name:<11}{seconds * 1e3:9.1f} ms  {written}".rstrip())
    total = sum(seconds for _, seconds, _ in outcome.steps)
    print(f"  {'total':<11}{total * 1e3:9.1f} ms")


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    outputs = plan_outputs(parser, args.inputs, args.output)
    for folder in {os.path.dirname(path) for path in outputs} | ({args.stages} if args.stages else set()):
        if folder:
            try:
                os.makedirs(folder, exist_ok=True)
            except OSError as error:
                parser.error(f"cannot create the directory {folder!r}: {error.strerror}")

    jobs = [Job(source, output, args.stages, args.low, args.high, args.blur, args.show)
            for source, output in zip(args.inputs, outputs)]
    show_bar = args.progress if args.progress is not None else len(jobs) > 1 and sys.stderr.isatty()
    bar = ProgressBar(len(jobs), sys.stderr, show_bar)
    outcomes: list[Outcome | None] = [None] * len(jobs)

    def finished(index: int, outcome: Outcome) -> None:
        outcomes[index] = outcome
        if outcome.error is not None:
            bar.message(f"orvandel: {outcome.source}: {outcome.error}")
        bar.advance()

    bar.start()
    workers = min(args.jobs, len(jobs))
    if workers <= 1:
        for index, job in enumerate(jobs):
            finished(index, run_job(job))
    else:
        with ProcessPoolExecutor(max_workers=workers) as pool:
            futures = {pool.submit(run_job, job): index for index, job in enumerate(jobs)}
            for future in as_completed(futures):
                index = futures[future]
                try:
                    outcome = future.result()
                except Exception as error:  # a worker that died takes only its own files down
                    outcome = Outcome(jobs[index].source, jobs[index].output,
                                      error=f"worker process failed: {error or type(error).__name__}")
                finished(index, outcome)
    bar.finish()

    done = [outcome for outcome in outcomes if outcome is not None]
    if args.timings:
        for outcome in done:
            if outcome.error is None:
                print_timings(outcome)
        sys.stdout.flush()
    failed = [outcome for outcome in done if outcome.error is not None]
    if failed and len(jobs) > 1:
        print(f"orvandel: {len(failed)} of {len(jobs)} files failed", file=sys.stderr)
    shown = True
    if args.show:
        for outcome in done:
            if outcome.edges is None:
                continue
            try:
                imshow(outcome.edges, outcome.source)
            except RuntimeError as error:  # no display, most likely; the files are written all the same
                print(f"orvandel: cannot show {outcome.source}: {error}", file=sys.stderr)
                shown = False
                break
    return 1 if failed or not shown else 0
