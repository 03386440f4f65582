"""The command line: orvandel IN... -o OUT.

Inputs
  a file                           read at its own depth (8 or 16 bits, or float), gray
  a folder                         its image files (by extension, any case; the ones
                                   OpenCV decodes), sorted by name, not recursive; the
                                   other files in it are skipped and counted at the end

Output naming
  one input file, OUT not a        the edge map is written to OUT; its extension
  directory                        picks the format (.png, .tif, .jpg, .bmp, ...)
  OUT a directory (an existing     OUT/<stem>-edges.<FMT> for each input, FMT from
  one, or OUT ends with a slash),  --format (default png); OUT is created when
  several inputs, or a folder      missing; two inputs with the same stem are
                                   refused before anything runs
  --stages DIR                     DIR/<stem>-1-blurred.<FMT>, -2-sobel, -3-suppressed,
                                   -4-thresholded (double_threshold) and -5-edges;
                                   with --thin, -3-suppressed is thin_suppression;
                                   the stages of the arithmetic in use (--arithmetic);
                                   FMT is the edge map's format. A 16-bit input's
                                   stages are 16-bit in png, tif, tiff, pgm and pnm,
                                   8-bit (clipped) in the others

Every output has the input's size (--mode reflect, nearest or constant), or is
trimmed by the chain's reach on every side (--mode valid).

Standard output carries only what was asked for (--timings): the edge maps come
from the one-call detector, and the stages (--stages, --timings) from a stage
sequence, neither of which prints, so no file descriptor is redirected. OpenCV's
warnings are kept to errors, and every input is opened once and refused, when it
cannot be used, with one message that names it.

The files are processed by orvandel.batch: N at a time on threads of this
process (-j N; decoding, edges and encoding all run without the interpreter
lock), or on a Dask cluster (--scheduler, --cluster), with the same task
function and so the same bits every way.

Ctrl-C (SIGINT) or SIGTERM stops the run: no file is started after it, the
files being computed are finished, one line says how many files were done,
skipped, failed and not started, and the exit status is 130 (SIGINT) or 143
(SIGTERM). A second signal ends the process at once. No file is ever left
half-written under its final name, so --skip-existing then completes the rest.

Files from outside can be built to hurt: a few hundred kilobytes that declare
20000 x 20000 pixels. The size an input's header declares is checked before any
pixel is decoded, and a file declaring more than --max-pixels is reported like
any other bad file, undecoded, and so is a file whose size cannot be read from
its header (OpenEXR, Radiance HDR, AVIF, DICOM) unless --max-pixels is 0, the
same way in this process and on a cluster. A progressive
JPEG of thousands of scans costs minutes however few pixels it has: the scans
are counted first and a file of more than --max-scans is refused. The worker
processes of a local cluster get the pixel limit as OpenCV's own backstop.
Outputs are written durably (flushed to disk before the rename that puts them in
place), so that --skip-existing can trust what it finds after a crash.
"""

import argparse
import math
import os
import signal
import sys
from collections.abc import Callable, Iterator, Sequence
from contextlib import contextmanager
from typing import TYPE_CHECKING, Any

from . import __version__, batch
from ._allocator import keep_freed_memory
from ._cluster import DEFAULT_STALL_SECONDS, STALL_ENV, stall_seconds
from ._names import OUTPUT_FORMATS, SIXTEEN_BIT_FORMATS, edge_outputs, extension, image_files
from ._options import (
    ARITHMETICS,
    MODES,
    THRESHOLD_MODES,
    EdgeOptions,
    blur_passes,
    job_count,
    sigma_value,
    threshold,
    whole_number,
)
from ._orvandel import imread, imshow
from ._pixel_limit import DEFAULT_MAX_PIXELS, DEFAULT_MAX_SCANS, checked_limit, checked_scan_limit, limit_opencv
from ._process_exit import leave
from ._runners import default_jobs, was_stopped
from ._stopping import Stop, stop_on_signals
from .batch import FileResult, run_batch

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
    """A number's text: NaN and the infinities, which the API takes, are no use as typed options."""
    try:
        value = float(text)
    except ValueError:
        raise ValueError(f"not a number: {text!r}") from None
    if not math.isfinite(value):
        raise ValueError(f"must be a finite number, got {text!r}")
    return value


