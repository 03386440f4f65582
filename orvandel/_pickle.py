"""Pickle support for Tensor: rank, dims and the elements as little-endian float32 bytes.

The bytes are the elements' exact bit patterns, so a round trip keeps every value,
-0.0 and each NaN's payload included.
"""

import math
from collections.abc import Callable

from ._detector import from_numpy, to_numpy
from ._orvandel import Tensor, sobel_operator

# Little-endian float32, as NumPy names it; NumPy itself is imported by the
# first (un)pickling, not by the package's import.
_WIRE = "<f4"
_WIRE_SIZE = 4


def _empty_image(rows: int, cols: int) -> Tensor:
    # from_numpy refuses arrays without elements (a user who hands one over has
    # almost always sliced wrongly), and no constructor takes a zero extent. The
    # edge chain makes such images, though, and the Sobel operator turns any
    # image of rows + 2 by cols + 2 into one of rows by cols.
    return sobel_operator(Tensor(rows + 2, cols + 2))


def rebuild_tensor(rank: int, dims: list[int], data: bytes) -> Tensor:
    """Inverse of reduce_tensor; the target of every pickled Tensor."""
    if rank != len(dims) or any(d < 0 for d in dims) or len(data) != _WIRE_SIZE * math.prod(dims):
        raise ValueError(f"pickled Tensor is damaged: rank {rank}, dims {dims}, {len(data)} bytes of elements")
    if 0 in dims:
        # Only the edge chain makes tensors without elements, and all of them are images.
        if rank != 2:
            raise ValueError(
                f"pickled Tensor is damaged: dims {dims} have no elements, which only a rank-2 "
                "tensor (an image) can have"
            )
        return _empty_image(*dims)
    import numpy as np

    return from_numpy(np.frombuffer(data, dtype=_WIRE).reshape(dims))


def reduce_tensor(t: Tensor) -> tuple[Callable[[int, list[int], bytes], Tensor], tuple[int, list[int], bytes]]:
    return rebuild_tensor, (t.rank, t.dims, to_numpy(t).astype(_WIRE, copy=False).tobytes())
