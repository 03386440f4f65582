"""The one-call edge detector, NumPy arrays and image files for orvandel tensors"""

import os

import numpy as np
import numpy.typing as npt

from ._orvandel import Tensor

def to_numpy(t: Tensor, copy: bool = False) -> npt.NDArray[np.float32]:
    """Return the elements of a tensor as a NumPy array.

    Parameters
    ----------
    t : Tensor
        Tensor of any rank.
    copy : bool, optional
        If False (the default), the array is a view of the tensor's elements:
        it keeps the tensor alive, and a write through either one shows in the
        other. If True, the array is an independent copy.

    Returns
    -------
    array : (t.dims) ndarray of float32
        The elements in row-major order, shaped like the tensor; a rank-0
        tensor gives a 0-d array.

    Raises
    ------
    RuntimeError
        If the tensor holds no data.
    TypeError
        If `t` is not a Tensor.

    Examples
    --------
    >>> from orvandel import from_list, to_numpy
    >>> t = from_list([[1, 2, 3], [4, 5, 6]])
    >>> a = to_numpy(t)
    >>> a.shape, a.dtype
    ((2, 3), dtype('float32'))
    >>> a[0, 0] = 9
    >>> t.get(0, 0)
    9.0
    """

def from_numpy(a: npt.ArrayLike) -> Tensor:
    """Return a new tensor holding the elements of an array.

    Parameters
    ----------
    a : array_like
        Array of any rank whose dtype is bool, integer or real floating point,
        or anything ``numpy.asarray`` turns into one (nested lists, NumPy
        scalars). Any byte order and memory layout is accepted.

    Returns
    -------
    t : Tensor
        A new tensor of shape ``a.shape`` whose elements are the values of `a`
        converted to float32 (rounded to nearest; values beyond the float32
        range become infinities). It shares no memory with `a`.

    Raises
    ------
    TypeError
        If the dtype is complex, object, string or any other that is not bool,
        integer or real floating point.
    ValueError
        If an extent of `a` is 0, or `a` has more than 2**31 - 1 elements.

    Examples
    --------
    >>> import numpy as np
    >>> from orvandel import from_numpy
    >>> t = from_numpy(np.arange(6, dtype=np.uint8).reshape(2, 3))
    >>> t.dims
    [2, 3]
    >>> t.get(1, 2)
    5.0
    """

def imwrite(path: str | bytes | os.PathLike[str] | os.PathLike[bytes], t: Tensor, *, durable: bool = False) -> None:
    """Write a rank-2 tensor to an 8-bit grayscale image file.

    Each element becomes the byte ``imshow`` shows for it: truncated toward zero
    and reduced to its low eight bits (NaN and values outside the 32-bit integer
    range give 0), so values 0 to 255 are written as they are. The image is
    encoded in memory and then written to a temporary file in the target folder
    that is renamed over `path`: on failure `path` holds what it held before and
    no other file is left behind. That holds for every process that reads the
    file; after a crash of the machine (a power loss), only a durable write is
    sure of it. The interpreter lock is released while the image is encoded and
    written.

    Parameters
    ----------
    path : str, bytes or os.PathLike
        File to write. Its extension (``.png``, ``.jpg``, ``.bmp``, ``.tif``,
        ...) chooses the format; an existing file is replaced.
    t : Tensor
        Rank-2 tensor ``[rows, cols]`` with at least one pixel.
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
    RuntimeError
        If `t` does not have rank 2 or has no pixels, if `path` has no
        extension or one no image encoder knows, or if the file cannot be
        written (missing folder, no permission, full disk) or, with `durable`,
        flushed to disk; the message says which.
    TypeError
        If `path` is not a path or `t` is not a Tensor.

    Examples
    --------
    >>> from orvandel import from_list, imread, imwrite
    >>> imwrite("gray.png", from_list([[0, 128, 255], [300, -1, 1e10]]))
    >>> imread("gray.png").get(1, 0), imread("gray.png").get(1, 1)
    (44.0, 255.0)
    """