def _local_cluster(text: str) -> int:
    kind, _, count = text.partition(":")
    if kind != "local" or not count:
        raise ValueError(f"expected local:N (N worker processes on this machine), got {text!r}")
    return job_count(_whole_number(count), "")


_threshold = _argument(lambda text: threshold(_finite_number(text), ""))
_blur_count = _argument(lambda text: blur_passes(_whole_number(text), ""))
_sigma = _argument(lambda text: sigma_value(_finite_number(text), ""))
_cval = _argument(_finite_number)
_job_count = _argument(lambda text: job_count(_whole_number(text), ""))
_pixel_limit = _argument(lambda text: checked_limit(_whole_number(text)))
_scan_limit = _argument(lambda text: checked_scan_limit(_whole_number(text)))
_cluster_size = _argument(_local_cluster)
_task_bytes = _argument(lambda text: whole_number(_whole_number(text), "", least=0))
_stall_limit = _argument(lambda text: stall_seconds(_finite_number(text)))


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="orvandel",
        description="Find edges in grayscale images with orvandel's Canny-style detector: Gaussian blur, "
        "Sobel gradient magnitude, non-maximum suppression and hysteresis. Colour images are read as gray, "
        "every file at its own depth (8 or 16 bits, or float). Each edge map has its input's size "
        "(smaller with --mode valid).",
        epilog="With one input file, OUT is the edge map's file name (its extension picks the format) unless it "
        "is a directory. With several inputs or a folder, OUT is a directory (created if missing) and each edge "
        "map is written as OUT/<stem>-edges.<FMT> (--format). A folder given as an input stands for the image "
        "files in it (by extension, not recursive); its other files are skipped and counted at the end. "
        "A file that cannot be read or processed is reported with its name "
        "and the reason; the others are still processed, and the exit status is 1. Standard output carries "
        "only the timings asked for, and OpenCV's warnings are kept off the terminal. An output is "
        "written under a temporary name, flushed to disk and renamed when complete, so an interrupted run "
        "(or a power loss) leaves no half-written file, and --skip-existing resumes it. An input whose header "
        "declares more than --max-pixels is refused unread.",
    )
    parser.add_argument("--version", action="version", version=f"orvandel {__version__}")
    parser.add_argument(
        "inputs",
        nargs="+",
        metavar="IN",
        help="image files to read (any format OpenCV decodes), or folders: a folder stands for the image "
        "files directly in it, sorted by name",
    )
    parser.add_argument(
        "-o",
        "--output",
        required=True,
        metavar="OUT",
        help="edge map file (one input file; its extension picks the format) or directory (several inputs, "
        "a folder, or an existing directory)",
    )
    parser.add_argument(
        "--format",
        type=str.lower,
        choices=OUTPUT_FORMATS,
        metavar="FMT",
        help=f"format of the files written into a directory: {', '.join(OUTPUT_FORMATS)} (default: png, or "
        "the extension of OUT when it names a file). The stages of a 16-bit input that are in its units (the "
        "blurred image; the Sobel magnitude and its suppression too with --thresholds absolute or quantile) are "
        f"written at 16 bits in {', '.join(sorted(SIXTEEN_BIT_FORMATS))}; everything else at 8 bits, clipped "
        "to 0-255",
    )
    parser.add_argument(
        "--mode",
        choices=MODES,
        default="reflect",
        help="what lies past the image's border: reflect (mirrored, edge pixel not repeated), nearest (the edge "
        "pixel repeated), constant (--cval); every output has the input's size. valid: no padding, the "
        "outputs are trimmed by the chain's reach on every side (default: %(default)s)",
    )
    parser.add_argument(
        "--cval",
        type=_cval,
        default=0.0,
        metavar="V",
        help="the value past the border with --mode constant, in the input's units (default: %(default)s)",
    )
    parser.add_argument(
        "--thresholds",
        choices=THRESHOLD_MODES,
        default="relative",
        help="what --low and --high mean: relative, 0-255 of the image's strongest gradient (default 20 and 60); "
        "absolute, gradient magnitudes in the input's own units (default 20 and 60); quantile, quantile "
        "levels 0-1 of the gradient magnitudes (default 0.8 and 0.9) (default: %(default)s)",
    )
    parser.add_argument(
        "--low",
        type=_threshold,
        help="weak-edge threshold, in the units --thresholds says: suppressed gradient magnitudes at or above "
        "it are kept when connected to a strong edge; not negative, not above --high",
    )
    parser.add_argument(
        "--high",
        type=_threshold,
        help="strong-edge threshold, same units: magnitudes at or above it are always edges",
    )
    smoothing = parser.add_mutually_exclusive_group()
    smoothing.add_argument(
        "--blur",
        type=_blur_count,
        metavar="N",
        help="number of passes of the 5x5 Gaussian kernel (default: 1, unless --sigma is given)",
    )
    smoothing.add_argument(
        "--sigma",
        type=_sigma,
        metavar="S",
        help="smooth with a separable Gaussian of standard deviation S (pixels) instead of the 5x5 passes",
    )
    parser.add_argument(
        "--thin",
        action="store_true",
        help="one-pixel-wide edges: suppress each pixel against its two neighbours across the edge "
        "(along the Sobel gradient's direction) instead of along any of the four lines; no slower",
    )
    parser.add_argument(
        "--arithmetic",
        choices=ARITHMETICS,
        default="auto",
        help="what the chain computes in: exact, whole numbers with no rounding (8- and 16-bit files, --blur up "
        "to 3 for 8 bits and 2 for 16, no --sigma; any other file fails); float32, single precision in a fixed "
        "order, for every file; auto, exact wherever it can compute the file, else float32 (default: %(default)s)",
    )
    parser.add_argument(
        "--stages",
        metavar="DIR",
        help="also write every intermediate stage as DIR/<stem>-<n>-<stage>.<FMT>: "
        "1-blurred, 2-sobel, 3-suppressed, 4-thresholded (the double threshold's 255/50/0 "
        "classes) and 5-edges; with --thin, 3-suppressed is the thin suppression. They are the stages of the "
        "arithmetic in use (--arithmetic). Values are truncated to whole numbers; a 16-bit input's stages keep "
        "16 bits where FMT holds them (see --format)",
    )
    parser.add_argument(
        "--show", action="store_true", help="open each edge map in a window when done (press a key to go on)"
    )
    parser.add_argument(
        "-j",
        "--jobs",
        type=_job_count,
        default=default_jobs(),
        metavar="N",
        help="files computed at a time, on threads of this process; the results are identical to -j 1 "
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
        help="keep the outputs of an input when the record each run leaves beside the edge maps "
        f"({batch.MANIFEST_NAME}) shows they were made from the same input file, unchanged since, with the "
        "same options, and are still the complete images written then; make the rest, so that an "
        "interrupted or changed batch is resumed",
    )
    parser.add_argument(
        "--max-pixels",
        type=_pixel_limit,
        default=DEFAULT_MAX_PIXELS,
        metavar="N",
        help="refuse, before decoding it, an input whose header declares more than N pixels "
        "(width x height), so that a small file cannot claim gigabytes, and one whose size cannot be read from "
        "its header (OpenEXR, Radiance HDR, AVIF, DICOM: convert it); 0 for no limit (default: %(default)s)",
    )
    parser.add_argument(
        "--max-scans",
        type=_scan_limit,
        default=DEFAULT_MAX_SCANS,
        metavar="N",
        help="refuse, before decoding it, a JPEG of more than N scans (a progressive JPEG is decoded scan by "
        "scan, each a pass over the whole image; encoders write about 10); 0 for no limit (default: %(default)s)",
    )
    parser.add_argument(
        "--stall-seconds",
        type=_stall_limit,
        default=None,
        metavar="S",
        help="on a Dask cluster, end the run when no file has finished and no worker has joined for S seconds; "
        f"the files left are reported as not processed (default: ${STALL_ENV}, else {DEFAULT_STALL_SECONDS:g})",
    )
    parser.add_argument(
        "--task-bytes",
        type=_task_bytes,
        default=None,
        metavar="N",
        help="on a Dask cluster, run consecutive files as one task of about N input bytes (default: 4 MB, or "
        "less so that every worker thread gets 8 tasks; 0: one file a task)",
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


def expand_inputs(
    parser: argparse.ArgumentParser, inputs: Sequence[str]
) -> tuple[list[str], list[tuple[str, int, int]]]:
    """The files to process, each folder replaced by its image files; (folder, images, others) for each folder."""
    files: list[str] = []
    folders: list[tuple[str, int, int]] = []
    for source in inputs:
        if not os.path.isdir(source):
            files.append(source)
            continue
        try:
            images, others = image_files(source)
        except OSError as error:
            parser.error(f"cannot list the folder {source!r}: {error.strerror or error}")
        files.extend(images)
        folders.append((source, len(images), others))
    return files, folders


def output_format(parser: argparse.ArgumentParser, args: argparse.Namespace, into_dir: bool) -> str:
    """The format every output is written in: --format, or the extension of OUT when it names the edge map."""
    if into_dir:
        return str(args.format or "png")
    fmt = extension(args.output)
    if fmt not in OUTPUT_FORMATS:
        got = f"'.{fmt}'" if fmt else "none"
        parser.error(
            f"argument -o/--output: the edge map's extension picks its format, one of {', '.join(OUTPUT_FORMATS)}; "
            f"{args.output!r} has {got} (or end OUT with a slash to name a directory)"
        )
    if args.format is not None and args.format != fmt:
        parser.error(
            f"argument --format: {args.format} is for a directory of outputs, and -o names one file, "
            f"{args.output!r}, whose extension picks its format"
        )
    return fmt


def plan_outputs(
    parser: argparse.ArgumentParser, inputs: Sequence[str], out: str, into_dir: bool, fmt: str
) -> list[str]:
    """The edge map path of each input, by the rules in the module's docstring."""
    if not into_dir:
        return [out]
    if os.path.exists(out) and not os.path.isdir(out):
        parser.error(f"OUT must be a directory when there are several inputs or a folder, and {out!r} is a file")
    try:
        return edge_outputs(inputs, out, fmt)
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
    for option, value in (("--low", args.low), ("--high", args.high)):
        try:
            if value is not None:
                threshold(value, "", args.thresholds)
        except ValueError as error:
            parser.error(f"argument {option}: {error} with --thresholds {args.thresholds}")
    try:
        return EdgeOptions(
            args.low,
            args.high,
            args.blur,
            args.thin,
            threads=batch.TASK_THREADS,
            max_pixels=args.max_pixels,
            mode=args.mode,
            cval=args.cval,
            sigma=args.sigma,
            thresholds=args.thresholds,
            max_scans=args.max_scans,
            arithmetic=args.arithmetic,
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
        try:
            stall_seconds(args.stall_seconds)  # $ORVANDEL_STALL_SECONDS, checked before any work
        except ValueError as error:
            parser.error(str(error))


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
    with stop_on_signals() as stop:
        return _run(parser, args, stop)


def run() -> None:
    """The installed command's entry point: ``main`` with the process's own settings for a batch.

    A batch allocates and frees images of the same few sizes file after file,
    and freshly mapped memory costs more than the work on it (every page
    faults on its first touch); the command keeps what it frees for the next
    file. A Ctrl-C before the run has started ends it quietly too.
    """
    keep_freed_memory()
    try:
        status = main()
    except KeyboardInterrupt:
        status = 128 + signal.SIGINT
    leave(status)


def stopped_line(stop: Stop, results: Sequence[FileResult]) -> str:
    """The one line a stopped run ends with: what became of its files."""
    not_started = sum(was_stopped(result) for result in results)
    skipped = sum(result.skipped for result in results)
    failed = sum(result.error is not None for result in results) - not_started
    done = len(results) - not_started - skipped - failed
    also = f", {failed} failed" if failed else ""
    rest = "; --skip-existing completes the rest" if not_started else ""
    return f"orvandel: stopped by {stop.cause}: {done} done, {skipped} skipped{also}, {not_started} not started{rest}"


def _run(parser: argparse.ArgumentParser, args: argparse.Namespace, stop: Stop) -> int:
    options = edge_options(parser, args)
    check_cluster(parser, args)
    sources, folders = expand_inputs(parser, args.inputs)
    out = args.output
    into_dir = len(args.inputs) > 1 or bool(folders) or os.path.isdir(out) or out.endswith(("/", os.sep))
    fmt = output_format(parser, args, into_dir)
    outputs = plan_outputs(parser, sources, out, into_dir, fmt)
    bar = progress_bar(parser, args, len(sources))
    # Before any worker process starts, so that each one's OpenCV loads with it.
    limit_opencv(options.max_pixels)
    for folder in {os.path.dirname(path) for path in outputs} | ({args.stages} if args.stages else set()):
        if folder:
            try:
                os.makedirs(folder, exist_ok=True)
            except OSError as error:
                parser.error(f"cannot create the directory {folder!r}: {error.strerror}")

    tasks = batch.edge_tasks(
        sources,
        outputs,
        options,
        stages_dir=args.stages,
        skip_existing=args.skip_existing,
        timings=args.timings,
        fmt=fmt,
    )

    def say(text: str) -> None:
        if bar is None:
            print(text, file=sys.stderr, flush=True)
        else:
            bar.write(text, file=sys.stderr)

    def finished(index: int, result: FileResult) -> None:
        if result.error is not None and not was_stopped(result):
            say(f"orvandel: {result.source}: {result.error}")
        if bar is not None:
            bar.update()

    try:
        with cluster_client(args) as client:
            results = run_batch(
                tasks,
                client=client,
                jobs=args.jobs,
                on_done=finished,
                warn=lambda text: say(f"orvandel: {text}"),
                record=into_dir or args.skip_existing,  # no record beside a single edge map unless asked
                stall=args.stall_seconds,
                stop=stop.event,
                group_bytes=args.task_bytes,
            )
    except OSError as error:  # the scheduler cannot be reached, or the local cluster cannot start
        where = f"the Dask scheduler at {args.scheduler}" if args.scheduler else "a local Dask cluster"
        say(f"orvandel: cannot use {where}: {error}")
        return 1
    finally:
        if bar is not None:
            bar.close()

    if stop.requested:
        print(stopped_line(stop, results), file=sys.stderr)
        return stop.exit_status
    if args.timings:
        for result in results:
            if result.error is None and not result.skipped:
                print_timings(result)
        sys.stdout.flush()
    failed = [result for result in results if result.error is not None]
    # A folder is not a file: what became of its other files, or that it held no image, is said apart.
    for folder, images, others in folders:
        if others:
            files = "1 file that is not an image" if others == 1 else f"{others} files that are not images"
            print(f"orvandel: skipped {files} in {folder}", file=sys.stderr)
        if not images:
            print(f"orvandel: {folder}: no image files in this folder", file=sys.stderr)
    empty = any(images == 0 for _, images, _ in folders)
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
    return 1 if failed or empty or not shown else 0
