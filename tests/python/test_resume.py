"""Resuming a batch: an output is kept only when made from the same input with the same settings, untouched since.

Whether a file was made again is read off the disk, not off the results: an
output is written under a temporary name and renamed into place, so a file
made again has a new inode under its old name.
"""

import json
import os
import threading
import warnings

import numpy as np
import pytest

import orvandel
from orvandel import batch, cli
from orvandel._names import edge_outputs
from orvandel._options import EdgeOptions
from tests.python.support import encode, output_names, picture_files, read_image, write_image

COUNT = 3
OPTIONS = EdgeOptions(threads=batch.TASK_THREADS)


@pytest.fixture
def sources(tmp_path, scene_pixels):
    return picture_files(tmp_path / "in", scene_pixels, COUNT, shift=9)


def snapshot(folder):
    """Which file each output name holds, and since when."""
    return {name: ((folder / name).stat().st_ino, (folder / name).stat().st_mtime_ns) for name in output_names(folder)}


def edge_names(fmt="png"):
    return [f"pic{k}-edges.{fmt}" for k in range(COUNT)]


def as_arguments(keywords, out):
    """The command line's options for edge_files' keywords."""
    arguments = []
    for key, value in keywords.items():
        if key == "stages":
            arguments += ["--stages", str(out if value is True else value)]
        elif value is True:
            arguments.append(f"--{key}")
        else:
            arguments += ["--format" if key == "fmt" else f"--{key.replace('_', '-')}", str(value)]
    return arguments


def library(sources, out, **keywords):
    return batch.edge_files(sources, out, jobs=1, skip_existing=True, **keywords)


def command_line(sources, out, **keywords):
    assert cli.main([*sources, "-o", f"{out}/", "-j", "1", "--skip-existing", *as_arguments(keywords, out)]) == 0


WAYS = {"edge_files": library, "cli": command_line}

# Each pair of runs differs in one setting that changes the bits or the files written.
CHANGED = {
    "low": ({}, {"low": 10}),
    "high": ({}, {"high": 50}),
    "thresholds": ({}, {"thresholds": "absolute"}),
    "thin": ({}, {"thin": True}),
    "blur": ({}, {"blur": 2}),
    "sigma": ({}, {"sigma": 1.4}),
    "sigma value": ({"sigma": 1.4}, {"sigma": 1.5}),
    "mode": ({}, {"mode": "nearest"}),
    "cval": ({"mode": "constant"}, {"mode": "constant", "cval": 255}),
    "arithmetic": ({}, {"arithmetic": "float32"}),
    "format": ({}, {"fmt": "tif"}),
    "stages written": ({}, {"stages": True}),
    "stages elsewhere": ({"stages": True}, {"stages": "STAGES"}),
}


@pytest.mark.parametrize("way", WAYS)
@pytest.mark.parametrize("first, then", CHANGED.values(), ids=CHANGED.keys())
def test_a_changed_setting_makes_every_file_again(sources, tmp_path, way, first, then):
    out = tmp_path / "out"
    then = {key: str(tmp_path / "st") if value == "STAGES" else value for key, value in then.items()}
    WAYS[way](sources, out, **first)
    before = snapshot(out)
    WAYS[way](sources, out, **then)
    after = snapshot(out)
    names = edge_names(then.get("fmt", "png"))
    assert all(after[name] != before.get(name) for name in names)
    for source, name in zip(sources, names, strict=True):
        expected = orvandel.canny(source, **{k: v for k, v in then.items() if k not in ("fmt", "stages")})
        np.testing.assert_array_equal(read_image(out / name), np.where(expected, 255, 0).astype(np.uint8))


