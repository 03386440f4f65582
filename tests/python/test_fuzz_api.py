"""Every callable of the module and every method of Tensor, called with
generated arguments: each call returns its documented type or raises the
exception its input calls for, and a call that fails leaves the tensors it was
given as they were.

The oracle models the binding layer's conversions: an argument it refuses
gives TypeError, and nothing of ours runs; arguments it accepts reach our
checks, whose refusals are RuntimeError (MemoryError for a count beyond a
tensor's limit). Which of these a call gives, or that it must succeed, is
worked out from the arguments by the documented rules alone: a call that
succeeds where a refusal is due fails the test as surely as the reverse.
Profiles: "ci" (bounded, derandomised) by default, "fuzz" (random,
ORVANDEL_FUZZ_EXAMPLES examples each) with ORVANDEL_FUZZ=1, as `make fuzz`
runs it.
"""

import math
import os
import struct

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from orvandel import _orvandel as ov

settings.register_profile(
    "ci",
    max_examples=150,
    derandomize=True,
    database=None,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.function_scoped_fixture],
)
settings.register_profile(
    "fuzz",
    max_examples=int(os.environ.get("ORVANDEL_FUZZ_EXAMPLES", "3000")),
    database=None,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.function_scoped_fixture],
)
PROFILE = "fuzz" if os.environ.get("ORVANDEL_FUZZ") else "ci"

INT_MIN, INT_MAX = -(2**31), 2**31 - 1
# Counts the constructors would really allocate (and zero) are kept small: a
# generated Tensor(2147483647) is a legitimate 8 GiB request.
ALLOCATION_LIMIT = 1 << 16

# --- generated values ---------------------------------------------------------

ints = st.one_of(
    st.sampled_from([0, 1, -1, 2, 3, INT_MAX, INT_MAX + 1, INT_MIN, INT_MIN - 1, 2**63, -(2**63), 2**64]),
    st.integers(INT_MIN - 2, INT_MIN + 2),
    st.integers(INT_MAX - 2, INT_MAX + 2),
    st.integers(-3, 8),
)
floats = st.one_of(
    st.sampled_from([0.0, -0.0, math.nan, math.inf, -math.inf, 1e39, -1e39, 5e-324, 255.0, 0.5]),
    st.floats(allow_nan=True, allow_infinity=True),
)
scalars = st.one_of(ints, floats, st.booleans(), st.text(max_size=8), st.binary(max_size=8), st.none())


def f32(x):
    """x rounded to the nearest float32, overflowing to an infinity."""
    with np.errstate(over="ignore"):
        return float(np.float32(x))


@st.composite
def tensors(draw):
    kind = draw(st.integers(0, 9))
    if kind == 0:  # a tensor with no elements, as the edge chain makes them
        return ov.sobel_operator(ov.Tensor(2, draw(st.integers(2, 5))))
    rank = draw(st.integers(0, 4))
    dims = draw(st.lists(st.integers(1, 4), min_size=rank, max_size=rank))
    t = ov.Tensor(*dims) if rank else ov.Tensor()
    values = draw(
        st.lists(st.floats(width=32, allow_nan=True, allow_infinity=True), min_size=t.length, max_size=t.length)
    )
    for k, v in enumerate(values):
        idx = []
        for d in reversed(dims):
            idx.append(k % d)
            k //= d
        t.set(*reversed(idx), v)
    return t


values = st.recursive(
    st.one_of(scalars, tensors()),
    lambda inner: st.one_of(st.lists(inner, max_size=4), st.tuples(inner, inner)),
    max_leaves=12,
)
numbers_2d = st.lists(st.lists(st.one_of(ints, floats, st.booleans()), min_size=1, max_size=4), min_size=1, max_size=4)
arguments = st.lists(values, max_size=5)

# --- the binding layer's conversions -------------------------------------------


def is_tensor(x):
    return isinstance(x, ov.Tensor)


