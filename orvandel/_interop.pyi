"""NumPy arrays and image files for orvandel tensors"""

import os

import numpy as np
import numpy.typing as npt

from ._orvandel import Tensor

def to_numpy(t: Tensor, copy: bool = False) -> npt.NDArray[np.float32]: ...
def from_numpy(a: npt.ArrayLike) -> Tensor: ...
def imwrite(path: str | bytes | os.PathLike[str] | os.PathLike[bytes], t: Tensor) -> None: ...
