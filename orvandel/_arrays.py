"""NumPy arrays where users hold their images: a Tensor read as an array, an array written as a file.

- ``tensor_array``: ``Tensor.__array__``, set on the class when the package is
  imported (``_orvandel`` itself keeps its registered names), so that
  ``numpy.asarray(t)`` and every NumPy function take a tensor as its float32
  elements.
- ``imwrite``: the package's ``imwrite``, which takes an array as well as a
  tensor.
"""

import os
from typing import TYPE_CHECKING

from ._detector import from_numpy, to_numpy, write_gray16, write_mask
from ._detector import imwrite as write_tensor
from ._orvandel import Tensor
from ._types import StrPath

if TYPE_CHECKING:
    import numpy as np
    import numpy.typing as npt

__all__ = ["imwrite", "tensor_array"]


def tensor_array(self: Tensor, dtype: npt.DTypeLike | None = None, copy: bool | None = None) -> np.ndarray:
    """The elements of a tensor as a NumPy array: ``Tensor.__array__``, as NumPy 2 calls it.

    Parameters
    ----------
    dtype : data-type, optional
        The array's dtype; None keeps float32.
    copy : bool, optional
        None (the default) gives a view of the elements, as ``to_numpy(t)`` does,
        unless `dtype` asks for a conversion; True always gives a copy; False
        gives a view and refuses a conversion.

    Returns
    -------
    numpy.ndarray
        Shaped like the tensor (a rank-0 tensor gives a 0-d array).

    Raises
    ------
    ValueError
        If `copy` is False and `dtype` is not float32.
    RuntimeError
        If the tensor holds no data.

    Examples
    --------
    >>> import numpy as np
    >>> from orvandel import from_list
    >>> t = from_list([[1, 2], [3, 4]])
    >>> np.asarray(t)
    array([[1., 2.],
           [3., 4.]], dtype=float32)
    >>> np.asarray(t, dtype=np.uint8)
    array([[1, 2],
           [3, 4]], dtype=uint8)
    """
    if self.rank < 0:
        raise RuntimeError("the tensor holds no data, so it has no elements to show as an array")
    import numpy as np  # loaded already: NumPy is the caller

    view = to_numpy(self)
    if dtype is None or np.dtype(dtype) == view.dtype:
        return view.copy() if copy else view
    if copy is False:
        raise ValueError(
            f"a Tensor holds float32 elements: an array of dtype {np.dtype(dtype)} is a converted copy, "
            "which copy=False refuses"
        )
    return view.astype(dtype)


