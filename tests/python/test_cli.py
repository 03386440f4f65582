"""The command line: outputs, stages, folders, formats and depths, parallel runs, bad files and usage errors."""

import os
import subprocess
import sys

import cv2
import numpy as np
import pytest

import orvandel
from orvandel import cli, to_numpy
from orvandel._edges import edge_stages
from orvandel.batch import MANIFEST_NAME
from tests.python.support import ROOT, output_names, read_image, write_image


def run(*args, cwd=None):
    env = dict(os.environ)  # PYTHONPATH names the package conftest.py chose
    return subprocess.run(
        [sys.executable, "-P", "-m", "orvandel", *map(str, args)], capture_output=True, text=True, env=env, cwd=cwd
    )


@pytest.fixture
def batch(tmp_path, scene_pixels):
    """Four good pictures (variations of the scene) and two bad files among them."""
    folder = tmp_path / "in"
    folder.mkdir()
    paths = []
    for k in range(4):
        path = folder / f"pic{k}.png"
        assert write_image(path, np.roll(scene_pixels, 5 * k, axis=1))
        paths.append(path)
    (folder / "broken.png").write_text("not an image")
    paths.insert(2, folder / "broken.png")
    paths.append(folder / "missing.png")
    return paths


def test_one_input_writes_the_edge_map_to_out_and_keeps_stdout_clean(scene_file, tmp_path):
    out = tmp_path / "new" / "edges.png"
    result = run(scene_file, "-o", out, "--low", 15, "--high", 45, "--blur", 2)
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
    expected = orvandel.canny(scene_file, 15, 45, blur=2)
    assert expected.dtype == np.bool_ and expected.any()
    np.testing.assert_array_equal(read_image(out), np.where(expected, 255, 0).astype(np.uint8))


@pytest.mark.parametrize(
    ("extra", "loaded"),
    [(None, "False False"), ("photo.jpg", "False True"), ("float.tif", "True True")],
    ids=["png-8-and-16-bit", "and-a-jpeg", "and-a-float-tiff"],
)
def test_a_batch_loads_numpy_and_opencvs_codecs_only_for_files_that_need_them(tmp_path, scene_pixels, extra, loaded):
    # Together a third and a half of a command line's start: plain gray PNGs are
    # read and written without OpenCV's codecs, and integer images need no NumPy.
    inputs = [tmp_path / "gray.png", tmp_path / "deep.png"]
    assert write_image(inputs[0], scene_pixels)
    assert write_image(inputs[1], scene_pixels.astype(np.uint16) * 257)
    if extra is not None:
        inputs.append(tmp_path / extra)
        assert write_image(inputs[-1], scene_pixels if extra.endswith("jpg") else scene_pixels / np.float32(3))
    code = f"""
import sys
from orvandel import cli
before = "numpy" in sys.modules
status = cli.main({[str(p) for p in inputs] + ["-o", str(tmp_path / "out") + "/", "-j", "2"]!r})
print(before, status, "numpy" in sys.modules, "libopencv_imgcodecs" in open("/proc/self/maps").read())
"""
    done = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True, env=dict(os.environ))
    before, *after = done.stdout.split()
    if before == "True":  # the sanitized run's start-up imports NumPy into every interpreter
        after[1] = loaded.split()[0]
    assert after == ["0", *loaded.split()], done.stderr
    assert sorted(output_names(tmp_path / "out")) == sorted(f"{p.stem}-edges.png" for p in inputs)


def test_version():
    result = run("--version")
    assert (result.returncode, result.stdout, result.stderr) == (0, f"orvandel {orvandel.__version__}\n", "")


