"""The stubs give mypy every signature: a typed example checks, a wrong one is caught."""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

GOOD = """
    import numpy as np
    import numpy.typing as npt
    import orvandel

    def edges(path: str) -> npt.NDArray[np.float32]:
        t: orvandel.Tensor = orvandel.canny(path, 20.0, 60, blur=2)
        rows, cols = t.dims
        corner: float = t.get(0, 0)
        orvandel.imwrite(path + ".png", orvandel.hysteresis(t, 1, 2))
        return orvandel.to_numpy(orvandel.from_numpy(np.zeros((rows, cols))), copy=True) + corner
"""

BAD = """
    import orvandel

    t = orvandel.canny("x.png", "low", 60)
    n: str = orvandel.Tensor(2, 3).rank
    orvandel.gaussian_blur(t, times=1.5)
"""


def mypy(tmp_path, source):
    pytest.importorskip("mypy")
    example = tmp_path / "example.py"
    example.write_text(textwrap.dedent(source))
    return subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", os.devnull,
                           str(example)], capture_output=True, text=True, cwd=tmp_path,
                          env=dict(os.environ, MYPYPATH=str(ROOT)))


def test_typed_example_checks(tmp_path):
    result = mypy(tmp_path, GOOD)
    assert result.returncode == 0, result.stdout


def test_wrong_calls_are_caught(tmp_path):
    result = mypy(tmp_path, BAD)
    assert result.returncode == 1
    for line in (4, 5, 6):
        assert f"example.py:{line}: error" in result.stdout, result.stdout
