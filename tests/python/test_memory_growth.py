"""Resident memory over many results of mixed sizes, each replaced by the next:
it levels off after the first calls, however the sizes follow one another."""

import subprocess
import sys

import pytest

from tests.python.test_memory import under_asan

MiB = 1 << 20
CALLS = 300
WARM_UP = 50
# The cache keeps at most 64 MiB of freed blocks resident; past that, growth is memory lost.
TOLERANCE = 64 * MiB

# Image-sized blocks are mappings rounded up to 2 MiB, and a freed block serves
# a later array up to a quarter smaller. The sizes come in pairs that meet that
# margin (8 and 10 MiB of floats through canny, 32 to 40 MiB through
# from_numpy), drawn at random, so that blocks keep changing hands between
# sizes; small images go through the ordinary allocator in between.
GROWTH = """
import ctypes, os, random, sys
import numpy as np
import orvandel

libc = ctypes.CDLL(None)
page = os.sysconf("SC_PAGE_SIZE")

def resident():
    libc.malloc_trim(0)
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * page

calls, warm_up = int(sys.argv[1]), int(sys.argv[2])
rng = random.Random(7)
pixels = np.random.default_rng(7)
arrays = [np.ones((rows, 1 << 18), np.float32) for rows in (32, 34, 36, 40)]  # rows of 1 MiB
images = [orvandel.from_numpy(pixels.integers(0, 256, (1024, cols)).astype(np.uint8)) for cols in (2048, 2304)]
small = orvandel.from_numpy(pixels.integers(0, 256, (48, 64)).astype(np.uint8))
kept = edges = None
peak = 0
for call in range(calls):
    kept = orvandel.from_numpy(rng.choice(arrays))
    if call % 4 == 0:
        edges = orvandel.canny(rng.choice(images), threads=2)
    elif call % 4 == 2:
        edges = orvandel.canny(small, threads=1)
    if call + 1 == warm_up:
        settled = resident()
    elif call + 1 > warm_up:
        peak = max(peak, resident())
print(settled, peak)
"""


def test_resident_memory_levels_off_over_mixed_sizes():
    if under_asan():
        pytest.skip("under ASan every array comes from the ordinary allocator and freed ones sit in quarantine")
    out = subprocess.run(
        [sys.executable, "-P", "-c", GROWTH, str(CALLS), str(WARM_UP)],
        capture_output=True,
        text=True,
        timeout=300,
        check=True,
    )
    settled, peak = map(int, out.stdout.split())
    assert peak - settled <= TOLERANCE, (
        f"resident memory grew from {settled / MiB:.0f} MiB after {WARM_UP} calls "
        f"to {peak / MiB:.0f} MiB within {CALLS}"
    )
