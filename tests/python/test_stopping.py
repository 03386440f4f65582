"""Stopping a real command line with Ctrl-C or SIGTERM: prompt exit, one line, no half-written output, resumable."""

import os
import re
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

from orvandel._files import is_complete_image
from tests.python.support import output_names, sample, write_image

FILES = 48
SIZE = (720, 1280)
# A run that is not stopped takes a few seconds; one that does not stop is a failure.
BOUND = 120


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    import cv2

    folder = tmp_path_factory.mktemp("stop-in")
    picture = cv2.resize(sample("camera.png").astype(np.uint8), SIZE[::-1], interpolation=cv2.INTER_CUBIC)
    for k in range(FILES):
        assert write_image(folder / f"shot{k:02d}.png", np.roll(picture, 7 * k, axis=1))
    return folder


def start(inputs, out, *more):
    env = dict(os.environ)  # PYTHONPATH names the package conftest.py chose
    return subprocess.Popen(
        [sys.executable, "-P", "-m", "orvandel", str(inputs), "-o", f"{out}/", "--no-progress", *more],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=env,
    )


def wait_for_outputs(out, count, process):
    deadline = time.monotonic() + BOUND
    while len(list(out.glob("*-edges.png"))) < count:
        assert process.poll() is None, process.communicate()
        assert time.monotonic() < deadline, "no output appeared"
        time.sleep(0.005)


def finish(process):
    try:
        _, err = process.communicate(timeout=BOUND)
    except subprocess.TimeoutExpired:
        process.kill()
        pytest.fail("the stopped command line did not exit")
    return process.returncode, err


def check_outputs(out):
    """Every file under a final name is a whole edge map; nothing else but the manifest is left in the folder."""
    names = output_names(out)
    finals = [name for name in names if re.fullmatch(r"shot\d\d-edges\.png", name)]
    assert finals == names, "a temporary file was left"
    for name in finals:
        assert is_complete_image(out / name, list(SIZE)), name
    return finals


@pytest.mark.parametrize(
    ("signum", "status", "cause", "jobs"),
    [(signal.SIGINT, 130, "Ctrl-C (SIGINT)", "2"), (signal.SIGTERM, 143, "SIGTERM", "1")],
)
def test_a_signal_stops_the_run_with_one_line_and_skip_existing_completes_it(
    inputs, tmp_path, signum, status, cause, jobs
):
    out = tmp_path / "out"
    process = start(inputs, out, "-j", jobs)
    wait_for_outputs(out, 2, process)
    process.send_signal(signum)
    code, err = finish(process)
    assert code == status, err
    [line] = err.splitlines()
    found = re.fullmatch(
        rf"orvandel: stopped by {re.escape(cause)}: (\d+) done, 0 skipped, (\d+) not started; "
        r"--skip-existing completes the rest",
        line,
    )
    assert found, line
    done, not_started = int(found[1]), int(found[2])
    finals = check_outputs(out)
    assert len(finals) == done and done + not_started == FILES and not_started > 0

    kept = {name: (out / name).stat().st_mtime_ns for name in finals}
    again = start(inputs, out, "-j", "2", "--skip-existing")
    code, err = finish(again)
    assert (code, err) == (0, "")
    assert len(check_outputs(out)) == FILES
    assert {name: (out / name).stat().st_mtime_ns for name in finals} == kept


def test_a_second_ctrl_c_ends_at_once_and_leaves_no_partial_file_under_a_final_name(inputs, tmp_path):
    out = tmp_path / "out"
    process = start(inputs, out, "-j", "2")
    wait_for_outputs(out, 1, process)
    process.send_signal(signal.SIGINT)
    process.send_signal(signal.SIGINT)
    code, err = finish(process)
    assert code == 130, err
    assert "Traceback" not in err
    for path in out.glob("shot*-edges.png"):
        assert is_complete_image(path, list(SIZE)), path.name
