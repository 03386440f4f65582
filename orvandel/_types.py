"""Type aliases shared by the package's annotations."""

import os

import numpy.typing as npt

from ._orvandel import Tensor

type StrPath = str | bytes | os.PathLike[str] | os.PathLike[bytes]
type ImageSource = Tensor | StrPath | npt.ArrayLike
