"""tools/overlay.py: the README's picture of edges laid over the array they came from."""

import os
import subprocess
import sys

import numpy as np
import pytest

import orvandel
from tests.python.support import ROOT, read_image


def test_the_overlay_marks_exactly_cannys_edges_in_place(tmp_path):
    pytest.importorskip("skimage")
    out = tmp_path / "overlay.png"
    result = subprocess.run(
        [sys.executable, str(ROOT / "tools" / "overlay.py"), str(out)],
        capture_output=True,
        text=True,
        env=os.environ,
        cwd=tmp_path,
    )
    assert result.returncode == 0, result.stderr
    committed = read_image(ROOT / "docs" / "overlay.png")  # the README shows what the script draws now
    drawn = read_image(out)
    np.testing.assert_array_equal(committed, drawn)
    import skimage.data

    gray = skimage.data.camera()
    rows, cols = slice(40, 296), slice(120, 376)
    assert drawn.shape == (256, 256, 3)
    red = np.all(drawn == (32, 32, 255), axis=2)  # BGR
    np.testing.assert_array_equal(red, orvandel.canny(gray, thin=True)[rows, cols])
    kept = np.repeat(gray[rows, cols, np.newaxis], 3, axis=2)
    np.testing.assert_array_equal(drawn[~red], kept[~red])
    assert read_image(str(out)).dtype == np.uint8