@pytest.mark.parametrize(
    "options, keywords",
    [
        ([], {}),
        (["--mode", "nearest", "--thin"], {"mode": "nearest", "thin": True}),
        (["--mode", "constant", "--cval", "255"], {"mode": "constant", "cval": 255.0}),
        (["--mode", "valid", "--blur", "2"], {"mode": "valid", "blur": 2}),
        (["--sigma", "1.4", "--low", "10", "--high", "30"], {"sigma": 1.4, "low": 10.0, "high": 30.0}),
        (["--thresholds", "quantile"], {"thresholds": "quantile"}),
        (
            ["--thresholds", "quantile", "--low", "0.5", "--high", "0.95"],
            {"thresholds": "quantile", "low": 0.5, "high": 0.95},
        ),
        (
            ["--thresholds", "absolute", "--low", "40", "--high", "120"],
            {"thresholds": "absolute", "low": 40.0, "high": 120.0},
        ),
    ],
)
def test_the_edge_map_is_cannys_of_the_same_settings(scene_file, scene_pixels, tmp_path, options, keywords):
    """Same size by default; --mode valid trims the chain's reach from every side."""
    out = tmp_path / "e.png"
    assert cli.main([str(scene_file), "-o", str(out), *options]) == 0
    expected = orvandel.canny(scene_pixels, **keywords)
    # Two blur passes reach 2 pixels each, the Sobel operator 1 more.
    assert expected.shape == ((46, 62) if keywords.get("mode") == "valid" else (56, 72))
    np.testing.assert_array_equal(read_image(out), np.where(expected, 255, 0).astype(np.uint8))


def test_one_input_into_a_directory(scene_file, tmp_path):
    assert cli.main([str(scene_file), "-o", str(tmp_path) + "/"]) == 0
    assert (tmp_path / "scene-edges.png").is_file()


def test_a_bad_file_is_reported_and_the_others_go_on(batch, tmp_path):
    out = tmp_path / "out"
    result = run(*batch, "-o", out, "-j", 1)
    assert result.returncode == 1
    assert f"orvandel: {batch[2]}: not an image file OpenCV can decode\n" in result.stderr
    assert f"orvandel: {batch[-1]}: no such file" in result.stderr
    assert "2 of 6 files failed" in result.stderr
    assert output_names(out) == [f"pic{k}-edges.png" for k in range(4)]
    assert result.stdout == ""


def test_parallel_run_is_identical_to_serial(batch, tmp_path):
    outputs = {}
    for jobs in (1, 2):
        out, stages = tmp_path / f"out{jobs}", tmp_path / f"stages{jobs}"
        assert cli.main([*map(str, batch), "-o", str(out), "--stages", str(stages), "-j", str(jobs)]) == 1
        outputs[jobs] = {
            p.relative_to(tmp_path / f"{p.parent.name}"): p.read_bytes()
            for p in [*out.iterdir(), *stages.iterdir()]
            if p.name != MANIFEST_NAME
        }
    assert len(outputs[1]) == 4 * 6
    assert outputs[1] == outputs[2]


def test_stages_are_written_in_order(scene_file, tmp_path):
    out = tmp_path / "edges.png"
    assert cli.main([str(scene_file), "-o", str(out), "--stages", str(tmp_path / "st")]) == 0
    names = [
        "scene-1-blurred.png",
        "scene-2-sobel.png",
        "scene-3-suppressed.png",
        "scene-4-thresholded.png",
        "scene-5-edges.png",
    ]
    assert sorted(os.listdir(tmp_path / "st")) == names
    pixels = {n: read_image(tmp_path / "st" / n) for n in names}
    assert set(np.unique(pixels["scene-4-thresholded.png"])) <= {0, 50, 255}
    assert np.array_equal(pixels["scene-5-edges.png"], read_image(out))
    assert {p.shape for p in pixels.values()} == {(56, 72)}


def test_timings_and_progress(batch, tmp_path, capsys):
    pytest.importorskip("tqdm")
    good = [str(p) for p in batch if p.stem.startswith("pic")]
    assert cli.main([*good, "-o", str(tmp_path / "o"), "--timings", "--progress", "-j", "1"]) == 0
    captured = capsys.readouterr()
    bars = captured.err.split("\r")
    assert bars[1].startswith("  0%") and " 0/4 " in bars[1]
    assert bars[-1].startswith("100%") and " 4/4 " in bars[-1] and "file/s]" in bars[-1]
    for step in ("read", "blur", "sobel", "suppress", "hysteresis", "write"):
        assert captured.out.count(f"  {step} ") == 4
    assert str(tmp_path / "o" / "pic0-edges.png") in captured.out


def test_timings_reach_a_pipe_whole(scene_file, tmp_path):
    # The process leaves by os._exit once the run is done: what it printed is flushed first.
    result = run(scene_file, "-o", tmp_path / "e.png", "--timings")
    assert (result.returncode, result.stderr) == (0, "")
    lines = result.stdout.splitlines()
    assert lines[0] == f"{scene_file}:"
    assert lines[-1].split()[0] == "total"


