"""The detector's options: every way in refuses a bad value alike, before any work; the size rule
agrees with what the stages make; the name rule refuses two inputs for one output."""

import math
import os

import numpy as np
import pytest

import orvandel
from orvandel import batch
from orvandel._edges import edge_stages
from orvandel._names import edge_outputs
from orvandel._options import MAX_THREADS, STAGES, EdgeOptions

UNITS = "a gradient magnitude on the 0-255 scale of the image's strongest"
THRESHOLD_TYPE = f"must be a real number ({UNITS}), not"

# (arguments, exception, the whole message)
BAD = [
    ({"low": -1}, ValueError, f"low must not be negative ({UNITS}), got -1"),
    ({"high": -0.5}, ValueError, f"high must not be negative ({UNITS}), got -0.5"),
    ({"low": -math.inf}, ValueError, f"low must be a finite number ({UNITS}), got -inf"),
    ({"low": 61}, ValueError, "low (61) must not be above high (60): weak edges are those between the two"),
    ({"low": "20"}, TypeError, f"low {THRESHOLD_TYPE} str"),
    ({"high": True}, TypeError, f"high {THRESHOLD_TYPE} a bool"),
    ({"high": b"60"}, TypeError, f"high {THRESHOLD_TYPE} bytes"),
    ({"low": 1j}, TypeError, f"low {THRESHOLD_TYPE} complex"),
    ({"blur": 0}, ValueError, "blur must be at least 1 (the number of blur passes), got 0"),
    ({"blur": 2.0}, TypeError, "blur must be an int (the number of blur passes), not float"),
    ({"blur": True}, TypeError, "blur must be an int (the number of blur passes), not a bool"),
    ({"thin": 1}, TypeError, "thin must be a bool, not int"),
    ({"thin": None}, TypeError, "thin must be a bool, not NoneType"),
    ({"threads": -1}, ValueError, "threads must be >= 0 (0: one thread per core), got -1"),
    ({"threads": False}, TypeError, "threads must be an int or None (0: one thread per core), not a bool"),
    ({"max_pixels": -1}, ValueError, "max_pixels must be 0 (no limit) or a positive number of pixels, got -1"),
    ({"max_pixels": True}, TypeError, "max_pixels must be an int (a number of pixels, 0 for no limit), not bool"),
    ({"max_scans": -1}, ValueError, "max_scans must be 0 (no limit) or a positive number of scans, got -1"),
    (
        {"max_scans": 2.0},
        TypeError,
        "max_scans must be an int (the most scans a JPEG may hold, 0 for no limit), not float",
    ),
]


def by_options(kw, image, folder):
    return EdgeOptions(**kw)


def by_canny(kw, image, folder):
    return orvandel.canny(image, **kw)


def by_edge_stages(kw, image, folder):
    kw = {"low": 20, "high": 60} | kw
    return edge_stages(image, kw.pop("low"), kw.pop("high"), **kw)


def by_edge_files(kw, image, folder):
    kw = {"low": 20, "high": 60} | kw
    return batch.edge_files([image], folder, kw.pop("low"), kw.pop("high"), jobs=1, **kw)


ENTRIES = {"EdgeOptions": by_options, "canny": by_canny, "edge_stages": by_edge_stages, "edge_files": by_edge_files}
# The batch entries have no thread count: each task computes on one thread.
CASES = [
    pytest.param(entry, kw, error, message, id=f"{entry}-{next(iter(kw.items()))}")
    for kw, error, message in BAD
    for entry in ENTRIES
    if "threads" not in kw or entry in ("EdgeOptions", "canny")
]


@pytest.mark.parametrize("entry, kw, error, message", CASES)
def test_every_way_in_refuses_a_bad_value_alike_before_any_work(
    entry, kw, error, message, scene_file, tmp_path, monkeypatch
):
    opened = []
    monkeypatch.setattr(os, "open", lambda *args, **kwargs: opened.append(args))
    folder = tmp_path / "out"
    with pytest.raises(error) as info:
        ENTRIES[entry](kw, scene_file, folder)
    assert str(info.value) == message
    assert opened == [] and not folder.exists()


