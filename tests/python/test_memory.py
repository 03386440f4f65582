"""Leaks and huge requests: every callable, succeeding and failing, 10 000 times
over leaves resident memory flat and its arguments' reference counts as they
were; requests far beyond a tensor's limits raise, never abort."""

import contextlib
import ctypes
import os
import subprocess
import sys

import numpy as np
import pytest

from orvandel import _detector
from orvandel import _orvandel as ov
from tests.python.support import write_image

ITERATIONS = 10_000
WARM_UP = 1_000
# Every call below makes (or would leak) at least one 16 x 16 tensor, 1 KiB of
# elements: a leak of one per call grows the process by 10 MiB or more, far
# above the allocator's own noise.
TOLERANCE = 2 * 1024 * 1024
PAGE = os.sysconf("SC_PAGE_SIZE")


LIBC = ctypes.CDLL(None)


def resident_bytes():
    # Free heap pages go back to the system first: otherwise a leak hides in
    # memory that earlier tests freed and the heap still holds.
    LIBC.malloc_trim(0)
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def under_asan():
    # ASan holds freed blocks in quarantine, so the resident size grows with
    # every allocation; its leak check at the end of the run stands in for this one.
    with open("/proc/self/maps") as f:
        return "libasan" in f.read()


def image(rows=16, cols=16):
    t = ov.Tensor(rows, cols)
    for i in range(rows):
        for j in range(cols):
            t.set(i, j, float((i * 7 + j * 13) % 256))
    return t


@pytest.fixture(scope="module")
def png(tmp_path_factory):
    path = tmp_path_factory.mktemp("memory") / "small.png"
    write_image(path, (np.arange(256).reshape(16, 16)).astype(np.uint8))
    return str(path)


FLOATS = [float(v) for v in range(256)]
BAD_LAST = [*FLOATS[:-1], "x"]  # fails at the last element, after the tensor is made
ROWS_2D = [FLOATS[i : i + 16] for i in range(0, 256, 16)]
RAGGED = [*ROWS_2D[:-1], FLOATS[:15]]


