"""The exact integer chain stage by stage, in NumPy: what ``canny(..., arithmetic="exact")`` computes.

The rules are those of the native chain (include/ops/ops.hpp, "The exact edge
chain for images of whole numbers"): integer blur passes kept as numerators
(N_n, the blur times 159^n), the Sobel gradients of N_n, their squared
magnitude M2, suppression on M2 and every threshold turned into one whole
number that M2 is compared with. Nothing is rounded until the stages are
shown: each shown stage is float64 on the scale the float32 chain's stage has
(the blur in the input's units; the magnitudes rescaled to 0-255 for relative
thresholds, else in the input's units), so that they can be read, written and
compared alike. The edges are the native chain's own, so that the last stage
is ``canny``'s result bit for bit.

The widths: N_n < 2^31 (8-bit input, 3 passes; 16-bit, 2), so int64 holds the
blur and the gradients with room; M2 reaches 1.6e19 for 16-bit input with 2
passes, so it is uint64, the gradients squared as unsigned.
"""

import math
from collections.abc import Callable, Iterator
from fractions import Fraction

import numpy as np
import numpy.typing as npt

from ._options import EdgeOptions

__all__ = ["exact_stages"]

type Integers = npt.NDArray[np.int64]
type Squares = npt.NDArray[np.uint64]
type Floats = npt.NDArray[np.float64]

# The 5 x 5 Gaussian's integer weights; they sum to 159.
KERNEL = np.array(
    [[2, 4, 5, 4, 2], [4, 9, 12, 9, 4], [5, 12, 15, 12, 5], [4, 9, 12, 9, 4], [2, 4, 5, 4, 2]], dtype=np.int64
)
KERNEL_SUM = 159
# The float chain's Sobel kernels: gx is the right column minus the left, gy the bottom row minus the top.
SOBEL_X = np.array([[-1, 0, 1], [-2, 0, 2], [-1, 0, 1]], dtype=np.int64)
SOBEL_Y = SOBEL_X.T.copy()

# numpy.pad's names for the borders of the chain.
PAD_MODES = {"reflect": "reflect", "nearest": "edge", "constant": "constant"}

# The thin rule's line codes, and the tangents it splits the directions at:
# float32 constants, which are binary fractions, so tan_22_5 * 2^25 and
# tan_67_5 * 2^22 are whole numbers and the direction tests compare integers.
HORIZONTAL, VERTICAL, MAIN_DIAGONAL, ANTI_DIAGONAL = 0, 1, 2, 3
TAN_SMALL_SHIFT = 25
TAN_LARGE_SHIFT = 22


def _binary_fraction_times(value: np.float32, shift: int) -> int:
    scaled = Fraction(float(value)) * (1 << shift)
    if scaled.denominator != 1:
        raise AssertionError(f"{value} * 2**{shift} is not a whole number")
    return scaled.numerator


TAN_SMALL = _binary_fraction_times(np.float32(0.41421356), TAN_SMALL_SHIFT)
TAN_LARGE = _binary_fraction_times(np.float32(2.41421356), TAN_LARGE_SHIFT)

# No M2 reaches it (the chain's bounds keep M2 below it), so a threshold past
# 64 bits compares as this one does.
_M2_CEILING = (1 << 64) - 1


def _correlate(image: Integers, kernel: Integers) -> Integers:
    """The valid-region correlation of `image` with the unflipped `kernel`, in int64."""
    kr, kc = kernel.shape
    rows, cols = image.shape[0] - kr + 1, image.shape[1] - kc + 1
    out = np.zeros((rows, cols), dtype=np.int64)
    term = np.empty_like(out)
    for i in range(kr):
        for j in range(kc):
            if kernel[i, j]:
                np.multiply(image[i : i + rows, j : j + cols], kernel[i, j], out=term)
                out += term
    return out


def _padded(image: np.ndarray, options: EdgeOptions) -> Integers:
    """The image as int64 (bool as 0/1), extended by the chain's reach as numpy.pad extends it."""
    pixels = image.astype(np.int64)
    if options.mode == "valid":
        return pixels
    if options.mode == "constant":
        return np.pad(pixels, options.reach, mode="constant", constant_values=int(options.cval))
    return np.pad(pixels, options.reach, mode=PAD_MODES[options.mode])  # type: ignore[call-overload, no-any-return]


def _lines(gx: Integers, gy: Integers) -> npt.NDArray[np.uint8]:
    """The thin rule's line for each pixel, its direction tests made on whole numbers."""
    ax, ay = np.abs(gx).astype(np.uint64), np.abs(gy).astype(np.uint64)
    horizontal = (ay << np.uint64(TAN_SMALL_SHIFT)) <= ax * np.uint64(TAN_SMALL)
    vertical = (ay << np.uint64(TAN_LARGE_SHIFT)) >= ax * np.uint64(TAN_LARGE)
    alike = (gx < 0) == (gy < 0)
    diagonal = np.where(alike, MAIN_DIAGONAL, ANTI_DIAGONAL)
    return np.where(horizontal, HORIZONTAL, np.where(vertical, VERTICAL, diagonal)).astype(np.uint8)


