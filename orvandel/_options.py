"""The detector's settings, checked once, and the rules that follow from them: output sizes and names.

Every way in (``canny``, ``edge_stages``, ``edge_files``, the command line)
builds one `EdgeOptions`, so a value is refused in one place, with one
exception type and one message, whichever way it came. The checks are also
plain functions, so that the command line's option parsers give the same
verdicts on the text they are handed.
"""

import math
import operator
import os
from collections.abc import Sequence
from dataclasses import dataclass

from ._pixel_limit import DEFAULT_MAX_PIXELS, DEFAULT_MAX_SCANS, checked_limit, checked_scan_limit

# The names edge_stages yields, in the order it yields them.
STAGES = ("blurred", "sobel", "suppressed", "thresholded", "edges")

DEFAULT_LOW = 20.0
DEFAULT_HIGH = 60.0

# How the image is extended past its edges before the chain trims it back:
# numpy.pad's "reflect" and "edge", a constant, or not at all.
MODES = ("reflect", "nearest", "constant", "valid")

# What low and high are measured in, with their defaults.
THRESHOLD_MODES = ("relative", "absolute", "quantile")
DEFAULT_THRESHOLDS = {
    "relative": (DEFAULT_LOW, DEFAULT_HIGH),
    "absolute": (DEFAULT_LOW, DEFAULT_HIGH),
    "quantile": (0.8, 0.9),
}
THRESHOLD_UNITS = {
    "relative": "a gradient magnitude on the 0-255 scale of the image's strongest",
    "absolute": "a gradient magnitude in the image's own units",
    "quantile": "a quantile level of the gradient magnitudes, 0-1",
}

# Which arithmetic the chain computes in: "exact" (integers, no rounding) for
# integer images, "float32" (the stage functions' order), or whichever fits.
ARITHMETICS = ("auto", "exact", "float32")

# The most blur passes the exact chain takes at each depth: one more would
# need squared gradients wider than 64 bits.
EXACT_MAX_BLUR = {8: 3, 16: 2}

# The widest reach of a Gaussian the native side takes.
MAX_RADIUS = 1 << 20

THREADS_ENV = "ORVANDEL_THREADS"

# The native side runs at most 256 threads; this only keeps a huge request
# within a C int on its way there.
MAX_THREADS = 1 << 16


def _must(name: str, rule: str) -> str:
    """`name` must `rule`; the command line, whose parser names the option itself, passes an empty name."""
    return f"{name} must {rule}" if name else f"must {rule}"


def _kind(value: object) -> str:
    return "a bool" if isinstance(value, bool) else type(value).__name__


def whole_number(value: object, name: str, *, least: int, wanted: str = "an int", hint: str = "") -> int:
    """`value` as an int of at least `least`: TypeError for anything but an int (a bool included), else ValueError."""
    if isinstance(value, bool):
        raise TypeError(_must(name, f"be {wanted}{hint}, not a bool"))
    try:
        number = operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(_must(name, f"be {wanted}{hint}, not {_kind(value)}")) from None
    if number < least:
        rule = f"be at least {least}{hint}" if least > 0 else f"be >= {least}{hint}"
        raise ValueError(_must(name, f"{rule}, got {number}"))
    return number


def blur_passes(value: object, name: str = "blur") -> int:
    """The number of Gaussian blur passes: an int, at least 1."""
    return whole_number(value, name, least=1, hint=" (the number of blur passes)")


def job_count(value: object, name: str = "jobs") -> int:
    """A number of files at a time (threads) or of worker processes: an int, at least 1."""
    return whole_number(value, name, least=1)