def imwrite(path: StrPath, image: Tensor | npt.ArrayLike, *, durable: bool = False) -> None:
    """Write a gray image, a Tensor or a 2-D array, to an image file.

    The image is encoded in memory and written to a temporary file in the
    target folder that is then renamed over `path`: on failure `path` holds what
    it held before and no other file is left behind (a durable write holds to
    that across a crash of the machine too). The interpreter lock is released
    while the image is encoded and written.

    A file that is replaced keeps its permissions, and its owner and group
    where the process may set them (always when it runs as root). A symbolic
    link is written through: the file it points to is replaced, in that
    file's own folder, and the link stays as it was. A file with several hard
    links is replaced under `path` alone, and its other names keep the old
    image: writing into the shared file instead would keep the names joined,
    but a failure or a crash part way through would leave a half-written
    image under every one of them.

    What is written depends on the image:

    - a Tensor, or a floating-point array: 8 bits, each value truncated toward
      zero and reduced to its low eight bits, as ``imshow`` shows it (values 0 to
      255 are written as they are);
    - a uint8 array: its values;
    - a bool array: 255 for True, 0 for False; a ``.png`` file stores it at one
      bit per pixel (a bi-level PNG, as an edge map is written: about half the
      time of an 8-bit PNG, and a smaller file), which OpenCV and ``imread``
      read back as 0 and 255 and Pillow as a mode "1" image;
    - a uint16 array: its values, at 16 bits, in the formats whose encoders keep
      16 bits: PNG, TIFF, PGM and PNM.

    Parameters
    ----------
    path : str, bytes or os.PathLike
        File to write. Its extension (``.png``, ``.jpg``, ``.bmp``, ``.tif``,
        ...) chooses the format; an existing file is replaced. A name that is
        not UTF-8 (bytes, or a str holding the surrogate escapes that
        ``os.fsdecode`` gives such a name) is written as it is.
    image : Tensor or array_like
        Rank 2 (2-D), with at least one pixel. An array of another dtype is
        refused rather than guessed at: convert it first.
    durable : bool, keyword-only, optional
        Flush the file to disk (``fsync``) before renaming it over `path`, and
        the folder after, so that a file under its final name is complete even
        after a crash of the machine. Costs a wait for the disk on every call.
        Default False.

    Returns
    -------
    None

    Raises
    ------
    ValueError
        If an array is not 2-D or has no pixels, a uint16 array is to be
        written in a format that holds 8 bits (``.jpg``, ``.bmp``, ...), or
        `path` holds a NUL character, which no file name can.
    TypeError
        If an array's dtype is none of bool, uint8, uint16 or floating point,
        or `path` is not a path.
    RuntimeError
        If a Tensor does not have rank 2 or has no pixels, if `path` has no
        extension or one no image encoder knows, or if the file cannot be
        written (missing folder, no permission, full disk) or, with `durable`,
        flushed to disk; the message says which.

    Examples
    --------
    >>> import numpy as np
    >>> from orvandel import imwrite
    >>> from orvandel._files import read_array
    >>> imwrite("mask.png", np.eye(3, dtype=bool))
    >>> read_array("mask.png")
    array([[255,   0,   0],
           [  0, 255,   0],
           [  0,   0, 255]], dtype=uint8)
    >>> imwrite("depth.tif", np.array([[0, 4095]], np.uint16))
    >>> read_array("depth.tif")
    array([[   0, 4095]], dtype=uint16)
    """
    path = _file_name(path)
    if isinstance(image, Tensor):
        write_tensor(path, image, durable=durable)
        return
    import numpy as np  # on the first array, so that the package's import leaves NumPy out

    a = np.asarray(image)
    if a.ndim != 2 or 0 in a.shape:
        raise ValueError(_shape_refusal(a.shape))
    kind, size = a.dtype.kind, a.dtype.itemsize
    if kind == "u" and size == 2:
        write_gray16(path, a, durable=durable)
        return
    if kind == "b":
        write_mask(path, a, durable=durable)
        return
    if not (kind == "f" or (kind == "u" and size == 1)):
        raise TypeError(
            f"imwrite: cannot write an array of dtype {a.dtype}; images are bool, uint8, uint16 or "
            "floating-point arrays: convert it first (a.astype(np.uint8), np.uint16 or np.float32)"
        )
    write_tensor(path, from_numpy(a), durable=durable)


def _file_name(path: StrPath) -> bytes:
    """The file name as the system takes it: bytes, encoded as ``open`` encodes a str, so that a name that is
    not UTF-8 reaches the native writer as the bytes it stands for, whatever it was given as."""
    try:
        name = os.fsencode(path)
    except TypeError:
        raise TypeError(
            f"imwrite: path must be a str, bytes or os.PathLike naming a file, not {type(path).__name__}"
        ) from None
    if b"\0" in name:
        raise ValueError(f"imwrite: path {path!r} holds a NUL character, which no file name can")
    return name


def _shape_refusal(shape: tuple[int, ...]) -> str:
    if len(shape) == 3:
        return f"expected a 2-D gray image, got shape {shape}; pass one channel or convert to gray first"
    if len(shape) == 2:
        return f"expected a 2-D gray image, got shape {shape}, which has no pixels"
    return f"expected a 2-D gray image, got shape {shape}"
