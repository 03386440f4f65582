"""Tensors cross process boundaries by pickle once orvandel is imported."""

import copy
import pickle
from concurrent.futures import ProcessPoolExecutor

import numpy as np
import pytest

import orvandel
from orvandel import Tensor, from_numpy, to_numpy

SHAPES = [(), (3,), (2, 3), (2, 1, 4), (2, 3, 1, 2)]


def tricky(shape):
    """Distinct values including -0.0, infinities and NaNs with payloads and signs."""
    bits = np.array([0x80000000, 0x7FC00001, 0xFFB00123, 0x7F800000, 0xFF800000, 0x00000001], np.uint32)
    n = int(np.prod(shape))
    values = np.arange(n, dtype=np.float32) * 0.1 - 1.0
    values[: min(n, bits.size)] = bits[: min(n, bits.size)].view(np.float32)
    return values.reshape(shape)


def bits_of(t):
    return to_numpy(t).view(np.uint32)


@pytest.mark.parametrize("shape", SHAPES, ids=lambda s: f"rank{len(s)}")
def test_pickle_round_trip_keeps_every_bit(shape):
    t = from_numpy(tricky(shape))
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        back = pickle.loads(pickle.dumps(t, protocol))
        assert type(back) is Tensor and back.rank == t.rank and back.dims == t.dims
        assert np.array_equal(bits_of(back), bits_of(t))
    deep = copy.deepcopy(t)
    assert deep is not t and np.array_equal(bits_of(deep), bits_of(t))


def flip_signs(t):
    """Runs in a worker: the tensor arrives by pickle and goes back by pickle."""
    return from_numpy((bits_of(t) ^ np.uint32(0x80000000)).view(np.float32))


def test_tensors_cross_a_process_pool():
    tensors = [from_numpy(tricky(shape)) for shape in SHAPES]
    with ProcessPoolExecutor(max_workers=2) as pool:
        results = list(pool.map(flip_signs, tensors))
    for t, result in zip(tensors, results, strict=True):
        assert result.dims == t.dims
        assert np.array_equal(bits_of(result), bits_of(t) ^ np.uint32(0x80000000))


@pytest.mark.parametrize("args", [(2, [2, 2], b"\0" * 12), (1, [2, 2], b"\0" * 16)])
def test_damaged_pickle_is_refused(args):
    with pytest.raises(ValueError, match="pickled Tensor is damaged"):
        orvandel._pickle.rebuild_tensor(*args)
