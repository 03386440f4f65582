"""The exact integer edge chain, orvandel.canny(img, 20, 60) on uint8 and uint16
arrays (arithmetic="exact", what "auto" picks for them), against its peers:

1. uint8 against OpenCV's usual recipe, a 5 x 5 Gaussian blur (sigma 1.4) then
   cv2.Canny(50, 100) with the L2 gradient, at 3840 x 2160, 1920 x 1080 and
   512 x 512, on one thread (threads=1, cv2.setNumThreads(1)) and on every core
   (threads=0, OpenCV at its own default thread count).
2. uint16 (the uint8 picture times 257) at 3840 x 2160 against the recipe on the
   uint8 picture.
3. thin=True against the default, 3840 x 2160, one thread.
4. exact against arithmetic="float32" on the same uint8 picture.
5. skimage.feature.canny(img, sigma=1.4) against the exact chain at 512 x 512,
   on every core, as orvandel.canny(img) runs by default (the target), and on
   one thread (scikit-image runs on one either way).
6. The peak memory of one call at 3840 x 2160 uint8 beyond its input and its
   bool result, exact and float32, in bytes per pixel.
7. Cold figures: the first call of a fresh process at 3840 x 2160.

The picture is scikit-image's camera.png (512 x 512), resized with
cv2.INTER_CUBIC to the larger sizes. Both sides' memory is kept warm: glibc
keeps what is freed (see common.WARM_MALLOC; the script starts itself again
with it when it is missing), and each pair is timed in alternating blocks (untimed
calls, then a few timed ones per contender), so that neither pays for
the pages the other freed. Blocks start 2 ms apart (common.SETTLE_SECONDS), so
that OpenCV's worker threads, which spin for about a millisecond after a call,
are asleep again when orvandel's block starts, and orvandel's when OpenCV's
does; a block's untimed calls last at least 2 ms (common.WARM_UP_SECONDS), so
that cores left idle while scikit-image ran on one are awake when the timed
calls start. The figures are medians of the timed calls and every
ratio compares medians taken side by side in this one run. The memory figures
and the cold figures come from fresh child processes without WARM_MALLOC: the
memory one is the rise of the resident high-water mark (VmHWM) over its level
once the input and an array of the result's size exist and a tiny call has run
(the stand-in for the result is freed just before the call, so the result
itself is not counted); the cold one is what a user meets running a script.

A build whose canny does not take `arithmetic` yet runs every row without it
(both "exact" and "float32" are then its float32 chain); the header says so.
"""

import functools
import gc
import importlib.util
import json
import os
import statistics
import subprocess
import sys
import time
from collections.abc import Callable
from dataclasses import dataclass

import cv2
import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from common import (
    SETTLE_SECONDS,
    WARM_MALLOC,
    WARM_UP_SECONDS,
    block_medians,
    rerun_with_warm_malloc,
    simd_target,
    status_kib,
)

import orvandel

LOW, HIGH = 20.0, 60.0
BIG = "3840x2160"
SIZES = {BIG: (3840, 2160), "1920x1080": (1920, 1080), "512x512": (512, 512)}
CORES = len(os.sched_getaffinity(0))
# OpenCV's own default, what "every core" restores after a one-thread row.
OPENCV_THREADS = cv2.getNumThreads()
SECONDS = 4.0  # per pair of contenders
COLD_PROCESSES = 3


def camera() -> np.ndarray:
    found = importlib.util.find_spec("skimage")
    folders = list(found.submodule_search_locations or []) if found else []
    path = os.path.join(folders[0] if folders else "", "data", "camera.png")
    gray = cv2.imread(path, cv2.IMREAD_GRAYSCALE)
    if gray is None:
        raise SystemExit(f"cannot read {path} (scikit-image's sample pictures)")
    return np.asarray(gray)


