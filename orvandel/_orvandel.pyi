"""Halvarin Python bindings"""

from collections.abc import Iterable
from typing import SupportsFloat, SupportsIndex, overload

# Floats are refused at run time although they have __int__: only index-like ints pass.
_Int = SupportsIndex
_Float = SupportsFloat | SupportsIndex
_Str = str | bytes | bytearray

def add_ints(a: _Int, b: _Int, /) -> int:
    """A test function

    Adds two 32-bit signed ints with 32-bit wrap-around: ``add_ints(2147483647, 1)`` is
    -2147483648. Positional only.

    Raises TypeError for a float, or for a value outside -2147483648 .. 2147483647.
    """

def make_tensor() -> int:
    """Print the text form of a new 2 x 3 tensor and return its rank, 2.

    A smoke test of the binding. The text goes to file descriptor 1 directly (C++ std::cout,
    flushed at once), not through ``sys.stdout``, so redirecting ``sys.stdout`` does not
    capture it.
    """

def scalar(value: _Float) -> Tensor:
    """A rank-0 tensor holding ``value`` rounded to float32.

    A value beyond float32's range becomes an infinity of its sign. ``get()`` reads it back.

    Raises TypeError for a value that is not a number (str, None, list, ...).
    """

def from_list(data: object) -> Tensor:
    """A tensor from nested Python sequences, every element rounded to float32.

    A flat sequence gives rank 1 (dims ``[n]``); a sequence of equal-length sequences
    gives rank 2 (dims ``[rows, cols]``, row-major). Item 0 alone decides which: a string
    counts as a sequence. Any sequence works (list, tuple, range, bytes); three levels of
    nesting are not supported.

    Raises RuntimeError "from_list: expected a sequence", "from_list: empty list",
    "from_list: expected list of lists", "from_list: empty row in 2D list" or
    "from_list: all rows must have same length" for the shape (every shape check comes
    before any element is converted); the cast failure ("Unable to cast Python instance
    of type ...") for the first element in row-major order that is not a number; and
    RuntimeError when a length or the element count exceeds 2147483647. An error raised
    by the sequence itself (its ``__len__`` or ``__getitem__``) passes through unchanged.
    """

class Tensor:
    """A dense tensor of float32 elements in row-major order, with 0 to n axes.

    Made by ``Tensor()`` (rank 0, one element), ``Tensor(rank, dims)`` or
    ``Tensor(d0, d1, ...)``, with every element 0.0; by ``from_list``, ``scalar``,
    ``imread`` and ``from_numpy``; and by every edge operation, which returns a new tensor
    and never changes its input. Images are rank 2, dims ``[rows, cols]``, with gray
    intensities 0.0 to 255.0. Elements are read and written one at a time with ``get`` and
    ``set`` (no subscripts); ``repr()``, ``str()`` and ``print()`` show the text form,
    each element as C's ``printf("%f")``. Subclassable; no instance dict.
    """

    @overload
    def __init__(self) -> None:
        """A scalar: rank 0, dims ``[]``, one element, 0.0."""

    @overload
    def __init__(self, rank: _Int, dims: Iterable[_Int]) -> None:
        """Rank ``rank`` with the extents ``dims`` (a list, tuple, range, ...), every element 0.0.

        Raises RuntimeError "Tensor(rank, dims): rank must be >= 0" for a negative rank,
        "Incorrect type: only ints in explicit Tensor(int ... dims)" for rank 0 (use
        ``Tensor()`` or ``scalar``), "Tensor(rank, dims): len(dims) must equal rank", or
        "Tensor(rank, dims): dims must be > 0"; MemoryError when the element count
        exceeds 2147483647.
        """

    @overload
    def __init__(self, *args: int) -> None:
        """One extent per argument: ``Tensor(3, 4)`` is rank 2, dims ``[3, 4]``, every element 0.0.

        Raises RuntimeError "Tensor(*dims): all dims must be int" for an argument that is
        not an int (floats and ``__index__`` objects included), the cast failure for an int
        beyond 32 bits, "Tensor(*dims): dims must be > 0" for an extent of 0 or less, and
        MemoryError when the element count exceeds 2147483647. Arguments are checked one
        at a time, in order.
        """

    @property
    def rank(self) -> int:
        """The number of axes (0 for a scalar). Read-only."""

    @property
    def length(self) -> int:
        """The number of elements, the product of ``dims`` (1 for a scalar). Read-only."""

    @property
    def dims(self) -> list[int]:
        """The extents, axis 0 first, as a new list on every read (``[]`` for a scalar). Read-only."""

    def get(self, *args: int) -> float:
        """The element at the given indices, one int per axis; no argument for a scalar.

        Indices are not counted from the end. Raises RuntimeError, checking the count
        first and then each index in axis order: "Expected exactly <rank> indices, got
        <n>", "All indices must be int", the cast failure for an int beyond 32 bits,
        "Index must be >= 0", "Index out of bounds at axis <a>: idx=<i>, dim=<d>"; on a
        scalar, "Scalar tensor: use get() with no indices".
        """

    def set(self, *args: int | _Float) -> None:
        """Write the last argument, rounded to float32, at the indices before it.

        ``t.set(i, j, value)``; a scalar takes the value alone. The indices are checked as
        in ``get`` (the count message is "Expected <rank> indices + value, got <n>"; on a
        scalar "Scalar tensor: use set(value)"), then the value must be a number, else the
        cast failure. A value beyond float32's range becomes an infinity. Nothing is
        written unless every check passes.
        """