def test_a_bad_file_is_said_above_the_bar(batch, tmp_path, capsys):
    pytest.importorskip("tqdm")
    assert cli.main([*map(str, batch), "-o", str(tmp_path / "o"), "--progress", "-j", "1"]) == 1
    lines = capsys.readouterr().err.splitlines()
    # Each message has a line of its own, the bar redrawn after it, never torn by it.
    for bad in (batch[2], batch[-1]):
        [line] = [line for line in lines if str(bad) in line]
        assert line.startswith(f"orvandel: {bad}: "), line
    assert lines[-1] == "orvandel: 2 of 6 files failed"


def test_without_tqdm_there_is_no_bar(batch, tmp_path, monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "tqdm", None)
    good = [str(p) for p in batch if p.stem.startswith("pic")]
    with pytest.raises(SystemExit) as info:
        cli.main([*good, "-o", str(tmp_path / "o"), "--progress"])
    assert info.value.code == 2
    assert "--progress needs tqdm, which is not installed: pip install tqdm" in capsys.readouterr().err
    assert not (tmp_path / "o").exists()
    assert cli.main([*good, "-o", str(tmp_path / "o"), "-j", "1"]) == 0
    assert capsys.readouterr() == ("", "")


@pytest.mark.parametrize("extra", [["--timings"], ["--stages", "{tmp}/st"], ["--thin", "--timings"]])
def test_the_stage_sequence_writes_the_one_call_detectors_bits(scene_file, tmp_path, extra):
    thin = ["--thin"] if "--thin" in extra else []
    edges = {}
    for way, options in {"one call": thin, "stages": [a.replace("{tmp}", str(tmp_path)) for a in extra]}.items():
        out = tmp_path / f"{way}.png"
        assert cli.main([str(scene_file), "-o", str(out), "--blur", "2", "--low", "15", *options]) == 0
        edges[way] = out.read_bytes()
    assert edges["stages"] == edges["one call"]


def test_no_descriptor_is_redirected(scene_file, tmp_path, monkeypatch, capsys):
    def refuse(*args):
        raise AssertionError(f"a file descriptor was duplicated: {args}")

    for options in ([], ["--stages", str(tmp_path / "st"), "--timings"]):
        with monkeypatch.context() as patched:
            patched.setattr(os, "dup", refuse)
            patched.setattr(os, "dup2", refuse)
            status = cli.main([str(scene_file), "-o", str(tmp_path / "e.png"), "-j", "1", *options])
        assert status == 0
    # With nothing redirected, a console line of the native blur would reach the real standard output.
    result = run(scene_file, "-o", tmp_path / "e.png", "--stages", tmp_path / "st", "--timings", "--blur", "3")
    assert result.returncode == 0
    assert "gaussian_blur" not in result.stdout
    assert result.stdout.splitlines()[0] == f"{scene_file}:"


@pytest.mark.parametrize("jobs", ["1", "2"])
def test_show_opens_each_edge_map(batch, tmp_path, monkeypatch, jobs):
    shown = []
    monkeypatch.setattr(cli, "imshow", lambda t, title: shown.append((title, to_numpy(t, copy=True))))
    good = [str(p) for p in batch if p.stem.startswith("pic")]
    assert cli.main([*good, "-o", str(tmp_path / "o"), "--show", "-j", jobs]) == 0
    assert [title for title, _ in shown] == good
    for k, (_, pixels) in enumerate(shown):
        np.testing.assert_array_equal(pixels, to_numpy(orvandel.imread(str(tmp_path / "o" / f"pic{k}-edges.png"))))


def test_show_without_a_display_still_writes_and_says_why(scene_file, tmp_path):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
    result = subprocess.run(
        [sys.executable, "-P", "-m", "orvandel", str(scene_file), "-o", str(tmp_path / "e.png"), "--show"],
        capture_output=True,
        text=True,
        env=env,
    )
    assert result.returncode == 1
    assert result.stderr.startswith(f"orvandel: cannot show {scene_file}: ")
    assert (tmp_path / "e.png").is_file()