@functools.cache
def picture(label: str, dtype: str = "uint8") -> np.ndarray:
    gray = camera()
    if gray.shape[::-1] != SIZES[label]:
        gray = np.asarray(cv2.resize(gray, SIZES[label], interpolation=cv2.INTER_CUBIC))
    # 255 * 257 = 65535: the same picture over the whole uint16 range.
    return gray.astype(np.uint16) * np.uint16(257) if dtype == "uint16" else gray


@functools.cache
def takes_arithmetic() -> bool:
    """Whether this build's canny takes the `arithmetic` keyword (an unknown keyword is a TypeError)."""
    try:
        orvandel.canny(np.zeros((16, 16), np.uint8), arithmetic="exact")  # type: ignore[call-overload, unused-ignore]
    except TypeError as e:
        if "arithmetic" in str(e):
            return False
        raise
    return True


def canny(img: np.ndarray, threads: int, arithmetic: str, thin: bool = False) -> np.ndarray:
    if not takes_arithmetic():
        return orvandel.canny(img, LOW, HIGH, threads=threads, thin=thin)
    # The ignore is for builds whose canny has no `arithmetic` yet (and is unused once it has).
    edges = orvandel.canny(img, LOW, HIGH, threads=threads, thin=thin, arithmetic=arithmetic)  # type: ignore[call-overload, unused-ignore]
    return np.asarray(edges)


def opencv_recipe(img: np.ndarray) -> np.ndarray:
    return np.asarray(cv2.Canny(cv2.GaussianBlur(img, (5, 5), 1.4), 50, 100, L2gradient=True))


def skimage_canny(img: np.ndarray) -> np.ndarray:
    import skimage.feature

    # scikit-image leaves canny unannotated.
    canny_of: Callable[..., object] = skimage.feature.canny
    return np.asarray(canny_of(img, sigma=1.4))


def set_opencv_threads(threads: int) -> None:
    cv2.setNumThreads(1 if threads == 1 else OPENCV_THREADS)


def where(threads: int) -> str:
    return "1" if threads == 1 else f"all ({CORES})"


@dataclass
class Row:
    name: str
    picture: str
    threads: str
    a: str  # the figures as printed, or why there is none
    b: str
    measured: float | None  # what the target is for: the ratio a / b, or for a row of one figure that figure
    target: str  # "<= 0.5", ">= 200", or "-" for an informative row
    note: str = ""
    is_ratio: bool = True

    def verdict(self) -> str:
        if self.measured is None or self.target == "-":
            return "-"
        sign, limit = self.target.split()
        met = self.measured <= float(limit) if sign == "<=" else self.measured >= float(limit)
        return "ok" if met else "MISS"


class Table:
    def __init__(self) -> None:
        self.sections: list[tuple[str, str, str, list[Row]]] = []

    def section(self, title: str, a: str, b: str) -> list[Row]:
        rows: list[Row] = []
        self.sections.append((title, a, b, rows))
        return rows

    def show(self) -> None:
        for title, a, b, rows in self.sections:
            print(f"\n{title}")
            print(
                f"  {'row':<34} {'picture':<10} {'threads':>8}  {a:>10} {b:>10}  {'ratio':>7}  {'target':>7}"
                f"  {'result':<6}  note"
            )
            for r in rows:
                ratio = f"{r.measured:.2f}" if r.measured is not None and r.is_ratio else "-"
                print(
                    f"  {r.name:<34} {r.picture:<10} {r.threads:>8}  {r.a:>10} {r.b:>10}  {ratio:>7}  {r.target:>7}"
                    f"  {r.verdict():<6}  {r.note}"
                )


def timed_pair(
    rows: list[Row],
    name: str,
    label: str,
    threads: int,
    a: Callable[[], np.ndarray],
    b: Callable[[], np.ndarray],
    target: str = "-",
) -> None:
    """Times `a` and `b` side by side (OpenCV's threads set for `threads`) and adds their row: ms, ms, a / b."""
    set_opencv_threads(threads)
    try:
        edges = [int(np.count_nonzero(f())) for f in (a, b)]
        ms = block_medians({"a": a, "b": b}, SECONDS)
    except Exception as e:
        rows.append(Row(name, label, where(threads), "-", "-", None, target, f"failed: {type(e).__name__}: {e}"))
        return
    ma, mb = ms["a"] * 1e3, ms["b"] * 1e3
    note = f"edge pixels {edges[0]} / {edges[1]}"
    rows.append(Row(name, label, where(threads), f"{ma:.3f}", f"{mb:.3f}", ma / mb, target, note))