def detect_edges(
    image: Tensor,
    low: float,
    high: float,
    *,
    blur: int = 1,
    sigma: float = 0.0,
    thin: bool = False,
    threads: int = 0,
    thresholds: str = "relative",
    mask: npt.ArrayLike | None = None,
) -> Tensor:
    """Return the edges of an image: the chain of ``orvandel.canny`` in one native call.

    With the defaults, exactly ``hysterisis(non_max_suppression(sobel_operator(
    gaussian_blur(image, blur))), low, high)``, or with `thin`
    ``hysterisis(thin_suppression(gaussian_blur(image, blur)), low, high)``, bit
    for bit, computed in strips of rows on `threads` threads (0: one per core,
    fewer for small images), printing nothing. `sigma` (with `blur` 0) smooths
    with a separable Gaussian instead of the passes; `thresholds` is
    "relative", "absolute" or "quantile"; `mask` is a bool array of the result's
    shape. The interpreter lock is released once the arguments are checked.
    ``orvandel.canny`` is the documented way to call it.

    Raises
    ------
    ValueError
        If a threshold or sigma is refused, the mode is unknown, or the mask's
        shape is not the result's.
    TypeError
        If the mask is not a bool array.
    RuntimeError
        If `image` is not rank 2 or is too small for the blur and Sobel kernels,
        with the stage functions' messages.
    """

def edge_mask(
    image: Tensor,
    low: float,
    high: float,
    *,
    blur: int = 1,
    sigma: float = 0.0,
    thin: bool = False,
    threads: int = 0,
    thresholds: str = "relative",
    mask: npt.ArrayLike | None = None,
) -> npt.NDArray[np.bool_]:
    """Return ``detect_edges``'s result as a bool array: True on edges.

    The same arguments, checks and bits as ``detect_edges``, written straight
    into a new NumPy array of the result's shape.
    """

def exact_edges(
    image: npt.NDArray[np.bool_] | npt.NDArray[np.uint8] | npt.NDArray[np.uint16],
    low: float,
    high: float,
    *,
    blur: int = 1,
    thin: bool = False,
    threads: int = 0,
    thresholds: str = "relative",
    mode: str = "reflect",
    cval: int = 0,
    mask: npt.ArrayLike | None = None,
) -> npt.NDArray[np.bool_]:
    """Return the edges of an image of whole numbers by the exact integer chain, as a bool array.

    `image` is a 2-D array of bool, uint8 or uint16 pixels, read where it lies:
    its rows must be contiguous, in native byte order. The chain (its rules are
    those of ``orvandel.canny(..., arithmetic="exact")``) computes in integers
    with no rounding, in strips of rows on `threads` threads (0: one per core,
    fewer for small images), with the interpreter lock released once the
    arguments are checked. `mode` extends the image past its edges as
    ``numpy.pad`` does ("nearest" is its "edge"), or not at all ("valid");
    `cval` is the whole number outside it in mode "constant". `mask` is a bool
    array of the result's shape. ``orvandel.canny`` is the documented way to
    call it.

    Raises
    ------
    ValueError
        If a threshold, the blur, the mode, cval or the mask's shape is refused,
        or the image is too small for mode "valid".
    TypeError
        If the image is not of bool, uint8 or uint16 pixels in native byte order,
        or the mask is not a bool array.
    """

def blur(image: Tensor, passes: int = 0, *, sigma: float = 0.0, threads: int = 0) -> Tensor:
    """Return ``gaussian_blur(image, passes)`` to the bit, without its console lines.

    With `sigma` (and `passes` 0) instead: the separable Gaussian of that
    standard deviation, a row pass then a column pass, as ``orvandel.canny``
    smooths with it. Computed in strips of rows on `threads` threads (0: one per
    core, fewer for small images) without the interpreter lock.

    Raises
    ------
    ValueError
        If `passes` < 1 without `sigma`, both are given, `sigma` is refused, or
        `threads` < 0.
    RuntimeError
        If `image` is not rank 2 or is too small for a pass, with conv's
        messages.
    """

def decode_gray(data: bytes | bytearray | memoryview) -> Tensor:
    """Return the image that the bytes of an image file hold, as ``imread`` reads the file.

    Any format OpenCV decodes, reduced to 8-bit gray (colour converted by
    OpenCV). The interpreter lock is released while it decodes; nothing checks
    the size the bytes declare, so a caller checks that first.

    Raises
    ------
    RuntimeError
        "decode_gray: not an image file OpenCV can decode", with OpenCV's own
        words where its decoder raised an error.
    TypeError
        If `data` is not a contiguous buffer of bytes.
    """

def sobel_magnitude(image: Tensor) -> Tensor:
    """Return the Sobel gradient magnitude of an image, not rescaled.

    ``sqrt(gx**2 + gy**2)`` of the valid region, dims ``[rows - 2, cols - 2]``,
    in the image's own units: what the "absolute" and "quantile" threshold modes
    of ``orvandel.canny`` compare. ``sobel_operator`` is the same rescaled so
    that its largest value is 255.

    Raises
    ------
    RuntimeError
        As ``sobel_operator``.
    """

