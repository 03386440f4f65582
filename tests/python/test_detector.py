"""canny in one native call: in mode "valid", the stage chain's bits on any number of
threads, for a Tensor and for an array; its errors, and threads and forked children
that call it."""

import math
import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import orvandel
from orvandel._detector import detect_edges
from tests.python.support import assert_same_bits, chain, random_image, sample

FINITE_SPECIALS = (math.nan, -math.nan, 3.4e38, -3.4e38, 0.0, -0.0)

# (image, low, high): sample pictures, and drawn images with NaN, the largest
# floats (canny refuses infinities with relative thresholds, and the gradient
# they overflow to: there the native call alone is held to the chain), equal
# thresholds (strong edges only, as a NaN low once gave) and zero thresholds.
IMAGES = {
    "camera": lambda: (sample("camera.png"), 20, 60),
    "coins": lambda: (sample("coins.png"), 20, 60),
    "astronaut": lambda: (sample("astronaut.png"), 20, 60),
    "noise": lambda: (random_image(1, 97, 131), 20, 60),
    "noise-specials": lambda: (random_image(2, 64, 61, special=0.002, specials=FINITE_SPECIALS), 30, 30),
    "wide": lambda: (random_image(3, 40, 300), 0, 0),
    "tall-strong-only": lambda: (random_image(4, 300, 40), 60, 60),
    "levels": lambda: (random_image(5, 50, 70, ties=1.0), 0, 0),
}


@pytest.mark.parametrize("thin", [False, True], ids=["default", "thin"])
@pytest.mark.parametrize("blur", [1, 2])
@pytest.mark.parametrize("name", list(IMAGES))
def test_canny_is_the_stage_chain_on_any_thread_count(name, blur, thin):
    image, low, high = IMAGES[name]()
    expected = chain(image, low, high, blur, thin)
    tensor = orvandel.from_numpy(image)
    if name == "noise-specials":
        with pytest.raises(ValueError, match=r"^the image's gradient overflows float32"):
            orvandel.canny(image, low, high, blur=blur, thin=thin, mode="valid")
        for threads in (1, 2, 3, 0):
            assert_same_bits(detect_edges(tensor, low, high, blur=blur, thin=thin, threads=threads), expected)
        return
    for threads in (1, 2, 3, 0):
        kw = {"blur": blur, "thin": thin, "threads": threads, "mode": "valid"}
        # A Tensor gets the chain's own 0/255 Tensor, an array the same edges as bools.
        assert_same_bits(orvandel.canny(tensor, low, high, **kw), expected)
        edges = orvandel.canny(image, low, high, **kw)
        assert edges.dtype == np.bool_
        np.testing.assert_array_equal(edges, valid_edges(expected))


def valid_edges(tensor):
    """The stage chain's 0/255 Tensor as the bool array canny gives for an array."""
    return orvandel.to_numpy(tensor) == 255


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
def test_mode_valid_refuses_the_images_the_chain_refuses(shape, message):
    # The stage functions find out one stage in; canny says up front what size would do.
    image = orvandel.Tensor(*shape)
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        chain(image, 20, 60)
    rows, cols = shape
    with pytest.raises(ValueError, match=rf"^the image of {rows} x {cols} pixels is too small for mode='valid' "):
        orvandel.canny(image, 20, 60, mode="valid")
    assert orvandel.canny(image, 20, 60).dims == list(shape)


@pytest.mark.parametrize(
    "low, high, message",
    [
        (60, 20, r"low \(60\) must not be above high \(20\)"),
        (-1, 20, r"low must not be negative \(a gradient magnitude on the 0-255 scale .*\), got -1$"),
    ],
)
def test_refuses_the_thresholds_hysteresis_refuses_before_the_image(low, high, message):
    # The stage functions say it with a RuntimeError once the image has passed;
    # canny checks its arguments first, with a ValueError, even of an image mode "valid" refuses.
    with pytest.raises(RuntimeError, match=r"^hysterisis: "):
        chain(orvandel.Tensor(40, 40), low, high)
    with pytest.raises(ValueError, match=f"^{message}"):
        orvandel.canny(orvandel.Tensor(5, 6), low, high, mode="valid")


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
    edges = orvandel.canny(image, 20, 60, threads=10**30, mode="valid")
    np.testing.assert_array_equal(edges, valid_edges(chain(image, 20, 60)))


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
        np.testing.assert_array_equal(orvandel.canny(image, 20, 60, mode="valid"), valid_edges(chain(image, 20, 60)))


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