def _suppressed(m2: Squares, lines: npt.NDArray[np.uint8] | None) -> Squares:
    """M2 where the pixel is kept, else 0; the one-pixel frame is never kept."""
    out = np.zeros_like(m2)
    rows, cols = m2.shape
    if rows < 3 or cols < 3:
        return out

    def at(di: int, dj: int) -> Squares:
        return m2[1 + di : rows - 1 + di, 1 + dj : cols - 1 + dj]

    x = at(0, 0)
    left, right, up, down = at(0, -1), at(0, 1), at(-1, 0), at(1, 0)
    up_left, down_right, up_right, down_left = at(-1, -1), at(1, 1), at(-1, 1), at(1, -1)
    if lines is None:
        keep = (
            ((x >= left) & (x >= right))
            | ((x >= up) & (x >= down))
            | ((x >= up_left) & (x >= down_right))
            | ((x >= up_right) & (x >= down_left))
        )
    else:
        code = lines[1:-1, 1:-1]
        # Greater than the first neighbour, at least the second: of two equal pixels one stays.
        keep = (
            ((code == HORIZONTAL) & (x > left) & (x >= right))
            | ((code == VERTICAL) & (x > up) & (x >= down))
            | ((code == MAIN_DIAGONAL) & (x > up_left) & (x >= down_right))
            | ((code == ANTI_DIAGONAL) & (x > up_right) & (x >= down_left))
        )
    out[1:-1, 1:-1] = np.where(keep, x, np.uint64(0))
    return out


def least_at_or_above(t: float, num: int, den: int) -> int:
    """The least whole v with v * den >= t^2 * num: the integer form of sqrt(v) >= t * sqrt(den / num)."""
    return min(math.ceil(Fraction(t) ** 2 * num / den), _M2_CEILING)


def _quantile_rank(count: int, level: float) -> int:
    """numpy.quantile(..., method="lower")'s index among `count` sorted values, in double as it computes it."""
    return int(float(count - 1) * level)


def integer_thresholds(
    m2: Squares, inside: npt.NDArray[np.bool_] | None, options: EdgeOptions
) -> tuple[int, int] | None:
    """The whole numbers T_low, T_high that a suppressed M2 is compared with; None when nothing can be an edge.

    Nothing can be an edge on a flat image with relative thresholds (its largest
    magnitude is 0) or, with quantiles, when the mask leaves no pixel.
    """
    low, high = float(options.low or 0.0), float(options.high or 0.0)
    if options.thresholds == "relative":
        largest = int(m2.max())
        if largest == 0:
            return None
        return least_at_or_above(low, largest, 255 * 255), least_at_or_above(high, largest, 255 * 255)
    if options.thresholds == "absolute":
        scale = KERNEL_SUM ** (2 * (options.blur or 0))
        return least_at_or_above(low, scale, 1), least_at_or_above(high, scale, 1)
    values = m2[inside] if inside is not None else m2.ravel()
    if values.size == 0:
        return None
    ranks = [_quantile_rank(values.size, low), _quantile_rank(values.size, high)]
    ordered = np.partition(values, ranks)
    return int(ordered[ranks[0]]), int(ordered[ranks[1]])


def _classes(
    suppressed: Squares, limits: tuple[int, int] | None, inside: npt.NDArray[np.bool_] | None
) -> npt.NDArray[np.float32]:
    """The double threshold's classes as the float chain gives them: 255 strong, 50 weak, 0 else and off the mask."""
    if limits is None:
        return np.zeros(suppressed.shape, dtype=np.float32)
    low, high = (np.uint64(t) for t in limits)
    classes = np.where(suppressed >= high, 255, np.where(suppressed >= low, 50, 0)).astype(np.float32)
    if inside is not None:
        classes[~inside] = 0
    return classes


def exact_stages(
    image: np.ndarray,
    options: EdgeOptions,
    inside: npt.NDArray[np.bool_] | None,
    thresholded: bool,
    edges: Callable[[], np.ndarray],
) -> Iterator[tuple[str, np.ndarray]]:
    """The exact chain's stages of an integer `image` (bool, uint8, uint16), each computed when asked for.

    `inside` is the mask over the result's pixels, `edges` computes the edge map
    (the native chain's). The image is padded by this call; the pairs come from
    the generator it returns.
    """
    return _stages(_padded(image, options), options, inside, thresholded, edges)


def _stages(
    padded: Integers,
    options: EdgeOptions,
    inside: npt.NDArray[np.bool_] | None,
    thresholded: bool,
    edges: Callable[[], np.ndarray],
) -> Iterator[tuple[str, np.ndarray]]:
    passes = options.blur or 0
    numerators = padded
    for _ in range(passes):
        numerators = _correlate(numerators, KERNEL)
    denominator = float(KERNEL_SUM**passes)
    # The padded modes show the blur over the image itself: the pad minus the Sobel's pixel.
    shown = numerators[1:-1, 1:-1] if options.mode != "valid" else numerators
    yield "blurred", shown / denominator
    gx, gy = _correlate(numerators, SOBEL_X), _correlate(numerators, SOBEL_Y)
    ax, ay = np.abs(gx).astype(np.uint64), np.abs(gy).astype(np.uint64)
    m2: Squares = ax * ax + ay * ay
    del ax, ay
    largest = int(m2.max())

    def magnitude(squares: Squares) -> Floats:
        roots = np.sqrt(squares.astype(np.float64))
        if options.thresholds != "relative":
            return roots / denominator
        # Rescaled so that the largest is 255, as the float chain shows it; a flat image stays 0.
        return 255.0 * roots / math.sqrt(largest) if largest else roots

    yield "sobel", magnitude(m2)
    suppressed = _suppressed(m2, _lines(gx, gy) if options.thin else None)
    del gx, gy
    yield "suppressed", magnitude(suppressed)
    if thresholded:
        yield "thresholded", _classes(suppressed, integer_thresholds(m2, inside, options), inside)
    yield "edges", edges()
