"""The detector's settings, checked once, and the rules that follow from them: output sizes and names.

Every way in (``canny``, ``edge_stages``, ``edge_files``, the command line)
builds one `EdgeOptions`, so a value is refused in one place, with one
exception type and one message, whichever way it came. The checks are also
plain functions, so that the command line's option parsers give the same
verdicts on the text they are handed.
"""

import operator
import os
from dataclasses import dataclass

from ._pixel_limit import DEFAULT_MAX_PIXELS, checked_limit

# The names edge_stages yields, in the order it yields them.
STAGES = ("blurred", "sobel", "suppressed", "thresholded", "edges")

DEFAULT_LOW = 20.0
DEFAULT_HIGH = 60.0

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
    """A number of worker processes: an int, at least 1."""
    return whole_number(value, name, least=1)


def threshold(value: object, name: str) -> float:
    """A threshold as a float: a real number that is not negative.

    NaN passes: every comparison with it is false, and hysteresis gives what
    that implies, as the stage functions always have.
    """
    if isinstance(value, (bool, str, bytes, bytearray)):
        raise TypeError(_must(name, f"be a real number (a gradient magnitude, 0-255), not {_kind(value)}"))
    try:
        number = float(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(_must(name, f"be a real number (a gradient magnitude, 0-255), not {_kind(value)}")) from None
    if number < 0:
        raise ValueError(_must(name, f"not be negative (a gradient magnitude, 0-255), got {number:g}"))
    return number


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
    low, high : float
        The weak- and strong-edge thresholds, in the 0-255 units of the scaled Sobel
        magnitude; neither negative, `low` not above `high`. NaN is taken: it compares false.
    blur : int
        Gaussian blur passes, at least 1.
    thin : bool
        One-pixel-wide edges (``thin_suppression`` as the suppression stage).
    threads : int or None
        Threads to compute with, 0 for one per core. None reads ``ORVANDEL_THREADS`` now
        (unset: 0), so the field always holds an int once built.
    max_pixels : int
        The most pixels a file given by path may declare; 0 for no limit.

    Raises
    ------
    TypeError
        If a field is of the wrong type: a bool where an int is wanted, a non-bool `thin`,
        a threshold that is not a real number.
    ValueError
        If a threshold is negative, `low` > `high`, `blur` < 1, `threads` or `max_pixels`
        is negative, or ``ORVANDEL_THREADS`` is not a whole number >= 0.
    """

    low: float = DEFAULT_LOW
    high: float = DEFAULT_HIGH
    blur: int = 1
    thin: bool = False
    threads: int | None = None
    max_pixels: int = DEFAULT_MAX_PIXELS

    def __post_init__(self) -> None:
        low = threshold(self.low, "low")
        high = threshold(self.high, "high")
        if low > high:
            raise ValueError(f"low ({low:g}) must not be above high ({high:g}): weak edges are those between the two")
        if not isinstance(self.thin, bool):
            raise TypeError(f"thin must be a bool, not {type(self.thin).__name__}")
        # Frozen: the normalised values go in past the dataclass's own __setattr__.
        for field, value in (
            ("low", low),
            ("high", high),
            ("blur", blur_passes(self.blur)),
            ("threads", thread_count(self.threads)),
            ("max_pixels", checked_limit(self.max_pixels)),
        ):
            object.__setattr__(self, field, value)

    @property
    def thread_count(self) -> int:
        """`threads` as the int it always is once built."""
        return self.threads or 0

    def stage_dims(self, rows: int, cols: int) -> dict[str, list[int]]:
        """The dims of every stage's result for an image of rows x cols, by stage name.

        Each blur pass trims 2 pixels from every side; the Sobel stage trims 1
        more, and the stages after it keep its size. An extent below 0 means
        the image is too small for the chain.
        """
        trim = 4 * self.blur
        blurred = [rows - trim, cols - trim]
        after_sobel = [rows - trim - 2, cols - trim - 2]
        return {stage: blurred if stage == "blurred" else after_sobel for stage in STAGES}

    def edge_dims(self, rows: int, cols: int) -> list[int]:
        """The edge map's dims for an image of rows x cols."""
        return self.stage_dims(rows, cols)["edges"]
