"""Batches of files: in this process, in a local process pool and on a Dask cluster of 2 worker processes."""

import os
import signal
import subprocess
import sys

import cv2
import numpy as np
import pytest

import orvandel
from orvandel import batch, cli
from orvandel._options import EdgeOptions
from tests.python.support import picture_files, read_image, write_image

GOOD = 4
# Each kind of bad input and what a user is told about it.
BAD = {
    "missing.png": "no such file",
    "folder.png": "is a folder, not an image file",
    "empty.png": "the file is empty (0 bytes)",
    "text.png": "not an image file OpenCV can decode",
}


@pytest.fixture(scope="module")
def client():
    """Two single-threaded worker processes on loopback, shared by the module's tests."""
    distributed = pytest.importorskip("distributed")
    cluster = batch.start_local_cluster(2)
    try:
        with distributed.Client(cluster, timeout=30) as client:
            client.wait_for_workers(2, timeout=60)
            yield client
    finally:
        cluster.close(timeout=30)


@pytest.fixture
def mixed(tmp_path, scene_pixels):
    """Good pictures with one file of each bad kind among them."""
    paths = picture_files(tmp_path / "in", scene_pixels, GOOD)
    (tmp_path / "in" / "folder.png").mkdir()
    (tmp_path / "in" / "empty.png").write_bytes(b"")
    (tmp_path / "in" / "text.png").write_text("not an image")
    for k, name in enumerate(BAD):
        paths.insert(2 * k + 1, str(tmp_path / "in" / name))
    return paths


def folder_bytes(folder):
    """The outputs in a folder by name; the manifest, which records when each was written, left out."""
    return {path.name: path.read_bytes() for path in sorted(folder.iterdir()) if path.name != batch.MANIFEST_NAME}


@pytest.mark.slow  # a cluster of worker processes: about 40 s for the module's cluster tests
def test_every_way_writes_the_same_bits_and_reports_each_bad_file(client, mixed, tmp_path):
    ways = {"here": {"jobs": 1}, "pool": {"jobs": 2}, "cluster": {"client": client}}
    written = {}
    for way, how in ways.items():
        results = batch.edge_files(mixed, tmp_path / way, 15, 45, blur=2, stages=True, **how)
        assert [r.source for r in results] == mixed
        for r in results:
            name = os.path.basename(r.source)
            if name in BAD:
                assert (r.written, r.error) == (None, BAD[name])
            else:
                assert (r.written, r.error) == (str(tmp_path / way / name.replace(".png", "-edges.png")), None)
        written[way] = folder_bytes(tmp_path / way)
    assert len(written["here"]) == GOOD * 6
    assert written["pool"] == written["here"]
    assert written["cluster"] == written["here"]
    for source in mixed:
        if os.path.basename(source) not in BAD:
            edges = read_image(tmp_path / "cluster" / os.path.basename(source).replace(".png", "-edges.png"))
            np.testing.assert_array_equal(edges, as_bytes(orvandel.canny(source, 15, 45, blur=2)))


def as_bytes(edges):
    """An edge map as its file holds it."""
    return np.where(edges, 255, 0).astype(np.uint8)


def stderr_lines(text):
    return sorted(text.splitlines())


@pytest.mark.slow  # a cluster of worker processes: about 40 s for the module's cluster tests
def test_command_line_on_a_cluster_says_what_the_local_path_says(client, mixed, tmp_path, capsys):
    runs = {}
    for way, option in {"local": ["-j", "1"], "cluster": ["--scheduler", client.scheduler.address]}.items():
        status = cli.main([*mixed, "-o", str(tmp_path / way), *option])
        runs[way] = (status, stderr_lines(capsys.readouterr().err), folder_bytes(tmp_path / way))
    assert runs["cluster"] == runs["local"]
    status, lines, files = runs["local"]
    assert status == 1
    # A folder on the command line stands for the images in it, and folder.png holds none.
    bad_files = {name: reason for name, reason in BAD.items() if name != "folder.png"}
    assert lines == sorted(
        [f"orvandel: {tmp_path / 'in' / name}: {reason}" for name, reason in bad_files.items()]
        + [f"orvandel: {tmp_path / 'in' / 'folder.png'}: no image files in this folder"]
        + [f"orvandel: {len(bad_files)} of {len(mixed) - 1} files failed"]
    )
    assert len(files) == GOOD


