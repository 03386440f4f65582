"""Figures for the Python tensor API: the text form and from_list.

repr of a 2048 x 2048 tensor is timed in C++ against a snprintf("%f")-per-element
loop over the same data (bench_text_form, built with ORVANDEL_BENCH=ON), and once
more through Python's repr(). from_list of a 1000 x 1000 nested list of floats is
timed against numpy.array(data, dtype=numpy.float32) in the same run. Times are
the best thread CPU time of a few runs.
"""

import os
import random
import subprocess
import sys
import time
from pathlib import Path

import numpy

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))

from orvandel._orvandel import from_list  # noqa: E402


def best(f, repeats=5):
    """Best CPU time of this thread over `repeats` runs (steadier than wall time on a shared machine)."""
    times = []
    for _ in range(repeats):
        t0 = time.thread_time()
        f()
        times.append(time.thread_time() - t0)
    return min(times)


def text_form():
    exe = ROOT / os.environ.get("BUILD", "build/dev") / "bench" / "bench_text_form"
    if exe.exists():
        subprocess.run([str(exe)], check=True)
    else:
        print(f"repr: {exe} not built (configure with ORVANDEL_BENCH=ON)")
    rng = random.Random(1)
    t = from_list([[float(rng.randrange(256)) for _ in range(2048)] for _ in range(2048)])
    seconds = best(lambda: repr(t), 3)
    print(f"repr() from Python, 2048x2048 gray levels: {seconds * 1e3:8.1f} ms ({len(repr(t))} chars)")


def from_list_vs_numpy():
    rng = random.Random(2)
    data = [[rng.uniform(-1000.0, 1000.0) for _ in range(1000)] for _ in range(1000)]
    ours = best(lambda: from_list(data))
    theirs = best(lambda: numpy.array(data, dtype=numpy.float32))
    t = from_list(data)
    reference = numpy.array(data, dtype=numpy.float32)
    for _ in range(1000):
        i, j = rng.randrange(1000), rng.randrange(1000)
        assert t.get(i, j) == float(reference[i, j])
    verdict = "no slower than numpy" if ours <= theirs else "SLOWER than numpy"
    print(
        f"from_list 1000x1000 floats: {ours * 1e3:7.2f} ms   numpy.array float32: {theirs * 1e3:7.2f} ms   "
        f"numpy/from_list {theirs / ours:5.2f}x   ({verdict})"
    )

    rows = [tuple(row) for row in data]
    print(f"from_list 1000x1000 floats, tuple rows: {best(lambda: from_list(rows)) * 1e3:7.2f} ms")
    ints = [[rng.randrange(256) for _ in range(1000)] for _ in range(1000)]
    ours = best(lambda: from_list(ints))
    theirs = best(lambda: numpy.array(ints, dtype=numpy.float32))
    print(
        f"from_list 1000x1000 ints:   {ours * 1e3:7.2f} ms   numpy.array float32: {theirs * 1e3:7.2f} ms   "
        f"numpy/from_list {theirs / ours:5.2f}x"
    )


if __name__ == "__main__":
    text_form()
    from_list_vs_numpy()
