"""Tensor.get and Tensor.set: index validation order, messages, value conversion."""

import itertools
import math

import pytest

from orvandel._orvandel import Tensor
from tests.python.support import CAST_FAILURE, Floaty, Index, elements


@pytest.fixture
def t23():
    """Extents 2 and 3 holding 0 ... 5 in row-major order."""
    t = Tensor(2, 3)
    for k, (i, j) in enumerate(itertools.product(range(2), range(3))):
        t.set(i, j, k)
    return t


def test_scalar_get_and_set():
    s = Tensor()
    s.set(2.5)
    assert s.get() == 2.5
    with pytest.raises(RuntimeError, match=r"^Scalar tensor: use get\(\) with no indices$"):
        s.get(0)
    for args in [(), (0, 2.5), (1, 2, 3)]:
        with pytest.raises(RuntimeError, match=r"^Scalar tensor: use set\(value\)$"):
            s.set(*args)
    with pytest.raises(RuntimeError, match=CAST_FAILURE + "<class 'str'>"):
        s.set("x")
    assert s.get() == 2.5


@pytest.mark.parametrize("index, value", [((1, 2), 5.0), ((1, 0), 3.0), ((True, False), 3.0), ((0, 0), 0.0)])
def test_get(t23, index, value):
    got = t23.get(*index)
    assert type(got) is float and got == value


@pytest.mark.parametrize(
    "args, message",
    [
        ((0,), "Expected exactly 2 indices, got 1"),
        ((0, 1, 2), "Expected exactly 2 indices, got 3"),
        (((0, 1),), "Expected exactly 2 indices, got 1"),
        (("a", "b", "c"), "Expected exactly 2 indices, got 3"),
        ((2, 0), "Index out of bounds at axis 0: idx=2, dim=2"),
        ((0, 3), "Index out of bounds at axis 1: idx=3, dim=3"),
        ((-1, 0), "Index must be >= 0"),
        ((0, -2147483648), "Index must be >= 0"),
        ((0.0, 0), "All indices must be int"),
        ((None, 0), "All indices must be int"),
        ((Index(0), 0), "All indices must be int"),
        ((slice(1), 0), "All indices must be int"),
        # axes are tested in order, every test on one before the next
        ((-1, "s"), "Index must be >= 0"),
        (("s", -1), "All indices must be int"),
        ((5, "s"), "Index out of bounds at axis 0: idx=5, dim=2"),
    ],
)
def test_get_errors(t23, args, message):
    with pytest.raises(RuntimeError) as info:
        t23.get(*args)
    assert str(info.value) == message


@pytest.mark.parametrize("args", [(2**31, 0), (0, -(2**31) - 1), (0, 2**64)])
def test_out_of_range_index_is_a_cast_failure(t23, args):
    with pytest.raises(RuntimeError, match=CAST_FAILURE + "<class 'int'>"):
        t23.get(*args)
    with pytest.raises(RuntimeError, match=CAST_FAILURE + "<class 'int'>"):
        t23.set(*args, 1.0)


@pytest.mark.parametrize(
    "args, message",
    [
        ((0, 1.0), r"^Expected 2 indices \+ value, got 2$"),
        ((0, 1, 2, 3.0), r"^Expected 2 indices \+ value, got 4$"),
        ((), r"^Expected 2 indices \+ value, got 0$"),
        ((5, 0, "s"), r"^Index out of bounds at axis 0: idx=5, dim=2$"),
        ((0, -1, "s"), r"^Index must be >= 0$"),
        ((0, 1.0, 9.0), r"^All indices must be int$"),
        ((0, 0, "s"), CAST_FAILURE + "<class 'str'>"),
        ((0, 0, None), CAST_FAILURE + "<class 'NoneType'>"),
        ((0, 0, [1.0]), CAST_FAILURE + "<class 'list'>"),
        ((0, 0, 10**400), CAST_FAILURE + "<class 'int'>"),
    ],
)
def test_set_errors_store_nothing(t23, args, message):
    before = elements(t23)
    with pytest.raises(RuntimeError, match=message):
        t23.set(*args)
    assert elements(t23) == before


@pytest.mark.parametrize(
    "value, stored",
    [
        (True, 1.0),
        (16777217, 16777216.0),
        (1e39, math.inf),
        (-1e39, -math.inf),
        (0.1, 0.10000000149011612),
        (Index(7), 7.0),
        (Floaty(), 2.75),
        (-0.0, -0.0),
    ],
)
def test_set_converts_to_float32(value, stored):
    t = Tensor(3)
    t.set(1, value)
    got = t.get(1)
    assert got == stored and math.copysign(1, got) == math.copysign(1, stored)
    assert t.get(0) == 0.0 and t.get(2) == 0.0


def test_set_nan():
    t = Tensor(1)
    t.set(0, math.nan)
    assert math.isnan(t.get(0))


def test_each_set_writes_exactly_its_own_element():
    dims = [2, 3, 4]
    t = Tensor(*dims)
    for n, index in enumerate(itertools.product(*map(range, dims))):
        before = elements(t)
        t.set(*index, n + 1)
        after = elements(t)
        assert [k for k, (a, b) in enumerate(zip(before, after, strict=True)) if a != b] == [n]
    # row-major: the last axis varies fastest
    assert t.get(1, 2, 3) == 24.0 and t.get(1, 0, 0) == 13.0 and t.get(0, 1, 0) == 5.0


def test_binding_refusals():
    t = Tensor(2)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        t.get(i=0)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        t.set(0, value=1.0)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        Tensor.get(None, 0)
    with pytest.raises(TypeError):
        t[0]
    with pytest.raises(TypeError):
        t[0] = 1.0