@pytest.mark.slow  # a cluster of worker processes: about 40 s for the module's cluster tests
def test_a_local_cluster_for_one_run_starts_and_stops_quietly(mixed, tmp_path):
    pytest.importorskip("distributed")
    runs = {}
    for way, option in {"local": ["-j", "1"], "cluster": ["--cluster", "local:2"]}.items():
        result = subprocess.run(
            [sys.executable, "-P", "-m", "orvandel", *mixed, "-o", str(tmp_path / way), *option],
            capture_output=True,
            text=True,
            timeout=120,
            check=False,
        )
        runs[way] = (result.returncode, result.stdout, stderr_lines(result.stderr), folder_bytes(tmp_path / way))
    assert runs["cluster"] == runs["local"]
    assert runs["local"][0] == 1


@pytest.mark.slow  # a cluster of worker processes: about 40 s for the module's cluster tests
def test_a_worker_killed_mid_batch_loses_nothing(client, tmp_path, scene_pixels):
    sources = picture_files(tmp_path / "in", np.kron(scene_pixels, np.ones((12, 12), np.uint8)), 24)
    out = tmp_path / "out"
    out.mkdir()
    options = EdgeOptions(20, 60, threads=1)
    tasks = [batch.EdgeTask(s, str(out / f"{k}-edges.png"), options) for k, s in enumerate(sources)]
    victim = next(iter(client.run(os.getpid).values()))
    killed_after = []

    def on_done(index, result):
        if not killed_after:
            os.kill(victim, signal.SIGKILL)
            killed_after.append(index)

    try:
        results = batch.run_tasks(tasks, client=client, on_done=on_done)
    finally:
        client.wait_for_workers(2, timeout=60)

    assert killed_after
    assert [r.source for r in results] == sources
    assert all(r.ok for r in results), [r.error for r in results if not r.ok]
    for k, source in enumerate(sources):
        np.testing.assert_array_equal(read_image(out / f"{k}-edges.png"), as_bytes(orvandel.canny(source, 20, 60)))
    assert {p.name for p in out.iterdir() if not p.name.startswith(".")} == {f"{k}-edges.png" for k in range(24)}


@pytest.mark.slow  # a cluster of worker processes: about 40 s for the module's cluster tests
@pytest.mark.parametrize("where", ["here", "cluster"])
def test_skip_existing_resumes_an_interrupted_batch(client, tmp_path, scene_pixels, capfd, where):
    sources = picture_files(tmp_path / "in", scene_pixels, 6)
    out = tmp_path / "out"
    how = ["-j", "1"] if where == "here" else ["--scheduler", client.scheduler.address]
    command = [*sources, "-o", str(out), "--skip-existing", *how]
    assert cli.main(command) == 0
    complete = folder_bytes(out)
    # What an interruption, a copy that stopped half-way, a machine that lost
    # power before the data reached the disk, or another tool leaves behind.
    names = sorted(complete)
    (out / names[0]).unlink()
    (out / names[1]).write_bytes(b"")
    (out / names[2]).write_bytes(complete[names[2]][:60])
    (out / names[3]).write_bytes(bytes(len(complete[names[3]])))
    assert write_image(out / names[4], np.zeros((56, 71), np.uint8))  # one column short of the 56 x 72 edge map
    before = {name: (out / name).stat().st_ino for name in names[1:]}
    capfd.readouterr()

    assert cli.main(command) == 0

    assert capfd.readouterr() == ("", "")  # the decoder's complaint about the cut-off file stays off the terminal
    # A file made again is renamed into place: a new inode under the old name.
    kept = {name for name, inode in before.items() if (out / name).stat().st_ino == inode}
    assert kept == set(names[5:])
    assert folder_bytes(out) == complete
    results = batch.edge_files(sources, out, 20, 60, client=client, skip_existing=True)
    assert [(r.skipped, r.written, r.error) for r in results] == [(True, None, None)] * 6