def calls(png, out_dir):
    """name -> (arguments, call): the call takes the arguments and is made with
    them ITERATIONS times. A call whose name has no "/" must succeed; failing calls
    must raise RuntimeError, TypeError, ValueError (from_numpy) or MemoryError;
    anything else fails the test."""
    t = image()
    big = ov.Tensor(64, 64)
    pixels = np.arange(256, dtype=np.uint8).reshape(16, 16)
    inside = np.arange(100).reshape(10, 10) % 3 != 0  # over the 10 x 10 result of a 16 x 16 image
    return {
        "add_ints": ((7, 9), lambda a, b: ov.add_ints(a, b)),
        "add_ints/refused": ((1.5, 2), lambda a, b: ov.add_ints(a, b)),
        "scalar": ((2.5,), lambda v: ov.scalar(v)),
        "scalar/refused": (("x",), lambda v: ov.scalar(v)),
        "from_list/1d": ((FLOATS,), lambda d: ov.from_list(d)),
        "from_list/1d-bad-last": ((BAD_LAST,), lambda d: ov.from_list(d)),
        "from_list/2d": ((ROWS_2D,), lambda d: ov.from_list(d)),
        "from_list/2d-ragged": ((RAGGED,), lambda d: ov.from_list(d)),
        "Tensor/extents": ((16, 16), lambda a, b: ov.Tensor(a, b)),
        "Tensor/rank-dims": ((2, [16, 16]), lambda r, d: ov.Tensor(r, d)),
        "Tensor/bad-dim": ((16, 0), lambda a, b: ov.Tensor(a, b)),
        "Tensor/too-big": ((65536, 65536), lambda a, b: ov.Tensor(a, b)),
        "Tensor.dims": ((t,), lambda x: x.dims),
        "Tensor.get": ((t, 3, 4), lambda x, i, j: x.get(i, j)),
        "Tensor.get/out-of-bounds": ((t, 3, 99), lambda x, i, j: x.get(i, j)),
        "Tensor.set": ((t, 3, 4, 9.5), lambda x, i, j, v: x.set(i, j, v)),
        "Tensor.set/bad-value": ((t, 3, 4, "v"), lambda x, i, j, v: x.set(i, j, v)),
        "repr": ((t,), lambda x: repr(x)),
        "imread": ((png,), lambda p: ov.imread(p)),
        "imread/missing": ((png + ".missing",), lambda p: ov.imread(p)),
        "imshow/no-display": ((t, "title"), lambda x, title: ov.imshow(x, title, 1)),
        "gaussian_blur": ((t,), lambda x: ov.gaussian_blur(x)),
        "gaussian_blur/too-small": ((ov.Tensor(3, 3),), lambda x: ov.gaussian_blur(x, 1)),
        "gaussian_blur/times-0": ((t,), lambda x: ov.gaussian_blur(x, 0)),
        "sobel_operator": ((t,), lambda x: ov.sobel_operator(x)),
        "sobel_operator/rank-1": ((ov.Tensor(300),), lambda x: ov.sobel_operator(x)),
        "non_max_suppression": ((t,), lambda x: ov.non_max_suppression(x)),
        "non_max_suppression/rank-3": ((ov.Tensor(4, 4, 4),), lambda x: ov.non_max_suppression(x)),
        "double_threshold": ((big, 20.0, 40.0), lambda x, lo, hi: ov.double_threshold(x, lo, hi)),
        "double_threshold/refused": ((big, "lo", 40.0), lambda x, lo, hi: ov.double_threshold(x, lo, hi)),
        "hysterisis": ((big, 20.0, 40.0), lambda x, lo, hi: ov.hysterisis(x, lo, hi)),
        "hysterisis/low-above-high": ((big, 50.0, 40.0), lambda x, lo, hi: ov.hysterisis(x, lo, hi)),
        "hysterisis/rank-3": ((ov.Tensor(16, 16, 4), 1.0, 2.0), lambda x, lo, hi: ov.hysterisis(x, lo, hi)),
        "to_numpy/view": ((t,), lambda x: _detector.to_numpy(x)),
        "to_numpy/copy": ((t,), lambda x: _detector.to_numpy(x, copy=True)),
        "to_numpy/refused": ((ROWS_2D,), lambda x: _detector.to_numpy(x)),
        "from_numpy": ((np.ones((16, 16), np.float64)[:, ::-1],), lambda a: _detector.from_numpy(a)),
        "from_numpy/empty": ((np.ones((0, 16)),), lambda a: _detector.from_numpy(a)),
        "from_numpy/complex": ((np.ones((16, 16), np.complex64),), lambda a: _detector.from_numpy(a)),
        "imwrite": ((f"{out_dir}/out.png", t), lambda p, x: _detector.imwrite(p, x)),
        "imwrite/no-folder": ((f"{out_dir}/none/out.png", t), lambda p, x: _detector.imwrite(p, x)),
        "detect_edges": ((t,), lambda x: _detector.detect_edges(x, 20.0, 40.0, blur=1, threads=2)),
        "detect_edges/low-above-high": ((t,), lambda x: _detector.detect_edges(x, 50.0, 40.0, blur=1, threads=2)),
        "detect_edges/quantile-mask": (
            (t, inside),
            lambda x, m: _detector.detect_edges(x, 0.5, 0.9, blur=0, sigma=1.0, thresholds="quantile", mask=m),
        ),
        "edge_mask": ((t, inside), lambda x, m: _detector.edge_mask(x, 20.0, 40.0, mask=m, thin=True)),
        "edge_mask/mask-shape": ((t, inside[1:]), lambda x, m: _detector.edge_mask(x, 20.0, 40.0, mask=m)),
        "pad_image": ((pixels,), lambda a: _detector.pad_image(a, 3, "reflect")),
        "pad_image/bad-mode": ((pixels,), lambda a: _detector.pad_image(a, 3, "wrap")),
        "blur": ((t,), lambda x: _detector.blur(x, sigma=1.5, threads=2)),
        "sobel_magnitude": ((t,), lambda x: _detector.sobel_magnitude(x)),
    }


