"""Images without elements and images of one pixel through the whole package.

The edge chain makes tensors with a zero extent (the Sobel operator on an image
of two rows, a blur pass on one of four); every way out of the process, and
every way back in, either keeps them or says plainly why it cannot.
"""

import copy
import os
import pickle
import re
import subprocess
import sys
from typing import NamedTuple

import numpy as np
import pytest

import orvandel
from orvandel import Tensor, canny, from_list, imwrite, sobel_operator, to_numpy
from tests.python.support import ROOT, bits, read_image

# As source text, so that the imshow child can make them too. Sobel trims one
# pixel from every side, so these are the smallest ways to get there.
MAKERS = {
    "0x3": "sobel_operator(Tensor(2, 5))",
    "3x0": "sobel_operator(Tensor(5, 2))",
    "0x0": "sobel_operator(Tensor(2, 2))",
    "1x1": "from_list([[7.5]])",
}


def make(name):
    return eval(MAKERS[name], {"Tensor": Tensor, "sobel_operator": sobel_operator, "from_list": from_list})


def described(t):
    return type(t), t.dims, bits(t)


def shown(name, _tmp_path):
    """imshow in a child interpreter on Qt's offscreen platform: its outcome, and whether the child survived."""
    code = f"""
from orvandel import Tensor, from_list, imshow, sobel_operator
try:
    print(repr(imshow({MAKERS[name]}, "Tiny", 1)))
except RuntimeError as e:
    print("RuntimeError:", e)
print("survived")
"""
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env["QT_QPA_PLATFORM"] = "offscreen"
    r = subprocess.run(
        [sys.executable, "-P", "-c", code], cwd=ROOT, env=env, capture_output=True, text=True, timeout=60
    )
    assert r.returncode == 0, r.stderr
    *lines, last = r.stdout.splitlines()
    assert last == "survived"
    return "\n".join(lines)


def written(name, tmp_path):
    path = tmp_path / "tiny.png"
    imwrite(path, make(name))
    return read_image(path).tolist()


ACTIONS = {
    "repr": lambda name, _: repr(make(name)),
    "to_numpy": lambda name, _: (to_numpy(make(name)).shape, to_numpy(make(name), copy=True).tolist()),
    "pickle": lambda name, _: [
        described(pickle.loads(pickle.dumps(make(name), p))) for p in range(pickle.HIGHEST_PROTOCOL + 1)
    ],
    "deepcopy": lambda name, _: described(copy.deepcopy(make(name))),
    "edge ops": lambda name, _: [
        op(make(name), *args).dims
        for op, args in [
            (orvandel.non_max_suppression, ()),
            (orvandel.double_threshold, (1, 2)),
            (orvandel.hysterisis, (1, 2)),
        ]
    ],
    "imwrite": written,
    "imshow": shown,
    "canny": lambda name, _: canny(make(name), 10, 20).dims,
}


class Raises(NamedTuple):
    error: type
    message: str  # a regular expression


class Matches(NamedTuple):
    pattern: str  # a regular expression for the whole text


N = pickle.HIGHEST_PROTOCOL + 1
BITS_7_5 = int(np.float32(7.5).view(np.uint32))