@pytest.mark.parametrize("low, high", [(math.nan, 60), (20, math.nan), (math.nan, math.nan), (0, math.inf)])
def test_thresholds_that_compare_false_or_reach_infinity_are_refused(low, high, scene_pixels):
    # Every comparison with NaN is false and nothing passes infinity: such a threshold
    # would quietly give no edges (or none of its kind), so it is refused up front.
    for call in (lambda: EdgeOptions(low, high), lambda: orvandel.canny(scene_pixels, low, high)):
        with pytest.raises(ValueError, match=r"^(low|high) must be a finite number \(.*\), got (nan|inf)$"):
            call()


def test_values_are_normalised_to_plain_numbers():
    options = EdgeOptions(np.float32(15.5), np.int64(45), np.int64(2), threads=np.uint8(3), max_pixels=np.int32(9))
    assert options == EdgeOptions(15.5, 45.0, 2, threads=3, max_pixels=9)
    assert [type(v) for v in (options.low, options.high, options.blur, options.threads, options.max_pixels)] == [
        float,
        float,
        int,
        int,
        int,
    ]
    assert EdgeOptions(threads=10**30).threads == MAX_THREADS


@pytest.mark.parametrize(
    "setting, threads", [(None, 0), ("", 0), (" 3 ", 3), ("10000000000", MAX_THREADS), ("many", None), ("-1", None)]
)
def test_threads_none_reads_the_environment_once(monkeypatch, setting, threads):
    if setting is None:
        monkeypatch.delenv("ORVANDEL_THREADS", raising=False)
    else:
        monkeypatch.setenv("ORVANDEL_THREADS", setting)
    if threads is None:
        with pytest.raises(ValueError, match=r"^ORVANDEL_THREADS must be a whole number >= 0"):
            EdgeOptions()
        return
    options = EdgeOptions()
    monkeypatch.setenv("ORVANDEL_THREADS", "7")
    assert options.threads == threads
    # An explicit count is not overridden by the environment.
    assert EdgeOptions(threads=2).threads == 2


@pytest.mark.parametrize("mode", ["valid", "reflect"])
@pytest.mark.parametrize("shape", [(30, 41), (18, 18), (11, 12)])
@pytest.mark.parametrize("blur", [1, 2])
@pytest.mark.parametrize("thin", [False, True])
def test_the_size_rule_is_what_the_stages_make(shape, blur, thin, mode):
    image = np.random.default_rng(sum(shape)).uniform(0, 255, shape).astype(np.float32)
    options = EdgeOptions(blur=blur, thin=thin, mode=mode)
    kw = {"blur": blur, "thin": thin, "mode": mode}
    made = {name: list(a.shape) for name, a in edge_stages(image, 20, 60, thresholded=True, **kw)}
    assert list(made) == list(STAGES)
    assert made == options.stage_dims(*shape)
    assert orvandel.canny(image, **kw).shape == tuple(options.edge_dims(*shape))
    assert orvandel.canny(orvandel.from_numpy(image), **kw).dims == options.edge_dims(*shape)


def test_the_name_rule():
    assert edge_outputs(["a/x.png", b"b/y.jpg", "x.png.gz"], "out") == [
        os.path.join("out", "x-edges.png"),
        os.path.join("out", "y-edges.png"),
        os.path.join("out", "x.png-edges.png"),
    ]
    # The same file twice writes the same output twice; two files with one stem would overwrite.
    assert edge_outputs(["a/x.png", "a/x.png"], "out") == [os.path.join("out", "x-edges.png")] * 2
    with pytest.raises(ValueError, match=r"^'a/x\.png' and 'b/x\.jpg' would both be written as x-edges\.png$"):
        edge_outputs(["a/x.png", "b/x.jpg"], "out")