def test_every_option_is_explained():
    actions = [a for a in cli.build_parser()._actions if a.dest != "help"]
    assert len(actions) >= 15
    for action in actions:
        assert action.help and len(action.help) > 20, action.dest


@pytest.mark.parametrize(
    "args, message",
    [
        (["a/x.png", "b/x.png", "-o", "out"], "would both be written as x-edges.png"),
        (["a.png", "b.png", "-o", "{file}"], "OUT must be a directory when there are several inputs"),
        (["{dir}", "-o", "{file}"], "OUT must be a directory when there are several inputs or a folder"),
        (["a.png", "-o", "edges"], "argument -o/--output: the edge map's extension picks its format, one of png,"),
        (["a.png", "-o", "e.gif"], "'e.gif' has '.gif' (or end OUT with a slash to name a directory)"),
        (["a.png", "-o", "e.png", "--format", "tif"], "argument --format: tif is for a directory of outputs"),
        (["a.png", "-o", "out/", "--format", "gif"], "argument --format: invalid choice: 'gif'"),
        (["a.png", "-o", "e.png", "--mode", "wrap"], "argument --mode: invalid choice: 'wrap'"),
        (["a.png", "-o", "e.png", "--thresholds", "otsu"], "argument --thresholds: invalid choice: 'otsu'"),
        (["a.png", "-o", "e.png", "--arithmetic", "float64"], "argument --arithmetic: invalid choice: 'float64'"),
        (
            ["a.png", "-o", "e.png", "--arithmetic", "exact", "--sigma", "1"],
            "arithmetic='exact' smooths with the 5 x 5 integer kernel only",
        ),
        (["a.png", "-o", "e.png", "--sigma", "0"], "argument --sigma: must be a finite number above 0"),
        (["a.png", "-o", "e.png", "--sigma", "inf"], "argument --sigma: must be a finite number, got 'inf'"),
        (["a.png", "-o", "e.png", "--sigma", "1", "--blur", "2"], "argument --blur: not allowed with argument --sigma"),
        (["a.png", "-o", "e.png", "--cval", "x"], "argument --cval: not a number: 'x'"),
        (
            ["a.png", "-o", "e.png", "--thresholds", "quantile", "--high", "20"],
            "argument --high: must lie in [0, 1] (a quantile level of the gradient magnitudes, 0-1), got 20 "
            "with --thresholds quantile",
        ),
        (["a.png", "-o", "e.png", "--blur", "0"], "--blur: must be at least 1 (the number of blur passes), got 0"),
        (["a.png", "-o", "e.png", "-j", "two"], "-j/--jobs: not a whole number: 'two'"),
        (["a.png"], "the following arguments are required: -o/--output"),
    ],
)
def test_usage_errors(tmp_path, capsys, args, message):
    (tmp_path / "file").write_text("")
    (tmp_path / "dir").mkdir()
    args = [a.replace("{file}", str(tmp_path / "file")).replace("{dir}", str(tmp_path / "dir")) for a in args]
    with pytest.raises(SystemExit) as info:
        cli.main(args)
    assert info.value.code == 2
    assert message in capsys.readouterr().err


def test_the_parser_goes_by_the_console_scripts_name():
    import tomllib

    scripts = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["scripts"]
    [(name, target)] = scripts.items()
    assert target == "orvandel.cli:run"
    assert cli.build_parser().prog == name


@pytest.mark.parametrize(
    "make, reason",
    [
        (lambda path: None, "no such file"),
        (lambda path: path.write_bytes(b""), "the file is empty (0 bytes)"),
        (lambda path: path.write_text("not an image"), "not an image file OpenCV can decode"),
        (
            lambda path: path.write_bytes(cv2.imencode(".png", np.eye(64, dtype=np.uint8))[1].tobytes()[:60]),
            "the file ends before its image data does (cut short?)",
        ),
    ],
)
def test_an_unusable_file_is_reported_once_in_words(tmp_path, make, reason):
    source = tmp_path / "shot.png"
    make(source)
    result = run(source, "-o", tmp_path / "e.png")
    assert (result.returncode, result.stdout, result.stderr) == (1, "", f"orvandel: {source}: {reason}\n")