@pytest.mark.parametrize("way", WAYS)
def test_an_unchanged_batch_is_kept_untouched(sources, tmp_path, way):
    """The thread count and the limits change no bit: they are no reason to redo a file."""
    out = tmp_path / "out"
    WAYS[way](sources, out, stages=True, thin=True)
    before = snapshot(out)
    manifest = (out / batch.MANIFEST_NAME).stat().st_mtime_ns
    WAYS[way](sources, out, stages=True, thin=True, max_pixels=10**6)
    assert snapshot(out) == before
    assert len(before) == COUNT * 6
    assert (out / batch.MANIFEST_NAME).stat().st_mtime_ns == manifest  # nothing new to record
    results = batch.edge_files(sources, out, jobs=2, skip_existing=True, stages=True, thin=True)
    assert [(r.skipped, r.written, r.error) for r in results] == [(True, None, None)] * COUNT


def black(path):
    assert write_image(path, np.zeros((56, 72), np.uint8))


def renamed_over_as_it_was(path):
    """The same bytes under the same name, size and modification time: only the inode tells it is another file."""
    info = path.stat()
    copy = path.with_name("copy")
    copy.write_bytes(path.read_bytes())
    os.replace(copy, path)
    os.utime(path, ns=(info.st_atime_ns, info.st_mtime_ns))


def zeroed_in_place(path):
    """The bytes a lost write can leave, with the file's size, inode and modification time all as they were."""
    info = path.stat()
    path.write_bytes(bytes(info.st_size))
    os.utime(path, ns=(info.st_atime_ns, info.st_mtime_ns))


DAMAGE = {
    "black, of the right size": black,
    "renamed over, as it was": renamed_over_as_it_was,
    "zeroed in place": zeroed_in_place,
    "removed": os.unlink,
}


@pytest.mark.parametrize("damage", DAMAGE.values(), ids=DAMAGE.keys())
@pytest.mark.parametrize("which", ["pic1-edges.png", "pic1-3-suppressed.png"])
def test_an_output_that_is_not_the_file_written_is_made_again(sources, tmp_path, damage, which):
    out = tmp_path / "out"
    library(sources, out, stages=True)
    expected = (out / which).read_bytes()
    damage(out / which)
    results = library(sources, out, stages=True)
    assert [r.skipped for r in results] == [True, False, True]
    assert (out / which).read_bytes() == expected


def pgm(pixels):
    """A binary PGM: two of the same dims have the same size, whatever their pixels."""
    rows, cols = pixels.shape
    return f"P5\n{cols} {rows}\n255\n".encode() + pixels.tobytes()


def rewritten(path, pixels):
    path.write_bytes(encode(".png", pixels))


def renamed_over_with_its_size_and_time(path, pixels):
    info = path.stat()
    new = path.with_name("new")
    new.write_bytes(pgm(pixels))
    assert new.stat().st_size == info.st_size
    os.replace(new, path)
    os.utime(path, ns=(info.st_atime_ns, info.st_mtime_ns))


@pytest.mark.parametrize(
    "name, write, replace",
    [
        ("scene.png", lambda pixels: encode(".png", pixels), rewritten),
        ("scene.pgm", pgm, renamed_over_with_its_size_and_time),
    ],
    ids=["rewritten in place", "renamed over with its size and time"],
)
def test_an_input_replaced_under_its_name_is_made_again(tmp_path, scene_pixels, name, write, replace):
    """First read while still being copied: its lower rows as a decoder leaves a file cut short."""
    source = tmp_path / name
    partial = scene_pixels.copy()
    partial[30:] = 128
    source.write_bytes(write(partial))
    out = tmp_path / "out"
    library([source], out)
    replace(source, scene_pixels)
    [result] = library([source], out)
    assert (result.skipped, result.error) == (False, None)
    expected = np.where(orvandel.canny(scene_pixels), 255, 0).astype(np.uint8)
    np.testing.assert_array_equal(read_image(out / "scene-edges.png"), expected)
    [result] = library([source], out)
    assert result.skipped


def another_version(path):
    held = json.loads(path.read_text())
    held["version"] += 1
    path.write_text(json.dumps(held))


