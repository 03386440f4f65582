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

Standard output carries only what was asked for (--timings): the edge maps come
from the one-call detector, and the stages (--stages, --timings) from a stage
sequence, neither of which prints, so no file descriptor is redirected. OpenCV's
warnings are kept to errors, and every input is opened once and refused, when it
cannot be used, with one message that names it.

The files are processed by orvandel.batch: in this process (-j 1), in a pool of
local worker processes (-j N), or on a Dask cluster (--scheduler, --cluster), with
the same task function and so the same bits every way.

Files from outside can be built to hurt: a few hundred kilobytes that declare
20000 x 20000 pixels. The size an input's header declares is checked before any
pixel is decoded, and a file declaring more than --max-pixels is reported like
any other bad file, undecoded; the worker
processes started for the run get the same limit as OpenCV's own backstop.
Outputs are written durably (flushed to disk before the rename that puts them in
place), so that --skip-existing can trust what it finds after a crash.
"""

import argparse
import math
import os
import sys
from collections.abc import Callable, Iterator, Sequence
from contextlib import contextmanager
from typing import TYPE_CHECKING, Any

from . import batch
from ._names import edge_outputs
from ._options import DEFAULT_HIGH, DEFAULT_LOW, EdgeOptions, blur_passes, job_count, threshold
from ._orvandel import imread, imshow
from ._pixel_limit import DEFAULT_MAX_PIXELS, checked_limit, limit_opencv
from .batch import FileResult, run_tasks

if TYPE_CHECKING:
    from distributed import Client

TQDM_HINT = "pip install tqdm"


def _argument[T](parse: Callable[[str], T]) -> Callable[[str], T]:
    """An argparse type: the shared checks' TypeError and ValueError become usage errors with their words."""

    def checked(text: str) -> T:
        try:
            return parse(text)
        except (TypeError, ValueError) as error:
            raise argparse.ArgumentTypeError(str(error)) from None

    return checked


def _whole_number(text: str) -> int:
    try:
        return int(text)
    except ValueError:
        raise ValueError(f"not a whole number: {text!r}") from None


def _finite_number(text: str) -> float:
    """The thresholds' text: NaN and the infinities, which the API takes, are no use as typed options."""
    try:
        value = float(text)
    except ValueError:
        raise ValueError(f"not a number: {text!r}") from None
    if not math.isfinite(value):
        raise ValueError(f"must be a finite number (a gradient magnitude, 0-255), got {text!r}")
    return value


def _local_cluster(text: str) -> int:
    kind, _, count = text.partition(":")
    if kind != "local" or not count:
        raise ValueError(f"expected local:N (N worker processes on this machine), got {text!r}")
    return job_count(_whole_number(count), "")


_threshold = _argument(lambda text: threshold(_finite_number(text), ""))
_blur_count = _argument(lambda text: blur_passes(_whole_number(text), ""))
_job_count = _argument(lambda text: job_count(_whole_number(text), ""))
_pixel_limit = _argument(lambda text: checked_limit(_whole_number(text)))
_cluster_size = _argument(_local_cluster)


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="orvandel",
        description="Find edges in grayscale images with orvandel's Canny-style detector: Gaussian blur, "
        "Sobel gradient magnitude, non-maximum suppression and hysteresis. Colour images are read as gray.",
        epilog="With one input, OUT is the edge map's file name (its extension picks the format) unless it "
        "is a directory. With several inputs, OUT is a directory (created if missing) and each edge map is "
        "written as OUT/<stem>-edges.png. A file that cannot be read or processed is reported with its name "
        "and the reason; the others are still processed, and the exit status is 1. Standard output carries "
        "only the timings asked for, and OpenCV's warnings are kept off the terminal. An output is "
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
        help="progress bar with the rate and the time left, on standard error (default: when it is a "
        f"terminal and there are several inputs); needs tqdm ({TQDM_HINT})",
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
        type=_cluster_size,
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
    try:
        return edge_outputs(inputs, out)
    except ValueError as error:
        parser.error(str(error))


def print_timings(result: FileResult) -> None:
    print(f"{result.source}:")
    for name, seconds, written in result.timings:
        print(f"  {name:<11}{seconds * 1e3:9.1f} ms  {written}".rstrip())
    total = sum(seconds for _, seconds, _ in result.timings)
    print(f"  {'total':<11}{total * 1e3:9.1f} ms")


def edge_options(parser: argparse.ArgumentParser, args: argparse.Namespace) -> EdgeOptions:
    """The options of every task, or a usage error for what no single option can check alone (--low > --high)."""
    try:
        return EdgeOptions(
            args.low, args.high, args.blur, args.thin, threads=batch.TASK_THREADS, max_pixels=args.max_pixels
        )
    except (TypeError, ValueError) as error:
        parser.error(str(error))


def check_cluster(parser: argparse.ArgumentParser, args: argparse.Namespace) -> None:
    if args.scheduler is not None or args.cluster is not None:
        option = "--scheduler" if args.scheduler is not None else "--cluster"
        try:
            import distributed  # noqa: F401
        except ImportError:
            parser.error(f"{option} needs Dask's distributed package, which is not installed: {batch.DASK_HINT}")


def progress_bar(parser: argparse.ArgumentParser, args: argparse.Namespace, total: int) -> Any:
    """A tqdm bar on standard error, or None: not asked for, not a terminal, or tqdm missing.

    --progress without tqdm is a usage error; the default quietly goes without.
    """
    try:
        from tqdm import tqdm  # type: ignore[import-untyped]
    except ImportError:
        if args.progress:
            parser.error(f"--progress needs tqdm, which is not installed: {TQDM_HINT}")
        return None
    wanted = args.progress if args.progress is not None else total > 1 and sys.stderr.isatty()
    return tqdm(total=total, file=sys.stderr, unit="file") if wanted else None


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
    options = edge_options(parser, args)
    check_cluster(parser, args)
    bar = progress_bar(parser, args, len(args.inputs))
    # Before any worker process starts, so that each one's OpenCV loads with it.
    limit_opencv(options.max_pixels)
    outputs = plan_outputs(parser, args.inputs, args.output)
    for folder in {os.path.dirname(path) for path in outputs} | ({args.stages} if args.stages else set()):
        if folder:
            try:
                os.makedirs(folder, exist_ok=True)
            except OSError as error:
                parser.error(f"cannot create the directory {folder!r}: {error.strerror}")

    tasks = batch.edge_tasks(
        args.inputs, outputs, options, stages_dir=args.stages, skip_existing=args.skip_existing, timings=args.timings
    )

    def say(text: str) -> None:
        if bar is None:
            print(text, file=sys.stderr, flush=True)
        else:
            bar.write(text, file=sys.stderr)

    def finished(index: int, result: FileResult) -> None:
        if result.error is not None:
            say(f"orvandel: {result.source}: {result.error}")
        if bar is not None:
            bar.update()

    try:
        with cluster_client(args) as client:
            results = run_tasks(tasks, client=client, jobs=args.jobs, on_done=finished)
    except OSError as error:  # the scheduler cannot be reached, or the local cluster cannot start
        where = f"the Dask scheduler at {args.scheduler}" if args.scheduler else "a local Dask cluster"
        say(f"orvandel: cannot use {where}: {error}")
        return 1
    finally:
        if bar is not None:
            bar.close()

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