def run(call, args, n):
    for _ in range(n):
        with contextlib.suppress(RuntimeError, TypeError, ValueError, MemoryError):
            call(*args)


@pytest.mark.parametrize("name", list(calls("unused.png", "unused")))
def test_repeated_calls_leak_nothing(name, png, no_display, capfd, tmp_path):
    args, call = calls(png, tmp_path)[name]
    refcounts = [sys.getrefcount(a) for a in args]
    if "/" not in name:
        call(*args)  # a call meant to succeed must not be measured failing
    run(call, args, WARM_UP)
    before = resident_bytes()
    run(call, args, ITERATIONS)
    grown = resident_bytes() - before
    capfd.readouterr()  # gaussian_blur's progress lines
    assert [sys.getrefcount(a) for a in args] == refcounts
    if not under_asan():
        assert grown <= TOLERANCE, f"{name}: resident memory grew by {grown} bytes over {ITERATIONS} calls"


def test_leak_check_sees_a_leak():
    """The measure itself: keeping what the calls return shows up."""
    if under_asan():
        pytest.skip("resident size is not measured under ASan")
    kept = []
    before = resident_bytes()
    for _ in range(ITERATIONS):
        kept.append(ov.Tensor(16, 16))
    assert resident_bytes() - before > TOLERANCE


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: ov.Tensor(65536, 65536), MemoryError),
        (lambda: ov.Tensor(2, [65536, 65536]), MemoryError),
        (lambda: ov.Tensor(46341, 46341), MemoryError),
        (lambda: ov.Tensor(2147483647, 2147483647, 2147483647, 2147483647), MemoryError),
        (lambda: ov.gaussian_blur(ov.Tensor(1, 1)), RuntimeError),
        (lambda: ov.gaussian_blur(ov.Tensor(8, 8), 2147483647), RuntimeError),
        (lambda: ov.sobel_operator(ov.Tensor(1, 1)), RuntimeError),
        (lambda: ov.from_list(range(2**31)), RuntimeError),
        (lambda: ov.from_list(range(2**62)), RuntimeError),
        (lambda: ov.from_list([range(2**16)] * 2**16), RuntimeError),
        (lambda: ov.from_list([range(2**31)]), RuntimeError),
        (lambda: ov.from_list(range(2**63)), OverflowError),
    ],
    ids=[
        "Tensor-65536^2",
        "Tensor-rank-dims",
        "Tensor-46341^2",
        "Tensor-rank-4-max",
        "blur-1x1",
        "blur-forever",
        "sobel-1x1",
        "from_list-2^31",
        "from_list-2^62",
        "from_list-2^16-rows-of-2^16",
        "from_list-row-2^31",
        "from_list-2^63",
    ],
)
def test_huge_requests_raise(call, error, capfd):
    with pytest.raises(error):
        call()
    capfd.readouterr()


REUSE = """
import numpy as np
import orvandel
from orvandel import _detector
image = orvandel.from_numpy(np.zeros((1106, 1106), np.float32))
addresses = []
for _ in range(3):
    edges = orvandel.canny(image, threads=1)  # 1106 x 1106 floats: an image-sized block
    addresses.append(_detector.to_numpy(edges).__array_interface__["data"][0])
    del edges
print(len(set(addresses)))
"""


def test_a_freed_result_is_the_next_calls_block():
    """Results of the package's native module are freed by the core module's
    code; both must draw on one cache of recycled blocks, or every call maps
    (and faults in) fresh memory. A fresh process, so no block from another
    test competes."""
    if under_asan():
        pytest.skip("under ASan every array comes from the ordinary allocator")
    out = subprocess.run([sys.executable, "-c", REUSE], capture_output=True, text=True, timeout=120, check=True)
    assert out.stdout.split() == ["1"], out.stdout + out.stderr
