import os
import sys

import pytest

# A build that keeps its module out of the source package (the sanitizer
# build) names its own package folder; it comes first, for this process and,
# through PYTHONPATH, for every interpreter the tests start (those run with -P,
# so that their working directory does not put the source package first).
PKG_DIR = os.environ.get("ORVANDEL_PKG_DIR")
if PKG_DIR:
    sys.path.insert(0, PKG_DIR)

# Both import the package, so they come after the choice of its folder.
from orvandel import _orvandel  # noqa: E402
from tests.python.support import ROOT, write_image  # noqa: E402

os.environ["PYTHONPATH"] = os.pathsep.join(p for p in (PKG_DIR, str(ROOT), os.environ.get("PYTHONPATH")) if p)


def pytest_make_parametrize_id(config, val, argname):
    """Bytes (whole image files, bombs of megabytes) are named by their length: pytest would escape
    every byte into the test's id, which takes minutes under the sanitizers."""
    if isinstance(val, (bytes, bytearray)):
        return f"{argname}-{len(val)}B"
    return None


@pytest.fixture(autouse=True)
def opencv_pixel_limit_kept():
    """The command line sets OpenCV's pixel limit in os.environ for the processes it starts; not past its test."""
    name = "OPENCV_IO_MAX_IMAGE_PIXELS"
    before = os.environ.get(name)
    yield
    if before is None:
        os.environ.pop(name, None)
    else:
        os.environ[name] = before


@pytest.fixture(scope="session")
def ov():
    """The native module itself."""
    return _orvandel


@pytest.fixture(scope="session")
def scene_pixels():
    """A 56 x 72 grayscale picture with clear edges: a bright square, a ring, soft noise."""
    import numpy as np

    rng = np.random.default_rng(6)
    yy, xx = np.mgrid[:56, :72]
    img = 40 + rng.integers(0, 6, (56, 72))
    img[10:30, 8:30] = 200
    ring = np.hypot(yy - 34, xx - 50)
    img[(ring > 8) & (ring < 14)] = 150
    return img.astype(np.uint8)


@pytest.fixture
def scene_file(tmp_path, scene_pixels):
    path = tmp_path / "scene.png"
    assert write_image(path, scene_pixels)
    return path


@pytest.fixture
def no_display(monkeypatch):
    """No window system named: imshow must refuse instead of opening one."""
    for name in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"):
        monkeypatch.delenv(name, raising=False)
