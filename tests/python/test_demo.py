"""The demo behind make demo: the command line on scikit-image's camera picture."""

import os
import subprocess
import sys

import pytest

from tests.python.support import ROOT, output_names


def test_demo_writes_stages_and_reports_them(tmp_path):
    pytest.importorskip("skimage")
    out = tmp_path / "demo"
    result = subprocess.run(
        [sys.executable, str(ROOT / "tools" / "demo.py"), str(out)],
        capture_output=True,
        text=True,
        env=os.environ,
        cwd=tmp_path,
    )
    assert result.returncode == 0, result.stderr
    written = output_names(out)
    assert written == [
        "camera-1-blurred.png",
        "camera-2-sobel.png",
        "camera-3-suppressed.png",
        "camera-4-thresholded.png",
        "camera-5-edges.png",
        "camera-edges.png",
    ]
    for name in written:
        assert str(out / name) in result.stdout
    for step in ("read", "blur", "sobel", "suppress", "threshold", "hysteresis", "write", "total"):
        assert f"  {step} " in result.stdout
    assert "gaussian_blur" not in result.stdout