def _real(value: object, name: str, what: str) -> float:
    """`value` as a float: TypeError unless it is a real number (a bool, a string and bytes are not)."""
    if isinstance(value, (bool, str, bytes, bytearray)):
        raise TypeError(_must(name, f"be a real number ({what}), not {_kind(value)}"))
    try:
        return float(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(_must(name, f"be a real number ({what}), not {_kind(value)}")) from None


def threshold(value: object, name: str, mode: str = "relative") -> float:
    """A threshold as a float: a finite real number, not negative; a quantile level also at most 1."""
    what = THRESHOLD_UNITS[mode]
    number = _real(value, name, what)
    if not math.isfinite(number):
        raise ValueError(_must(name, f"be a finite number ({what}), got {number}"))
    if number < 0 or (mode == "quantile" and number > 1):
        rule = "lie in [0, 1]" if mode == "quantile" else "not be negative"
        raise ValueError(_must(name, f"{rule} ({what}), got {number:g}"))
    return number


def sigma_value(value: object, name: str = "sigma") -> float:
    """The Gaussian's standard deviation: a finite real number above 0, its reach within MAX_RADIUS pixels."""
    number = _real(value, name, "the Gaussian's standard deviation, in pixels")
    if not (math.isfinite(number) and number > 0):
        raise ValueError(_must(name, f"be a finite number above 0 (the Gaussian's standard deviation), got {number}"))
    if gaussian_radius(number) > MAX_RADIUS:
        raise ValueError(_must(name, f"be at most {MAX_RADIUS / 4:g} (the Gaussian reaches 4 sigma), got {number:g}"))
    return number


def gaussian_radius(sigma: float) -> int:
    """How far the Gaussian of `sigma` reaches each way, in pixels: floor(4 sigma + 0.5), as the native side counts."""
    return math.floor(4.0 * sigma + 0.5)


def _choice(value: object, name: str, choices: Sequence[str]) -> str:
    if isinstance(value, str) and value in choices:
        return value
    listed = ", ".join(repr(c) for c in choices)
    if not isinstance(value, str):
        raise TypeError(_must(name, f"be one of {listed}, not {_kind(value)}"))
    raise ValueError(_must(name, f"be one of {listed}, got {value!r}"))


def border_mode(value: object, name: str = "mode") -> str:
    """How the image is extended past its edges: one of MODES."""
    return _choice(value, name, MODES)


def threshold_mode(value: object, name: str = "thresholds") -> str:
    """What the thresholds are measured in: one of THRESHOLD_MODES."""
    return _choice(value, name, THRESHOLD_MODES)


def arithmetic_name(value: object, name: str = "arithmetic") -> str:
    """Which arithmetic the chain computes in: one of ARITHMETICS."""
    return _choice(value, name, ARITHMETICS)


def thread_count(value: object) -> int:
    """threads as a count for the native side (0: one per core); None takes $ORVANDEL_THREADS, else 0."""
    if value is None:
        setting = os.environ.get(THREADS_ENV, "").strip()
        if not setting:
            return 0
        try:
            count = int(setting)
        except ValueError:
            count = -1
        if count < 0:
            raise ValueError(f"{THREADS_ENV} must be a whole number >= 0 (0: one thread per core), got {setting!r}")
        return min(count, MAX_THREADS)
    count = whole_number(value, "threads", least=0, wanted="an int or None", hint=" (0: one thread per core)")
    return min(count, MAX_THREADS)


@dataclass(frozen=True, slots=True)
class EdgeOptions:
    """The detector's settings, each checked and normalised once, on construction.

    Parameters
    ----------
    low, high : float or None
        The weak- and strong-edge thresholds, in the units `thresholds` names; finite,
        neither negative, `low` not above `high`, and for quantiles at most 1. None takes
        the mode's default: 20 and 60, or the quantiles 0.8 and 0.9.
    blur : int or None
        Passes of the 5 x 5 Gaussian, at least 1. None: 1, or 0 when `sigma` is given.
    thin : bool
        One-pixel-wide edges (``thin_suppression`` as the suppression stage).
    threads : int or None
        Threads to compute with, 0 for one per core. None reads ``ORVANDEL_THREADS`` now
        (unset: 0), so the field always holds an int once built.
    max_pixels : int
        The most pixels a file given by path may declare; 0 for no limit.
    mode : str
        One of MODES: how the image is extended past its edges.
    cval : float
        The value outside the image for mode "constant".
    sigma : float or None
        The standard deviation of a separable Gaussian to smooth with instead of the
        passes; not together with `blur`.
    thresholds : str
        One of THRESHOLD_MODES.
    max_scans : int
        The most scans a JPEG given by path may hold; 0 for no limit.
    arithmetic : str
        One of ARITHMETICS; "exact" does not take `sigma`.

    Raises
    ------
    TypeError
        If a field is of the wrong type.
    ValueError
        If a value is out of its range, `low` > `high`, both `blur` and `sigma` are given,
        or ``ORVANDEL_THREADS`` is not a whole number >= 0.
    """

    low: float | None = None
    high: float | None = None
    blur: int | None = None
    thin: bool = False
    threads: int | None = None
    max_pixels: int = DEFAULT_MAX_PIXELS
    mode: str = "reflect"
    cval: float = 0.0
    sigma: float | None = None
    thresholds: str = "relative"
    max_scans: int = DEFAULT_MAX_SCANS
    arithmetic: str = "auto"

    def __post_init__(self) -> None:
        thresholds = threshold_mode(self.thresholds)
        default_low, default_high = DEFAULT_THRESHOLDS[thresholds]
        low = default_low if self.low is None else threshold(self.low, "low", thresholds)
        high = default_high if self.high is None else threshold(self.high, "high", thresholds)
        if low > high:
            raise ValueError(f"low ({low:g}) must not be above high ({high:g}): weak edges are those between the two")
        if not isinstance(self.thin, bool):
            raise TypeError(f"thin must be a bool, not {type(self.thin).__name__}")
        if self.sigma is not None and self.blur is not None:
            raise ValueError(
                "give either blur (passes of the 5 x 5 Gaussian) or sigma (one Gaussian of that width), not both"
            )
        sigma = None if self.sigma is None else sigma_value(self.sigma)
        arithmetic = arithmetic_name(self.arithmetic)
        if arithmetic == "exact" and sigma is not None:
            raise ValueError(
                "arithmetic='exact' smooths with the 5 x 5 integer kernel only (blur passes); a Gaussian of any "
                "sigma has no integer weights: use blur, or arithmetic='float32' (or 'auto') with sigma"
            )
        cval = _real(self.cval, "cval", "the value outside the image")
        if thresholds == "relative" and self.mode == "constant" and math.isinf(cval):
            # Past the border as in the image: an infinite gradient rescales every other to 0.
            raise ValueError(
                f"cval is {cval}: with relative thresholds no edge would be left; give a finite cval "
                "or use thresholds='absolute'"
            )
        blur = 0 if sigma is not None else blur_passes(1 if self.blur is None else self.blur)
        # Frozen: the normalised values go in past the dataclass's own __setattr__.
        for field, value in (
            ("low", low),
            ("high", high),
            ("blur", blur),
            ("sigma", sigma),
            ("threads", thread_count(self.threads)),
            ("max_pixels", checked_limit(self.max_pixels)),
            ("max_scans", checked_scan_limit(self.max_scans)),
            ("mode", border_mode(self.mode)),
            ("cval", cval),
            ("thresholds", thresholds),
            ("arithmetic", arithmetic),
        ):
            object.__setattr__(self, field, value)

    @property
    def thread_count(self) -> int:
        """`threads` as the int it always is once built."""
        return self.threads or 0

    @property
    def reach(self) -> int:
        """The pixels the smoothing and the Sobel operator take off each side: the pad that gives them back."""
        smoothing = 2 * (self.blur or 0) if self.sigma is None else gaussian_radius(self.sigma)
        return smoothing + 1

    @property
    def trim(self) -> int:
        """The pixels the result lacks on each side of the image: `reach` in mode "valid", else 0."""
        return self.reach if self.mode == "valid" else 0

    def stage_dims(self, rows: int, cols: int) -> dict[str, list[int]]:
        """The dims of every stage's result for an image of rows x cols, by stage name.

        In mode "valid" the smoothing trims `reach` - 1 pixels from every side and the
        Sobel stage 1 more, the stages after it keeping its size; an extent below 1
        means the image is too small. In the other modes every stage has the image's
        shape.
        """
        trim = self.trim
        blurred_trim = max(trim - 1, 0)
        blurred = [rows - 2 * blurred_trim, cols - 2 * blurred_trim]
        after_sobel = [rows - 2 * trim, cols - 2 * trim]
        return {stage: blurred if stage == "blurred" else after_sobel for stage in STAGES}

    def edge_dims(self, rows: int, cols: int) -> list[int]:
        """The edge map's dims for an image of rows x cols."""
        return self.stage_dims(rows, cols)["edges"]

    def exact_refusal(self, bits: int, top: int) -> str | None:
        """Why the exact chain cannot take `bits`-bit pixels of at most `top` with these settings; None if it can."""
        if self.sigma is not None:
            return "a Gaussian of any sigma has no integer weights: use blur"
        if (self.blur or 0) > EXACT_MAX_BLUR[bits]:
            return (
                f"it takes at most blur={EXACT_MAX_BLUR[bits]} for {bits}-bit images (one pass more would need "
                "squared gradients wider than 64 bits)"
            )
        if self.mode == "constant" and not (self.cval.is_integer() and 0 <= self.cval <= top):
            return f"with mode='constant' it needs a whole-number cval within 0..{top}, got {self.cval:g}"
        return None

    def native(self) -> dict[str, object]:
        """The keywords of ``_detector.detect_edges`` and ``edge_mask`` after the image and thresholds."""
        return {
            "blur": self.blur,
            "sigma": self.sigma or 0.0,
            "thin": self.thin,
            "threads": self.thread_count,
            "thresholds": self.thresholds,
        }