def as_int(x):
    """The value an int parameter takes, or None when it is refused."""
    if isinstance(x, int) and INT_MIN <= x <= INT_MAX:
        return int(x)
    return None


def takes_float(x):
    if isinstance(x, (float, bool)):
        return True
    if isinstance(x, int):
        return abs(x) < 2**1024
    return False


def takes_str(x):
    return isinstance(x, (str, bytes, bytearray))


def snapshot(x):
    """Everything a call could change about the tensors in `x`."""
    if is_tensor(x):
        if x.rank == 0:
            return ("T", (), (struct.pack("f", x.get()),))
        dims = x.dims
        elements = []
        for k in range(x.length):
            idx = []
            for d in reversed(dims):
                idx.append(k % d)
                k //= d
            elements.append(struct.pack("f", x.get(*reversed(idx))))
        return ("T", tuple(dims), tuple(elements))
    if isinstance(x, (list, tuple)):
        return tuple(snapshot(v) for v in x)
    return None


def check(call, args, expect, result_type, changes_tensors=False):
    """Calls `call(*args)`; `expect` is the exception type the call must
    raise, or None when it must succeed; a result must be a `result_type`."""
    before = snapshot(args)
    wanted = expect.__name__ if expect else "success"
    try:
        result = call(*args)
    except Exception as e:
        assert type(e) is expect, f"{type(e).__name__}: {e} for {args!r}, expected {wanted}"
        assert snapshot(args) == before, "a failed call changed its tensors"
        return None
    assert expect is None, f"accepted {args!r} and returned {result!r}, expected {wanted}"
    assert isinstance(result, result_type), f"{result!r} is not a {result_type}"
    if not changes_tensors:
        assert snapshot(args) == before, "the call changed its tensors"
    return result


def image_arguments_convert(name, args):
    """Whether the binding layer takes `args` for the image operation `name`."""
    if not args or not is_tensor(args[0]):
        return False
    if name == "gaussian_blur":
        return len(args) == 1 or (len(args) == 2 and as_int(args[1]) is not None)
    if name in ("double_threshold", "hysterisis"):
        return len(args) == 3 and takes_float(args[1]) and takes_float(args[2])
    return len(args) == 1


def image_outcome(name, args):
    """TypeError or RuntimeError when the call must raise it, else the dims of its result.

    A valid-region pass needs an image at least as large as its kernel (5 x 5
    for a blur pass, 3 x 3 for Sobel); the other operations size their result
    by the first two extents and read elements only as a rank-2 tensor, so a
    tensor of higher rank passes only when there is nothing to read: no
    interior for suppression, no element at all for the thresholds.
    """
    if not image_arguments_convert(name, args):
        return TypeError
    t = args[0]
    rank, dims = t.rank, t.dims
    if name in ("gaussian_blur", "sobel_operator"):
        passes, size = (as_int(args[1]) if len(args) == 2 else 1, 5) if name == "gaussian_blur" else (1, 3)
        if passes < 1 or rank != 2:
            return RuntimeError
        rows, cols = dims
        for _ in range(passes):
            if rows < size - 1 or cols < size - 1:
                return RuntimeError
            rows, cols = rows - size + 1, cols - size + 1
        return [rows, cols]
    if rank < 2:
        return RuntimeError
    if name == "hysterisis":
        low, high = f32(float(args[1])), f32(float(args[2]))
        if low < 0 or high < 0 or low > high:
            return RuntimeError
    interior = 2 if name == "non_max_suppression" else 0
    if rank > 2 and dims[0] > interior and dims[1] > interior:
        return RuntimeError
    return dims[:2]


def image_call(name):
    fn = getattr(ov, name)

    @settings.get_profile(PROFILE)
    @given(args=st.lists(st.one_of(tensors(), values, floats), min_size=0, max_size=4))
    def run(args, capfd):
        outcome = image_outcome(name, args)
        result = check(fn, args, None if isinstance(outcome, list) else outcome, ov.Tensor)
        if result is not None:
            assert result.dims == outcome
        capfd.readouterr()  # gaussian_blur's progress lines

    return run


