"""Batches on a local Dask cluster whose worker processes are killed or stopped under them.

Each run is the command line in a child interpreter, so that its cluster's
processes are the child's own and can be found, killed and stopped by walking
/proc; the child is given far more time than a run needs, and a hang fails.
"""

import os
import signal
import subprocess
import sys
import threading

import numpy as np
import pytest

from tests.python.support import write_image

FILES = 24
# Every file of a batch whose run never ends is not accounted for: the child is
# given this long, many times what a run takes, and a hang fails the test.
HANG = 240


def children(pid):
    """The processes whose parent is `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:  # gone since the listing
            continue
        if int(fields[1]) == pid:
            found.append(int(entry))
    return found


def worker_processes(pid):
    """The Dask worker processes a run started: its children that multiprocessing spawned."""
    workers = []
    for child in children(pid):
        try:
            with open(f"/proc/{child}/cmdline", "rb") as cmdline:
                if b"spawn_main" in cmdline.read():
                    workers.append(child)
        except OSError:
            continue
    return workers


@pytest.fixture(scope="module")
def big_files(tmp_path_factory, scene_pixels):
    """Pictures big enough that a worker is often killed in the middle of one, and an undisturbed run's outputs."""
    folder = tmp_path_factory.mktemp("in")
    pixels = np.kron(scene_pixels, np.ones((14, 14), np.uint8))
    paths = []
    for k in range(FILES):
        path = folder / f"pic{k}.png"
        assert write_image(path, np.roll(pixels, 11 * k, axis=1))
        paths.append(str(path))
    reference = folder.parent / "reference"
    run = orvandel_run([*paths, "-o", str(reference), "-j", "1"])
    assert (run.returncode, run.stderr) == (0, "")
    return paths, {path.name: path.read_bytes() for path in reference.iterdir()}


def orvandel_run(arguments, during=None, env=None):
    """The command line run in a child; `during(pid)` runs beside it until it ends."""
    child = subprocess.Popen(
        [sys.executable, "-P", "-m", "orvandel", *arguments],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env={**os.environ, **(env or {})},
    )
    done = threading.Event()
    helper = threading.Thread(target=during, args=(child.pid, done)) if during else None
    if helper:
        helper.start()
    try:
        stdout, stderr = child.communicate(timeout=HANG)
    except subprocess.TimeoutExpired:
        child.kill()
        for pid in worker_processes(child.pid):
            os.kill(pid, signal.SIGKILL)
        child.communicate()
        raise
    finally:
        done.set()
        if helper:
            helper.join()
    return subprocess.CompletedProcess(child.args, child.returncode, stdout, stderr)


def assert_every_file_accounted_for(run, sources, out, reference, *, workers_killed=False):
    """Each input has its edge map, complete (the bytes of an undisturbed run), or a line naming it, not both.

    A worker killed while it starts may print its own last words (multiprocessing's
    traceback of the interrupted start-up, the resource tracker's warning) to the
    stderr it shares: with `workers_killed`, only the run's own lines are held to.
    """
    lines = run.stderr.splitlines()
    if workers_killed:
        lines = [line for line in lines if line.startswith("orvandel: ")]
    written = {path.name: path.read_bytes() for path in out.iterdir() if not path.name.startswith(".")}
    failed = []
    for source in sources:
        name = os.path.basename(source).replace(".png", "-edges.png")
        said = [line for line in lines if line.startswith(f"orvandel: {source}: ")]
        assert len(said) + (name in written) == 1, (source, said, sorted(written))
        if said:
            failed.append(source)
        else:
            assert written[name] == reference[name], name
    assert len(written) == len(sources) - len(failed)
    summary = [f"orvandel: {len(failed)} of {len(sources)} files failed"] if failed else []
    assert len(lines) == len(failed) + len(summary), run.stderr  # one line each, no traceback, no log line
    assert lines[len(failed) :] == summary
    assert run.returncode == (1 if failed else 0)
    return failed


@pytest.mark.slow  # a cluster of worker processes killed again and again
@pytest.mark.parametrize("all_at_once", [False, True], ids=["one-by-one", "all-at-once"])
def test_a_run_whose_workers_are_killed_again_and_again_ends_and_accounts_for_every_file(
    big_files, tmp_path, all_at_once
):
    sources, reference = big_files
    kills = []

    def storm(pid, done):
        # Four times a second for a while (a run of these files takes about a
        # second), a worker (or every worker) is killed, whichever its nanny
        # has started in the meantime; then the run may end.
        turn = 0
        while not done.wait(0.25) and turn < 24:
            workers = sorted(worker_processes(pid))
            for victim in workers if all_at_once else workers[turn % 2 : turn % 2 + 1]:
                try:
                    os.kill(victim, signal.SIGKILL)
                    kills.append(victim)
                except ProcessLookupError:
                    pass
            turn += 1

    run = orvandel_run([*sources, "-o", str(tmp_path / "out"), "--cluster", "local:2"], during=storm)

    assert kills
    failed = assert_every_file_accounted_for(run, sources, tmp_path / "out", reference, workers_killed=True)
    for line in run.stderr.splitlines()[: len(failed)]:
        assert line.endswith(": its worker was lost twice (killed or out of memory); not processed"), line


@pytest.mark.slow  # a cluster of worker processes, one of them stopped
def test_a_run_with_a_stopped_worker_ends_after_the_stall_limit(big_files, tmp_path):
    sources, reference = big_files
    stopped = []

    def stop_one(pid, done):
        # Mid-batch, when files are being written: each worker then holds a task.
        while not done.wait(0.1):
            workers = worker_processes(pid)
            if len(workers) == 2 and any((tmp_path / "out").glob("*-edges.png")):
                os.kill(workers[0], signal.SIGSTOP)
                stopped.append(workers[0])
                return

    try:
        run = orvandel_run(
            [*sources, "-o", str(tmp_path / "out"), "--cluster", "local:2"],
            during=stop_one,
            env={"ORVANDEL_STALL_SECONDS": "5"},
        )
    finally:
        for pid in stopped:
            try:
                os.kill(pid, signal.SIGCONT)
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    assert stopped
    # The stopped worker's file fails, unless it was written before the stop
    # (and so is told as written once the run has ended).
    failed = assert_every_file_accounted_for(run, sources, tmp_path / "out", reference)
    for line in run.stderr.splitlines()[: len(failed)]:
        assert line.endswith(
            ": not processed: no file was finished for 5 s, so the run was ended "
            "(a worker may be stopped or hung; ORVANDEL_STALL_SECONDS sets how long to wait)"
        ), line