# (tensor, action, what it gives, or the exception type and a part of its message)
CASES = [
    ("0x3", "repr", "tensor(2D)<f>:\n"),
    ("0x0", "repr", "tensor(2D)<f>:\n"),
    ("1x1", "repr", "tensor(2D)<f>:\n 7.500000"),
    ("0x3", "to_numpy", ((0, 3), [])),
    ("3x0", "to_numpy", ((3, 0), [[], [], []])),
    ("1x1", "to_numpy", ((1, 1), [[7.5]])),
    ("0x3", "pickle", [(Tensor, [0, 3], [])] * N),
    ("3x0", "pickle", [(Tensor, [3, 0], [])] * N),
    ("0x0", "pickle", [(Tensor, [0, 0], [])] * N),
    ("1x1", "pickle", [(Tensor, [1, 1], [BITS_7_5])] * N),
    ("0x3", "deepcopy", (Tensor, [0, 3], [])),
    ("3x0", "deepcopy", (Tensor, [3, 0], [])),
    ("1x1", "deepcopy", (Tensor, [1, 1], [BITS_7_5])),
    ("0x3", "edge ops", [[0, 3]] * 3),
    ("3x0", "edge ops", [[3, 0]] * 3),
    ("1x1", "edge ops", [[1, 1]] * 3),
    ("0x3", "imwrite", Raises(RuntimeError, r"imwrite: the image has no pixels \(dims \[0, 3\]\)")),
    ("3x0", "imwrite", Raises(RuntimeError, r"imwrite: the image has no pixels \(dims \[3, 0\]\)")),
    ("1x1", "imwrite", [[7]]),
    # OpenCV refuses to draw an image without pixels, with its own words.
    ("0x3", "imshow", Matches(r"RuntimeError: .*size.width>0 && size.height>0.*")),
    ("0x0", "imshow", Matches(r"RuntimeError: .*size.width>0 && size.height>0.*")),
    ("1x1", "imshow", Matches("None")),
    ("0x3", "canny", Raises(ValueError, r"^expected a 2-D gray image .*, got shape \(0, 3\): it has no pixels$")),
    ("0x0", "canny", Raises(ValueError, r"^expected a 2-D gray image .*, got shape \(0, 0\): it has no pixels$")),
    ("1x1", "canny", [1, 1]),
]


@pytest.mark.parametrize("name, action, expected", CASES, ids=[f"{n}-{a}" for n, a, _ in CASES])
def test_tensor_without_elements_or_of_one_pixel(name, action, expected, tmp_path, capfd):
    if isinstance(expected, Raises):
        with pytest.raises(expected.error, match=expected.message):
            ACTIONS[action](name, tmp_path)
        assert os.listdir(tmp_path) == []
    elif isinstance(expected, Matches):
        result = ACTIONS[action](name, tmp_path)
        assert re.fullmatch(expected.pattern, result, re.DOTALL), result
    else:
        assert ACTIONS[action](name, tmp_path) == expected
    capfd.readouterr()


# canny on images about the size of its kernels. In mode "valid" each blur pass trims
# 2 pixels from every side and Sobel 1 more, so an image of 4 * blur + 3 is the smallest
# that gives a result (of one pixel); smaller ones are refused with the size that would
# do. The padded modes keep the shape of any image, down to one pixel.
@pytest.mark.parametrize(
    "shape, blur, expected",
    [
        ((1, 1), 1, 7),
        ((3, 9), 1, 7),
        ((6, 6), 1, 7),
        ((6, 9), 1, 7),
        ((7, 6), 1, 7),
        ((7, 7), 1, (1, 1)),
        ((7, 12), 1, (1, 6)),
        ((9, 9), 2, 11),
        ((10, 11), 2, 11),
        ((11, 12), 2, (1, 2)),
    ],
)
def test_canny_on_images_the_size_of_its_kernels(shape, blur, expected):
    image = np.full(shape, 100, np.float32)
    image[shape[0] // 2 :, :] = 200
    rows, cols = shape
    if isinstance(expected, int):
        least = f"at least {expected} x {expected} "
        with pytest.raises(ValueError, match=rf"^the image of {rows} x {cols} pixels .*: it needs {least}"):
            canny(image, 10, 20, blur=blur, mode="valid")
    else:
        assert canny(image, 10, 20, blur=blur, mode="valid").shape == expected
        assert canny(from_list(image.tolist()), 10, 20, blur=blur, mode="valid").dims == list(expected)
    for mode in ("reflect", "nearest", "constant"):
        edges = canny(image, 10, 20, blur=blur, mode=mode)
        assert (edges.shape, edges.dtype) == (shape, np.bool_)
        padded = canny(from_list(image.tolist()), 10, 20, blur=blur, mode=mode)
        assert padded.dims == list(shape)
        assert set(to_numpy(padded).ravel().tolist()) <= {0.0, 255.0}


@pytest.mark.parametrize("args", [(1, [0, 0], b""), (3, [2, 0, 1], b""), (2, [-1, 0], b"")])
def test_pickled_empty_tensor_of_another_shape_is_refused(args):
    # No operation makes such a tensor, so no pickle of one can be genuine.
    with pytest.raises(ValueError, match="pickled Tensor is damaged"):
        orvandel._pickle.rebuild_tensor(*args)