def imread(path: _Str) -> Tensor:
    """Read an image as grayscale Tensor<float>.

    Any format OpenCV decodes, colour reduced to one 8-bit gray channel: a rank-2 tensor
    with dims ``[rows, cols]`` holding the intensities 0.0 to 255.0. ``path`` is a str
    (taken as UTF-8), bytes or bytearray, relative to the working directory.

    Raises RuntimeError "imread: path is empty", "imread: path contains a NUL byte", or
    "read_gray: No image data" when the file is missing, unreadable or not a decodable
    image; TypeError for a path of another type.
    """

def imshow(tensor: Tensor, title: _Str = "Halvarin", delay_ms: _Int = 0) -> None:
    """Show a tensor in an OpenCV window.

    Draws a rank-2 tensor as 8-bit gray pixels in the window named ``title``, made if it
    does not exist and never closed, then waits ``delay_ms`` milliseconds for a key; 0
    waits until a key is pressed. The interpreter lock is held throughout. Each element is
    truncated toward zero and its low eight bits kept, without rounding or saturation:
    0.0-255.0 show as they are, 300.7 as 44, -1.0 as 255; NaN and values beyond the int32
    range as 0.

    Raises RuntimeError "imshow: no usable display: <why>" when no window system can be
    reached (checked before any window is made), "tensor2mat: unsupported image format"
    for a tensor whose rank is not 2, or OpenCV's own message for a tensor without
    pixels; TypeError for arguments of the wrong type (a float ``delay_ms`` included).
    """

def gaussian_blur(image: Tensor, times: _Int = 1) -> Tensor:
    """The image smoothed ``times`` times with the 5 x 5 Gaussian kernel (weights / 159).

    Each pass is a valid-region convolution, so the result has dims ``[rows - 4 * times,
    cols - 4 * times]``; values keep the input's units (0-255 for an image). Each pass
    first prints the line "gaussian_blur" to file descriptor 1 (not through
    ``sys.stdout``). Bit-exact: every element is the same float32 sum in the same order
    on every CPU.

    Raises RuntimeError "gaussian_blur: times must be >= 1" (nothing printed), "conv:
    must have rank 2" for a tensor whose rank is not 2, or "conv: kernel 5x5 is larger
    than the <rows>x<cols> image" when a pass starts on fewer than 4 rows or columns.
    """

def sobel_operator(image: Tensor) -> Tensor:
    """The Sobel gradient magnitude, scaled so that its largest value is 255.

    sqrt(gx**2 + gy**2) of the two 3 x 3 Sobel responses, in float32, times 255 / max;
    dims ``[rows - 2, cols - 2]``. A flat image has no gradient and stays all 0.0. NaN
    elements stay NaN and do not count towards the maximum.

    Raises RuntimeError "conv: must have rank 2" for a tensor whose rank is not 2, or
    "conv: kernel 3x3 is larger than the <rows>x<cols> image" for fewer than 2 rows or
    columns.
    """

def non_max_suppression(image: Tensor) -> Tensor:
    """Thin a gradient magnitude map to its local maxima; same dims.

    An interior pixel is kept when it is at least as large as both neighbours along any
    one of the four lines through it (horizontal, vertical, both diagonals); every other
    pixel, the one-pixel border and NaN become 0.0.

    Raises RuntimeError "Error: incorrect number of indexes" for a tensor whose rank is not
    2 (a higher rank whose first two extents leave no interior gives zeros).
    """

def double_threshold(image: Tensor, low: _Float, high: _Float) -> Tensor:
    """Classify each pixel: 255.0 (strong) where >= ``high``, else 50.0 (weak) where >= ``low``, else 0.0.

    ``low`` and ``high`` are absolute values in the input's units, 0-255 after
    ``sobel_operator``, compared in float32; they are not checked (``low > high`` gives no
    weak pixels). NaN is never strong or weak. Same dims as the input.

    Raises RuntimeError "Error: incorrect number of indexes" for a tensor whose rank is
    not 2.
    """

def hysterisis(image: Tensor, low: _Float, high: _Float) -> Tensor:
    """The edge map: 255.0 on strong pixels and on weak ones connected to them, else 0.0.

    Pixels are classified as by ``double_threshold`` (thresholds in the Sobel stage's 0-255
    units); every weak pixel joined to a strong one through a chain of weak pixels,
    8-connected, becomes an edge. Same dims as the input. Spelled so; ``orvandel.hysteresis``
    is the same function.

    Raises RuntimeError "hysterisis: thresholds must be >= 0", then "hysterisis: low must
    be <= high" (a NaN threshold passes both), and "Error: incorrect number of indexes" for
    a tensor whose rank is not 2.
    """
