"""The command line: orvandel IN... -o OUT.

Output naming
  one input, OUT not a directory   the edge map is written to OUT; its extension
                                   picks the format (.png, .jpg, .bmp, .tif, ...)
  one input, OUT a directory       (an existing one, or OUT ends with a slash)
  or several inputs                OUT/<stem>-edges.png for each input; OUT is
                                   created when missing; two inputs with the same
                                   stem are refused before anything runs
  --stages DIR                     DIR/<stem>-1-blurred.png, -2-sobel, -3-suppressed,
                                   -4-thresholded (double_threshold) and -5-edges;
                                   with --thin, -3-suppressed is thin_suppression

The native blur prints one "gaussian_blur" line per pass on the process's standard
output; the command line sends those lines to /dev/null (file descriptor 1 is
redirected around the call), so that its own output stays readable. OpenCV's own
warnings are kept off the terminal too: every file is checked before OpenCV reads
it, what the image decoders print while it is read goes into the message that
names the file, and so a file that cannot be used is reported once.

The files are processed by orvandel.batch: in this process (-j 1), in a pool of
local worker processes (-j N), or on a Dask cluster (--scheduler, --cluster), with
the same task function and so the same bits every way.

Files from outside can be built to hurt: a few hundred kilobytes that declare
20000 x 20000 pixels. Every input's header is read first, and a file declaring
more than --max-pixels is reported like any other bad file, unread; the worker
processes started for the run get the same limit as OpenCV's own backstop.
Outputs are written durably (flushed to disk before the rename that puts them in
place), so that --skip-existing can trust what it finds after a crash.
"""

import argparse
import math
import os
import sys
from collections.abc import Iterator, Sequence
from contextlib import contextmanager
from pathlib import Path
from typing import TYPE_CHECKING

from . import batch
from ._edges import DEFAULT_HIGH, DEFAULT_LOW, blur_passes
from ._limits import DEFAULT_MAX_PIXELS, limit_opencv
from ._orvandel import imread, imshow
from ._progress import ProgressBar
from .batch import EdgeTask, FileResult, run_tasks

if TYPE_CHECKING:
    from distributed import Client


def _whole_number(text: str) -> int:
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None