# --- the module functions -----------------------------------------------------

test_gaussian_blur = image_call("gaussian_blur")
test_sobel_operator = image_call("sobel_operator")
test_non_max_suppression = image_call("non_max_suppression")
test_double_threshold = image_call("double_threshold")
test_hysterisis = image_call("hysterisis")


@settings.get_profile(PROFILE)
@given(args=st.lists(st.one_of(ints, floats, scalars), max_size=3))
def test_add_ints(args):
    ok = len(args) == 2 and all(as_int(a) is not None for a in args)
    result = check(ov.add_ints, args, None if ok else TypeError, int)
    if ok:
        total = (as_int(args[0]) + as_int(args[1]) + 2**31) % 2**32 - 2**31
        assert result == total


@settings.get_profile(PROFILE)
@given(args=st.lists(values, max_size=2))
def test_make_tensor(args, capfd):
    result = check(ov.make_tensor, args, TypeError if args else None, int)
    if not args:
        assert result == 2
    capfd.readouterr()


@settings.get_profile(PROFILE)
@given(args=st.lists(st.one_of(floats, ints, scalars, values), max_size=2))
def test_scalar(args):
    ok = len(args) == 1 and takes_float(args[0])
    result = check(ov.scalar, args, None if ok else TypeError, ov.Tensor)
    if ok:
        assert result.rank == 0
        got, want = result.get(), f32(float(args[0]))
        assert got == want or (math.isnan(got) and math.isnan(want))


def is_sequence(x):
    """The sequence test, for the types generated here (a Tensor is no sequence)."""
    return isinstance(x, (list, tuple, str, bytes))


def from_list_outcome(data):
    """RuntimeError when from_list must refuse `data`, else the dims of its result.

    Item 0 alone decides between a flat and a nested input; a nested one is
    refused for its shape before any element is converted.
    """
    if not is_sequence(data) or len(data) == 0:
        return RuntimeError
    if not is_sequence(data[0]):
        return [len(data)] if all(takes_float(x) for x in data) else RuntimeError
    cols = len(data[0])
    if cols == 0 or any(not is_sequence(row) or len(row) != cols for row in data):
        return RuntimeError
    return [len(data), cols] if all(takes_float(x) for row in data for x in row) else RuntimeError


@settings.get_profile(PROFILE)
@given(data=st.one_of(values, numbers_2d, st.text(max_size=6), st.binary(max_size=6)))
def test_from_list(data):
    # Any object is taken; refusals are RuntimeError (the sequence protocol
    # raises nothing for these types).
    outcome = from_list_outcome(data)
    result = check(ov.from_list, [data], None if isinstance(outcome, list) else outcome, ov.Tensor)
    if result is not None:
        assert result.dims == outcome


@settings.get_profile(PROFILE)
@given(args=st.lists(st.one_of(st.text(max_size=12), st.binary(max_size=12), values), max_size=2))
def test_imread(args, tmp_path_factory):
    cwd = os.getcwd()
    os.chdir(tmp_path_factory.getbasetemp())  # relative names meet an empty folder
    try:
        # No generated name is that of an image file, so every call is refused.
        ok = len(args) == 1 and takes_str(args[0])
        check(ov.imread, args, RuntimeError if ok else TypeError, ov.Tensor)
    finally:
        os.chdir(cwd)


@settings.get_profile(PROFILE)
@given(args=st.lists(st.one_of(tensors(), values, st.text(max_size=6)), max_size=4))
def test_imshow_without_a_display(args, monkeypatch):
    # Without a display imshow refuses before Qt is touched.
    for name in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"):
        monkeypatch.delenv(name, raising=False)
    ok = 1 <= len(args) <= 3 and is_tensor(args[0])
    ok = ok and (len(args) < 2 or takes_str(args[1])) and (len(args) < 3 or as_int(args[2]) is not None)
    if ok and isinstance(args[1] if len(args) > 1 else "", str):
        # a lone surrogate cannot be encoded as UTF-8: the conversion refuses it
        try:
            (args[1] if len(args) > 1 else "").encode()
        except UnicodeEncodeError:
            ok = False
    check(ov.imshow, args, RuntimeError if ok else TypeError, type(None))


