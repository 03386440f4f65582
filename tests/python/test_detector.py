"""canny in one native call: the stage chain's bits on any number of threads,
its errors, and threads and forked children that call it."""

import os
import subprocess
import sys
import textwrap
import threading

import pytest

import orvandel
from orvandel._detector import detect_edges
from tests.python.support import assert_same_bits, chain, random_image, sample

# (image, low, high): sample pictures, and drawn images with NaN, infinities,
# equal thresholds, zero thresholds and a NaN threshold.
IMAGES = {
    "camera": lambda: (sample("camera.png"), 20, 60),
    "coins": lambda: (sample("coins.png"), 20, 60),
    "astronaut": lambda: (sample("astronaut.png"), 20, 60),
    "noise": lambda: (random_image(1, 97, 131), 20, 60),
    "noise-specials": lambda: (random_image(2, 64, 61, special=0.002), 30, 30),
    "wide": lambda: (random_image(3, 40, 300), 0, 0),
    "tall-nan-low": lambda: (random_image(4, 300, 40), float("nan"), 60),
    "levels": lambda: (random_image(5, 50, 70, ties=1.0), 0, 0),
}


@pytest.mark.parametrize("thin", [False, True], ids=["default", "thin"])
@pytest.mark.parametrize("blur", [1, 2])
@pytest.mark.parametrize("name", list(IMAGES))
def test_canny_is_the_stage_chain_on_any_thread_count(name, blur, thin):
    image, low, high = IMAGES[name]()
    expected = chain(image, low, high, blur, thin)
    for threads in (1, 2, 3, 0):
        assert_same_bits(orvandel.canny(image, low, high, blur=blur, thin=thin, threads=threads), expected)


def test_prints_no_blur_lines(capfd):
    orvandel.canny(random_image(5, 20, 20), 20, 60, blur=2)
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize(
    "shape, message",
    [
        ((3, 40), "conv: kernel 5x5 is larger than the 3x40 image"),
        ((5, 6), "conv: kernel 3x3 is larger than the 1x2 image"),
    ],
)
def test_refuses_the_images_the_chain_refuses(shape, message):
    image = orvandel.Tensor(*shape)
    for detector in (chain, orvandel.canny):
        with pytest.raises(RuntimeError, match=f"^{message}$"):
            detector(image, 20, 60)


@pytest.mark.parametrize(
    "low, high, message",
    [
        (60, 20, r"low \(60\) must not be above high \(20\)"),
        (-1, 20, r"low must not be negative \(a gradient magnitude, 0-255\), got -1"),
    ],
)
def test_refuses_the_thresholds_hysteresis_refuses_before_the_image(low, high, message):
    # The stage functions say it with a RuntimeError once the image has passed;
    # canny checks its arguments first, with a ValueError.
    with pytest.raises(RuntimeError, match=r"^hysterisis: "):
        chain(orvandel.Tensor(40, 40), low, high)
    with pytest.raises(ValueError, match=f"^{message}"):
        orvandel.canny(orvandel.Tensor(5, 6), low, high)


@pytest.mark.parametrize(
    "threads, error, message",
    [
        (-1, ValueError, r"threads must be >= 0 \(0: one thread per core\), got -1"),
        (1.5, TypeError, r"threads must be an int or None \(0: one thread per core\), not float"),
        (True, TypeError, r"threads must be an int or None \(0: one thread per core\), not a bool"),
    ],
)
def test_refuses_a_bad_thread_count(threads, error, message):
    with pytest.raises(error, match=f"^{message}$"):
        orvandel.canny(random_image(6, 20, 20), 20, 60, threads=threads)


def test_native_entry_checks_its_own_arguments():
    image = orvandel.from_numpy(random_image(6, 20, 20))
    with pytest.raises(ValueError, match=r"blur must be at least 1"):
        detect_edges(image, 20, 60, blur=0, threads=1)
    with pytest.raises(ValueError, match=r"threads must be >= 0"):
        detect_edges(image, 20, 60, blur=1, threads=-2)


def test_a_huge_thread_count_is_capped():
    image = random_image(8, 40, 40)
    assert_same_bits(orvandel.canny(image, 20, 60, threads=10**30), chain(image, 20, 60))


@pytest.mark.parametrize(
    "setting, error", [("2", None), (" 0 ", None), ("10000000000", None), ("many", ValueError), ("-3", ValueError)]
)
def test_thread_count_from_the_environment(monkeypatch, setting, error):
    image = random_image(7, 50, 50)
    monkeypatch.setenv("ORVANDEL_THREADS", setting)
    if error:
        with pytest.raises(error, match=f"^ORVANDEL_THREADS must be a whole number >= 0 .*got '{setting}'$"):
            orvandel.canny(image, 20, 60)
    else:
        assert_same_bits(orvandel.canny(image, 20, 60), chain(image, 20, 60))


def test_other_python_threads_run_while_canny_computes():
    """With a switch interval far longer than the test, a thread gives up the
    interpreter lock only by releasing it: the main thread can tick only while
    the worker is inside canny."""
    image = orvandel.from_numpy(random_image(12, 1000, 1000))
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
