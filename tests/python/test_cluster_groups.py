"""Batches on a local Dask cluster run in groups of files: how many tasks, a file that kills its workers, a stopped run.

The workers' `run_task` is replaced, where a test needs it, by a worker plugin:
each worker the nannies start again gets it too.
"""

import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest
from distributed.diagnostics.plugin import WorkerPlugin

from orvandel import _cluster, batch
from orvandel._options import EdgeOptions
from tests.python.support import read_image, write_image

distributed = pytest.importorskip("distributed")

OPTIONS = EdgeOptions(20, 60, threads=1)


@pytest.fixture(scope="module")
def client():
    with batch.start_local_cluster(2) as cluster, distributed.Client(cluster, timeout=30) as client:
        client.wait_for_workers(2, timeout=60)
        yield client


@pytest.fixture(scope="module")
def pictures(tmp_path_factory, scene_pixels):
    """80 uncompressed pictures, each of the same number of bytes, and the bytes of their edge maps made here."""
    folder = tmp_path_factory.mktemp("in")
    paths = []
    for k in range(80):
        path = folder / f"pic{k:02d}.bmp"
        assert write_image(path, np.roll(scene_pixels, 3 * k, axis=1))
        paths.append(str(path))
    reference = folder.parent / "reference"
    results = batch.run_tasks(tasks_for(paths, reference), jobs=1)
    assert all(r.ok for r in results)
    return paths, {name: (reference / name).read_bytes() for name in os.listdir(reference)}


def tasks_for(sources, out):
    os.makedirs(out, exist_ok=True)
    return [batch.EdgeTask(s, os.path.join(out, os.path.basename(s)[:-4] + "-edges.png"), OPTIONS) for s in sources]


def run(client, tasks, monkeypatch=None, stop=None, **keywords):
    """run_on_cluster's results in the order of `tasks`, and the number of tasks it submitted."""
    submitted = []
    submit = client.submit

    def counted(*args, **kwargs):
        submitted.append(len(args[1]))
        return submit(*args, **kwargs)

    results = {}
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(client, "submit", counted)
        _cluster.run_on_cluster(client, tasks, results.__setitem__, 60.0, stop=stop, **keywords)
    assert sorted(results) == list(range(len(tasks)))  # each told once
    return [results[k] for k in range(len(tasks))], submitted


class Replaced(WorkerPlugin):
    """The workers' run_task as `kind` says: "poison" ends the worker process on one file (each named in `name`);
    "written" ends it once that file is written; "slow" takes 0.5 s on the files named and 3 s on the others, so
    that the others are still running when a named one ends."""

    def __init__(self, kind, name=""):
        self.kind, self.name = kind, name

    def setup(self, worker):
        real = _cluster.run_task

        def replaced(task):
            named = os.path.basename(task.source) in self.name.split("|")
            if self.kind == "poison" and named:
                os._exit(3)
            if self.kind == "slow":
                time.sleep(0.5 if named else 3.0)
            result = real(task)
            if self.kind == "written" and named:
                os._exit(3)
            return result

        replaced.real = real
        _cluster.run_task = replaced

    def teardown(self, worker):
        _cluster.run_task = getattr(_cluster.run_task, "real", _cluster.run_task)


@pytest.fixture
def replaced(client):
    names = []

    def plug(kind, name=""):
        names.append(f"orvandel-{kind}")
        client.register_plugin(Replaced(kind, name), name=names[-1])

    yield plug
    for name in names:
        client.unregister_worker_plugin(name)
    # What a stopped run left running ends before the next test.
    deadline = time.monotonic() + 30
    while any(client.processing().values()) and time.monotonic() < deadline:
        time.sleep(0.1)
    client.wait_for_workers(2, timeout=60)


