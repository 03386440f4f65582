"""orvandel.canny as a NumPy user calls it: a uint8 array in, an edge array out.

1. mode="reflect" (a result of the input's shape) against mode="valid" (the
   smaller result the kernels give without padding), 3840 x 2160.
2. canny with its defaults against OpenCV's usual recipe, a 5 x 5 Gaussian
   blur (sigma 1.4) then cv2.Canny(50, 100) with the L2 gradient, at three
   sizes.
3. a Gaussian of sigma 1.4 against the default blur pass.

The picture is scikit-image's camera.png resized with cv2.INTER_LINEAR. Each
pair is timed in alternating blocks (one untimed call, then a few timed ones)
with glibc keeping freed memory (see common.WARM_MALLOC; the script starts
itself again with it when it is missing), and every ratio compares medians
taken side by side in this one run. The cold figures are each the first call
of a fresh process, without WARM_MALLOC: what a user meets running a script.
"""

import inspect
import json
import os
import statistics
import subprocess
import sys
import time
from collections.abc import Callable

import cv2
import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from common import WARM_MALLOC, block_medians, rerun_with_warm_malloc, simd_target

import orvandel

CAMERA = "/usr/lib/python3/dist-packages/skimage/data/camera.png"
CORES = len(os.sched_getaffinity(0))
SECONDS = 2.0  # per pair of contenders
SIZES = {"512x512": (512, 512), "1920x1080": (1920, 1080), "3840x2160": (3840, 2160)}


def picture(label: str) -> np.ndarray:
    gray = cv2.imread(CAMERA, cv2.IMREAD_GRAYSCALE)
    if gray is None:
        raise SystemExit(f"cannot read {CAMERA} (scikit-image's sample pictures)")
    return cv2.resize(gray, SIZES[label], interpolation=cv2.INTER_LINEAR)


def missing_keywords(*names: str) -> list[str]:
    """The keywords of `names` that orvandel.canny does not take (none when it takes **kwargs)."""
    params = inspect.signature(orvandel.canny).parameters
    if any(p.kind is inspect.Parameter.VAR_KEYWORD for p in params.values()):
        return []
    return [n for n in names if n not in params]


def opencv_recipe(img: np.ndarray) -> np.ndarray:
    return cv2.Canny(cv2.GaussianBlur(img, (5, 5), 1.4), 50, 100, L2gradient=True)


# The contenders by name, as (keywords of canny they need, call on an image and an orvandel thread count).
CONTENDERS: dict[str, tuple[tuple[str, ...], Callable[[np.ndarray, int], object]]] = {
    "reflect": (("mode",), lambda img, t: orvandel.canny(img, mode="reflect", threads=t)),
    "valid": (("mode",), lambda img, t: orvandel.canny(img, mode="valid", threads=t)),
    "defaults": ((), lambda img, t: orvandel.canny(img, threads=t)),
    "opencv": ((), lambda img, t: opencv_recipe(img)),
    "sigma=1.4": (("sigma",), lambda img, t: orvandel.canny(img, sigma=1.4, threads=t)),
    "blur=1": (("blur",), lambda img, t: orvandel.canny(img, blur=1, threads=t)),
}


def set_opencv_threads(threads: int) -> None:
    # cv2.setNumThreads(0) would run OpenCV sequentially: "every core" is the core count.
    cv2.setNumThreads(1 if threads == 1 else CORES)


def describe(result: object) -> str:
    if isinstance(result, np.ndarray):
        return f"{result.dtype} ndarray {result.shape[0]}x{result.shape[1]}"
    dims = getattr(result, "dims", None)
    return f"{type(result).__name__} {dims[0]}x{dims[1]}" if dims else type(result).__name__


def cold_child(name: str, label: str, threads: int) -> None:
    """Run in a fresh process: prints the first call's milliseconds as JSON."""
    needs, call = CONTENDERS[name]
    img = picture(label)
    set_opencv_threads(threads)
    if missing := missing_keywords(*needs):
        print(json.dumps({"error": f"canny takes no {', '.join(missing)}"}))
        return
    try:
        start = time.perf_counter()
        call(img, threads)
        print(json.dumps({"ms": (time.perf_counter() - start) * 1e3}))
    except Exception as e:
        print(json.dumps({"error": f"{type(e).__name__}: {e}"}))