def memory_child(arithmetic: str, threads: int) -> None:
    """Run in a fresh process: prints as JSON how far one call at 3840 x 2160 raises the resident high-water
    mark over its level with the input and a result-sized array resident, after a tiny warm-up call."""
    img = picture(BIG)
    stand_in = np.ones(img.shape, np.bool_)  # the result's pages, counted in the baseline
    canny(picture("512x512")[:64, :64].copy(), threads, arithmetic)  # dispatch, thread pool, lazy set-up
    gc.collect()
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # resets the high-water mark to the current resident size
        reset = True
    except OSError:
        reset = False  # the mark is then the process's peak so far, and the figure may understate the call's
    base = status_kib("VmHWM")
    del stand_in
    result = canny(img, threads, arithmetic)
    peak = status_kib("VmHWM")
    print(json.dumps({"extra": (peak - base) * 1024, "pixels": img.size, "reset": reset, "edges": int(result.sum())}))


def cold_child(what: str, threads: int) -> None:
    """Run in a fresh process: prints the first call's milliseconds at 3840 x 2160 as JSON."""
    img = picture(BIG)
    set_opencv_threads(threads)
    call: Callable[[], np.ndarray] = (
        (lambda: opencv_recipe(img)) if what == "recipe" else (lambda: canny(img, threads, "exact"))
    )
    start = time.perf_counter()
    call()
    print(json.dumps({"ms": (time.perf_counter() - start) * 1e3}))


def child(*args: str) -> dict[str, float]:
    """Runs this script with `args` in a fresh process without WARM_MALLOC and returns what it printed."""
    env = {k: v for k, v in os.environ.items() if k not in WARM_MALLOC}
    out = subprocess.run([sys.executable, __file__, *args], env=env, capture_output=True, text=True)
    try:
        got: dict[str, float] = json.loads(out.stdout.strip().splitlines()[-1])
    except IndexError, ValueError:
        raise RuntimeError((out.stderr.strip().splitlines() or ["no output"])[-1]) from None
    return got


def memory_rows(rows: list[Row]) -> None:
    for arithmetic in ("exact", "float32"):
        for threads in (1, 0):
            target = "<= 4" if arithmetic == "exact" else "-"
            try:
                got = child("--memory", arithmetic, str(threads))
            except RuntimeError as e:
                rows.append(Row(f"peak extra, {arithmetic}", BIG, where(threads), "-", "-", None, target, str(e)))
                continue
            per_pixel = got["extra"] / got["pixels"]
            note = f"{got['extra'] / 2**20:.1f} MiB" + ("" if got["reset"] else " (high-water mark not reset)")
            rows.append(
                Row(
                    f"peak extra, {arithmetic}",
                    BIG,
                    where(threads),
                    f"{per_pixel:.2f}",
                    "",
                    per_pixel,
                    target,
                    note,
                    is_ratio=False,
                )
            )


def cold_rows(rows: list[Row]) -> None:
    for threads in (1, 0):
        try:
            ms = {
                w: statistics.median(child("--cold", w, str(threads))["ms"] for _ in range(COLD_PROCESSES))
                for w in ("exact", "recipe")
            }
        except RuntimeError as e:
            rows.append(Row("cold first call, exact / recipe", BIG, where(threads), "-", "-", None, "-", str(e)))
            continue
        a, b = ms["exact"], ms["recipe"]
        rows.append(Row("cold first call, exact / recipe", BIG, where(threads), f"{a:.2f}", f"{b:.2f}", a / b, "-"))


