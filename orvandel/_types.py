"""Type aliases shared by the package's annotations."""

import os
from typing import TypeAlias

import numpy.typing as npt

from ._orvandel import Tensor

StrPath: TypeAlias = str | bytes | os.PathLike[str] | os.PathLike[bytes]
ImageSource: TypeAlias = Tensor | StrPath | npt.ArrayLike
