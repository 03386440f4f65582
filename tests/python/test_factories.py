"""from_list, scalar, make_tensor and add_ints."""

import math
import subprocess
import sys
import textwrap

import pytest

from orvandel._orvandel import Tensor, add_ints, from_list, make_tensor, scalar
from tests.python.support import CAST_FAILURE, ROOT, Floaty, Index, elements


class Seq:
    """A sequence that is neither list nor tuple: read through the sequence protocol."""

    def __init__(self, items, length=None):
        self.items = list(items)
        self.length = len(self.items) if length is None else length

    def __len__(self):
        return self.length

    def __getitem__(self, i):
        if i >= len(self.items):
            raise IndexError(i)
        return self.items[i]


class FloatSub(float):
    pass


@pytest.mark.parametrize(
    "data, dims, expected",
    [
        ([1, 2, 3], [3], [1.0, 2.0, 3.0]),
        ((1, 2, 3), [3], [1.0, 2.0, 3.0]),
        (range(1, 4), [3], [1.0, 2.0, 3.0]),
        ([True, False], [2], [1.0, 0.0]),
        (b"\x01\xff", [2], [1.0, 255.0]),
        (Seq([0.5, Index(4)]), [2], [0.5, 4.0]),
        ([[1, 2, 3], [4, 5, 6]], [2, 3], [1, 2, 3, 4, 5, 6]),
        (((1.5, 2), [3, 4], range(5, 7)), [3, 2], [1.5, 2, 3, 4, 5, 6]),
        (Seq([Seq([1.0]), (2,)]), [2, 1], [1.0, 2.0]),
        ([[0.1]], [1, 1], [0.10000000149011612]),
    ],
)
def test_from_list(data, dims, expected):
    t = from_list(data)
    assert t.rank == len(dims) and t.dims == dims
    assert elements(t) == expected


def test_from_list_nested_layout():
    t = from_list([[1, 2, 3], [4, 5, 6]])
    assert t.get(1, 0) == 4.0 and t.get(0, 2) == 3.0


@pytest.mark.parametrize(
    "data, message",
    [
        (5, "from_list: expected a sequence"),
        (None, "from_list: expected a sequence"),
        ({1: 2}, "from_list: expected a sequence"),
        ({1, 2}, "from_list: expected a sequence"),
        ((x for x in [1]), "from_list: expected a sequence"),
        ([], "from_list: empty list"),
        ("", "from_list: empty list"),
        (Seq([]), "from_list: empty list"),
        ([[]], "from_list: empty row in 2D list"),
        ([[1, 2], []], "from_list: all rows must have same length"),
        ([[1, 2], [3]], "from_list: all rows must have same length"),
        ([[1, 2], [3, 4, 5]], "from_list: all rows must have same length"),
        ([[1, 2], 3], "from_list: expected list of lists"),
        ([[1, 2], None], "from_list: expected list of lists"),
        # shape is checked before any element is converted
        ([["x", 2], [3]], "from_list: all rows must have same length"),
        ([["x"], 3], "from_list: expected list of lists"),
        # the reported length changes between the two reads
        (Seq([[1.0]], length=[1, 0]), "from_list: empty 2D list"),
    ],
)
def test_from_list_refusals(data, message):
    if isinstance(data, Seq) and isinstance(data.length, list):
        reads = iter(data.length)
        data.__class__ = type("Shrinking", (Seq,), {"__len__": lambda self: next(reads)})
    with pytest.raises(RuntimeError) as info:
        from_list(data)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "data, type_name",
    [
        ([1, [2, 3]], "list"),  # flat path, fails at its second element
        ("ab", "str"),  # nested path: characters are sequences
        (["ab", "cd"], "str"),
        ([[[1.0]]], "list"),  # three levels are not supported
        ([[1.0, "x"], [2.0, None]], "str"),  # the first bad element in row-major order
        ([1.0, 2.0, None], "NoneType"),
        ([10**400], "int"),
    ],
)
def test_from_list_cast_failures(data, type_name):
    with pytest.raises(RuntimeError, match=CAST_FAILURE + f"<class '{type_name}'>"):
        from_list(data)


@pytest.mark.parametrize(
    "element",
    [
        1.5,
        -0.0,
        1e39,
        math.nan,
        3,
        True,
        2**200,
        10**400,
        Index(9),
        Floaty(),
        FloatSub(0.25),
        "s",
        None,
        [1],
    ],
)
def test_element_conversion_is_the_same_on_every_path(element):
    # Exact lists and tuples are read in place; other sequences through the
    # protocol. Both must convert, and refuse, alike.
    def outcome(data):
        try:
            return repr(from_list(data))
        except RuntimeError as e:
            return "RuntimeError: " + str(e)

    flat = {outcome(wrap([1.0, element])) for wrap in (list, tuple, Seq)}
    nested = {outcome(wrap([wrap([1.0, element])])) for wrap in (list, tuple, Seq)}
    assert len(flat) == 1 and len(nested) == 1
    # the same element text, or the same cast failure, whatever the shape
    assert flat.pop().partition(":")[2] == nested.pop().partition(":")[2]