def first_record_garbled(path):
    held = json.loads(path.read_text())
    held["files"]["pic0-edges.png"]["input"] = ["a", "b", "c"]
    path.write_text(json.dumps(held))


CORRUPT = {
    "empty": lambda path: path.write_bytes(b""),
    "cut short": lambda path: path.write_bytes(path.read_bytes()[:40]),
    "not json": lambda path: path.write_bytes(b"\xff\xfe not json"),
    "a list": lambda path: path.write_text("[]"),
    "another version": another_version,
    "a record garbled": first_record_garbled,
    "unreadable": lambda path: path.chmod(0),
}


@pytest.mark.parametrize("corrupt", CORRUPT.values(), ids=CORRUPT.keys())
def test_a_manifest_that_cannot_be_trusted_records_nothing(sources, tmp_path, corrupt):
    out = tmp_path / "out"
    library(sources, out)
    manifest = out / batch.MANIFEST_NAME
    corrupt(manifest)
    if corrupt is CORRUPT["unreadable"] and os.access(manifest, os.R_OK):
        pytest.skip("running as root: no file is unreadable")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        results = library(sources, out)
    assert [(r.skipped, r.error) for r in results] == [(False, None)] * COUNT
    assert [r.skipped for r in library(sources, out)] == [True] * COUNT  # recorded anew


def test_a_manifest_that_cannot_be_written_is_said_once_and_the_outputs_stand(sources, tmp_path, capsys):
    out = tmp_path / "out"
    (out / batch.MANIFEST_NAME).mkdir(parents=True)
    with pytest.warns(RuntimeWarning) as said:
        results = library(sources, out)
    assert [(r.written is not None, r.error) for r in results] == [(True, None)] * COUNT
    assert len(said) == 1
    assert str(said[0].message).startswith(f"cannot record which files are done in {out / batch.MANIFEST_NAME}: ")
    assert output_names(out) == edge_names()  # no temporary file left behind

    assert cli.main([*sources, "-o", str(out), "-j", "1", "--skip-existing"]) == 0
    [line] = capsys.readouterr().err.splitlines()
    assert line.startswith(f"orvandel: cannot record which files are done in {out / batch.MANIFEST_NAME}: ")
    assert "resuming will make the files of this run again" in line


def recorded(out):
    return sorted(json.loads((out / batch.MANIFEST_NAME).read_text())["files"])


def test_an_interrupted_run_records_what_finished(sources, tmp_path):
    out = tmp_path / "out"
    bad = tmp_path / "in" / "bad.png"
    bad.write_text("not an image")
    inputs = [*sources, str(bad)]
    tasks = batch.edge_tasks(inputs, edge_outputs(inputs, out), OPTIONS, skip_existing=True)
    out.mkdir()
    finished = []

    def interrupt(index, result):
        finished.append(index)
        if len(finished) == 2:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        batch.run_batch(tasks, jobs=1, on_done=interrupt)
    assert recorded(out) == edge_names()[:2]

    results = library(inputs, out)
    assert [(r.skipped, r.ok) for r in results] == [(True, True), (True, True), (False, True), (False, False)]
    assert recorded(out) == edge_names()  # the failed file has none


def test_files_not_started_keep_their_records_and_a_failed_file_whose_outputs_changed_loses_its(sources, tmp_path):
    out = tmp_path / "out"
    library(sources, out)
    stop = threading.Event()
    stop.set()  # as a signal before the first file would
    tasks = batch.edge_tasks(sources, edge_outputs(sources, out), OPTIONS, skip_existing=True)
    results = batch.run_batch(tasks, jobs=1, stop=stop)
    assert [(r.skipped, r.error is None) for r in results] == [(False, False)] * COUNT
    assert recorded(out) == edge_names()
    assert [r.skipped for r in library(sources, out)] == [True] * COUNT

    black(out / "pic2-edges.png")
    os.unlink(sources[2])
    results = library(sources, out)
    assert results[2].error == "no such file"
    assert recorded(out) == edge_names()[:2]
