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


def test_typed_example_checks_and_wrong_calls_are_caught(tmp_path):
    pytest.importorskip("mypy")
    (tmp_path / "good.py").write_text(textwrap.dedent(GOOD))
    (tmp_path / "bad.py").write_text(textwrap.dedent(BAD))
    result = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", os.devnull,
                             "good.py", "bad.py"], capture_output=True, text=True, cwd=tmp_path,
                            env=dict(os.environ, MYPYPATH=str(ROOT)))
    errors = [line.split(": error")[0] for line in result.stdout.splitlines() if ": error" in line]
    assert errors == ["bad.py:4", "bad.py:5", "bad.py:6"], result.stdout