@pytest.mark.parametrize(
    "args, message",
    [
        (
            ["--low", "-1"],
            "argument --low: must not be negative (a gradient magnitude on the 0-255 scale of the image's "
            "strongest), got -1",
        ),
        (["--high", "nan"], "argument --high: must be a finite number, got 'nan'"),
        (["--high", "lots"], "argument --high: not a number: 'lots'"),
        (["--low", "50", "--high", "40"], "low (50) must not be above high (40)"),
        (["--cluster", "local:0"], "argument --cluster: must be at least 1, got 0"),
        (["--max-pixels", "-1"], "must be 0 (no limit) or a positive number of pixels, got -1"),
        (["--max-scans", "-1"], "argument --max-scans: max_scans must be 0 (no limit) or a positive number of scans"),
        (["--blur", "1.5"], "argument --blur: not a whole number: '1.5'"),
        (["-j", "0"], "argument -j/--jobs: must be at least 1, got 0"),
        (["--cluster", "remote"], "argument --cluster: expected local:N"),
        (["--cluster", "local:2", "--scheduler", "tcp://h:8786"], "not allowed with argument"),
        (["--stall-seconds", "0"], "argument --stall-seconds: stall_seconds must be a positive number of seconds"),
    ],
)
def test_option_values_are_checked_before_any_file(tmp_path, capsys, args, message):
    with pytest.raises(SystemExit) as info:
        cli.main([str(tmp_path / "missing.png"), "-o", str(tmp_path / "out") + "/", *args])
    assert info.value.code == 2
    assert message in capsys.readouterr().err
    assert not (tmp_path / "out").exists()


def test_equal_thresholds_are_allowed(scene_file, tmp_path):
    assert cli.main([str(scene_file), "-o", str(tmp_path / "e.png"), "--low", "30", "--high", "30"]) == 0


@pytest.mark.parametrize("option", [["--scheduler", "tcp://127.0.0.1:8786"], ["--cluster", "local:2"]])
def test_without_distributed_the_cluster_options_say_what_to_install(scene_file, tmp_path, monkeypatch, capsys, option):
    monkeypatch.setitem(sys.modules, "distributed", None)
    with pytest.raises(SystemExit) as info:
        cli.main([str(scene_file), "-o", str(tmp_path / "e.png"), *option])
    assert info.value.code == 2
    assert (
        f"{option[0]} needs Dask's distributed package, which is not installed: pip install orvandel[dask]"
        in capsys.readouterr().err
    )
    assert cli.main([str(scene_file), str(scene_file), "-o", str(tmp_path / "out"), "-j", "2"]) == 0


@pytest.fixture
def folder(tmp_path, scene_pixels):
    """Three pictures (extensions of any case), two files that are not images and a subfolder with a picture."""
    folder = tmp_path / "shots"
    (folder / "sub").mkdir(parents=True)
    for name, shift in [("b.png", 0), ("a.TIF", 9), ("c.JPG", 18), ("sub/d.png", 27)]:
        assert write_image(folder / name, np.roll(scene_pixels, shift, axis=1))
    (folder / "notes.txt").write_text("not a picture")
    (folder / "README").write_text("nor this")
    return folder


def test_a_folder_stands_for_its_image_files(folder, tmp_path, capsys):
    out = tmp_path / "out"
    assert cli.main([str(folder), "-o", str(out), "--format", "TIFF", "--timings", "-j", "1"]) == 0
    captured = capsys.readouterr()
    assert captured.err == f"orvandel: skipped 2 files that are not images in {folder}\n"
    sources = [line[:-1] for line in captured.out.splitlines() if not line.startswith(" ")]
    assert sources == [str(folder / name) for name in ("a.TIF", "b.png", "c.JPG")]
    assert output_names(out) == ["a-edges.tiff", "b-edges.tiff", "c-edges.tiff"]
    for source in sources:
        written = read_image(str(out / (os.path.basename(source).split(".")[0] + "-edges.tiff")))
        np.testing.assert_array_equal(written, np.where(orvandel.canny(source), 255, 0).astype(np.uint8))


def test_a_folder_beside_files_and_a_folder_without_images(folder, scene_file, tmp_path, capsys):
    (folder / "notes.txt").unlink()
    (tmp_path / "empty").mkdir()
    status = cli.main([str(scene_file), str(folder), str(tmp_path / "empty"), "-o", str(tmp_path / "out"), "-j", "1"])
    assert status == 1
    assert capsys.readouterr().err.splitlines() == [
        f"orvandel: skipped 1 file that is not an image in {folder}",
        f"orvandel: {tmp_path / 'empty'}: no image files in this folder",
    ]
    names = ["a-edges.png", "b-edges.png", "c-edges.png", "scene-edges.png"]
    assert output_names(tmp_path / "out") == names