@pytest.mark.slow  # a cluster of worker processes
@pytest.mark.parametrize(
    ("files", "group_bytes", "cap", "tasks"),
    [
        (40, 0, None, 40),
        (40, 1, None, 40),
        (40, "one", None, 40),  # a file's own bytes
        (40, "one+", None, 40),  # more than one file's, less than two
        (40, "two", None, 20),
        (40, "three", None, 14),
        (40, 10**12, None, 1),
        (40, None, None, 20),  # 2 threads x 8 groups: 2.5 files' bytes, so 2 a group
        (80, None, None, 16),  # 5 files' bytes a group
        (80, None, "two", 40),  # the default size binds
        (5, None, None, 5),
    ],
)
def test_files_are_grouped_by_their_bytes_and_give_the_bits_of_a_local_run(
    client, pictures, tmp_path, monkeypatch, files, group_bytes, cap, tasks
):
    sources, reference = pictures
    one = os.path.getsize(sources[0])
    assert {os.path.getsize(s) for s in sources} == {one}
    sizes = {"one": one, "one+": one + 1, "two": 2 * one, "three": 3 * one}
    if cap is not None:
        monkeypatch.setattr(_cluster, "DEFAULT_GROUP_BYTES", sizes[cap])
    results, submitted = run(
        client, tasks_for(sources[:files], tmp_path), group_bytes=sizes.get(group_bytes, group_bytes)
    )

    assert len(submitted) == tasks
    assert sum(submitted) == files
    assert [r.source for r in results] == sources[:files]
    assert all(r.ok for r in results), [r.error for r in results if not r.ok]
    assert {name: (tmp_path / name).read_bytes() for name in os.listdir(tmp_path)} == {
        name: reference[name] for name in (os.path.basename(s)[:-4] + "-edges.png" for s in sources[:files])
    }


@pytest.mark.parametrize("group_bytes", [-1, 2.5, True, "8"])
def test_a_group_size_that_is_not_a_number_of_bytes_is_refused(group_bytes):
    with pytest.raises(ValueError, match="group_bytes must be a whole number of bytes, 0 or more"):
        _cluster.group_size(None, [1], group_bytes)


@pytest.mark.slow  # a cluster whose workers are killed four times
def test_a_file_that_kills_its_workers_fails_alone_in_its_group(client, pictures, tmp_path, replaced):
    sources, reference = pictures
    sources = sources[:10]
    replaced("poison", os.path.basename(sources[4]))
    results, submitted = run(client, tasks_for(sources, tmp_path), group_bytes=10**12)

    assert submitted == [10] + [1] * 10  # the group, then each of its files alone
    assert [r.source for r in results] == sources
    assert results[4].error == "its worker was lost twice (killed or out of memory); not processed"
    assert all(r.ok for k, r in enumerate(results) if k != 4), [r.error for r in results]
    written = {name: (tmp_path / name).read_bytes() for name in os.listdir(tmp_path)}
    assert written == {os.path.basename(s)[:-4] + "-edges.png": None for s in sources if s != sources[4]} | {
        name: reference[name] for name in written
    }


@pytest.mark.slow  # a cluster whose workers are killed four times
def test_a_file_written_by_a_worker_lost_before_it_told_is_written_and_an_older_output_is_not(
    client, pictures, tmp_path, replaced
):
    sources, reference = pictures
    sources = sources[:4]
    written, poisoned = (os.path.basename(s) for s in sources[1:3])
    tasks = tasks_for(sources, tmp_path)
    # An edge map of another run, which the poisoned file's task never replaces.
    stale = tmp_path / poisoned.replace(".bmp", "-edges.png")
    stale.write_bytes(reference[written.replace(".bmp", "-edges.png")])
    os.utime(stale, ns=(1, 1))
    replaced("written", written)
    replaced("poison", poisoned)
    results, _ = run(client, tasks, group_bytes=0)

    lost = "its worker was lost twice (killed or out of memory); not processed"
    assert [r.error for r in results] == [None, None, lost, None]
    assert results[1].written == tasks[1].output
    assert results[1].record is not None and results[1].record.outputs[0][0] == os.path.abspath(tasks[1].output)
    for k in (0, 1, 3):
        name = os.path.basename(tasks[k].output)
        assert (tmp_path / name).read_bytes() == reference[name]
    assert stale.stat().st_mtime_ns == 1  # the older output is left as it was, and not told as written


