"""NumPy arrays and image files for orvandel tensors"""

import os

import numpy as np
import numpy.typing as npt

from ._orvandel import Tensor

def to_numpy(t: Tensor, copy: bool = False) -> npt.NDArray[np.float32]:
    """Return the elements of a tensor as a float32 NumPy array.

    Parameters
    ----------
    t : Tensor
        Any tensor; a scalar gives a 0-d array.
    copy : bool, optional
        False (the default) gives a view of the tensor's own elements: writes through
        either side show in the other, and the view keeps the tensor alive after the last
        other reference to it is gone. True gives an independent copy.

    Returns
    -------
    numpy.ndarray
        Shape ``tuple(t.dims)``, dtype float32, C order.

    Raises
    ------
    TypeError
        If `t` is not a Tensor.
    """

def from_numpy(a: npt.ArrayLike) -> Tensor:
    """Return a new tensor holding the values of an array, as float32.

    Parameters
    ----------
    a : array_like
        Anything ``numpy.asarray`` takes (arrays, nested lists, NumPy scalars) of a bool,
        integer or real floating-point dtype, of any rank, byte order and strides. A 0-d
        array gives a rank-0 tensor.

    Returns
    -------
    Tensor
        Rank ``a.ndim``, dims ``list(a.shape)``; the elements are copied, so later
        changes to `a` do not show. Each value is rounded to the nearest float32; values
        beyond float32's range become infinities of their sign, without a warning.

    Raises
    ------
    TypeError
        If the dtype is not bool, integer or real floating point (complex, object,
        strings, datetimes, ...).
    ValueError
        If the array has no elements (an extent of 0: every extent of a tensor is at
        least 1) or more than 2147483647 elements.
    """

def imwrite(path: str | bytes | os.PathLike[str] | os.PathLike[bytes], t: Tensor, *, durable: bool = False) -> None:
    """Write a rank-2 tensor as an 8-bit grayscale image file.

    The pixels are the bytes ``imshow`` draws: each element truncated toward zero with its
    low eight bits kept, so the intensities 0.0-255.0 are written as they are and an edge
    map of 0.0 / 255.0 stays black and white. The image is encoded in memory first, then
    written to a temporary file beside `path` that replaces `path` whole: a failed call
    leaves any earlier file at `path` as it was and no partial file behind. Without
    `durable` that holds for the processes that read the file, not across a crash of the
    machine, after which the rename may have reached the disk and the bytes not. The
    interpreter lock is released while encoding and writing.

    Parameters
    ----------
    path : str, bytes or os.PathLike
        The file to write. Its extension picks the format, as OpenCV's encoders know it
        (.png, .jpg, .bmp, .tif, .pgm, .webp, ...; case does not matter).
    t : Tensor
        A rank-2 tensor with dims ``[rows, cols]``, both at least 1.
    durable : bool, keyword-only, optional
        Flush the file to disk (``fsync``) before it is renamed over `path`, and its
        folder after, so that the file under its final name is complete even after a
        power loss. Each call then waits for the disk. Default False.

    Raises
    ------
    RuntimeError
        If `t` is not rank 2 or has no pixels, if `path` has no extension or OpenCV has
        no encoder for it, or if the file cannot be written (missing directory, no
        permission, a directory at `path`) or, with `durable`, flushed to disk; the
        message names the path and the reason. A failed flush removes the temporary
        file; a folder that cannot be flushed after the rename leaves the new file in
        place, complete, and says so.
    TypeError
        If `path` is not a path or `t` is not a Tensor.
    """

def canny_fused(image: Tensor, low: float, high: float, blur: int = 1, threads: int = 0, thin: bool = False) -> Tensor:
    """The edge chain of ``orvandel.canny`` in one native call, without the interpreter lock.

    Exactly ``hysterisis(non_max_suppression(sobel_operator(gaussian_blur(image, blur))),
    low, high)``, or with `thin` ``hysterisis(thin_suppression(gaussian_blur(image, blur)),
    low, high)``, bit for bit, computed in strips on `threads` threads (0: one per core,
    fewer for small images) and printing nothing. The arguments are checked with the lock held, with the stage
    functions' messages; ``orvandel.canny`` is the documented way to call it.
    """

def thin_suppression(image: Tensor) -> Tensor:
    """Return the Sobel magnitude of an image suppressed across the gradient, one pixel wide.

    Each pixel of ``sobel_operator(image)`` is compared with its two neighbours along the
    line (horizontal, vertical or one of the diagonals) nearest the direction of its Sobel
    gradient (gx, gy): with ax = abs(gx), ay = abs(gy), horizontal when
    ay <= ax * 0.41421356, else vertical when ay >= ax * 2.41421356, else the diagonal the
    signs of gx and gy point along. The pixel keeps its value when it is greater than the
    neighbour before it (left, above) and at least the one after it, so that of two equal
    pixels side by side exactly one stays; otherwise it becomes 0. NaN never stays. The
    one-pixel border is 0.

    Parameters
    ----------
    image : Tensor
        Rank-2 tensor, at least 3 x 3: a blurred image, as ``gaussian_blur`` gives it.

    Returns
    -------
    Tensor
        dims ``[rows - 2, cols - 2]``, in the units of ``sobel_operator`` (its largest
        magnitude scaled to 255).

    Raises
    ------
    RuntimeError
        As ``sobel_operator``: "conv: must have rank 2", or "conv: kernel 3x3 is larger
        than the RxC image".

    Notes
    -----
    ``hysterisis(thin_suppression(gaussian_blur(x, b)), low, high)`` equals
    ``orvandel.canny(x, low, high, blur=b, thin=True)`` bit for bit. The interpreter
    lock is released once the argument is checked.
    """
