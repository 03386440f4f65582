"""Leak checking for interpreters started by `make test-sanitize`.

The sanitized run puts this folder on PYTHONPATH, so every interpreter it
starts (pytest and the children the tests spawn) imports this first.

LeakSanitizer's own check runs when the process ends, after the interpreter
has torn itself down. By then CPython has freed its containers but not the
objects it keeps for the life of the process (immortal and interned objects,
static types, NumPy's dtypes), and tens of kilobytes of those show up as
leaks. None of it is ours, and none of it would be a leak in a running
program. So the check runs instead from the last atexit callback, while the
interpreter is still whole: anything then unreachable from its state, our
module's globals or any stack has truly been lost. Doing the check there also
switches off the end-of-process one.

Only the main interpreter does this: a subinterpreter runs its atexit
callbacks when it is closed, and a check then would end the process in the
middle of the run.

NumPy is imported here with leak detection paused: importing it makes
CPython lose two 24-byte blocks of its own, and nothing our module does runs
during that import.
"""

import atexit
import ctypes


def _in_main_interpreter():
    try:
        import _interpreters
    except ImportError:
        return True
    return _interpreters.get_current()[0] == _interpreters.get_main()[0]


_asan = ctypes.CDLL(None)
if hasattr(_asan, "__lsan_do_leak_check") and _in_main_interpreter():
    _asan.__lsan_disable()
    try:
        import numpy  # noqa: F401
    except ImportError:  # an interpreter of another version, without NumPy
        pass
    finally:
        _asan.__lsan_enable()
    # Registered first, so it runs after every other atexit callback.
    atexit.register(_asan.__lsan_do_leak_check)
