"""imshow: a tensor drawn into a real window under Xvfb, and a clean error where
no window system can be reached.

Everything that can block on the window system runs in a child interpreter
under a timeout; Qt aborts a process it cannot serve, so the test process never
opens a window itself.
"""

import os
import select
import shutil
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

from tests.python.support import ROOT

TIMEOUT = 20

# Elements of the first row that exercise the byte conversion, with the bytes a
# window must show for them.
SPECIAL = [(300.7, 44), (-255.0, 1), (256.0, 0), (-1.0, 255), (12.9, 12), (255.9, 255), (-0.5, 0)]
# Wider than Qt's toolbar, so the window takes the image's size and draws it unscaled.
ROWS, COLS = 48, 420
SCREEN = (640, 480)

PRELUDE = f"""
import sys
from orvandel import _orvandel as ov
SPECIAL = {[v for v, _ in SPECIAL]!r}
def pattern():
    rows = [[float((i * 7 + j * 13) % 256) for j in range({COLS})] for i in range({ROWS})]
    rows[0][:len(SPECIAL)] = SPECIAL
    return ov.from_list(rows)
def snapshot(t):
    return [t.get(i, j) for i in range(t.dims[0]) for j in range(t.dims[1])]
"""


def expected_pixels():
    e = (np.arange(ROWS)[:, None] * 7 + np.arange(COLS)[None, :] * 13) % 256
    e[0, : len(SPECIAL)] = [b for _, b in SPECIAL]
    return e.astype(np.uint8)


def child_env(**changes):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
    env["PYTHONPATH"] = os.environ["PYTHONPATH"]  # set by conftest.py
    env.update({k: v for k, v in changes.items() if v is not None})
    return env


def tool_env(**changes):
    # The X tools are not ours: a sanitizer runtime preloaded for the tests
    # (make test-sanitize) stays out of them.
    env = child_env(**changes)
    env.pop("LD_PRELOAD", None)
    return env


def run_child(code, env, timeout=TIMEOUT):
    return subprocess.run(
        [sys.executable, "-P", "-c", PRELUDE + code], cwd=ROOT, env=env, capture_output=True, text=True, timeout=timeout
    )


def unused_display():
    n = 90
    while Path(f"/tmp/.X11-unix/X{n}").exists() or Path(f"/tmp/.X{n}-lock").exists():
        n += 1
    return f":{n}"


# --- without a display -------------------------------------------------------


@pytest.mark.parametrize(
    "changes, reason",
    [
        ({}, "DISPLAY is not set"),
        ({"DISPLAY": "unused"}, "cannot open X display"),
        ({"DISPLAY": "not a display"}, "cannot open X display 'not a display'"),
        ({"QT_QPA_PLATFORM": "xcb"}, "QT_QPA_PLATFORM=xcb cannot be used"),
        ({"QT_QPA_PLATFORM": "wayland", "XDG_RUNTIME_DIR": "/nonexistent"}, "no Wayland compositor listens"),
    ],
    ids=["unset", "no-server", "bad-name", "xcb-chosen", "wayland-chosen"],
)
def test_no_usable_display_raises_and_the_interpreter_survives(changes, reason):
    if changes.get("DISPLAY") == "unused":
        changes = {**changes, "DISPLAY": unused_display()}
    r = run_child(
        """
try:
    ov.imshow(pattern(), "Nowhere", 1)
except RuntimeError as e:
    print(e)
print("survived")
""",
        child_env(**changes),
    )
    assert r.returncode == 0, r.stderr
    message, survived = r.stdout.splitlines()
    assert message.startswith("imshow: no usable display: ")
    assert reason in message
    assert survived == "survived"