@pytest.fixture
def deep_file(tmp_path, scene_pixels):
    """A 16-bit picture whose levels reach far above 255, with detail below the eighth bit."""
    pixels = scene_pixels.astype(np.uint16) * 250 + np.arange(72, dtype=np.uint16) % 7
    path = tmp_path / "deep.png"
    assert write_image(path, pixels)
    return path, pixels


@pytest.mark.parametrize(
    "fmt, extra, wide",
    [
        ("tif", [], {"blurred"}),
        ("pgm", ["--thresholds", "absolute", "--low", "500", "--high", "2000"], {"blurred", "sobel", "suppressed"}),
        ("bmp", ["--thresholds", "absolute", "--low", "500", "--high", "2000"], set()),
    ],
)
def test_a_16_bit_inputs_stages_keep_16_bits_where_the_format_holds_them(deep_file, tmp_path, fmt, extra, wide):
    path, pixels = deep_file
    stages_dir = tmp_path / "st"
    assert (
        cli.main([str(path), "-o", str(tmp_path / "out") + "/", "--format", fmt, "--stages", str(stages_dir), *extra])
        == 0
    )
    keywords = {"thresholds": extra[1], "low": 500.0, "high": 2000.0} if extra else {}
    expected = dict(edge_stages(pixels, thresholded=True, **keywords))
    assert expected["blurred"].max() > 255
    for index, (stage, values) in enumerate(expected.items(), 1):
        written = read_image(str(stages_dir / f"deep-{index}-{stage}.{fmt}"))
        if stage == "edges":
            truth = np.where(values, 255, 0)
        else:
            top = 65535 if stage in wide else 255
            truth = np.clip(np.trunc(values), 0, top)
        assert written.dtype == (np.uint16 if stage in wide else np.uint8), stage
        np.testing.assert_array_equal(written, truth.astype(written.dtype), err_msg=stage)
    edge_map = read_image(str(tmp_path / "out" / f"deep-edges.{fmt}"))
    np.testing.assert_array_equal(edge_map, np.where(orvandel.canny(pixels, **keywords), 255, 0).astype(np.uint8))


def test_arithmetic_picks_the_chain_of_the_edge_map_and_of_the_stages(tmp_path, scene_pixels):
    """On this 16-bit picture the exact and the float32 chains differ on a few pixels."""
    pixels = (scene_pixels.astype(np.uint16) * 3 + 4000) * 4 + np.arange(72, dtype=np.uint16) % 3
    source = tmp_path / "deep.png"
    assert write_image(source, pixels)
    expected = {a: orvandel.canny(pixels, 30, 90, thresholds="absolute", arithmetic=a) for a in ("exact", "float32")}
    assert not np.array_equal(expected["exact"], expected["float32"])
    for arithmetic, chain in (("float32", "float32"), ("auto", "exact"), ("exact", "exact")):
        out, stages = tmp_path / f"{arithmetic}.png", tmp_path / arithmetic
        args = [str(source), "-o", str(out), "--thresholds", "absolute", "--low", "30", "--high", "90"]
        assert cli.main([*args, "--arithmetic", arithmetic, "--stages", str(stages)]) == 0
        for written in (out, stages / "deep-5-edges.png"):
            np.testing.assert_array_equal(read_image(written), np.where(expected[chain], 255, 0).astype(np.uint8))


def test_a_bad_stall_limit_in_the_environment_stops_a_cluster_run_before_it_starts(tmp_path, capsys, monkeypatch):
    pytest.importorskip("distributed")
    monkeypatch.setenv("ORVANDEL_STALL_SECONDS", "soon")
    with pytest.raises(SystemExit) as info:
        cli.main([str(tmp_path / "missing.png"), "-o", str(tmp_path / "out") + "/", "--cluster", "local:1"])
    assert info.value.code == 2
    assert "ORVANDEL_STALL_SECONDS must be a positive number of seconds, not 'soon'" in capsys.readouterr().err
