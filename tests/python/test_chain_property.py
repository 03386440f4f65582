"""canny against the NumPy reference chain, on drawn images and parameters, thin edges or not.

Small images of any float32 values (NaN, infinities, subnormals, constant
areas) and any blur count and thresholds: canny equals the reference bit for
bit, NaN positions included, or refuses exactly where the reference says the
image is too small for the chain or the thresholds make no sense. Profiles:
"ci" (bounded, derandomised) by default, "fuzz" (random, ORVANDEL_FUZZ_EXAMPLES
examples) with ORVANDEL_FUZZ=1, as `make fuzz` runs it.
"""

import os

import numpy as np
import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

from orvandel import canny, to_numpy
from tests.python import support
from tests.python.support import assert_same_bits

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
threshold = st.one_of(st.floats(0, 255, width=32), st.sampled_from([0.0, 50.0, 255.0, 254.99998, np.nan]))


@st.composite
def cases(draw):
    """An image, its blur count and thresholds: mostly ones the chain takes, now and then not.

    Most images hold gray levels, with a few special values and constant
    areas in them; now and then every pixel is any float at all.
    """
    blur = draw(st.sampled_from([1, 1, 1, 2, 2, 3]))
    least = 4 * blur + 2  # each blur pass trims 4 rows and columns, Sobel 2 more
    if draw(st.integers(0, 9)) == 0:
        shape = (draw(st.integers(1, least + 1)), draw(st.integers(1, least + 1)))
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
        low, high = draw(st.sampled_from([(-1.0, high), (low, -0.5), (high + 1, high)]))
    elif low > high:
        low, high = high, low
    return img, low, high, blur, draw(st.booleans())


def reference_canny(image, low, high, blur, thin=False):
    """The reference chain's result, or the exception canny must raise: (type, message or None)."""
    # The thresholds are checked first, as the options are built: bad values whatever the image.
    if low < 0 or high < 0 or low > high:
        return ValueError, None
    rows, cols = image.shape
    for _ in range(blur):
        if rows < 4 or cols < 4:
            return RuntimeError, f"conv: kernel 5x5 is larger than the {rows}x{cols} image"
        rows, cols = rows - 4, cols - 4
    if rows < 2 or cols < 2:
        return RuntimeError, f"conv: kernel 3x3 is larger than the {rows}x{cols} image"
    if thin:
        return support.ref_hysterisis(support.ref_thin_suppression(support.ref_gaussian_blur(image, blur)), low, high)
    sobel = support.ref_sobel_operator(support.ref_gaussian_blur(image, blur))
    return support.ref_hysterisis(support.ref_non_max_suppression(sobel), low, high)


@SETTINGS
@given(case=cases())
def test_canny_matches_the_reference_chain(case):
    image, low, high, blur, thin = case
    expected = reference_canny(image, low, high, blur, thin)
    if isinstance(expected, tuple):
        kind, message = expected
        event(kind.__name__ if message is None else message.split(" is larger")[0])
        with pytest.raises(kind) as info:
            canny(image, low, high, blur=blur, thin=thin)
        assert message is None or str(info.value) == message
    else:
        event("compared, thin" if thin else "compared")
        assert_same_bits(expected, to_numpy(canny(image, low, high, blur=blur, thin=thin)))