def test_explicit_offscreen_platform_draws_without_a_display():
    r = run_child(
        """
t = pattern()
before = snapshot(t)
print(ov.imshow(t, "Offscreen", 1), snapshot(t) == before)
try:
    ov.imshow(ov.Tensor(5), "Offscreen")
except RuntimeError as e:
    print(e)
""",
        child_env(QT_QPA_PLATFORM="offscreen"),
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["None True", "tensor2mat: unsupported image format"]


def test_the_window_library_is_loaded_by_the_first_window_not_by_import():
    r = run_child(
        """
import orvandel
def mapped():
    return "libopencv_highgui" in open("/proc/self/maps").read()
orvandel.canny(pattern(), 20, 60)
print(mapped())
try:
    ov.imshow(pattern(), "Nowhere", 1)
except RuntimeError:
    pass
print(mapped())
""",
        child_env(),
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["False", "True"]


@pytest.mark.parametrize(
    "args",
    [(None,), (None, "Halvarin", 0), ("tensor", "t", 1.5), ("tensor", 5), ((), "t")],
    ids=["None", "None-full", "float-delay", "int-title", "tuple"],
)
def test_bad_arguments_are_refused_before_the_window_system(ov, no_display, args):
    # With no display the body would raise RuntimeError: a TypeError shows the
    # call was refused before it ran.
    args = tuple(ov.Tensor(2, 2) if a == "tensor" else a for a in args)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        ov.imshow(*args)


def test_docstring_and_defaults(ov):
    assert ov.imshow.__doc__.splitlines() == [
        "imshow(tensor: orvandel._orvandel.Tensor, title: str = 'Halvarin', "
        "delay_ms: typing.SupportsInt | typing.SupportsIndex = 0) -> None",
        "",
        "Show a tensor in an OpenCV window.",
    ]


# --- under Xvfb ---------------------------------------------------------------


@pytest.fixture(scope="module")
def xvfb():
    for tool in ("Xvfb", "xwd", "xdotool"):
        if shutil.which(tool) is None:
            pytest.skip(f"needs {tool}")
    read_fd, write_fd = os.pipe()
    # -displayfd lets the server pick a free display number and tell us.
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", f"{SCREEN[0]}x{SCREEN[1]}x24", "-nolisten", "tcp"],
        pass_fds=(write_fd,),
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
        env=tool_env(),
    )
    os.close(write_fd)
    try:
        with os.fdopen(read_fd) as f:
            number = f.readline().strip()
        if not number:
            pytest.fail("Xvfb did not start")
        yield f":{number}"
    finally:
        server.terminate()
        try:
            server.wait(5)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()


def windows_named(display, title):
    r = subprocess.run(
        ["xdotool", "search", "--name", f"^{title}$"],
        env=tool_env(DISPLAY=display),
        capture_output=True,
        text=True,
        timeout=TIMEOUT,
    )
    return r.stdout.split()


def wait_for_window(display, title, child):
    deadline = time.monotonic() + TIMEOUT
    while not windows_named(display, title):
        if child.poll() is not None or time.monotonic() > deadline:
            pytest.fail(f"no window {title!r} appeared: {child.communicate()}")
        time.sleep(0.1)


def screenshot(display):
    xwd = subprocess.run(
        ["xwd", "-root", "-silent"], env=tool_env(DISPLAY=display), capture_output=True, check=True, timeout=TIMEOUT
    ).stdout
    magick = shutil.which("magick") or "convert"
    rgb = subprocess.run(
        [magick, "xwd:-", "-depth", "8", "rgb:-"],
        input=xwd,
        capture_output=True,
        check=True,
        env=tool_env(),
        timeout=TIMEOUT,
    ).stdout
    return np.frombuffer(rgb, np.uint8).reshape(SCREEN[1], SCREEN[0], 3)


def find_gray(shot, image):
    """Top-left corner where `image` appears as gray pixels in `shot`, or None."""
    h, w = image.shape
    gray = np.where((shot[..., 0] == shot[..., 1]) & (shot[..., 1] == shot[..., 2]), shot[..., 0].astype(int), -1)
    for y, x in np.argwhere(gray[: gray.shape[0] - h + 1, : gray.shape[1] - w + 1] == image[0, 0]):
        if np.array_equal(gray[y : y + h, x : x + w], image):
            return int(y), int(x)
    return None


@pytest.fixture
def child_under(xvfb):
    children = []

    def start(code):
        child = subprocess.Popen(
            [sys.executable, "-P", "-c", PRELUDE + code],
            cwd=ROOT,
            env=child_env(DISPLAY=xvfb),
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        children.append(child)
        return child

    yield start
    for child in children:
        if child.poll() is None:
            child.kill()
        child.communicate()


def read_until(child, last):
    """The child's output lines up to and including `last`, under the timeout."""
    fd, out = child.stdout.fileno(), b""
    deadline = time.monotonic() + TIMEOUT
    while not out.endswith(f"{last}\n".encode()):
        ready, _, _ = select.select([fd], [], [], max(0.0, deadline - time.monotonic()))
        chunk = os.read(fd, 4096) if ready else b""
        if not chunk:
            child.kill()
            pytest.fail(f"no {last!r} from the child: {out!r} {child.communicate()[1]}")
        out += chunk
    return out.decode().splitlines()


@pytest.mark.display
def test_window_shows_the_pixels_and_a_key_ends_the_wait(xvfb, child_under):
    child = child_under(
        """
t = pattern()
before = snapshot(t)
result = ov.imshow(t, "Pixels")
print(result, snapshot(t) == before)
"""
    )
    wait_for_window(xvfb, "Pixels", child)
    expected = expected_pixels()
    deadline = time.monotonic() + TIMEOUT
    while (corner := find_gray(screenshot(xvfb), expected)) is None:
        assert child.poll() is None, child.communicate()
        assert time.monotonic() < deadline, "the image never appeared on the screen"
        time.sleep(0.2)
    # Below Qt's toolbar, at the window's left edge.
    assert corner[1] == 0 and corner[0] > 0
    assert child.poll() is None, "imshow returned before any key was pressed"
    subprocess.run(
        ["xdotool", "search", "--name", "^Pixels$", "windowfocus", "--sync", "key", "q"],
        env=tool_env(DISPLAY=xvfb),
        check=True,
        timeout=TIMEOUT,
    )
    out, err = child.communicate(timeout=TIMEOUT)
    assert child.returncode == 0, err
    assert out.splitlines() == ["None True"]


@pytest.mark.display
def test_windows_are_found_by_title(xvfb, child_under):
    child = child_under(
        """
t = pattern()
ov.imshow(t, "Reused", 50)
ov.imshow(ov.from_list([[1.0, 2.0], [3.0, 4.0]]), "Reused", 50)
ov.imshow(t, delay_ms=50)
for args in ((None, "NoneTitle"), (t, "FloatDelay", 1.5)):
    try:
        ov.imshow(*args)
    except TypeError:
        print("TypeError")
try:
    ov.imshow(ov.Tensor(5), "RankOne")
except RuntimeError as e:
    print(e)
ov.imshow(t, "Reused", 50)  # lets Qt map the windows made so far
print("ready", flush=True)
sys.stdin.readline()
"""
    )
    assert read_until(child, "ready") == ["TypeError", "TypeError", "tensor2mat: unsupported image format", "ready"]
    # The delays of 50 ms returned without a key; one window per title, the
    # default title among them; the rank-1 call made its window before failing.
    assert len(windows_named(xvfb, "Reused")) == 1
    assert len(windows_named(xvfb, "Halvarin")) == 1
    assert len(windows_named(xvfb, "RankOne")) == 1
    assert windows_named(xvfb, "NoneTitle") == []
    assert windows_named(xvfb, "FloatDelay") == []
    child.communicate(input="\n", timeout=TIMEOUT)
    assert child.returncode == 0
