"""canny in one native call: the stage chain's bits on any number of threads,
its errors, and threads and forked children that call it."""

import os
import subprocess
import sys
import textwrap
import threading
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np
import pytest

import orvandel
from orvandel import to_numpy
from orvandel._interop import canny_fused


def chain(t, low, high, blur=1):
    o = orvandel
    return o.hysterisis(o.non_max_suppression(o.sobel_operator(o.gaussian_blur(t, blur))), low, high)


def bits(t):
    return to_numpy(t, copy=True).view(np.uint32)


def sample(name):
    skimage = pytest.importorskip("skimage")
    from skimage import io

    pixels = io.imread(Path(skimage.__file__).parent / "data" / name)
    if pixels.ndim == 3:
        pixels = pixels[..., :3].mean(axis=2)
    return orvandel.from_numpy(pixels.astype(np.float32))


def noisy(seed, rows, cols, special):
    rng = np.random.default_rng(seed)
    a = rng.uniform(-300, 300, (rows, cols)).astype(np.float32)
    a[rng.random((rows, cols)) < special] = np.nan
    a[rng.random((rows, cols)) < special] = np.inf
    return orvandel.from_numpy(a)


@pytest.mark.parametrize("name", ["camera.png", "coins.png", "astronaut.png"])
@pytest.mark.parametrize("blur", [1, 2])
def test_sample_pictures_match_the_chain_on_any_thread_count(name, blur):
    image = sample(name)
    expected = bits(chain(image, 20, 60, blur))
    for threads in (1, 2, 3, 0):
        np.testing.assert_array_equal(bits(orvandel.canny(image, 20, 60, blur=blur, threads=threads)), expected)


@pytest.mark.parametrize(
    "image, low, high",
    [
        (noisy(1, 97, 131, 0.0), 20, 60),
        (noisy(2, 64, 61, 0.002), 30, 30),
        (noisy(3, 40, 300, 0.0), 0, 0),
        (noisy(4, 300, 40, 0.0), float("nan"), 60),
    ],
)
def test_random_images_match_the_chain(image, low, high):
    expected = bits(chain(image, low, high))
    for threads in (1, 4):
        np.testing.assert_array_equal(bits(orvandel.canny(image, low, high, threads=threads)), expected)


def test_prints_no_blur_lines(capfd):
    orvandel.canny(noisy(5, 20, 20, 0.0), 20, 60, blur=2)
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize(
    "shape, low, high, message",
    [
        ((40, 40), 60, 20, "hysterisis: low must be <= high"),
        ((40, 40), -1, 20, "hysterisis: thresholds must be >= 0"),
        ((3, 40), 20, 60, "conv: kernel 5x5 is larger than the 3x40 image"),
        # The image's error comes first, as in the chain.
        ((5, 6), 60, 20, "conv: kernel 3x3 is larger than the 1x2 image"),
    ],
)
def test_refuses_what_the_chain_refuses(shape, low, high, message):
    image = orvandel.Tensor(*shape)
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        chain(image, low, high)
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        orvandel.canny(image, low, high)


@pytest.mark.parametrize(
    "threads, error, message",
    [
        (-1, ValueError, r"canny: threads must be >= 0 \(0: one thread per core\), got -1"),
        (1.5, TypeError, "canny: threads must be an int or None, not float"),
        (True, TypeError, "canny: threads must be an int or None, not a bool"),
    ],
)
def test_refuses_a_bad_thread_count(threads, error, message):
    with pytest.raises(error, match=f"^{message}$"):
        orvandel.canny(noisy(6, 20, 20, 0.0), 20, 60, threads=threads)


def test_native_entry_checks_its_own_arguments():
    image = noisy(6, 20, 20, 0.0)
    with pytest.raises(RuntimeError, match=r"^gaussian_blur: times must be >= 1$"):
        canny_fused(image, 20, 60, 0, 1)
    with pytest.raises(ValueError, match=r"^canny_fused: threads must be >= 0"):
        canny_fused(image, 20, 60, 1, -2)


def test_a_huge_thread_count_is_capped():
    image = noisy(8, 40, 40, 0.0)
    np.testing.assert_array_equal(bits(orvandel.canny(image, 20, 60, threads=10**30)), bits(chain(image, 20, 60)))


@pytest.mark.parametrize(
    "setting, error", [("2", None), (" 0 ", None), ("10000000000", None), ("many", ValueError), ("-3", ValueError)]
)
def test_thread_count_from_the_environment(monkeypatch, setting, error):
    image = noisy(7, 50, 50, 0.0)
    monkeypatch.setenv("ORVANDEL_THREADS", setting)
    if error:
        with pytest.raises(error, match=f"^ORVANDEL_THREADS must be a whole number >= 0 .*got '{setting}'$"):
            orvandel.canny(image, 20, 60)
    else:
        np.testing.assert_array_equal(bits(orvandel.canny(image, 20, 60)), bits(chain(image, 20, 60)))


def test_python_threads_at_once_get_the_serial_results():
    images = [noisy(10 + k, 150 + 7 * k, 170, 0.001) for k in range(6)]
    expected = [bits(orvandel.canny(im, 20, 60, threads=1)) for im in images]
    calls = [(k % len(images), 1 + k % 3) for k in range(24)]
    with ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(lambda c: bits(orvandel.canny(images[c[0]], 20, 60, threads=c[1])), calls))
    for (k, _), result in zip(calls, results, strict=True):
        np.testing.assert_array_equal(result, expected[k])


def test_other_python_threads_run_while_canny_computes():
    """With a switch interval far longer than the test, a thread gives up the
    interpreter lock only by releasing it: the main thread can tick only while
    the worker is inside canny."""
    image = noisy(12, 1000, 1000, 0.0)
    ticks = []
    seen = []

    def work():
        for _ in range(20):
            orvandel.canny(image, 20, 60, threads=1)
            if ticks:
                break
        seen.append(len(ticks))

    interval = sys.getswitchinterval()
    sys.setswitchinterval(30.0)
    try:
        worker = threading.Thread(target=work)
        worker.start()
        for _ in range(10_000):
            ticks.append(None)
        worker.join()
    finally:
        sys.setswitchinterval(interval)
    assert seen[0] > 0


def test_forked_child_calls_canny_after_the_parent(tmp_path):
    script = textwrap.dedent("""
        import os, sys, warnings
        import numpy as np
        import orvandel
        from orvandel import to_numpy

        # Python warns that forking a process with threads may deadlock: the
        # child here is exactly what must not.
        warnings.simplefilter("ignore", DeprecationWarning)
        rng = np.random.default_rng(0)
        image = orvandel.from_numpy(rng.uniform(0, 255, (400, 300)).astype(np.float32))
        parent = to_numpy(orvandel.canny(image, 20, 60, threads=4), copy=True)
        pid = os.fork()
        if pid == 0:
            child = to_numpy(orvandel.canny(image, 20, 60, threads=4), copy=True)
            os._exit(0 if np.array_equal(child, parent) else 3)
        _, status = os.waitpid(pid, 0)
        sys.exit(os.waitstatus_to_exitcode(status))
    """)
    result = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=120, env=dict(os.environ)
    )
    assert result.returncode == 0, result.stderr
