"""The text form of a Tensor through repr(), str() and print()."""

import itertools
import math
import random
import struct

import pytest

from orvandel._orvandel import Tensor, from_list, scalar


def filled(dims, values):
    t = Tensor(*dims)
    for index, v in zip(itertools.product(*map(range, dims)), values, strict=True):
        t.set(*index, v)
    return t


@pytest.mark.parametrize(
    "tensor, text",
    [
        (lambda: scalar(3.5), "tensor(0D)<f>:\n 3.500000"),
        (lambda: from_list([1, 2.5, -3]), "tensor(1D)<f>:\n 1.000000 2.500000 -3.000000"),
        (lambda: from_list([[1, 2], [3, 4]]), "tensor(2D)<f>:\n 1.000000 2.000000\n 3.000000 4.000000"),
        (
            lambda: from_list([[0, 50, 255], [1.25, -0.5, 100]]),
            "tensor(2D)<f>:\n 0.000000 50.000000 255.000000\n 1.250000 -0.500000 100.000000",
        ),
        (lambda: from_list([[7], [8], [9]]), "tensor(2D)<f>:\n 7.000000\n 8.000000\n 9.000000"),
        (
            lambda: filled([2, 2, 2], range(1, 9)),
            "tensor(3D)<f>:\n 1.000000 2.000000\n 3.000000 4.000000\n\n 5.000000 6.000000\n 7.000000 8.000000",
        ),
        (
            lambda: filled([2, 1, 3], range(1, 7)),
            "tensor(3D)<f>:\n 1.000000 2.000000 3.000000\n\n 4.000000 5.000000 6.000000",
        ),
        (
            lambda: filled([2, 1, 2, 2], range(1, 9)),
            "tensor(4D)<f>:\n 1.000000 2.000000\n 3.000000 4.000000\n\n 5.000000 6.000000\n 7.000000 8.000000",
        ),
        (lambda: from_list([-0.0, 1e20]), "tensor(1D)<f>:\n -0.000000 100000002004087734272.000000"),
        (lambda: from_list([0.1, 1e-7]), "tensor(1D)<f>:\n 0.100000 0.000000"),
        (
            lambda: from_list([math.inf, -math.inf, math.nan, -math.nan, -1e-7, 3.4028234663852886e38]),
            "tensor(1D)<f>:\n inf -inf nan -nan -0.000000 340282346638528859811704183484516925440.000000",
        ),
        (lambda: Tensor(1, 1, 1, 1, 1), "tensor(5D)<f>:\n 0.000000"),
    ],
)
def test_text_form(tensor, text):
    t = tensor()
    assert repr(t) == text
    assert str(t) == text


def test_print_shows_the_same_text(capsys):
    t = from_list([[1, 2], [3, 4]])
    print(t)
    assert capsys.readouterr().out == repr(t) + "\n"


def test_long_rank_1_stays_on_one_line():
    t = from_list(range(1000))
    lines = repr(t).split("\n")
    assert len(lines) == 2
    assert lines[1] == "".join(f" {v:f}" for v in range(1000))


def test_elements_are_printf_f_of_the_float32_value():
    # Python's "%f" rounds correctly, as C's printf does, for finite values.
    rng = random.Random(5)
    values = []
    while len(values) < 4000:
        (v,) = struct.unpack("<f", struct.pack("<I", rng.getrandbits(32)))
        if math.isfinite(v):
            values.append(v)
    values += [k / 128 for k in range(-300, 300)]  # ties at the sixth decimal
    rows = [values[i : i + 20] for i in range(0, len(values) - len(values) % 20, 20)]
    lines = ("".join(" %f" % v for v in row) for row in rows)  # noqa: UP031 -- printf's %f is the oracle
    expected = "tensor(2D)<f>:\n" + "\n".join(lines)
    assert repr(from_list(rows)) == expected