def _blur_count(text: str) -> int:
    try:
        return blur_passes(_whole_number(text), name="", hint="")
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def _job_count(text: str) -> int:
    value = _whole_number(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {value}")
    return value


def _pixel_limit(text: str) -> int:
    value = _whole_number(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be 0 (no limit) or a positive number of pixels, got {value}")
    return value


def _threshold(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"must be a finite number (a gradient magnitude, 0-255), got {text!r}")
    if value < 0:
        raise argparse.ArgumentTypeError(f"must not be negative (a gradient magnitude, 0-255), got {text}")
    return value


def _local_cluster(text: str) -> int:
    kind, _, count = text.partition(":")
    if kind != "local" or not count:
        raise argparse.ArgumentTypeError(f"expected local:N (N worker processes on this machine), got {text!r}")
    return _job_count(count)


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="orvandel",
        description="Find edges in grayscale images with orvandel's Canny-style detector: Gaussian blur, "
        "Sobel gradient magnitude, non-maximum suppression and hysteresis. Colour images are read as gray.",
        epilog="With one input, OUT is the edge map's file name (its extension picks the format) unless it "
        "is a directory. With several inputs, OUT is a directory (created if missing) and each edge map is "
        "written as OUT/<stem>-edges.png. A file that cannot be read or processed is reported with its name "
        "and the reason; the others are still processed, and the exit status is 1. The blur's own "
        "per-pass 'gaussian_blur' lines and OpenCV's warnings are kept off the terminal. An output is "
        "written under a temporary name, flushed to disk and renamed when complete, so an interrupted run "
        "(or a power loss) leaves no half-written file, and --skip-existing resumes it. An input whose header "
        "declares more than --max-pixels is refused unread.",
    )
    parser.add_argument("inputs", nargs="+", metavar="IN", help="image files to read (any format OpenCV decodes)")
    parser.add_argument(
        "-o",
        "--output",
        required=True,
        metavar="OUT",
        help="edge map file (one input) or directory (several inputs, or an existing directory)",
    )
    parser.add_argument(
        "--low",
        type=_threshold,
        default=DEFAULT_LOW,
        help="weak-edge threshold: suppressed gradient magnitudes (0-255) at or above it "
        "are kept when connected to a strong edge; not negative, not above --high "
        "(default: %(default)s)",
    )
    parser.add_argument(
        "--high",
        type=_threshold,
        default=DEFAULT_HIGH,
        help="strong-edge threshold: magnitudes at or above it are always edges (default: %(default)s)",
    )
    parser.add_argument(
        "--blur",
        type=_blur_count,
        default=1,
        metavar="N",
        help="number of 5x5 Gaussian blur passes, each trimming 2 pixels from every side (default: %(default)s)",
    )
    parser.add_argument(
        "--thin",
        action="store_true",
        help="one-pixel-wide edges: suppress each pixel against its two neighbours across the edge "
        "(along the Sobel gradient's direction) instead of along any of the four lines; no slower",
    )
    parser.add_argument(
        "--stages",
        metavar="DIR",
        help="also write every intermediate stage as DIR/<stem>-<n>-<stage>.png: "
        "1-blurred, 2-sobel, 3-suppressed, 4-thresholded (the double threshold's 255/50/0 "
        "classes) and 5-edges; with --thin, 3-suppressed is the thin suppression",
    )
    parser.add_argument(
        "--show", action="store_true", help="open each edge map in a window when done (press a key to go on)"
    )
    parser.add_argument(
        "-j",
        "--jobs",
        type=_job_count,
        default=os.process_cpu_count() or 1,
        metavar="N",
        help="worker processes for several inputs; the results are identical to -j 1 "
        "(default: the number of cores, %(default)s here)",
    )
    parser.add_argument(
        "--timings", action="store_true", help="print, for each file, how long each step took and the images it wrote"
    )
    parser.add_argument(
        "--progress",
        action=argparse.BooleanOptionalAction,
        default=None,
        help="progress bar on standard error (default: when it is a terminal and there are several inputs)",
    )
    parser.add_argument(
        "--skip-existing",
        action="store_true",
        help="keep the outputs of an input when each is already a complete image of the size "
        "the input gives, and do only the rest, so that an interrupted batch can be resumed",
    )
    parser.add_argument(
        "--max-pixels",
        type=_pixel_limit,
        default=DEFAULT_MAX_PIXELS,
        metavar="N",
        help="refuse, before decoding it, an input whose header declares more than N pixels "
        "(width x height), so that a small file cannot claim gigabytes; 0 for no limit "
        "(default: %(default)s)",
    )
    cluster = parser.add_mutually_exclusive_group()
    cluster.add_argument(
        "--scheduler",
        metavar="ADDRESS",
        help="run every file as a task on the Dask cluster whose scheduler is at ADDRESS "
        "(tcp://host:8786); the inputs and OUT must be at the same paths on every worker "
        f"machine. Needs Dask's distributed package ({batch.DASK_HINT}); -j is not used",
    )
    cluster.add_argument(
        "--cluster",
        metavar="local:N",
        type=_local_cluster,
        help="start a Dask cluster of N single-threaded worker processes on this machine for "
        f"this run, and stop it after ({batch.DASK_HINT}); -j is not used",
    )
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


def print_timings(result: FileResult) -> None:
    print(f"{result.source}:")
    for name, seconds, written in result.timings:
        print(f"  {name:<11}{seconds * 1e3:9.1f} ms  {written}".rstrip())
    total = sum(seconds for _, seconds, _ in result.timings)
    print(f"  {'total':<11}{total * 1e3:9.1f} ms")


def check_arguments(parser: argparse.ArgumentParser, args: argparse.Namespace) -> None:
    """What no single option can check alone: usage errors (exit 2) before any file is touched."""
    if args.low > args.high:
        parser.error(
            f"--low ({args.low:g}) must not be above --high ({args.high:g}): weak edges are those between the two"
        )
    if args.scheduler is not None or args.cluster is not None:
        option = "--scheduler" if args.scheduler is not None else "--cluster"
        try:
            import distributed  # noqa: F401
        except ImportError:
            parser.error(f"{option} needs Dask's distributed package, which is not installed: {batch.DASK_HINT}")


@contextmanager
def cluster_client(args: argparse.Namespace) -> Iterator[Client | None]:
    """The Dask client that --scheduler or --cluster asks for, closed after the run; None for a local run."""
    if args.scheduler is None and args.cluster is None:
        yield None
        return
    from distributed import Client

    if args.scheduler is not None:
        with Client(args.scheduler) as client:  # type: ignore[no-untyped-call]
            yield client
        return
    with batch.start_local_cluster(args.cluster, args.max_pixels) as local, Client(local) as client:  # type: ignore[no-untyped-call]
        yield client


def main(argv: Sequence[str] | None = None) -> int:
    batch.quiet_single_threaded()
    parser = build_parser()
    args = parser.parse_args(argv)
    check_arguments(parser, args)
    # Before any worker process starts, so that each one's OpenCV loads with it.
    limit_opencv(args.max_pixels)
    outputs = plan_outputs(parser, args.inputs, args.output)
    for folder in {os.path.dirname(path) for path in outputs} | ({args.stages} if args.stages else set()):
        if folder:
            try:
                os.makedirs(folder, exist_ok=True)
            except OSError as error:
                parser.error(f"cannot create the directory {folder!r}: {error.strerror}")

    tasks = [
        EdgeTask(
            source, output, args.stages, args.low, args.high, args.blur, args.skip_existing, args.max_pixels, args.thin
        )
        for source, output in zip(args.inputs, outputs, strict=True)
    ]
    show_bar = args.progress if args.progress is not None else len(tasks) > 1 and sys.stderr.isatty()
    bar = ProgressBar(len(tasks), sys.stderr, show_bar)

    def finished(index: int, result: FileResult) -> None:
        if result.error is not None:
            bar.message(f"orvandel: {result.source}: {result.error}")
        bar.advance()

    try:
        with cluster_client(args) as client:
            bar.start()
            results = run_tasks(tasks, client=client, jobs=args.jobs, on_done=finished)
            bar.finish()
    except OSError as error:  # the scheduler cannot be reached, or the local cluster cannot start
        where = f"the Dask scheduler at {args.scheduler}" if args.scheduler else "a local Dask cluster"
        print(f"orvandel: cannot use {where}: {error}", file=sys.stderr)
        return 1

    if args.timings:
        for result in results:
            if result.error is None and not result.skipped:
                print_timings(result)
        sys.stdout.flush()
    failed = [result for result in results if result.error is not None]
    if failed and len(tasks) > 1:
        print(f"orvandel: {len(failed)} of {len(tasks)} files failed", file=sys.stderr)
    shown = True
    if args.show:
        # The edge maps are read back from their files: on a cluster they were
        # made elsewhere, and the images themselves never travel.
        for result, task in zip(results, tasks, strict=True):
            if result.error is not None:
                continue
            try:
                imshow(imread(task.output), result.source)
            except RuntimeError as error:  # no display, most likely; the files are written all the same
                print(f"orvandel: cannot show {result.source}: {error}", file=sys.stderr)
                shown = False
                break
    return 1 if failed or not shown else 0
