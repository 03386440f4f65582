"""Both extension modules link the one core library: a process holds one copy of the
tensor storage, the ops and the image layer (one cache of recycled blocks, one set of
fork handlers, one table of SIMD targets)."""

import re
import shutil
import subprocess

import pytest

from orvandel import _detector, _orvandel

pytestmark = pytest.mark.skipif(shutil.which("nm") is None or shutil.which("readelf") is None, reason="needs binutils")

MODULES = [_orvandel, _detector]

# Functions of each layer, as nm -C prints their names.
CORE_FUNCTIONS = [
    "tensor::detail::allocate_elements(",
    "orvandel::ops::conv(",
    "orvandel::image::read_gray(",
]


def symbols(path, *flags):
    out = subprocess.run(["nm", "-C", *flags, str(path)], capture_output=True, text=True, check=True).stdout
    return out.splitlines()


def needed(path):
    out = subprocess.run(["readelf", "-d", str(path)], capture_output=True, text=True, check=True).stdout
    return re.findall(r"\(NEEDED\).*?\[(.*)\]", out)


@pytest.mark.parametrize("module", MODULES, ids=lambda m: m.__name__)
def test_module_needs_the_core_library_and_holds_none_of_it(module):
    assert "liborvandel_core.so" in needed(module.__file__)
    assert not [n for n in needed(module.__file__) if n.startswith("libopencv_")]
    defined = symbols(module.__file__, "--defined-only")
    for function in CORE_FUNCTIONS:
        assert not [line for line in defined if function in line], function


def test_the_core_library_exports_every_layer():
    with open("/proc/self/maps") as f:
        maps = f.read().split()
    (core,) = {p for p in maps if p.endswith("/liborvandel_core.so")}
    exported = symbols(core, "-D", "--defined-only")
    for function in CORE_FUNCTIONS:
        assert [line for line in exported if function in line], function
