"""What the benchmark scripts share: the build folder, the SIMD target line, median timing."""

import os
import statistics
import subprocess
import sys
import time
from collections.abc import Callable

BUILD = os.environ.get("BUILD", "build/dev")


def simd_target() -> str:
    """The SIMD target the kernels dispatch to on this machine, from the bench build's helper."""
    exe = os.path.join(BUILD, "bench", "orvandel_simd_target")
    try:
        return subprocess.run([exe], capture_output=True, text=True, check=True).stdout.strip()
    except OSError, subprocess.CalledProcessError:
        return "unknown (build the bench targets)"


def median_seconds(fn: Callable[[], object], repeat: int) -> float:
    """The median of `repeat` timed calls, after one untimed call that pages in the result and settles the
    dispatch (and the thread pool)."""
    fn()
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def interleaved_medians(fns: dict[str, Callable[[], object]], repeat: int) -> dict[str, float]:
    """The median seconds of each callable over `repeat` rounds, each round calling every one once in turn
    (after one untimed call each). On a machine whose speed drifts while the benchmark runs, callables timed
    in turn are slowed alike, so the ratios between them hold, where medians taken one after the other
    would compare a fast minute with a slow one."""
    for fn in fns.values():
        fn()
    times: dict[str, list[float]] = {name: [] for name in fns}
    for _ in range(repeat):
        for name, fn in fns.items():
            start = time.perf_counter()
            fn()
            times[name].append(time.perf_counter() - start)
    return {name: statistics.median(t) for name, t in times.items()}


def status_kib(field: str) -> int:
    """A figure of this process's /proc/self/status, in KiB (VmRSS, VmHWM, ...)."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field + " not found")


# glibc hands large freed blocks back to the system and every later call faults them in afresh, at a cost that
# lands on whichever contender touches memory next; these keep freed memory in the process, so that a comparison
# measures compute. glibc reads them once, at start-up.
WARM_MALLOC = {
    "MALLOC_MMAP_THRESHOLD_": "33554432",
    "MALLOC_TRIM_THRESHOLD_": "17179869184",
    "MALLOC_TOP_PAD_": "268435456",
}


def rerun_with_warm_malloc() -> None:
    """Start this script again in place with WARM_MALLOC in its environment, unless it is there already."""
    if all(os.environ.get(k) == v for k, v in WARM_MALLOC.items()):
        return
    sys.stdout.flush()
    os.execve(sys.executable, [sys.executable, *sys.argv], {**os.environ, **WARM_MALLOC})


# Threaded peers leave their workers spinning after a call: OpenCV's TBB workers for about a millisecond
# (measured at 512 x 512 on 15 cores: orvandel's calls right after the recipe's took 0.084 ms, 0.065 ms
# after 2 ms of pause). A pause that long lets them go to sleep; much longer ones let idle cores slow
# down, for both sides (10 ms: 0.070 ms and the recipe 0.141 -> 0.165 ms).
SETTLE_SECONDS = 0.002
# Cores left idle by a contender on one thread wake slowly: after scikit-image's 70 ms on one core,
# orvandel's calls on every core at 512 x 512 took 0.36, 0.098 and 0.073 ms before settling at 0.065.
# A block's untimed calls last at least this long, so that its timed ones find the cores awake.
WARM_UP_SECONDS = 0.002


def block_medians(
    fns: dict[str, Callable[[], object]],
    seconds: float,
    per_block: int = 4,
    min_blocks: int = 5,
    max_blocks: int = 60,
    settle: float = SETTLE_SECONDS,
    warm_up: float = WARM_UP_SECONDS,
) -> dict[str, float]:
    """The median seconds of each callable, timed in alternating blocks: each callable in turn gets untimed
    calls and then `per_block` timed ones. Calling contenders one call each in turn would let each pay for the
    memory the other just freed; a block's untimed calls settle that first: one, or as many as fill `warm_up`
    seconds, so that cores the other contender left idle are awake again. Each block starts `settle`
    seconds after the one before, so that no contender's threads still spin on the cores the next one is
    timed on. The number of blocks is what fits in about `seconds`, from one timed call of each, within
    `min_blocks` and `max_blocks`."""
    estimate = 0.0
    for fn in fns.values():
        fn()
        start = time.perf_counter()
        fn()
        took = time.perf_counter() - start
        estimate += took * per_block + max(took, warm_up) + settle
    blocks = max(min_blocks, min(max_blocks, round(seconds / estimate)))
    times: dict[str, list[float]] = {name: [] for name in fns}
    for _ in range(blocks):
        for name, fn in fns.items():
            time.sleep(settle)
            began = time.perf_counter()
            fn()
            while time.perf_counter() - began < warm_up:
                fn()
            for _ in range(per_block):
                start = time.perf_counter()
                fn()
                times[name].append(time.perf_counter() - start)
    return {name: statistics.median(t) for name, t in times.items()}