def pad_image(image: npt.ArrayLike, width: int, mode: str, cval: float = 0.0) -> Tensor:
    """Return a 2-D array as a tensor grown by `width` elements on every side.

    The middle holds the array's values converted to float32 as ``from_numpy``
    converts them; the border is filled as ``numpy.pad(image, width, mode)``
    fills it, for any width, wider than the image included: "reflect" mirrors
    about the first and last rows and columns without repeating them, "nearest"
    repeats them (NumPy's "edge"), "constant" is `cval` as float32.

    Raises
    ------
    TypeError
        If the dtype is not bool, integer or real floating point.
    ValueError
        If `image` is not 2-D or has no elements, `width` < 0, the mode is
        unknown, or the padded tensor would hold more than 2**31 - 1 elements.
    """

def decode_image(data: bytes | bytearray | memoryview) -> npt.NDArray[np.generic]:
    """Return the image that the bytes of an image file hold, gray, at the file's own depth.

    Any format OpenCV decodes, reduced to one gray channel by OpenCV (colour
    converted by its own conversion) and kept at the depth the file stores: an
    8-bit file gives uint8, a 16-bit PNG, TIFF or PGM uint16, a float TIFF or
    OpenEXR file float32. The interpreter lock is released while it decodes;
    nothing checks the size the bytes declare, so a caller checks that first.

    Parameters
    ----------
    data : bytes-like
        The whole file: bytes, bytearray or a contiguous buffer of bytes.

    Returns
    -------
    numpy.ndarray
        Shape ``(rows, cols)``, a new array owning its pixels.

    Raises
    ------
    RuntimeError
        "decode_image: not an image file OpenCV can decode", with OpenCV's own
        words where its decoder raised an error.
    TypeError
        If `data` is not a contiguous buffer of bytes.
    """

class DecodedImage:
    """The gray pixels of a decoded file, held without NumPy.

    Made by ``decode_file``; ``exact_edge_file`` computes and writes an
    integer image's edge map from it, and ``to_array`` gives the pixels as an
    array for everything else.
    """

    @property
    def rows(self) -> int:
        """The number of rows."""

    @property
    def cols(self) -> int:
        """The number of columns."""

    @property
    def dtype(self) -> str:
        """The NumPy name of the pixels' type: "uint8", "uint16", "float32", ..."""

    def to_array(self) -> npt.NDArray[np.generic]:
        """The pixels as a (rows, cols) NumPy array, which shares them."""

def decode_file(data: bytes | bytearray | memoryview) -> DecodedImage:
    """Return the gray pixels the bytes of an image file hold, at the file's own depth, without NumPy.

    The decoding, and every refusal, is ``decode_image``'s; only the result
    differs: a ``DecodedImage`` rather than an array. The interpreter lock is
    released while it decodes.

    Parameters
    ----------
    data : bytes-like
        The whole file: bytes, bytearray or a contiguous buffer of bytes.

    Returns
    -------
    DecodedImage

    Raises
    ------
    RuntimeError
        "decode_image: not an image file OpenCV can decode", with OpenCV's own
        words where its decoder raised an error.
    TypeError
        If `data` is not a contiguous buffer of bytes.
    """

def exact_edge_file(
    image: DecodedImage,
    output: str | bytes | os.PathLike[str] | os.PathLike[bytes],
    low: float,
    high: float,
    *,
    blur: int = 1,
    thin: bool = False,
    threads: int = 0,
    thresholds: str = "relative",
    mode: str = "reflect",
    cval: int = 0,
    durable: bool = False,
) -> tuple[float, float]:
    """Compute a decoded integer image's edges by the exact chain and write them as its edge map.

    The edges are ``exact_edges(image.to_array(), low, high, ...)``'s, written
    as ``imwrite(output, edges, durable=durable)`` writes a bool array; the
    interpreter lock is released throughout.

    Parameters
    ----------
    image : DecodedImage
        Of uint8 or uint16 pixels.
    output : str, bytes or os.PathLike
        The edge map's file; its extension picks the format.
    low, high, blur, thin, threads, thresholds, mode, cval
        As ``exact_edges``.
    durable : bool, keyword-only, optional
        As ``imwrite``.

    Returns
    -------
    tuple of float
        The seconds the edges took, then the seconds the write took.

    Raises
    ------
    TypeError
        If the image is not of uint8 or uint16 pixels.
    ValueError
        As ``exact_edges``.
    RuntimeError
        If the file cannot be written, in ``imwrite``'s words.
    """

