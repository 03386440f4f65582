import os
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
# A build that keeps its module out of the source package (the sanitizer
# build) names its own package folder; it comes first, for this process and,
# through PYTHONPATH, for every interpreter the tests start (those run with -P,
# so that their working directory does not put the source package first).
PKG_DIR = os.environ.get("ORVANDEL_PKG_DIR")
if PKG_DIR:
    sys.path.insert(0, PKG_DIR)
os.environ["PYTHONPATH"] = os.pathsep.join(
    p for p in (PKG_DIR, str(ROOT), os.environ.get("PYTHONPATH")) if p)

from orvandel import _orvandel  # noqa: E402


@pytest.fixture(scope="session")
def ov():
    """The native module itself."""
    return _orvandel
