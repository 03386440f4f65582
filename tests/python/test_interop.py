"""NumPy arrays to tensors and back: shapes, dtypes, strides, exact bits, views."""

import gc
import math
import weakref

import numpy as np
import pytest

from orvandel import Tensor, from_numpy, to_numpy

SHAPES = [(), (5,), (3, 4), (2, 3, 4), (2, 1, 3, 2)]


def sample(shape):
    return (np.arange(int(np.prod(shape)), dtype=np.float32).reshape(shape) - 7.25) * 1.5


@pytest.mark.parametrize("shape", SHAPES, ids=lambda s: f"rank{len(s)}")
def test_round_trip_every_rank(shape):
    a = sample(shape)
    t = from_numpy(a)
    assert type(t) is Tensor
    assert (t.rank, t.dims, t.length) == (len(shape), list(shape), a.size)
    for copy in (False, True):
        back = to_numpy(t, copy=copy)
        assert back.dtype == np.float32 and back.shape == shape
        np.testing.assert_array_equal(back, a)


def test_exact_bits_survive():
    bits = np.array([0x7FC00001, 0xFFA00000, 0x80000000, 0x00000001, 0x7F800000, 0x3F800000], dtype=np.uint32)
    a = bits.view(np.float32)
    assert np.array_equal(to_numpy(from_numpy(a)).view(np.uint32), bits)
    assert np.array_equal(to_numpy(from_numpy(a), copy=True).view(np.uint32), bits)


@pytest.mark.parametrize(
    "make",
    [
        lambda a: a.T,
        lambda a: a[::2, ::-3],
        lambda a: np.asfortranarray(a),
        lambda a: a.astype(">f4"),
        lambda a: np.broadcast_to(a[:1], a.shape),
        lambda a: a.astype(np.float64),
        lambda a: a.astype(np.float16),
        lambda a: np.round(a).astype(np.int64),
        lambda a: np.abs(np.round(a)).astype(np.uint8),
        lambda a: a > 0,
    ],
    ids=["transposed", "stepped", "fortran", "big-endian", "broadcast", "float64", "float16", "int64", "uint8", "bool"],
)
def test_any_layout_and_real_dtype_converts_to_float32(make):
    src = make(sample((6, 9)))
    np.testing.assert_array_equal(to_numpy(from_numpy(src)), src.astype(np.float32))


def test_array_likes_and_numpy_scalars():
    assert to_numpy(from_numpy(np.float64(2.5))).shape == ()
    np.testing.assert_array_equal(to_numpy(from_numpy([[1, 2], [3, 4]])), [[1, 2], [3, 4]])


@pytest.mark.parametrize(
    "bad",
    [
        np.array([1 + 2j]),
        np.array(["a"]),
        np.array([None, 1.0]),
        np.array([b"x"]),
        np.array(["2020-01-01"], dtype="datetime64[D]"),
    ],
)
def test_non_real_dtypes_are_refused(bad):
    with pytest.raises(TypeError, match=r"^from_numpy: cannot convert an array of dtype .* to float32"):
        from_numpy(bad)


@pytest.mark.parametrize("shape", [(0,), (3, 0), (0, 2, 2)])
def test_arrays_without_elements_are_refused(shape):
    with pytest.raises(ValueError, match=r"^from_numpy: the array of shape .* has no elements"):
        from_numpy(np.zeros(shape, np.float32))


def test_more_elements_than_a_tensor_holds_is_refused():
    huge = np.broadcast_to(np.float32(1), (65536, 32768))  # 2**31 elements, no memory behind them
    with pytest.raises(ValueError, match="more than 2147483647 elements"):
        from_numpy(huge)


def test_from_numpy_copies():
    a = sample((2, 2))
    t = from_numpy(a)
    a[0, 0] = 100
    assert to_numpy(t)[0, 0] == sample((2, 2))[0, 0]


def test_view_shares_elements_both_ways_and_keeps_tensor_alive():
    t = Tensor(2, 3)
    view = to_numpy(t)
    copy = to_numpy(t, copy=True)
    t.set(1, 2, 5.0)
    view[0, 1] = -3.0
    assert view[1, 2] == 5.0 and t.get(0, 1) == -3.0
    assert copy[1, 2] == 0.0
    assert view.base is t

    ref = weakref.ref(t)
    del t, copy
    gc.collect()
    assert ref() is not None
    assert view.tolist() == [[0.0, -3.0, 0.0], [0.0, 0.0, 5.0]]
    del view
    gc.collect()
    assert ref() is None


def test_view_of_a_subclass_instance_keeps_that_instance():
    class Image(Tensor):
        pass

    img = Image(2, 2)
    assert to_numpy(img).base is img


def test_to_numpy_takes_only_tensors():
    with pytest.raises(TypeError):
        to_numpy(np.zeros(3))
    with pytest.raises(TypeError):
        to_numpy(None)


def test_from_numpy_rounds_beyond_float32_to_infinity_without_a_warning():
    # pytest turns warnings into errors, as -W error would for a user.
    t = from_numpy(np.array([1e39, -1e39, 3.4028235677973366e38]))
    assert [t.get(i) for i in range(3)] == [math.inf, -math.inf, math.inf]
