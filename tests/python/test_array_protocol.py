"""Tensor.__array__: NumPy takes a tensor as its float32 elements, a view unless a copy is asked for."""

import numpy as np
import pytest

from orvandel import Tensor, _orvandel
from tests.python.support import to_tensor

VALUES = np.array([[1.5, -2.0, 300.25], [0.0, 7.75, -0.5]], np.float32)


def test_asarray_is_a_view_of_the_elements():
    t = to_tensor(VALUES)
    a = np.asarray(t)
    assert (a.dtype, a.shape) == (np.float32, (2, 3))
    np.testing.assert_array_equal(a, VALUES)
    a[1, 2] = 42
    assert t.get(1, 2) == 42.0
    t.set(0, 0, -9.0)
    assert a[0, 0] == -9.0
    # A view of the same float32 dtype, and one with copy=False, are views too.
    assert np.shares_memory(np.asarray(t, dtype=np.float32), a)
    assert np.shares_memory(np.asarray(t, copy=False), a)


@pytest.mark.parametrize("dims", [[], [4], [2, 3, 2]], ids=["rank-0", "rank-1", "rank-3"])
def test_any_rank_gives_its_shape(dims):
    t = Tensor(*dims) if dims else Tensor()
    assert np.asarray(t).shape == tuple(dims)


def test_a_copy_is_independent():
    t = to_tensor(VALUES)
    for a in (np.array(t), np.asarray(t, copy=True), np.array(t, dtype=np.float32, copy=True)):
        np.testing.assert_array_equal(a, VALUES)
        a[0, 0] = 99
        assert t.get(0, 0) == 1.5


def test_a_dtype_converts_as_numpy_converts():
    t = to_tensor(VALUES)
    for dtype in (np.float64, np.int16, np.uint8):
        with np.errstate(invalid="ignore"):
            expected = VALUES.astype(dtype)
        got = np.asarray(t, dtype=dtype)
        assert got.dtype == dtype
        np.testing.assert_array_equal(got, expected)
        got.flat[0] = 5
        assert t.get(0, 0) == 1.5


def test_copy_false_refuses_a_conversion():
    with pytest.raises(ValueError, match=r"dtype float64 is a converted copy, which copy=False refuses"):
        np.asarray(to_tensor(VALUES), dtype=np.float64, copy=False)


def test_numpy_functions_take_a_tensor():
    t = to_tensor(VALUES)
    np.testing.assert_array_equal(np.add(t, 1), VALUES + 1)
    assert float(np.max(t)) == 300.25


def test_the_buffer_protocol_stays_refused():
    with pytest.raises(TypeError, match="bytes-like object is required"):
        memoryview(to_tensor(VALUES))


def test_the_native_class_keeps_its_names():
    # Set on the class from Python: _orvandel itself gains no name.
    assert "__array__" not in dir(_orvandel)
    assert Tensor.__array__.__module__ == "orvandel._arrays"
