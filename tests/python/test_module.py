"""Import, version check, module cache and registration of the native module."""

import ctypes
import importlib
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from orvandel import _orvandel


def test_docstring():
    assert _orvandel.__doc__ == "Halvarin Python bindings"


def disregard_for_leak_checks(module):
    """In the sanitized run, tells LeakSanitizer that the module's state block may be lost."""
    lsan = ctypes.CDLL(None)
    if hasattr(lsan, "__lsan_ignore_object"):
        get_state = ctypes.pythonapi.PyModule_GetState
        get_state.argtypes, get_state.restype = [ctypes.py_object], ctypes.c_void_p
        lsan.__lsan_ignore_object(ctypes.c_void_p(get_state(module)))


def test_reimport_gives_back_the_same_module():
    functions = {name: getattr(_orvandel, name) for name in dir(_orvandel) if not name.startswith("__")}
    del sys.modules["orvandel._orvandel"]
    # pybind11's create slot hands back the cached module, and CPython then
    # clears that module's state pointer before setting up a new state: the
    # first state block (empty, a byte under PYTHONMALLOC=malloc) is lost on
    # every re-import. Neither is ours to change.
    disregard_for_leak_checks(_orvandel)
    again = importlib.import_module("orvandel._orvandel")
    assert again is _orvandel
    for name, obj in functions.items():
        assert getattr(again, name) is obj


def test_nothing_beyond_the_registration_table():
    # Every entry of the table, in the order registered, and nothing else.
    public = [n for n in vars(_orvandel) if not n.startswith("__")]
    table = [
        "add_ints",
        "make_tensor",
        "scalar",
        "from_list",
        "Tensor",
        "imread",
        "imshow",
        "gaussian_blur",
        "sobel_operator",
        "non_max_suppression",
        "double_threshold",
        "hysterisis",
    ]
    assert public == table


@pytest.mark.skipif(shutil.which("python3.13") is None, reason="needs python3.13")
def test_other_interpreter_version_is_refused():
    so = next(Path(_orvandel.__file__).parent.glob("_orvandel*.so"))
    code = textwrap.dedent(f"""
        import importlib.util, sys
        spec = importlib.util.spec_from_file_location("_orvandel", {str(so)!r})
        try:
            importlib.util.module_from_spec(spec)
        except ImportError as e:
            print(sys.version)
            print(e)
        else:
            print("imported")
    """)
    out = subprocess.run(["python3.13", "-c", code], capture_output=True, text=True, check=True).stdout
    version, message = out.rstrip("\n").split("\n")
    assert version.startswith("3.13.")
    assert message == (
        "Python version mismatch: module was compiled for Python 3.14, "
        f"but the interpreter version is incompatible: {version}."
    )


def test_subinterpreters_are_refused():
    interpreters = pytest.importorskip("concurrent.interpreters")
    interp = interpreters.create()
    try:
        with pytest.raises(interpreters.ExecutionFailed, match="ImportError"):
            path = os.environ["PYTHONPATH"].split(os.pathsep)
            interp.exec(f"import sys; sys.path[:0] = {path!r}; import orvandel._orvandel")
    finally:
        interp.close()


def test_tensor_members_in_table_order():
    # pybind11 places its own _pybind11_conduit_v1_ where it likes; ours follow the table
    table = ["__init__", "rank", "length", "dims", "get", "set", "__repr__"]
    members = [n for n in vars(_orvandel.Tensor) if n in table]
    assert members == table
