"""canny in mode "valid" against the NumPy reference chain, on drawn images and parameters,
thin edges or not.

Small images of any float32 values (NaN, infinities, subnormals, constant
areas) and any blur count and thresholds: canny's bool edges are the reference's
strong pixels, or it refuses exactly where the reference says the image is too
small for the chain or the thresholds make no sense. Profiles:
"ci" (bounded, derandomised) by default, "fuzz" (random, ORVANDEL_FUZZ_EXAMPLES
examples) with ORVANDEL_FUZZ=1, as `make fuzz` runs it.
"""

import math
import os

import numpy as np
import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

from orvandel import canny
from tests.python import support

FUZZ = bool(os.environ.get("ORVANDEL_FUZZ"))
SETTINGS = settings(
    max_examples=int(os.environ.get("ORVANDEL_FUZZ_EXAMPLES", "3000")) if FUZZ else 150,
    derandomize=not FUZZ,
    database=None,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.function_scoped_fixture],
)

F32 = np.float32
SPECIAL = [0.0, -0.0, 255.0, 1e-45, np.nan, -np.nan, np.inf, -np.inf, 3.4e38, -3.4e38]
any_float = st.one_of(st.sampled_from(SPECIAL), st.floats(width=32, allow_nan=True, allow_infinity=True))
threshold = st.one_of(st.floats(0, 255, width=32), st.sampled_from([0.0, 50.0, 255.0, 254.99998]))


@st.composite
def cases(draw):
    """An image, its blur count and thresholds: mostly ones the chain takes, now and then not.

    Most images hold gray levels, with a few special values and constant
    areas in them; now and then every pixel is any float at all.
    """
    blur = draw(st.sampled_from([1, 1, 1, 2, 2, 3]))
    least = 4 * blur + 3  # each blur pass trims 4 rows and columns, Sobel 2 more, and 1 is left
    if draw(st.integers(0, 9)) == 0:
        shape = (draw(st.integers(1, least)), draw(st.integers(1, least)))
    else:
        shape = (draw(st.integers(least, least + 8)), draw(st.integers(least, least + 8)))
    if draw(st.integers(0, 9)) == 0:
        img = draw(hnp.arrays(F32, shape, elements=any_float))
    else:
        img = draw(hnp.arrays(np.uint8, shape)).astype(F32)
        for _ in range(draw(st.integers(0, 2))):
            img[draw(st.integers(0, shape[0] - 1)), draw(st.integers(0, shape[1] - 1))] = draw(any_float)
    for _ in range(draw(st.integers(0, 2))):  # constant areas, where the gradient vanishes
        r0, c0 = draw(st.integers(0, shape[0] - 1)), draw(st.integers(0, shape[1] - 1))
        r1, c1 = draw(st.integers(r0 + 1, shape[0])), draw(st.integers(c0 + 1, shape[1]))
        img[r0:r1, c0:c1] = draw(st.one_of(st.integers(0, 255).map(float), any_float))
    low, high = draw(threshold), draw(threshold)
    if draw(st.integers(0, 9)) == 0:
        low, high = draw(st.sampled_from([(-1.0, high), (low, -0.5), (high + 1, high), (np.nan, high), (low, np.inf)]))
    elif low > high:
        low, high = high, low
    return img, low, high, blur, draw(st.booleans())


def reference_canny(image, low, high, blur, thin=False):
    """The reference chain's bool edges, or the exception canny must raise: (type, a part of its message or None)."""
    # The thresholds are checked first, as the options are built: bad values whatever the image.
    if not (math.isfinite(low) and math.isfinite(high)) or low < 0 or high < 0 or low > high:
        return ValueError, None
    # Then the image: with relative thresholds an infinite pixel would leave no edge at all.
    infinite = np.count_nonzero(np.isinf(image))
    if infinite:
        return ValueError, f"the image holds {infinite} infinite value"
    rows, cols = image.shape
    least = 4 * blur + 3
    if rows < least or cols < least:
        return ValueError, f"the image of {rows} x {cols} pixels is too small for mode='valid' with blur={blur}: " + (
            f"it needs at least {least} x {least}"
        )
    # And a gradient too large for float32 leaves none either.
    with np.errstate(all="ignore"):
        overflows = np.count_nonzero(np.isinf(support.ref_sobel_magnitude(support.ref_gaussian_blur(image, blur))))
    if overflows:
        return ValueError, f"the image's gradient overflows float32 at {overflows} pixel"
    if thin:
        suppressed = support.ref_thin_suppression(support.ref_gaussian_blur(image, blur))
    else:
        suppressed = support.ref_non_max_suppression(support.ref_sobel_operator(support.ref_gaussian_blur(image, blur)))
    return support.ref_hysterisis(suppressed, low, high) == support.STRONG


@SETTINGS
@given(case=cases())
def test_canny_matches_the_reference_chain(case):
    image, low, high, blur, thin = case
    expected = reference_canny(image, low, high, blur, thin)
    if isinstance(expected, tuple):
        kind, message = expected
        event("thresholds refused" if message is None else "infinite pixels" if "infinite" in message else "too small")
        with pytest.raises(kind) as info:
            canny(image, low, high, blur=blur, thin=thin, mode="valid")
        assert message is None or str(info.value).startswith(message)
    else:
        event("compared, thin" if thin else "compared")
        edges = canny(image, low, high, blur=blur, thin=thin, mode="valid")
        assert edges.dtype == np.bool_
        np.testing.assert_array_equal(edges, expected)
