"""The public callables of the package and of both native modules, called with
generated arguments that have broken native code before: tensors made by
__new__ alone, subclasses (initialised or not, or lying about their dims),
paths as str with surrogate escapes, bytes that are not UTF-8, PathLike objects
of both kinds, arrays of every dtype, byte order and layout (non-contiguous,
reversed, broadcast with zero strides, 0-d, read-only, memory-mapped), and
wrong types in every position.

Whatever the arguments, a call returns or raises an ordinary Python exception.
The calls run in a worker interpreter, one example at a time: an example that
kills the worker (a signal) or keeps it past a timeout fails, and Hypothesis
shrinks it to the smallest such example before reporting it. Examples are
plain data (recipes) that the worker turns into the objects.

Profiles as in test_fuzz_api: "ci" (bounded, derandomised) by default, "fuzz"
with ORVANDEL_FUZZ=1 and half of ORVANDEL_FUZZ_EXAMPLES examples per callable.
"""

import json
import os
import select
import signal
import subprocess
import sys
import tempfile

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

settings.register_profile(
    "isolated-ci",
    max_examples=10,
    derandomize=True,
    database=None,
    deadline=None,
    suppress_health_check=list(HealthCheck),
)
settings.register_profile(
    "isolated-fuzz",
    # Half as many as test_fuzz_api's: each example here is a round trip to the worker.
    max_examples=max(1, int(os.environ.get("ORVANDEL_FUZZ_EXAMPLES", "3000")) // 2),
    database=None,
    deadline=None,
    suppress_health_check=list(HealthCheck),
)
PROFILE = "isolated-fuzz" if os.environ.get("ORVANDEL_FUZZ") else "isolated-ci"

# Long enough for the largest call the recipes can ask for under the
# sanitizers; a hang is a call that never ends.
TIMEOUT = 60.0

ALLOWED = {
    "TypeError",
    "ValueError",
    "UnicodeEncodeError",
    "UnicodeDecodeError",
    "RuntimeError",
    "OSError",
    "FileNotFoundError",
    "IsADirectoryError",
    "NotADirectoryError",
    "FileExistsError",
    "PermissionError",
    "IndexError",
    "OverflowError",
    "MemoryError",
    "KeyError",
    "ZeroDivisionError",
    "UnpicklingError",
    "Unfit",  # the recipes' own __float__/__index__/__fspath__ that raise
}

# ------------------------------------------------------------------ recipes

INT_MAX = 2**31 - 1
small_ints = st.integers(-3, 9)
ints = st.one_of(small_ints, st.sampled_from([INT_MAX, INT_MAX + 1, -(2**31) - 1, 2**63, -(2**64), 2**100]))
floats = st.one_of(
    st.sampled_from([0.0, -0.0, 0.5, 10.0, 40.0, 255.0, 1e39, -1.0]),
    st.sampled_from(["nan", "inf", "-inf"]).map(lambda s: ["float", s]),
)
scalars = st.one_of(
    ints, floats, st.booleans(), st.none(), st.text(max_size=6), st.binary(max_size=6).map(lambda b: ["bytes", b.hex()])
)
dims = st.lists(st.integers(1, 7), min_size=0, max_size=3)
image_dims = st.lists(st.integers(1, 12), min_size=2, max_size=2)

tensors = st.one_of(
    st.tuples(st.just("tensor"), dims),
    st.tuples(st.just("tensor"), image_dims),
    st.tuples(st.just("empty"), st.integers(0, 3), st.integers(0, 3)),
    st.just(("uninit",)),
    st.just(("uninit_sub",)),
    st.tuples(st.just("sub"), image_dims),
    st.tuples(st.just("liar"), image_dims, st.lists(st.one_of(ints, scalars), max_size=3)),
)

DTYPES = [
    "?", "i1", "u1", "<i2", ">i2", "<u2", ">u2", "<i4", ">i4", "<u4", "<i8", ">i8", "<u8",
    "<f2", ">f2", "<f4", ">f4", "<f8", ">f8", "g", "<c8", ">c16", "O", "U3", "S3", "M8[s]", "m8[s]", "V4",
    "i1,f4",
]  # fmt: skip
LAYOUTS = ["C", "F", "step", "reversed", "broadcast", "huge-broadcast", "0d", "transposed", "memmap", "memmap-r"]
arrays = st.tuples(
    st.just("array"),
    st.sampled_from(DTYPES),
    st.lists(st.integers(0, 9), min_size=0, max_size=3),
    st.sampled_from(LAYOUTS),
    st.booleans(),  # read-only
    st.integers(0, 3),  # fill: zeros, ramp, 255s, extremes
)
PATH_KINDS = [
    "str",
    "bytes",
    "bytearray",
    "pathlib",
    "pathlike-str",
    "pathlike-bytes",
    "pathlike-raises",
    "pathlike-int",
]
NAMES = [
    "out.png", "out.tiff", "out.jpg", "out.pgm", "out.webp", "out", "out.unknown", "", ".", "dir", "dir/",
    "missing/a.png", "scene.png", "empty.png", "a\x00b.png", "x" * 300 + ".png",
    "\udcff\udcfe.png", "caf\u00e9.png", "\U0001f600.tiff",
]  # fmt: skip
# A decoded file: its pixels' type, rows, cols and fill.
decoded = st.tuples(
    st.just("decoded"),
    st.sampled_from(["uint8", "uint16", "float32"]),
    st.integers(1, 9),
    st.integers(1, 9),
    st.integers(0, 3),
)
paths = st.one_of(
    st.tuples(st.just("path"), st.sampled_from(PATH_KINDS), st.sampled_from(NAMES)),
    st.tuples(st.just("rawpath"), st.binary(max_size=6).map(lambda b: (b + b".png").hex())),
)
others = st.sampled_from(
    [("object",), ("unfit-float",), ("unfit-index",), ("huge-index",), ("dict",), ("list-sub",), ("memoryview",)]
)
values = st.recursive(
    st.one_of(scalars, tensors, arrays, paths, others),
    lambda inner: st.lists(inner, max_size=3).map(lambda v: ["list", *v]),
    max_leaves=6,
)

# Each callable: the recipes for its positional parameters, and its keywords.
image_source = st.one_of(tensors, arrays, paths, values)
FLOAT_OR_NONE = st.one_of(floats, st.none(), values)
CALLS = {
    "canny": (
        [image_source, FLOAT_OR_NONE, FLOAT_OR_NONE],
        {
            "mode": st.sampled_from(["reflect", "nearest", "constant", "valid", "wrap", ""]),
            "cval": floats,
            "blur": st.one_of(small_ints, st.none()),
            "sigma": st.one_of(floats, st.none()),
            "thresholds": st.sampled_from(["relative", "absolute", "quantile", "x"]),
            "mask": st.one_of(st.none(), arrays),
            "thin": st.booleans(),
            "threads": st.one_of(st.none(), small_ints),
            "max_pixels": st.one_of(ints, st.just(2**40)),
        },
    ),
    "edge_stages": (
        [image_source, FLOAT_OR_NONE, FLOAT_OR_NONE],
        {"thresholded": st.booleans(), "thin": st.booleans(), "mask": st.one_of(st.none(), arrays)},
    ),
    "imwrite": ([paths, st.one_of(tensors, arrays)], {"durable": st.booleans()}),
    "imread": ([paths], {}),
    "to_numpy": ([tensors], {"copy": st.one_of(st.booleans(), values)}),
    "from_numpy": ([arrays], {}),
    "thin_suppression": ([tensors], {"rescale": st.booleans()}),
    "asarray": (
        [tensors],
        {"dtype": st.one_of(st.none(), st.sampled_from(DTYPES)), "copy": st.one_of(st.none(), st.booleans())},
    ),
    "pickle": ([tensors], {}),
    "rebuild_tensor": (
        [
            ints,
            st.one_of(st.lists(ints, max_size=3), values),
            st.one_of(st.binary(max_size=40).map(lambda b: ["bytes", b.hex()]), values),
        ],
        {},
    ),
    "from_list": ([values], {}),
    "scalar": ([st.one_of(floats, values)], {}),
    "Tensor": ([ints, st.one_of(st.lists(st.integers(-1, 5), max_size=3), values)], {}),
    "get": ([tensors, ints, ints], {}),
    "set": ([tensors, ints, st.one_of(floats, values)], {}),
    "imshow": ([tensors, st.one_of(st.text(max_size=4), values), ints], {}),
    "gaussian_blur": ([tensors, ints], {}),
    "sobel_operator": ([tensors], {}),
    "non_max_suppression": ([tensors], {}),
    "double_threshold": ([tensors, floats, floats], {}),
    "hysterisis": ([tensors, floats, floats], {}),
    "detect_edges": (
        [tensors, floats, floats],
        {"blur": ints, "sigma": floats, "thin": st.booleans(), "threads": ints},
    ),
    "edge_mask": ([tensors, floats, floats], {"blur": ints, "sigma": floats, "thin": st.booleans(), "threads": ints}),
    "blur": ([tensors, ints], {"sigma": floats, "threads": ints}),
    "sobel_magnitude": ([tensors], {}),
    "pad_image": (
        [st.one_of(arrays, tensors), ints, st.sampled_from(["reflect", "nearest", "constant", "x"]), floats],
        {},
    ),
    "decode_gray": ([st.one_of(st.binary(max_size=40).map(lambda b: ["bytes", b.hex()]), arrays, paths, values)], {}),
    "decode_image": ([st.one_of(st.binary(max_size=40).map(lambda b: ["bytes", b.hex()]), arrays, values)], {}),
    "decode_file": ([st.one_of(st.binary(max_size=40).map(lambda b: ["bytes", b.hex()]), arrays, values)], {}),
    "exact_edge_file": (
        [st.one_of(decoded, tensors, values), paths, floats, floats],
        {
            "blur": ints,
            "thin": st.booleans(),
            "threads": ints,
            "thresholds": st.sampled_from(["relative", "absolute", "quantile", "x"]),
            "mode": st.sampled_from(["reflect", "nearest", "constant", "valid", "x"]),
            "cval": ints,
            "durable": st.booleans(),
        },
    ),
    "write_gray16": ([paths, arrays], {"durable": st.booleans()}),
    "write_mask": ([paths, arrays], {"durable": st.booleans()}),
    "_detector.imwrite": ([paths, tensors], {"durable": st.booleans()}),
}


@st.composite
def calls(draw, name):
    """A call of `name`: mostly its own parameters with fitting or unfitting values, now and then any arguments."""
    positional, keywords = CALLS[name]
    if draw(st.integers(0, 9)) == 0:
        args = draw(st.lists(values, max_size=4))
    else:
        count = draw(st.integers(max(0, len(positional) - 1), len(positional)))
        args = [draw(st.one_of(p, values) if draw(st.integers(0, 4)) == 0 else p) for p in positional[:count]]
    chosen = draw(st.lists(st.sampled_from(sorted(keywords)), unique=True, max_size=3)) if keywords else []
    kwargs = {k: draw(keywords[k]) for k in chosen}
    return {"call": name, "args": args, "kwargs": kwargs}


# ------------------------------------------------------------------ the worker


class Worker:
    """A child interpreter that runs one recipe per line of its stdin and answers one line each."""

    def __init__(self):
        self.proc = None
        self.err = None

    def start(self):
        # stderr goes to a file: a pipe nobody reads would stall a worker that warns a lot.
        self.err = tempfile.TemporaryFile()  # noqa: SIM115 - closed by stop()
        self.proc = subprocess.Popen(
            [sys.executable, "-P", __file__],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=self.err,
            env={k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")},
        )

    def stop(self):
        if self.proc is not None:
            self.proc.kill()
            self.proc.wait()
            self.proc.stdin.close()
            self.proc.stdout.close()
            self.err.close()
            self.proc = None

    def run(self, recipe):
        """The worker's answer to `recipe`, or a description of how it died or hung."""
        if self.proc is None:
            self.start()
        self.proc.stdin.write(json.dumps(recipe).encode() + b"\n")
        self.proc.stdin.flush()
        ready, _, _ = select.select([self.proc.stdout], [], [], TIMEOUT)
        if not ready:
            self.stop()
            return {"died": f"no answer within {TIMEOUT:g} s (hung)"}
        line = self.proc.stdout.readline()
        if line:
            return json.loads(line)
        status = self.proc.wait()
        self.err.seek(0)
        err = self.err.read().decode(errors="replace")[-3000:]
        self.stop()
        how = f"signal {signal.Signals(-status).name}" if status < 0 else f"status {status}"
        return {"died": f"the worker died ({how}): {err}"}


@pytest.fixture(scope="module")
def worker():
    w = Worker()
    yield w
    w.stop()


def fuzz(name):
    @settings.get_profile(PROFILE)
    @given(recipe=calls(name))
    def run(recipe, worker):
        answer = worker.run(recipe)
        assert "died" not in answer, f"{answer['died']}\nfor {recipe}"
        if "raised" in answer:
            assert answer["raised"] in ALLOWED, f"{answer['raised']}: {answer['message']}\nfor {recipe}"

    run.__name__ = f"test_{name.replace('.', '_')}_survives_any_arguments"
    return run


for _name in CALLS:
    _test = fuzz(_name)
    globals()[_test.__name__] = _test
del _name, _test


# ------------------------------------------------------------------ the worker's side


def serve():  # pragma: no cover - runs in the worker
    import copy
    import pathlib
    import pickle
    import tempfile

    import numpy as np

    import orvandel
    from orvandel import _detector as det
    from orvandel import _orvandel as ov
    from orvandel._edges import edge_stages
    from orvandel._pickle import rebuild_tensor

    try:
        import resource

        # A generated size the code accepts is a real allocation: past this it is a MemoryError.
        if "asan" not in os.environ.get("LD_PRELOAD", ""):
            resource.setrlimit(resource.RLIMIT_AS, (8 << 30, 8 << 30))
    except ImportError, ValueError, OSError:
        pass

    home = tempfile.mkdtemp()
    os.chdir(home)
    os.mkdir("dir")
    open("empty.png", "wb").close()
    ramp = (np.arange(16 * 20).reshape(16, 20) % 256).astype(np.uint8)
    orvandel.imwrite("scene.png", ramp)

    class Unfit(Exception):
        pass

    class Sub(ov.Tensor):
        pass

    class Skips(ov.Tensor):
        def __init__(self, *args):
            pass

    def liar(shape, lie):
        class Liar(ov.Tensor):
            @property
            def dims(self):
                return lie

            @property
            def rank(self):
                return len(lie) if isinstance(lie, list) else lie

        return Liar(*shape)

    class UnfitFloat:
        def __float__(self):
            raise Unfit("__float__")

        def __index__(self):
            raise Unfit("__index__")

    class HugeIndex:
        def __index__(self):
            return 2**70

    class PathLike:
        def __init__(self, value):
            self.value = value

        def __fspath__(self):
            if isinstance(self.value, Exception):
                raise self.value
            return self.value

    class ListSub(list):
        def __len__(self):
            return 10**6

    def fill(a, how):
        if a.dtype.kind in "OUSMmV" or a.dtype.names:
            return a
        flat = a.reshape(-1)
        if how == 1:
            flat[...] = np.arange(flat.size) % 256
        elif how == 2:
            flat[...] = 255
        elif how == 3 and a.dtype.kind in "iu":
            info = np.iinfo(a.dtype)
            flat[::2], flat[1::2] = info.max, info.min
        elif how == 3 and a.dtype.kind in "fc":
            flat[...] = np.array([np.nan, np.inf, -np.inf, 1e30])[np.arange(flat.size) % 4].astype(a.dtype)
        return a

    def array(dtype, shape, layout, readonly, how):
        dtype = np.dtype(dtype)
        if layout == "0d":
            a = fill(np.zeros((1,), dtype), how).reshape(())
        elif layout == "broadcast":
            a = np.broadcast_to(fill(np.zeros((max(shape[-1:] or [1]),), dtype), how), shape)
        elif layout == "huge-broadcast":
            a = np.broadcast_to(np.zeros((), dtype), [2**16, 2**16][: max(len(shape), 1)] + shape[2:])
        elif layout.startswith("memmap"):
            name = f"map{len(os.listdir('.'))}.bin"
            if 0 in shape or dtype.hasobject:
                a = fill(np.zeros(shape, dtype), how)
            else:
                m = np.memmap(name, dtype=dtype, mode="w+", shape=tuple(shape))
                fill(m, how)
                m.flush()
                del m
                a = np.memmap(name, dtype=dtype, mode="r" if layout == "memmap-r" else "c", shape=tuple(shape))
        else:
            base = fill(np.zeros([2 * s for s in shape] if layout == "step" else shape, dtype), how)
            if layout == "F":
                a = np.asfortranarray(base)
            elif layout == "step":
                a = base[tuple(slice(None, None, 2) for _ in shape)]
            elif layout == "reversed":
                a = base[tuple(slice(None, None, -1) for _ in shape)]
            elif layout == "transposed":
                a = base.T
            else:
                a = base
        if readonly and isinstance(a, np.ndarray) and a.flags.writeable:
            a.flags.writeable = False
        return a

    def path(kind, name):
        raw = os.fsencode(name)
        if kind == "str":
            return name
        if kind == "bytes":
            return raw
        if kind == "bytearray":
            return bytearray(raw)
        if kind == "pathlib":
            return pathlib.Path(name)
        if kind == "pathlike-str":
            return PathLike(name)
        if kind == "pathlike-bytes":
            return PathLike(raw)
        if kind == "pathlike-raises":
            return PathLike(Unfit("__fspath__"))
        return PathLike(7)

    def build(r):
        if not isinstance(r, list | tuple) or not r or not isinstance(r[0], str):
            return r
        tag, rest = r[0], r[1:]
        if tag == "list":
            return [build(v) for v in rest]
        if tag == "float":
            return float(rest[0])
        if tag == "bytes":
            return bytes.fromhex(rest[0])
        if tag == "tensor":
            return ov.Tensor(*rest[0]) if rest[0] else ov.scalar(3.0)
        if tag == "empty":
            return ov.sobel_operator(ov.Tensor(rest[0] + 2, rest[1] + 2))
        if tag == "uninit":
            return ov.Tensor.__new__(ov.Tensor)
        if tag == "uninit_sub":
            return Skips.__new__(Skips)
        if tag == "sub":
            return Sub(*rest[0])
        if tag == "liar":
            return liar(rest[0], build(rest[1]))
        if tag == "array":
            return array(*rest)
        if tag == "decoded":
            import cv2

            kind, rows, cols, how = rest
            ext = ".tiff" if kind == "float32" else ".png"
            return det.decode_file(cv2.imencode(ext, fill(np.zeros((rows, cols), kind), how))[1].tobytes())
        if tag == "path":
            return path(*rest)
        if tag == "rawpath":
            return bytes.fromhex(rest[0])
        if tag == "object":
            return object()
        if tag == "unfit-float":
            return UnfitFloat()
        if tag == "unfit-index":
            return UnfitFloat()
        if tag == "huge-index":
            return HugeIndex()
        if tag == "dict":
            return {"a": 1}
        if tag == "list-sub":
            return ListSub([1.0, 2.0])
        if tag == "memoryview":
            return memoryview(b"\x89PNG\r\n\x1a\n")
        return r

    def pickled(t):
        return pickle.loads(pickle.dumps(copy.deepcopy(t)))

    def stages(*args, **kwargs):
        return list(edge_stages(*args, **kwargs))

    def as_array(t, dtype=None, copy=None):  # through Tensor.__array__
        return np.asarray(t, dtype=dtype, copy=copy)

    def make(*args):
        return ov.Tensor(*args)

    functions = {
        "canny": orvandel.canny,
        "edge_stages": stages,
        "imwrite": orvandel.imwrite,
        "imread": ov.imread,
        "to_numpy": det.to_numpy,
        "from_numpy": det.from_numpy,
        "thin_suppression": det.thin_suppression,
        "asarray": as_array,
        "pickle": pickled,
        "rebuild_tensor": rebuild_tensor,
        "from_list": ov.from_list,
        "scalar": ov.scalar,
        "Tensor": make,
        "get": ov.Tensor.get,
        "set": ov.Tensor.set,
        "imshow": ov.imshow,
        "gaussian_blur": ov.gaussian_blur,
        "sobel_operator": ov.sobel_operator,
        "non_max_suppression": ov.non_max_suppression,
        "double_threshold": ov.double_threshold,
        "hysterisis": ov.hysterisis,
        "detect_edges": det.detect_edges,
        "edge_mask": det.edge_mask,
        "blur": det.blur,
        "sobel_magnitude": det.sobel_magnitude,
        "pad_image": det.pad_image,
        "decode_gray": det.decode_gray,
        "decode_image": det.decode_image,
        "decode_file": det.decode_file,
        "exact_edge_file": det.exact_edge_file,
        "write_gray16": det.write_gray16,
        "write_mask": det.write_mask,
        "_detector.imwrite": det.imwrite,
    }

    # The native functions print progress lines on the C++ stream; the answers
    # go on a copy of stdout, and fd 1 goes to /dev/null.
    answers = os.fdopen(os.dup(1), "w")
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    sys.stdout = open(os.devnull, "w")  # noqa: SIM115
    for line in sys.stdin:
        recipe = json.loads(line)
        try:
            args = [build(a) for a in recipe["args"]]
            kwargs = {k: build(v) for k, v in recipe["kwargs"].items()}
        except Exception as e:  # a recipe numpy itself refuses (e.g. a structured memmap) is no call
            answers.write(json.dumps({"skipped": f"{type(e).__name__}: {e}"}) + "\n")
            answers.flush()
            continue
        try:
            result = functions[recipe["call"]](*args, **kwargs)
            answer = {"returned": type(result).__name__}
        except Exception as e:
            answer = {"raised": type(e).__name__, "message": str(e)[:500]}
        answers.write(json.dumps(answer) + "\n")
        answers.flush()


if __name__ == "__main__":
    serve()
