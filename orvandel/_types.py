"""Type aliases shared by the package's annotations."""

import os

type StrPath = str | bytes | os.PathLike[str] | os.PathLike[bytes]