def main() -> None:
    if sys.argv[1:2] == ["--memory"]:
        memory_child(sys.argv[2], int(sys.argv[3]))
        return
    if sys.argv[1:2] == ["--cold"]:
        cold_child(sys.argv[2], int(sys.argv[3]))
        return
    rerun_with_warm_malloc()
    began = time.perf_counter()
    print(
        f"SIMD target: {simd_target()}; {CORES} cores, load average {os.getloadavg()[0]:.1f} at the start (shared "
        f"with other work: the figures are noisy, the ratios compare figures timed side by side); medians of "
        f"alternating blocks {SETTLE_SECONDS * 1e3:g} ms apart, each after {WARM_UP_SECONDS * 1e3:g} ms of "
        "untimed calls, memory kept warm"
    )
    print(
        f"orvandel threads=1 with cv2.setNumThreads(1); 'all' is threads=0 with OpenCV's default "
        f"({OPENCV_THREADS} threads); thresholds {LOW:g} / {HIGH:g}"
    )
    if takes_arithmetic():
        small = picture("512x512")
        auto = np.array_equal(canny(small, 1, "auto"), canny(small, 1, "exact"))
        print(f"arithmetic keyword taken; 'auto' on uint8 {'gives' if auto else 'DIFFERS FROM'} the exact edges")
    else:
        print(
            "NOTE: this build's canny does not take `arithmetic` yet: every row runs without it, so 'exact' and "
            "'float32' are both the float32 chain"
        )
    table = Table()

    rows = table.section("exact uint8 against OpenCV's recipe (ms)", "exact", "recipe")
    for label in SIZES:
        img = picture(label)
        for threads in (1, 0):
            timed_pair(
                rows,
                "exact / recipe",
                label,
                threads,
                lambda: canny(img, threads, "exact"),
                lambda: opencv_recipe(img),
                "<= 0.5",
            )

    rows = table.section(
        "exact uint16 (uint8 x 257) against the recipe on the uint8 picture (ms)", "exact u16", "recipe u8"
    )
    img, img16 = picture(BIG), picture(BIG, "uint16")
    for threads in (1, 0):
        timed_pair(
            rows,
            "exact uint16 / recipe uint8",
            BIG,
            threads,
            lambda: canny(img16, threads, "exact"),
            lambda: opencv_recipe(img),
        )

    rows = table.section("thin=True against the default, exact uint8 (ms)", "thin", "default")
    timed_pair(
        rows,
        "thin / default",
        BIG,
        1,
        lambda: canny(img, 1, "exact", thin=True),
        lambda: canny(img, 1, "exact"),
        "<= 1.1",
    )

    rows = table.section("exact against arithmetic='float32' on the same uint8 picture (ms)", "exact", "float32")
    for threads in (1, 0):
        timed_pair(
            rows,
            "exact / float32",
            BIG,
            threads,
            lambda: canny(img, threads, "exact"),
            lambda: canny(img, threads, "float32"),
        )

    rows = table.section("scikit-image against the exact chain (ms)", "skimage", "exact")
    small = picture("512x512")
    # scikit-image has no threads of its own: the target is for orvandel.canny(img) as called, on every
    # core by default; one thread is reported beside it.
    for threads in (1, 0):
        timed_pair(
            rows,
            "skimage / exact",
            "512x512",
            threads,
            lambda: skimage_canny(small),
            lambda: canny(small, threads, "exact"),
            ">= 200" if threads == 0 else "-",
        )

    rows = table.section(
        "peak memory of one call beyond its input and its bool result, fresh process (bytes per pixel)", "B/pixel", ""
    )
    memory_rows(rows)

    rows = table.section(
        f"cold: the first call of a fresh process, no WARM_MALLOC, median of {COLD_PROCESSES} processes (ms)",
        "exact",
        "recipe",
    )
    cold_rows(rows)

    table.show()
    cv2.setNumThreads(OPENCV_THREADS)
    print(f"\nrun time {time.perf_counter() - began:.0f} s, load average {os.getloadavg()[0]:.1f} at the end")


if __name__ == "__main__":
    main()