def test_skip_existing_redoes_a_file_whose_header_states_no_size(tmp_path, scene_pixels):
    # The header reader does not size OpenEXR: read without a pixel limit, it is done again every time.
    source = tmp_path / "scene.exr"
    source.write_bytes(cv2.imencode(".exr", scene_pixels.astype(np.float32))[1].tobytes())
    output = str(tmp_path / "out" / "scene-edges.png")
    for _ in range(2):
        [result] = batch.edge_files([source], tmp_path / "out", 20, 60, jobs=1, skip_existing=True, max_pixels=0)
        assert (result.skipped, result.written, result.error) == (False, output, None)


def in_a_child(code, *args):
    """What `code` prints, run by a fresh interpreter: no thread, hook or open file of the test run's."""
    result = subprocess.run(
        [sys.executable, "-P", "-c", code, *map(str, args)], capture_output=True, text=True, timeout=120, check=False
    )
    assert (result.returncode, result.stderr) == (0, ""), result.stderr
    return result.stdout


def test_a_task_computes_on_one_thread(tmp_path, scene_pixels):
    """Threads a task leaves behind (a pool of its own or of OpenCV's) would compete with the other workers
    for the cores."""
    source = tmp_path / "big.png"
    assert write_image(source, np.dstack([np.kron(scene_pixels, np.ones((40, 40), np.uint8))] * 3))
    code = (
        "import os, sys; from orvandel import batch\n"
        "for stages in (False, True):\n"
        "    [r] = batch.edge_files([sys.argv[1]], sys.argv[2], 20, 60, jobs=1, stages=stages); assert r.ok, r.error\n"
        "    print(len(os.listdir('/proc/self/task')))"
    )
    assert in_a_child(code, source, tmp_path / "out") == "1\n1\n"


def test_a_task_opens_its_input_once(tmp_path, scene_file):
    """Counted by the interpreter's own "open" audit events: whoever opens the file, through whatever
    function, is seen."""
    code = """
import os, sys
from orvandel import batch
from orvandel._options import EdgeOptions

source, out = sys.argv[1], sys.argv[2]
opened = []
sys.addaudithook(lambda event, args: event == "open" and isinstance(args[0], (str, bytes))
                 and os.fsdecode(args[0]) == source and opened.append(args[1]))
options = EdgeOptions(20, 60, threads=1)
for name, how in [
    ("edges", {}),
    ("stages and timings", {"stages_dir": out, "timings": True}),
    ("skip_existing, nothing there yet", {"skip_existing": True}),
]:
    opened.clear()
    result = batch.run_task(batch.EdgeTask(source, os.path.join(out, name + ".png"), options, **how))
    assert result.ok and not result.skipped, result
    print(name, len(opened))
"""
    lines = in_a_child(code, scene_file, tmp_path).splitlines()
    assert lines == ["edges 1", "stages and timings 1", "skip_existing, nothing there yet 1"]


def test_edge_files_refuses_two_inputs_with_one_output_name(tmp_path):
    with pytest.raises(ValueError, match=r"would both be written as x-edges\.png"):
        batch.edge_files(["a/x.png", "b/x.jpg"], tmp_path, 20, 60)
    assert list(tmp_path.iterdir()) == []


def test_files_are_read_at_their_own_depth(tmp_path, scene_pixels):
    """Detail below a 16-bit file's eighth bit reaches the edges, and the blurred stage keeps it."""
    pixels = (scene_pixels.astype(np.uint16) * 3 + 4000) * 4 + np.arange(72, dtype=np.uint16) % 3
    source = tmp_path / "deep.png"
    assert write_image(source, pixels)
    read = read_image(source)
    assert read.dtype == np.uint16
    expected = orvandel.canny(read, 30, 90, thresholds="absolute")
    assert not np.array_equal(expected, orvandel.canny(read >> 8, 30, 90, thresholds="absolute"))
    [result] = batch.edge_files(
        [source], tmp_path / "out", 30, 90, thresholds="absolute", jobs=1, stages=True, fmt="tif"
    )
    assert (result.written, result.error) == (str(tmp_path / "out" / "deep-edges.tif"), None)
    np.testing.assert_array_equal(read_image(result.written), as_bytes(expected))
    blurred = read_image(tmp_path / "out" / "deep-1-blurred.tif")
    assert blurred.dtype == np.uint16 and blurred.shape == pixels.shape
    assert blurred.min() > 16000