# --- the class Tensor ---------------------------------------------------------


def expected_construction(args):
    """The exception Tensor(*args) must raise, or None when it must succeed."""
    if not args:
        return None
    if (
        len(args) == 2
        and as_int(args[0]) is not None
        and isinstance(args[1], (list, tuple))
        and all(as_int(d) is not None for d in args[1])
    ):
        rank, dims = args[0], list(args[1])
        if rank <= 0 or len(dims) != rank or any(d <= 0 for d in dims):
            return RuntimeError
        return MemoryError if math.prod(dims) > INT_MAX else None
    for a in args:
        if not isinstance(a, int) or as_int(a) is None or a <= 0:
            return RuntimeError
    return MemoryError if math.prod(args) > INT_MAX else None


def allocation_count(args):
    if len(args) == 2 and isinstance(args[1], (list, tuple)) and all(isinstance(d, int) for d in args[1]):
        return math.prod(args[1]) if args[1] else 1
    if all(isinstance(a, int) for a in args):
        return math.prod(args) if args else 1
    return 0


@settings.get_profile(PROFILE)
@given(
    args=st.one_of(
        st.lists(st.one_of(ints, values), max_size=5),
        st.tuples(ints, st.lists(ints, max_size=5)).map(list),
        st.tuples(ints, st.lists(st.one_of(ints, values), max_size=4)).map(list),
    )
)
def test_tensor_constructor(args):
    count = allocation_count(args)
    if 0 < count <= INT_MAX and count > ALLOCATION_LIMIT:
        return
    t = check(ov.Tensor, args, expected_construction(args), ov.Tensor)
    if t is not None:
        assert t.length == (count if args else 1)
        assert t.dims == (list(args[1]) if len(args) == 2 and isinstance(args[1], (list, tuple)) else list(args))


def indices(t):
    """Mostly one index per axis, each at an edge of its extent or just past it; now and then anything."""
    near = [st.one_of(st.sampled_from([0, d - 1, d, -1]), st.integers(0, d)) for d in t.dims]
    return st.one_of(st.tuples(*near).map(list), st.lists(st.one_of(ints, scalars), max_size=5))


def index_ok(t, index):
    return len(index) == t.rank and all(isinstance(i, int) and 0 <= i < d for i, d in zip(index, t.dims, strict=False))


@settings.get_profile(PROFILE)
@given(data=st.data())
def test_get(data):
    t = data.draw(tensors())
    index = data.draw(indices(t))
    check(t.get, index, None if index_ok(t, index) else RuntimeError, float)


@settings.get_profile(PROFILE)
@given(data=st.data())
def test_set(data):
    t = data.draw(tensors())
    args = data.draw(indices(t)) + data.draw(st.lists(st.one_of(floats, ints, scalars), min_size=1, max_size=2))
    ok = index_ok(t, args[:-1]) and takes_float(args[-1])
    before = snapshot(t)
    check(t.set, args, None if ok else RuntimeError, type(None), changes_tensors=True)
    if ok:
        got, want = t.get(*args[:-1]), f32(float(args[-1]))
        assert got == want or (math.isnan(got) and math.isnan(want))
        # only the one element changed
        after = snapshot(t)
        assert sum(a != b for a, b in zip(before[2], after[2], strict=True)) <= 1


@settings.get_profile(PROFILE)
@given(t=tensors(), args=st.lists(values, max_size=2))
def test_members_without_arguments(t, args):
    for name in ("__repr__", "__str__"):
        check(getattr(t, name), args, TypeError if args else None, str)
    assert isinstance(t.rank, int) and isinstance(t.length, int) and isinstance(t.dims, list)
    for name in ("rank", "length", "dims"):
        with pytest.raises(AttributeError):
            setattr(t, name, args)
