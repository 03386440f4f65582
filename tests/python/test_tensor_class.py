"""The Tensor class: constructor dispatch, every check and message, properties."""

import pytest

from orvandel._orvandel import Tensor
from tests.python.support import Index


@pytest.mark.parametrize(
    "args, kwargs, rank, dims",
    [
        ((), {}, 0, []),
        ((2, [3, 4]), {}, 2, [3, 4]),
        ((2, (3, 4)), {}, 2, [3, 4]),
        ((1, range(5, 6)), {}, 1, [5]),
        ((), {"rank": 2, "dims": [3, 4]}, 2, [3, 4]),
        ((Index(2), [Index(3), 4]), {}, 2, [3, 4]),
        ((3, 4), {}, 2, [3, 4]),
        ((5,), {}, 1, [5]),
        ((2, 3, 4), {}, 3, [2, 3, 4]),
        ((True,), {}, 1, [1]),
        ((1, 1, 1, 1, 2), {}, 5, [1, 1, 1, 1, 2]),
        ((), {"rank": 2, "dims": {3}.union({4})}, 2, [3, 4]),  # a set only in the second pass
    ],
)
def test_constructors(args, kwargs, rank, dims):
    t = Tensor(*args, **kwargs)
    assert t.rank == rank
    assert t.dims == dims
    length = 1
    for d in dims:
        length *= d
    assert t.length == length


@pytest.mark.parametrize(
    "args, message",
    [
        ((0, []), "Incorrect type: only ints in explicit Tensor(int ... dims)"),
        ((0, [1, 2]), "Incorrect type: only ints in explicit Tensor(int ... dims)"),
        ((-1, []), "Tensor(rank, dims): rank must be >= 0"),
        ((-1, [1]), "Tensor(rank, dims): rank must be >= 0"),
        ((1, []), "Tensor(rank, dims): len(dims) must equal rank"),
        ((2, [3]), "Tensor(rank, dims): len(dims) must equal rank"),
        ((2, [3, 0]), "Tensor(rank, dims): dims must be > 0"),
        ((2, [-3, 4]), "Tensor(rank, dims): dims must be > 0"),
        # overload 2 refuses these, so overload 3 answers for the second argument
        ((2, [3, 4.0]), "Tensor(*dims): all dims must be int"),
        ((2, "ab"), "Tensor(*dims): all dims must be int"),
        ((2, [3, 2**40]), "Tensor(*dims): all dims must be int"),
        ((0,), "Tensor(*dims): dims must be > 0"),
        ((-3,), "Tensor(*dims): dims must be > 0"),
        ((2.0, 3), "Tensor(*dims): all dims must be int"),
        (("s",), "Tensor(*dims): all dims must be int"),
        ((Index(3),), "Tensor(*dims): all dims must be int"),
        ((None,), "Tensor(*dims): all dims must be int"),
        ((3, 0, "s"), "Tensor(*dims): dims must be > 0"),
        ((3, "s", 0), "Tensor(*dims): all dims must be int"),
        ((False,), "Tensor(*dims): dims must be > 0"),
    ],
)
def test_constructor_errors(args, message):
    with pytest.raises(RuntimeError) as info:
        Tensor(*args)
    assert str(info.value) == message


@pytest.mark.parametrize("args", [(2**40,), (3, 2**31), (-(2**31) - 1,)])
def test_out_of_range_extent_is_a_cast_failure(args):
    with pytest.raises(RuntimeError, match=r"^Unable to cast Python instance of type "):
        Tensor(*args)


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((65536, 65536), {}),
        ((50000, 50000), {}),
        ((2, [65536, 65536]), {}),
        ((), {"rank": 3, "dims": [2048, 2048, 1024]}),
    ],
)
def test_too_many_elements_is_memory_error(args, kwargs):
    with pytest.raises(MemoryError):
        Tensor(*args, **kwargs)


@pytest.mark.parametrize(
    "kwargs",
    [
        {"rank": 2},
        {"dims": [1, 2]},
        {"rank": 2.0, "dims": [1, 2]},
        {"rank": 2, "dims": "ab"},
        {"rank": 1, "dims": [1.5]},
        {"foo": 1},
    ],
)
def test_keyword_calls_no_overload_accepts(kwargs):
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        Tensor(**kwargs)


def test_properties_are_read_only_and_dims_is_a_copy():
    t = Tensor(2, 3)
    t.dims.append(9)
    assert t.dims == [2, 3]
    for name, value in [("rank", 3), ("length", 1), ("dims", [1])]:
        with pytest.raises(AttributeError):
            setattr(t, name, value)


def test_no_instance_dict_but_subclassable():
    t = Tensor(2)
    with pytest.raises(AttributeError):
        t.foo = 1
    assert not hasattr(t, "__dict__")

    class Image(Tensor):
        pass

    img = Image(4, 5)
    assert isinstance(img, Tensor)
    assert img.dims == [4, 5]


def test_signatures_use_typing_notation():
    doc = Tensor.__init__.__doc__
    assert "__init__(self: orvandel._orvandel.Tensor) -> None" in doc
    assert "rank: typing.SupportsInt | typing.SupportsIndex" in doc
    assert "*args" in doc