def cold_ms(name: str, label: str, threads: int, processes: int = 3) -> str:
    """The median first call of `processes` fresh processes, or why there is none."""
    env = {k: v for k, v in os.environ.items() if k not in WARM_MALLOC}
    figures = []
    for _ in range(processes):
        out = subprocess.run(
            [sys.executable, __file__, "--cold", name, label, str(threads)], env=env, capture_output=True, text=True
        )
        try:
            got = json.loads(out.stdout.strip().splitlines()[-1])
        except IndexError, ValueError:
            return "failed: " + (out.stderr.strip().splitlines() or ["no output"])[-1]
        if "ms" not in got:
            return "skipped: " + got["error"]
        figures.append(got["ms"])
    return f"{statistics.median(figures):.2f}"


class Table:
    def __init__(self) -> None:
        self.lines: list[str] = []

    def pair(self, row: str, names: tuple[str, str], label: str, threads: int, goal: float | None = None) -> None:
        """Times two contenders side by side on one picture and adds their line (or why it is skipped)."""
        where = f"{label:<10} {'1' if threads == 1 else f'all ({CORES})':>8}"
        missing = sorted({k for n in names for k in missing_keywords(*CONTENDERS[n][0])})
        if missing:
            self.lines.append(f"{row:<3} {where}  skipped: canny takes no {', '.join(missing)} yet")
            return
        img = picture(label)
        set_opencv_threads(threads)
        calls = {n: (lambda call=CONTENDERS[n][1]: call(img, threads)) for n in names}
        try:
            shapes = [describe(calls[n]()) for n in names]
            ms = {n: s * 1e3 for n, s in block_medians(calls, SECONDS).items()}
        except Exception as e:
            self.lines.append(f"{row:<3} {where}  skipped: {type(e).__name__}: {e}")
            return
        a, b = (ms[n] for n in names)
        verdict = "" if goal is None else f"<= {goal:g} {'met' if a / b <= goal else 'MISSED'}"
        self.lines.append(
            f"{row:<3} {where}  {names[0]:>9} {a:8.2f}  {names[1]:>9} {b:8.2f}  {a / b:6.2f}  {verdict:<13}"
            f"  {shapes[0]} / {shapes[1]}"
        )

    def show(self) -> None:
        print(
            f"\n{'row':<3} {'picture':<10} {'threads':>8}  {'A':>9} {'ms':>8}  {'B':>9} {'ms':>8}  {'A / B':>6}  goal"
        )
        for line in self.lines:
            print(line)


def main() -> None:
    if sys.argv[1:2] == ["--cold"]:
        cold_child(sys.argv[2], sys.argv[3], int(sys.argv[4]))
        return
    rerun_with_warm_malloc()
    began = time.perf_counter()
    print(
        f"SIMD target: {simd_target()}; {CORES} cores, load average {os.getloadavg()[0]:.1f} at the start (shared "
        f"with other work: the figures are noisy, the ratios compare figures timed side by side); medians of "
        f"alternating blocks, memory kept warm"
    )
    print("orvandel threads=1 with cv2.setNumThreads(1); 'all' is threads=0 with cv2.setNumThreads(cores)")
    table = Table()
    for threads in (1, 0):
        table.pair("1", ("reflect", "valid"), "3840x2160", threads, goal=1.1)
    for label in SIZES:
        for threads in (1, 0):
            table.pair("2", ("defaults", "opencv"), label, threads)
    for label in ("1920x1080", "3840x2160"):
        for threads in (1, 0):
            table.pair("3", ("sigma=1.4", "blur=1"), label, threads)
    table.show()

    print(
        "\ncold: the first call of a fresh process, ms, median of 3 processes "
        "(threads=0, OpenCV on every core; no WARM_MALLOC)"
    )
    for row, names, labels in [("1", ("reflect", "valid"), ("3840x2160",)), ("2", ("defaults", "opencv"), SIZES)]:
        for label in labels:
            figures = "  ".join(f"{n:>9} {cold_ms(n, label, 0):>8}" for n in names)
            print(f"{row:<3} {label:<10}  {figures}")
    print(f"\nrun time {time.perf_counter() - began:.0f} s, load average {os.getloadavg()[0]:.1f} at the end")


if __name__ == "__main__":
    main()