def write_gray16(
    path: str | bytes | os.PathLike[str] | os.PathLike[bytes], pixels: npt.NDArray[np.uint16], *, durable: bool = False
) -> None:
    """Write a 2-D uint16 array to a 16-bit grayscale image file, as ``imwrite`` writes a tensor.

    The file is replaced whole, as ``imwrite`` replaces it, and the interpreter
    lock is released while the image is encoded and written.

    Parameters
    ----------
    path : str, bytes or os.PathLike
        File to write; its extension chooses the format, one whose encoder keeps
        16 bits: ``.png``, ``.tif``, ``.tiff``, ``.pgm`` or ``.pnm``.
    pixels : numpy.ndarray
        2-D, dtype uint16 (any byte order and layout), at least one pixel.
    durable : bool, keyword-only, optional
        As for ``imwrite``. Default False.

    Returns
    -------
    None

    Raises
    ------
    ValueError
        If the extension names a format that holds fewer than 16 bits, or none;
        if `pixels` is not 2-D or has no pixels.
    TypeError
        If `pixels` is not of dtype uint16.
    RuntimeError
        If the file cannot be encoded or written, as ``imwrite``.
    """

def write_mask(
    path: str | bytes | os.PathLike[str] | os.PathLike[bytes], mask: npt.NDArray[np.bool_], *, durable: bool = False
) -> None:
    """Write a 2-D bool array as an image file: 255 for True, 0 for False.

    A ``.png`` file stores one bit per pixel (a bi-level PNG, which encodes in
    about half the time of an 8-bit one and is smaller than any 8-bit level
    makes an edge map); OpenCV, and so ``imread``, reads it back as 0 and 255,
    Pillow as a mode "1" image. Other formats hold the 8-bit values. The file is
    replaced whole, as ``imwrite`` replaces it, and the interpreter lock is
    released while the image is encoded and written.

    Parameters
    ----------
    path : str, bytes or os.PathLike
        File to write; its extension chooses the format.
    mask : numpy.ndarray
        2-D, dtype bool (any layout), at least one pixel.
    durable : bool, keyword-only, optional
        As for ``imwrite``. Default False.

    Returns
    -------
    None

    Raises
    ------
    ValueError
        If `mask` is not 2-D or has no pixels.
    TypeError
        If `mask` is not of dtype bool.
    RuntimeError
        If the file cannot be encoded or written, as ``imwrite``.
    """

def thin_suppression(image: Tensor, *, rescale: bool = True) -> Tensor:
    """Return the Sobel magnitude of an image suppressed across the gradient, one pixel wide.

    Each pixel of ``sobel_operator(image)`` is compared with its two neighbours
    along the line (horizontal, vertical or one of the diagonals) nearest the
    direction of its Sobel gradient (gx, gy): with ax = abs(gx), ay = abs(gy),
    horizontal when ay <= ax * 0.41421356, else vertical when ay >= ax * 2.41421356,
    else the diagonal the signs of gx and gy point along. The pixel keeps its
    value when it is greater than the neighbour before it (left, above) and at
    least the one after it, so that of two equal pixels side by side exactly one
    stays; otherwise it becomes 0. NaN never stays. The one-pixel border is 0.

    Parameters
    ----------
    image : Tensor
        Rank-2 tensor, at least 3 x 3: a blurred image, as ``gaussian_blur``
        gives it.
    rescale : bool, keyword-only, optional
        If True (the default), the magnitudes are those of ``sobel_operator``
        (the largest scaled to 255); if False, those of ``sobel_magnitude``, as
        they are.

    Returns
    -------
    Tensor
        dims ``[rows - 2, cols - 2]``, in the units of the magnitudes compared.

    Raises
    ------
    RuntimeError
        As ``sobel_operator``: "conv: must have rank 2", or "conv: kernel 3x3 is
        larger than the RxC image".

    Notes
    -----
    ``hysterisis(thin_suppression(gaussian_blur(x, b)), low, high)`` equals
    ``orvandel.canny(x, low, high, blur=b, thin=True)`` bit for bit. The
    interpreter lock is released once the argument is checked.

    Examples
    --------
    >>> import numpy as np
    >>> from orvandel import from_numpy, to_numpy
    >>> from orvandel._detector import thin_suppression
    >>> step = np.repeat([[0, 0, 0, 0, 9, 9, 9, 9]], 5, axis=0)
    >>> to_numpy(thin_suppression(from_numpy(step)))[1].tolist()
    [0.0, 0.0, 255.0, 0.0, 0.0, 0.0]
    """