def test_edge_files_computes_in_the_arithmetic_asked_for_in_worker_processes_too(tmp_path, scene_pixels):
    """On this 16-bit picture the exact and the float32 chains differ on a few pixels: each run's edges
    are canny's in its own arithmetic, from the one-call detector and from the stages alike."""
    pixels = (scene_pixels.astype(np.uint16) * 3 + 4000) * 4 + np.arange(72, dtype=np.uint16) % 3
    sources = [str(tmp_path / f"deep{k}.png") for k in range(2)]
    for source in sources:
        assert write_image(source, pixels)
    expected = {
        a: as_bytes(orvandel.canny(pixels, 30, 90, thresholds="absolute", arithmetic=a)) for a in ("exact", "float32")
    }
    assert not np.array_equal(expected["exact"], expected["float32"])
    for arithmetic in ("auto", "exact", "float32"):
        for stages in (False, True):
            out = tmp_path / f"{arithmetic}-{stages}"
            results = batch.edge_files(
                sources, out, 30, 90, thresholds="absolute", jobs=2, stages=stages, arithmetic=arithmetic
            )
            for result in results:
                assert result.error is None
                want = expected["float32" if arithmetic == "float32" else "exact"]
                np.testing.assert_array_equal(read_image(result.written), want, err_msg=f"{arithmetic} {stages}")
    with pytest.raises(ValueError, match="arithmetic must be one of 'auto', 'exact', 'float32', got 'float64'"):
        batch.edge_files(sources, tmp_path / "no", arithmetic="float64")


def test_edge_files_names_its_outputs_by_format_and_refuses_an_unknown_one(tmp_path, scene_file):
    with pytest.raises(ValueError, match=r"fmt must be an image format orvandel writes \(png, tif"):
        batch.edge_files([scene_file], tmp_path / "out", fmt="gif")
    assert not (tmp_path / "out").exists()
    [result] = batch.edge_files([scene_file], tmp_path / "out", fmt="JPG", mode="valid", jobs=1)
    assert result.written == str(tmp_path / "out" / "scene-edges.jpg")
    assert read_image(result.written).shape == (50, 66)


@pytest.mark.parametrize(
    "settings",
    [
        {},
        {"thin": True},
        {"thresholds": "absolute", "blur": 2},
        {"thresholds": "quantile", "low": 0.7, "high": 0.9},
        {"blur": 3, "mode": "nearest"},
        {"mode": "constant", "cval": 40},
        {"mode": "valid"},
        {"sigma": 1.2},
        {"arithmetic": "float32"},
    ],
    ids=["default", "thin", "absolute-blur-2", "quantile", "blur-3-nearest", "constant", "valid", "sigma", "float32"],
)
def test_each_file_gets_canny_s_edges_for_every_setting(tmp_path, scene_pixels, settings):
    # 8- and 16-bit files take one native call from bytes to edge map; a float
    # file, and settings the exact chain does not take, go through canny's own path.
    deep = (scene_pixels.astype(np.uint16) * 3 + 4000) * 4 + np.arange(72, dtype=np.uint16) % 3
    pictures = {"gray.png": scene_pixels, "deep.png": deep, "float.tif": scene_pixels.astype(np.float32) / 7}
    for name, pixels in pictures.items():
        assert write_image(tmp_path / name, pixels)
    settings = {"low": 20, "high": 60} | settings
    results = batch.edge_files([tmp_path / name for name in pictures], tmp_path / "out", jobs=1, **settings)
    for name, result in zip(pictures, results, strict=True):
        assert result.error is None, result.error
        expected = orvandel.canny(read_image(tmp_path / name), **settings)
        np.testing.assert_array_equal(read_image(result.written), as_bytes(expected), err_msg=name)
