"""The installed package: orvandel/ with the two extension modules, orvandel.libs/ with the
core library they share and the OpenCV libraries it needs, found through RUNPATHs.

Building the package from scratch takes minutes, so these run in CI (CI set in the
environment) or when ORVANDEL_INSTALL_TESTS=1 asks for them; tests/python/test_core_library.py
checks the same linking on the developer build at every run."""

import os
import re
import shutil
import subprocess
import sys
import tomllib
from pathlib import Path

import pytest
import skimage

from tests.python.support import ROOT

pytestmark = [
    pytest.mark.slow,
    pytest.mark.skipif(
        not (os.environ.get("CI") or os.environ.get("ORVANDEL_INSTALL_TESTS")),
        reason="builds the package from scratch: CI runs it, or set ORVANDEL_INSTALL_TESTS=1",
    ),
]


def dynamic_section(path):
    out = subprocess.run(["readelf", "-d", str(path)], capture_output=True, text=True, check=True).stdout
    entries = re.findall(r"\((NEEDED|RUNPATH|RPATH)\)\s+\S.*?: \[(.*)\]", out)
    return {
        "NEEDED": [v for k, v in entries if k == "NEEDED"],
        "RUNPATH": [v for k, v in entries if k == "RUNPATH"],
        "RPATH": [v for k, v in entries if k == "RPATH"],
    }


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    for tool in ("readelf", "patchelf"):
        if shutil.which(tool) is None:
            pytest.skip(f"needs {tool}")
    tmp = tmp_path_factory.mktemp("install")
    # A clean copy: no developer module in orvandel/, no build tree.
    source = tmp / "src"
    shutil.copytree(
        ROOT,
        source,
        ignore=shutil.ignore_patterns(".git", "build", "out", "*.so", "__pycache__", ".pytest_cache", ".hypothesis"),
    )
    venv = tmp / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True, timeout=120)
    python = venv / "bin" / "python"
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["CMAKE_BUILD_PARALLEL_LEVEL"] = "2"
    r = subprocess.run(
        [
            str(python),
            "-m",
            "pip",
            "install",
            "--no-build-isolation",
            "--no-deps",
            "--no-index",
            "-v",
            f"--config-settings=build-dir={tmp / 'build'}",
            str(source),
        ],
        env=env,
        capture_output=True,
        text=True,
        timeout=900,
    )
    assert r.returncode == 0, r.stdout[-4000:] + r.stderr[-4000:]
    site = Path(
        subprocess.run(
            [str(python), "-c", "import sysconfig; print(sysconfig.get_path('platlib'))"],
            capture_output=True,
            text=True,
            check=True,
        ).stdout.strip()
    )
    return python, site, env


@pytest.mark.parametrize("name", ["_orvandel", "_detector"])
def test_modules_need_the_core_library_from_the_libs_folder(installed, name):
    _, site, _ = installed
    (module,) = (site / "orvandel").glob(f"{name}*.so")
    dyn = dynamic_section(module)
    assert dyn["RUNPATH"] == ["$ORIGIN/../orvandel.libs"]
    assert dyn["RPATH"] == []
    assert "liborvandel_core.so" in dyn["NEEDED"]
    assert not [n for n in dyn["NEEDED"] if n.startswith("libopencv_")]


def test_libs_folder_holds_the_core_and_every_opencv_library_it_needs(installed):
    _, site, _ = installed
    libs = site / "orvandel.libs"
    shipped = {p.name: p for p in libs.iterdir()}
    assert "liborvandel_core.so" in shipped
    assert all(n.startswith("libopencv_") for n in shipped if n != "liborvandel_core.so")
    wanted = {"liborvandel_core.so"}
    for path in shipped.values():
        dyn = dynamic_section(path)
        wanted |= {n for n in dyn["NEEDED"] if n.startswith("libopencv_")}
        assert dyn["RUNPATH"] == ["$ORIGIN"], path.name
        assert not path.is_symlink()
    needed = {n.split(".so")[0] for n in dynamic_section(libs / "liborvandel_core.so")["NEEDED"]}
    assert "libopencv_core" in needed
    # The codecs and highgui are loaded when first used, so nothing names them, yet they ship.
    by_name = ("libopencv_imgcodecs", "libopencv_highgui")
    assert not needed & set(by_name)
    assert all(any(n.startswith(f"{lib}.so.") for n in shipped) for lib in by_name)
    wanted |= {n for n in shipped if n.startswith(by_name)}
    # Closed under dependency, and nothing shipped that nothing needs.
    assert wanted == set(shipped)


def test_opencv_is_loaded_from_the_libs_folder(installed, tmp_path):
    python, site, env = installed
    camera = Path(skimage.__file__).parent / "data" / "camera.png"
    code = f"""
import orvandel
t = orvandel.imread({str(camera)!r})
import os
for name in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"):
    os.environ.pop(name, None)
try:
    orvandel.imshow(t)  # no display: refused, after highgui is loaded
except RuntimeError:
    pass
print(orvandel.__file__)
print(t.dims)
print(open("/proc/self/maps").read())
"""
    r = subprocess.run(
        [str(python), "-c", code], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=60, check=True
    )
    package, dims, *maps = r.stdout.splitlines()
    assert Path(package).parent == site / "orvandel"
    assert dims == "[512, 512]"
    loaded = {line.split()[-1] for line in maps if "libopencv_" in line or "liborvandel_core" in line}
    libs = (site / "orvandel.libs").resolve()
    assert loaded
    assert {Path(p).parent for p in loaded} == {libs}, loaded
    assert {Path(p).name for p in loaded} == {p.name for p in libs.iterdir()}


def test_console_script(installed, tmp_path):
    python, _, env = installed
    camera = Path(skimage.__file__).parent / "data" / "camera.png"
    r = subprocess.run(
        [str(python.parent / "orvandel"), str(camera), "-o", "edges.png"],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
    assert (tmp_path / "edges.png").stat().st_size > 0


def test_installed_version_comes_from_the_distribution(installed, tmp_path):
    python, site, env = installed
    r = subprocess.run(
        [str(python), "-c", "import orvandel; print(orvandel.__file__); print(orvandel.__version__)"],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
        timeout=60,
        check=True,
    )
    package, version = r.stdout.splitlines()
    assert Path(package).parent == site / "orvandel"
    with open(ROOT / "pyproject.toml", "rb") as f:
        assert version == tomllib.load(f)["project"]["version"]
