"""A Tensor whose C++ value was never constructed (Tensor.__new__ alone, or a
subclass whose __init__ skips Tensor.__init__) is refused by everything that
reads a tensor, with one TypeError that says what to do; nothing reads the
missing value. Each access runs in a child interpreter, since the fault this
guards against is a dead process: a case that kills or hangs its child is
reported as such, and the next child carries on after it.
"""

import json
import os
import subprocess
import sys

import pytest

REFUSAL = "TypeError: the Tensor was never initialised: create tensors with Tensor(...), from_list, from_numpy"

# Every public callable and property that takes a Tensor, as an expression of
# the uninitialised tensor `t` (and a folder `tmp` to write into).
REFUSED = {
    "rank": "t.rank",
    "length": "t.length",
    "dims": "t.dims",
    "repr": "repr(t)",
    "str": "str(t)",
    "format": "f'{t}'",
    "get": "t.get(0)",
    "get scalar": "t.get()",
    "set": "t.set(0, 1.0)",
    "set scalar": "t.set(1.0)",
    "Tensor.get unbound": "ov.Tensor.get(t, 0)",
    "gaussian_blur": "ov.gaussian_blur(t)",
    "sobel_operator": "ov.sobel_operator(t)",
    "non_max_suppression": "ov.non_max_suppression(t)",
    "double_threshold": "ov.double_threshold(t, 1.0, 2.0)",
    "hysterisis": "ov.hysterisis(t, 1.0, 2.0)",
    "hysteresis": "orvandel.hysteresis(t, 1.0, 2.0)",
    "imshow": "ov.imshow(t, 'x', 1)",
    "to_numpy": "det.to_numpy(t)",
    "to_numpy copy": "det.to_numpy(t, copy=True)",
    "detect_edges": "det.detect_edges(t, 1.0, 2.0)",
    "edge_mask": "det.edge_mask(t, 1.0, 2.0)",
    "blur": "det.blur(t, 1)",
    "sobel_magnitude": "det.sobel_magnitude(t)",
    "thin_suppression": "det.thin_suppression(t)",
    "_detector.imwrite": "det.imwrite(tmp + '/a.png', t)",
    "imwrite": "orvandel.imwrite(tmp + '/b.png', t)",
    "imwrite tiff": "orvandel.imwrite(tmp + '/b.tiff', t)",
    "canny": "orvandel.canny(t)",
    "canny valid": "orvandel.canny(t, 10, 20, mode='valid')",
    "edge_stages": "list(edge_stages(t))",
    "__array__": "t.__array__()",
    "np.asarray": "np.asarray(t)",
    "np.array float64": "np.array(t, dtype=np.float64)",
}
# Pickling (and so copying) is registered for Tensor itself; a subclass is no
# more picklable uninitialised than initialised.
PICKLING = {
    "pickle": "pickle.dumps(t)",
    "copy": "copy.copy(t)",
    "deepcopy": "copy.deepcopy(t)",
}
# What takes no tensor value: each gives its ordinary answer or refusal.
ORDINARY = {
    "len": ("len(t)", "TypeError: object of type '{type}' has no len()"),
    "== itself": ("t == t", "True"),
    "== another": ("t == ov.Tensor(1)", "False"),
    "hash": ("type(hash(t)).__name__", "'int'"),
    # The advice in the message works: the object becomes an ordinary tensor.
    "Tensor.__init__ afterwards": ("(ov.Tensor.__init__(t, 2, 3), t.dims, repr(t))[1]", "[2, 3]"),
}
KINDS = ["Tensor.__new__", "subclass.__new__", "subclass.__init__ skipping the base"]

CHILD = r"""
import copy, json, os, pickle, sys, tempfile
import numpy as np
import orvandel
from orvandel import _detector as det, _orvandel as ov
from orvandel._edges import edge_stages

class Skips(ov.Tensor):
    def __init__(self, *args):
        pass  # never calls Tensor.__init__

def blank(kind):
    if kind == "Tensor.__new__":
        return ov.Tensor.__new__(ov.Tensor)
    t = Skips.__new__(Skips)
    if kind == "subclass.__init__ skipping the base":
        t.__init__(2, 3)
    return t

# The records go on a copy of stdout: the native stages print progress lines on fd 1.
records = os.fdopen(os.dup(1), "w")
os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
tmp = tempfile.mkdtemp()
for kind, name, code in json.loads(sys.argv[1]):
    print(json.dumps(["start", kind, name]), file=records, flush=True)
    t = blank(kind)
    try:
        out = repr(eval(code))
    except Exception as e:
        out = f"{type(e).__name__}: {e}"
    print(json.dumps(["done", kind, name, out]), file=records, flush=True)
"""

CASES = (
    [(kind, name, code) for kind in KINDS for name, code in REFUSED.items()]
    + [(KINDS[0], name, code) for name, code in PICKLING.items()]
    + [(kind, name, code) for kind in KINDS for name, (code, _) in ORDINARY.items()]
)


def run_children(cases, tmp_path):
    """(kind, name) -> the child's outcome: the result's repr, "Type: message", or how the child died."""
    outcomes = {}
    rest = list(cases)
    while rest:
        try:
            r = subprocess.run(
                [sys.executable, "-P", "-c", CHILD, json.dumps(rest)],
                capture_output=True,
                text=True,
                timeout=120,
                cwd=tmp_path,
                env=os.environ,
            )
            stdout, died = r.stdout, f"killed the child (status {r.returncode}): {r.stderr[-2000:]}"
        except subprocess.TimeoutExpired as e:
            stdout = e.stdout.decode() if isinstance(e.stdout, bytes) else e.stdout or ""
            died = "hung the child"
        current = None
        for line in stdout.splitlines():
            record = json.loads(line)
            if record[0] == "start":
                current = tuple(record[1:])
            else:
                outcomes[tuple(record[1:3])] = record[3]
                current = None
        if current is not None:
            outcomes[current] = died
        done = {(k, n) for k, n, _ in rest if (k, n) in outcomes}
        if not done:  # the child died before its first case
            pytest.fail(died)
        rest = [c for c in rest if (c[0], c[1]) not in done]
    return outcomes


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory):
    return run_children(CASES, tmp_path_factory.mktemp("uninitialised"))


@pytest.mark.parametrize(("kind", "name"), [(k, n) for k, n, _ in CASES if n in REFUSED or n in PICKLING])
def test_reading_an_uninitialised_tensor_is_refused(outcomes, kind, name):
    assert outcomes[kind, name].startswith(REFUSAL), outcomes[kind, name]
    assert outcomes[kind, name].endswith("(a subclass's __init__ must call Tensor.__init__)")


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("name", ORDINARY)
def test_what_reads_no_tensor_value_behaves_as_for_any_object(outcomes, kind, name):
    type_name = "orvandel._orvandel.Tensor" if kind == "Tensor.__new__" else "Skips"
    assert outcomes[kind, name] == ORDINARY[name][1].format(type=type_name)


def test_a_subclass_made_by_calling_it_without_the_base_init_is_refused(ov):
    class Skips(ov.Tensor):
        def __init__(self, *args):
            pass

    with pytest.raises(TypeError, match=r"Tensor.__init__\(\) must be called when overriding __init__"):
        Skips(2, 3)
