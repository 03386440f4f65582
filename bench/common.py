"""What the benchmark scripts share: the build folder, the SIMD target line, median timing."""

import os
import statistics
import subprocess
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
