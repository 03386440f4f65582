"""Pickle support for Tensor: rank, dims and the elements as little-endian float32 bytes.

The bytes are the elements' exact bit patterns, so a round trip keeps every value,
-0.0 and each NaN's payload included.
"""

import math
from collections.abc import Callable

import numpy as np

from ._interop import from_numpy, to_numpy
from ._orvandel import Tensor

_WIRE = np.dtype("<f4")


def rebuild_tensor(rank: int, dims: list[int], data: bytes) -> Tensor:
    """Inverse of reduce_tensor; the target of every pickled Tensor."""
    if rank != len(dims) or len(data) != _WIRE.itemsize * math.prod(dims):
        raise ValueError(f"pickled Tensor is damaged: rank {rank}, dims {dims}, {len(data)} bytes of elements")
    return from_numpy(np.frombuffer(data, dtype=_WIRE).reshape(dims))


def reduce_tensor(t: Tensor) -> tuple[Callable[[int, list[int], bytes], Tensor], tuple[int, list[int], bytes]]:
    return rebuild_tensor, (t.rank, t.dims, to_numpy(t).astype(_WIRE, copy=False).tobytes())
