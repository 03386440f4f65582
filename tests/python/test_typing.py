"""The stubs give mypy every signature: a typed example checks, a wrong one is caught;
and they document every name the native modules define."""

import ast
import inspect
import os
import subprocess
import sys
import textwrap

import pytest

from orvandel import _detector, _orvandel
from tests.python.support import ROOT

GOOD = """
    import numpy as np
    import numpy.typing as npt
    import orvandel

    def edges(path: str) -> npt.NDArray[np.float32]:
        found: npt.NDArray[np.bool_] = orvandel.canny(path, 20.0, None, blur=2, mode="valid", thresholds="absolute")
        rows, cols = found.shape
        image = orvandel.imread(path)
        t: orvandel.Tensor = orvandel.canny(image, sigma=1.5, mask=np.ones(tuple(image.dims), bool), thin=True)
        corner: float = t.get(0, 0)
        orvandel.imwrite(path + ".png", orvandel.hysteresis(t, 1, 2))
        return orvandel.to_numpy(orvandel.from_numpy(np.zeros((rows, cols))), copy=True) + corner
"""

BAD = """
    import orvandel

    t = orvandel.canny("x.png", "low", 60)
    n: str = orvandel.Tensor(2, 3).rank
    orvandel.gaussian_blur(orvandel.Tensor(2, 3), times=1.5)
    orvandel.canny("x.png", thresholds=0.5)
    e: orvandel.Tensor = orvandel.canny("x.png")
"""


def test_typed_example_checks_and_wrong_calls_are_caught(tmp_path):
    pytest.importorskip("mypy")
    (tmp_path / "good.py").write_text(textwrap.dedent(GOOD))
    (tmp_path / "bad.py").write_text(textwrap.dedent(BAD))
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", os.devnull, "good.py", "bad.py"],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        env=dict(os.environ, MYPYPATH=str(ROOT)),
    )
    errors = [line.split(": error")[0] for line in result.stdout.splitlines() if ": error" in line]
    assert errors == ["bad.py:4", "bad.py:5", "bad.py:6", "bad.py:7", "bad.py:8"], result.stdout


def stub_docstrings(stub):
    """(name, docstring) of the stub module ("") and of every def and class in it, methods as
    Class.name, each overload on its own."""
    tree = ast.parse(stub.read_text())
    found = [("", ast.get_docstring(tree))]
    for node in tree.body:
        if isinstance(node, ast.FunctionDef | ast.ClassDef):
            found.append((node.name, ast.get_docstring(node)))
        if isinstance(node, ast.ClassDef):
            found += [
                (f"{node.name}.{m.name}", ast.get_docstring(m)) for m in node.body if isinstance(m, ast.FunctionDef)
            ]
    return found


def public_names(module):
    names = {n for n in vars(module) if not n.startswith("_")}
    classes = [getattr(module, n) for n in names if isinstance(getattr(module, n), type)]
    return names | {f"{c.__name__}.{m}" for c in classes for m in vars(c) if not m.startswith("_")}


def fixed_text(obj):
    """The text pybind11's docstring carries after its signature line: the registered docstring."""
    return (obj.__doc__ or "").partition("\n")[2].strip()


@pytest.mark.parametrize("module", [_orvandel, _detector], ids=lambda m: m.__name__)
def test_stubs_document_every_native_name(module):
    docs = stub_docstrings(ROOT / "orvandel" / f"{module.__name__.rpartition('.')[2]}.pyi")
    undocumented = [name for name, doc in docs if not doc]
    assert undocumented == []
    assert {name for name, _ in docs if name and not name.rpartition(".")[2].startswith("_")} == public_names(module)
    first_lines = {name: doc.splitlines()[0] for name, doc in docs}
    assert first_lines[""] == module.__doc__
    docs = dict(docs)
    for name in public_names(module):
        registered = fixed_text(getattr(module, name)) if "." not in name else ""
        if not registered:
            continue
        if module is _orvandel:
            # Its registered docstrings are one line each: the stub's first line, which the stub goes on from.
            assert first_lines[name] == registered, name
        else:
            # The native docstrings are the stub's, whole (tools/stub_docstrings.py copies them over).
            assert docs[name] == inspect.cleandoc(registered), name