class Boom(Exception):
    pass


class BadLen(Seq):
    def __len__(self):
        raise Boom("len")


class BadItem(Seq):
    def __getitem__(self, i):
        if i == 1:
            raise Boom("item")
        return super().__getitem__(i)


@pytest.mark.parametrize(
    "data",
    [
        BadLen([1.0]),
        BadItem([1.0, 2.0]),
        [[1.0], BadLen([2.0])],
        [[1.0, 2.0], BadItem([3.0, 4.0])],
        BadItem([[1.0], [2.0]]),
    ],
)
def test_sequence_protocol_errors_propagate_unchanged(data):
    with pytest.raises(Boom):
        from_list(data)


def test_list_shrunk_while_converting_raises_index_error():
    class Shrinker:
        def __init__(self, victim):
            self.victim = victim

        def __float__(self):
            self.victim.clear()
            return 1.0

    flat = []
    flat += [Shrinker(flat), 2.0, 3.0]
    with pytest.raises(IndexError):
        from_list(flat)

    rows = [[0.0, 0.0], [2.0, 3.0]]
    rows[0][0] = Shrinker(rows)
    with pytest.raises(IndexError):
        from_list(rows)

    row = [0.0, 2.0, 3.0]
    row[0] = Shrinker(row)
    with pytest.raises(IndexError):
        from_list([row, [4.0, 5.0, 6.0]])


class Huge:
    """Reports a length no tensor extent can hold; every item is `item`."""

    def __init__(self, length, item):
        self.length = length
        self.item = item

    def __len__(self):
        return self.length

    def __getitem__(self, i):
        return self.item


@pytest.mark.parametrize(
    "data, message",
    [
        (Huge(2**31, 1.0), "from_list: length 2147483648 is more than a tensor extent can hold (2147483647)"),
        (Huge(2**31, [1.0]), "from_list: row count 2147483648 is more than a tensor extent can hold (2147483647)"),
        ([Huge(2**31, 1.0)], "from_list: row length 2147483648 is more than a tensor extent can hold (2147483647)"),
        (
            Huge(65536, Huge(32768, 1.0)),
            "from_list: 65536 rows of 32768 elements are more than a tensor can hold (2147483647)",
        ),
    ],
)
def test_from_list_refuses_sizes_beyond_int32(data, message):
    with pytest.raises(RuntimeError) as info:
        from_list(data)
    assert str(info.value) == message


def test_longer_row_than_int32_is_a_different_length():
    # A length that agrees with row 0 only in its low 32 bits is still different.
    with pytest.raises(RuntimeError, match=r"^from_list: all rows must have same length$"):
        from_list([[1.0, 2.0], Huge(2**32 + 2, 1.0)])


@pytest.mark.parametrize("value, stored", [(3, 3.0), (True, 1.0), (2.5, 2.5), (Index(4), 4.0), (1e39, math.inf)])
def test_scalar(value, stored):
    t = scalar(value)
    assert (t.rank, t.dims, t.length) == (0, [], 1)
    assert t.get() == stored
    assert scalar(value=value).get() == stored


@pytest.mark.parametrize("value", ["1", None, [1.0]])
def test_scalar_refuses_non_numbers(value):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        scalar(value)


def test_make_tensor_writes_through_the_native_stream_and_returns_rank():
    # The line bypasses sys.stdout: it reaches the process's stdout even
    # while sys.stdout is replaced.
    code = textwrap.dedent("""
        import io, sys
        from orvandel import _orvandel
        saved, sys.stdout = sys.stdout, io.StringIO()
        rank = _orvandel.make_tensor()
        caught, sys.stdout = sys.stdout.getvalue(), saved
        sys.stderr.write(f"{rank} {caught!r}")
    """)
    run = subprocess.run([sys.executable, "-P", "-c", code], cwd=ROOT, capture_output=True, text=True, check=True)
    assert run.stdout == "tensor(2D)<f>:\n 0.000000 0.000000 0.000000\n 0.000000 0.000000 0.000000\n"
    assert run.stderr == "2 ''"


def test_make_tensor_output_at_the_file_descriptor(capfd):
    assert make_tensor() == 2
    assert capfd.readouterr().out == repr(Tensor(2, 3)) + "\n"


@pytest.mark.parametrize(
    "a, b, total",
    [
        (2, 3, 5),
        (2147483647, 1, -2147483648),
        (-2147483648, -1, 2147483647),
        (-2147483648, -2147483648, 0),
        (True, 1, 2),
        (Index(40), 2, 42),
    ],
)
def test_add_ints(a, b, total):
    assert add_ints(a, b) == total


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((1.0, 2), {}),
        ((2147483648, 0), {}),
        ((0, -2147483649), {}),
        (("1", 2), {}),
        ((1,), {}),
        ((), {"a": 1, "b": 2}),
        ((), {"arg0": 1, "arg1": 2}),
    ],
)
def test_add_ints_refusals(args, kwargs):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        add_ints(*args, **kwargs)


def test_docstrings():
    assert "A test function" in add_ints.__doc__
    assert make_tensor.__doc__.strip() == "make_tensor() -> int"
