"""Moving images between NumPy and the module's Tensor, for the operation tests."""

import numpy as np

from orvandel import _orvandel


def to_tensor(image):
    """A rank-2 Tensor holding the float32 values of `image`."""
    return _orvandel.from_list(np.asarray(image, dtype=np.float32).tolist())


def to_array(t):
    """The elements of a rank-2 Tensor as a float32 array."""
    rows, cols = t.dims
    return np.array([[t.get(r, c) for c in range(cols)] for r in range(rows)], dtype=np.float32).reshape(rows, cols)