@pytest.mark.slow  # a cluster of worker processes
def test_a_stopped_run_returns_at_once_telling_each_file_left(client, pictures, tmp_path, replaced):
    sources = pictures[0][:20]
    replaced("slow", os.path.basename(sources[0]))
    stop = threading.Event()
    results = {}
    when = []

    def finished(index, result):
        results[index] = result
        if not stop.is_set():
            stop.set()
            when.append(time.monotonic())

    _cluster.run_on_cluster(client, tasks_for(sources, tmp_path), finished, 60.0, group_bytes=0, stop=stop)
    took = time.monotonic() - when[0]

    assert took < 1.0
    assert sorted(results) == list(range(20))
    done = [k for k, r in results.items() if r.ok]
    running = [
        k for k, r in results.items() if r.error == "not finished: the run was stopped while its task was running"
    ]
    waiting = [k for k, r in results.items() if r.error == "not started: the run was stopped before its task began"]
    assert len(done) + len(running) + len(waiting) == 20, [r.error for r in results.values()]
    assert 1 <= len(done) <= 2 and 1 <= len(running) <= 2 and len(waiting) >= 16
    assert {k for k in done} | {k for k in running} >= {0, 1} - set(waiting)

    # A run stopped before it starts submits nothing.
    results, submitted = run(client, tasks_for(sources, tmp_path / "again"), stop=stop)
    assert submitted == []
    assert {r.error for r in results} == {"not started: the run was stopped before its task began"}


def descendants(pid):
    """Every process below `pid`, as /proc tells it now."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    parents[int(entry)] = int(stat.read().rsplit(")", 1)[1].split()[1])
            except OSError, ValueError:
                continue
    found, frontier = set(), {pid}
    while frontier:
        frontier = {child for child, parent in parents.items() if parent in frontier} - found
        found |= frontier
    return found


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


@pytest.mark.slow  # a command line with a cluster, killed
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="walks /proc")
def test_a_killed_command_line_leaves_no_process_and_writes_nothing_after(tmp_path, scene_pixels):
    pixels = np.kron(scene_pixels, np.ones((12, 12), np.uint8))
    sources = []
    for k in range(150):
        path = tmp_path / "in" / f"pic{k}.png"
        path.parent.mkdir(exist_ok=True)
        assert write_image(path, np.roll(pixels, 5 * k, axis=1))
        sources.append(str(path))
    out = tmp_path / "out"
    child = subprocess.Popen(
        [sys.executable, "-P", "-m", "orvandel", *sources, "-o", str(out), "--cluster", "local:2"],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    try:
        deadline = time.monotonic() + 120
        while len(list(out.glob("*-edges.png"))) < 4 and child.poll() is None and time.monotonic() < deadline:
            time.sleep(0.01)
        started = descendants(child.pid)
    finally:
        child.kill()
        child.wait()
    assert child.returncode == -signal.SIGKILL, "the run ended before it was killed: give it more files"
    assert len(started) >= 2  # the workers at least
    left = {path.name for path in out.iterdir()}

    deadline = time.monotonic() + 10
    while any(alive(pid) for pid in started) and time.monotonic() < deadline:
        time.sleep(0.05)
    survivors = [pid for pid in started if alive(pid)]
    for pid in survivors:
        os.kill(pid, signal.SIGKILL)
    assert not survivors
    time.sleep(0.2)
    assert {path.name for path in out.iterdir()} == left
    for name in left:
        if not name.startswith("."):
            assert read_image(out / name).shape == pixels.shape, name
