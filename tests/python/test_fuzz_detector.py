"""orvandel._detector on generated arrays, tensors and paths: from_numpy takes
every real array (any dtype, rank, layout) to the same float32 values and
refuses the rest with TypeError or ValueError; to_numpy gives the elements
back, as a view that outlives its Tensor; imwrite writes or raises
RuntimeError. Profiles as in test_fuzz_api.py."""

import gc
import math
import os

import numpy as np
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

from orvandel import _detector
from orvandel import _orvandel as ov

PROFILE = "fuzz" if os.environ.get("ORVANDEL_FUZZ") else "ci"
SETTINGS = settings(
    max_examples=int(os.environ.get("ORVANDEL_FUZZ_EXAMPLES", "3000")) if PROFILE == "fuzz" else 150,
    derandomize=PROFILE == "ci",
    database=None,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.function_scoped_fixture],
)

real_dtypes = st.one_of(
    hnp.boolean_dtypes(),
    hnp.integer_dtypes(endianness="="),
    hnp.unsigned_integer_dtypes(endianness="="),
    hnp.floating_dtypes(endianness="="),
    hnp.integer_dtypes(endianness=">"),
    hnp.floating_dtypes(endianness=">", sizes=(32, 64)),
)
shapes = hnp.array_shapes(min_dims=0, max_dims=4, min_side=0, max_side=4)


@st.composite
def arrays(draw, dtype=real_dtypes):
    a = draw(hnp.arrays(dtype, shapes))
    # Non-contiguous layouts: a reversed or strided view of the array.
    if a.ndim and draw(st.booleans()):
        a = a[..., ::-1]
    if a.ndim and draw(st.booleans()):
        a = a.swapaxes(0, -1)
    return a


def bits(a):
    return np.ascontiguousarray(a, dtype=np.float32).view(np.uint32)


@SETTINGS
@given(a=arrays())
def test_from_numpy_real_arrays(a):
    before = a.copy()
    if a.size == 0:
        try:
            _detector.from_numpy(a)
        except ValueError:
            return
        raise AssertionError(f"an empty array of shape {a.shape} converted")
    with np.errstate(over="ignore", invalid="ignore"):
        want = a.astype(np.float32)
    t = _detector.from_numpy(a)
    assert t.dims == list(a.shape)
    got = _detector.to_numpy(t, copy=True)
    np.testing.assert_array_equal(bits(got), bits(want))
    np.testing.assert_array_equal(a, before)


@SETTINGS
@given(
    a=st.one_of(
        arrays(hnp.complex_number_dtypes()),
        hnp.arrays(st.sampled_from([np.dtype(t) for t in ("U3", "S2", "M8[s]", "m8[s]", object)]), shapes),
        st.lists(
            st.one_of(st.integers(), st.text(max_size=2), st.none(), st.lists(st.floats(), max_size=2)), max_size=4
        ),
    )
)
def test_from_numpy_refusals(a):
    try:
        t = _detector.from_numpy(a)
    except TypeError, ValueError, OverflowError:
        return
    # A list of plain numbers is array-like and converts.
    assert isinstance(t, ov.Tensor)


@st.composite
def tensors(draw):
    rank = draw(st.integers(0, 4))
    dims = draw(st.lists(st.integers(1, 4), min_size=rank, max_size=rank))
    values = draw(hnp.arrays(np.float32, dims, elements=st.floats(width=32)))
    return _detector.from_numpy(values), values


@SETTINGS
@given(pair=tensors(), copy=st.booleans())
def test_to_numpy_view_outlives_the_tensor(pair, copy):
    t, values = pair
    a = _detector.to_numpy(t, copy=copy)
    assert a.dtype == np.float32 and a.shape == values.shape
    del t
    gc.collect()
    # Under ASan a view that did not keep its tensor alive reads freed memory here.
    np.testing.assert_array_equal(bits(a), bits(values))
    if not copy and a.size:
        a.flat[0] = 1.5
        assert a.flat[0] == 1.5


@SETTINGS
@given(
    arg=st.one_of(st.none(), st.integers(), st.floats(), st.text(max_size=3), st.lists(st.integers(), max_size=3)),
    copy=st.one_of(st.booleans(), st.none(), st.integers(-1, 2)),
)
def test_to_numpy_refuses_non_tensors(arg, copy):
    try:
        _detector.to_numpy(arg, copy)
    except TypeError:
        return
    raise AssertionError(f"to_numpy({arg!r}) accepted")


@SETTINGS
@given(
    pair=tensors(),
    ext=st.sampled_from([".png", ".jpg", ".bmp", ".tiff", ".webp", ".nope", ""]),
    name=st.text(alphabet="ab-_ .", min_size=1, max_size=6),
)
def test_imwrite_writes_or_raises(tmp_path_factory, pair, ext, name):
    t, _ = pair
    folder = tmp_path_factory.mktemp("imwrite")
    path = folder / (name.strip(" .") + ext)
    try:
        _detector.imwrite(str(path), t)
    except RuntimeError:
        assert sorted(os.listdir(folder)) == [], "a failed write left a file behind"
        return
    assert t.rank == 2
    assert path.stat().st_size > 0
    back = ov.imread(str(path))
    assert back.dims == t.dims
    assert all(
        0 <= back.get(i, j) <= 255 and math.isfinite(back.get(i, j)) for i in range(t.dims[0]) for j in range(t.dims[1])
    )
