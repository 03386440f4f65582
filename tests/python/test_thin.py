"""Thin edges: canny(..., thin=True) and thin_suppression against the NumPy
reference of the rule, bit for bit, on random and sample pictures, ties,
the lines' exact boundaries, NaN and infinities; the stage chain, edge_stages,
edge_files and the command line's --thin."""

import doctest

import numpy as np
import pytest

import orvandel
from orvandel import batch, cli, to_numpy
from orvandel._detector import detect_edges
from orvandel._edges import edge_stages
from tests.python import support
from tests.python.support import F32, assert_same_bits, chain, random_image, read_image, sample, write_image


def reference(image, low, high, blur):
    blurred = support.ref_gaussian_blur(np.asarray(image, dtype=F32), blur)
    return support.ref_hysterisis(support.ref_thin_suppression(blurred), low, high)


def levels(seed, rows, cols, top=3):
    """Small integers only: many equal magnitudes and gradients on the lines' boundaries."""
    return random_image(seed, rows, cols, ties=1.0, top=top)


IMAGES = {
    "camera": lambda: (sample("camera.png"), 20, 60),
    "coins": lambda: (sample("coins.png"), 20, 60),
    "astronaut": lambda: (sample("astronaut.png"), 20, 60),
    "noise": lambda: (random_image(1, 97, 131), 20, 60),
    "noise-nan": lambda: (random_image(2, 64, 61, special=0.006), 30, 30),
    "noise-specials": lambda: (random_image(3, 40, 300, special=0.03), 0, 0),
    "levels": lambda: (levels(4, 50, 70), 0, 0),
    "binary": lambda: (levels(5, 90, 33, top=1), 10, 40),
    "flat": lambda: (np.full((20, 20), 7, F32), 0, 0),  # nothing is greater than its neighbour
    "inf": lambda: (np.full((20, 20), np.inf, F32), 0, 0),  # every magnitude NaN
    "half-inf": lambda: (np.where(np.arange(30) < 15, F32(1), -np.inf).astype(F32) * np.ones((30, 1), F32), 0, 0),
}


@pytest.mark.parametrize("blur", [1, 2, 3])
@pytest.mark.parametrize("name", list(IMAGES))
def test_thin_edges_match_the_reference(name, blur):
    image, low, high = IMAGES[name]()
    expected = reference(image, low, high, blur)
    assert_same_bits(chain(image, low, high, blur, thin=True), expected)
    tensor = orvandel.from_numpy(image)
    for threads in (1, 3):
        # The one-call detector itself takes infinities as the stage functions do; the
        # package refuses them with relative thresholds, where they would leave no edge.
        assert_same_bits(detect_edges(tensor, low, high, blur=blur, thin=True, threads=threads), expected)
        kw = {"blur": blur, "thin": True, "threads": threads, "mode": "valid"}
        if np.isinf(image).any():
            with pytest.raises(ValueError, match="infinite values"):
                orvandel.canny(image, low, high, **kw)
        else:
            assert_same_bits(orvandel.canny(tensor, low, high, **kw), expected)
            np.testing.assert_array_equal(orvandel.canny(image, low, high, **kw), expected == support.STRONG)


@pytest.mark.parametrize(
    "image",
    [random_image(6, 23, 29, special=0.15), levels(7, 31, 17), levels(8, 12, 40, top=1), np.full((5, 5), np.nan, F32)],
    ids=["specials", "levels", "binary", "nan"],
)
def test_thin_suppression_matches_the_reference(image):
    assert_same_bits(
        to_numpy(orvandel.thin_suppression(orvandel.from_numpy(image))), support.ref_thin_suppression(image)
    )


@pytest.mark.parametrize("axis", [0, 1])
def test_a_step_gives_a_two_pixel_plateau_of_which_one_survives(axis):
    step = np.zeros((12, 12), F32)
    step[:, 6:] = 9
    if axis == 0:
        step = step.T
    s = to_numpy(orvandel.sobel_operator(orvandel.from_numpy(step)))
    thin = to_numpy(orvandel.thin_suppression(orvandel.from_numpy(step)))
    wide = to_numpy(orvandel.non_max_suppression(orvandel.sobel_operator(orvandel.from_numpy(step))))
    if axis == 0:
        s, thin, wide = s.T, thin.T, wide.T
    assert s[5, 4] == s[5, 5] == 255  # the plateau, columns 4 and 5 of the Sobel output
    assert thin[1:-1].tolist() == [[0, 0, 0, 0, 255, 0, 0, 0, 0, 0]] * 8  # the first of the two
    assert (wide[1:-1, 4:6] == 255).all()


# A window whose gradient is exactly (2, 2w): w = tan, so that ay equals
# t = ax x tan to the bit, and the next float beyond it.
def boundary_window(w):
    return np.array([[0, 0, 0], [0, 0, 1], [0, w, 0]], F32)


def kept_along(s, di, dj):
    """Whether the centre of the 3x3 magnitudes `s` stays when compared along (di, dj)."""
    return bool(s[1, 1] > s[1 - di, 1 - dj] and s[1, 1] >= s[1 + di, 1 + dj])


@pytest.mark.parametrize(
    "w, line",
    [
        (support.TAN_22_5, (0, 1)),  # ay == t1: still horizontal
        (np.nextafter(support.TAN_22_5, F32(1)), (1, 1)),  # just above: the diagonal
        (support.TAN_67_5, (1, 0)),  # ay == t2: vertical
        (np.nextafter(support.TAN_67_5, F32(0)), (1, 1)),  # just below: the diagonal
    ],
)
def test_gradients_exactly_on_a_boundary(w, line):
    w = F32(w)
    gx = support.ref_conv(boundary_window(w), support.SOBEL_X)[0, 0]
    gy = support.ref_conv(boundary_window(w), support.SOBEL_Y)[0, 0]
    assert (gx, gy) == (2, 2 * w)
    # Surroundings where the two candidate lines disagree on the centre pixel
    # (row 2, column 2 of the Sobel output), found among seeded draws.
    other = (1, 1) if line != (1, 1) else ((0, 1) if w < 1 else (1, 0))
    for seed in range(2000):
        image = levels(seed, 7, 7, top=2)
        image[2:5, 2:5] = boundary_window(w)
        s = support.ref_sobel_operator(image)[1:4, 1:4]
        if kept_along(s, *line) != kept_along(s, *other):
            break
    else:
        pytest.fail("no image where the lines disagree")
    thin = to_numpy(orvandel.thin_suppression(orvandel.from_numpy(image)))
    assert (thin[2, 2] != 0) == kept_along(s, *line)
    assert_same_bits(thin, support.ref_thin_suppression(image))


def test_thin_suppression_refuses_what_sobel_refuses():
    for image in (orvandel.from_numpy(np.zeros((1, 5), F32)), orvandel.Tensor(2, 3, 4)):
        with pytest.raises(RuntimeError) as sobel:
            orvandel.sobel_operator(image)
        with pytest.raises(RuntimeError) as thin:
            orvandel.thin_suppression(image)
        assert str(thin.value) == str(sobel.value)


def test_thin_must_be_a_bool():
    with pytest.raises(TypeError, match=r"^thin must be a bool, not int$"):
        orvandel.canny(np.zeros((10, 10), F32), thin=1)


def test_edge_stages_yield_the_thin_suppression():
    image = sample("coins.png")[:120, :150]
    stages = dict(edge_stages(image, 20, 60, blur=2, thin=True, thresholded=True, mode="valid"))
    blurred = support.ref_gaussian_blur(image, 2)
    assert_same_bits(stages["suppressed"], support.ref_thin_suppression(blurred))
    np.testing.assert_array_equal(stages["edges"], orvandel.canny(image, 20, 60, blur=2, thin=True, mode="valid"))


def test_command_line_thin_with_stages(tmp_path, capfd):
    image = sample("camera.png")[100:200, 150:300].astype(np.uint8)
    source = tmp_path / "cam.png"
    assert write_image(source, image)
    out = tmp_path / "edges.png"
    # In mode "valid" the stages are the stage functions' own results.
    argv = [str(source), "-o", str(out), "--thin", "--stages", str(tmp_path / "st"), "-j", "1", "--mode", "valid"]
    assert cli.main(argv) == 0
    suppressed = read_image(tmp_path / "st" / "cam-3-suppressed.png")
    blurred = orvandel.gaussian_blur(orvandel.from_numpy(image), 1)
    capfd.readouterr()
    orvandel.imwrite(tmp_path / "expected.png", orvandel.thin_suppression(blurred))
    assert np.array_equal(suppressed, read_image(tmp_path / "expected.png"))
    edges = orvandel.canny(image, thin=True, mode="valid")
    assert np.array_equal(read_image(out), edges.astype(np.uint8) * 255)
    assert not np.array_equal(edges, orvandel.canny(image, mode="valid"))


def test_edge_files_pass_thin_through(tmp_path):
    image = sample("coins.png")[:100, :100].astype(np.uint8)
    source = tmp_path / "coins.png"
    assert write_image(source, image)
    [result] = batch.edge_files([source], tmp_path / "out", 20, 60, jobs=1, thin=True)
    assert result.error is None
    edges = orvandel.canny(image, 20, 60, thin=True)
    assert not np.array_equal(edges, orvandel.canny(image, 20, 60))
    assert np.array_equal(read_image(result.written), edges.astype(np.uint8) * 255)


def test_the_docstring_example_holds():
    test = doctest.DocTestParser().get_doctest(orvandel.thin_suppression.__doc__, {}, "thin_suppression", None, 0)
    runner = doctest.DocTestRunner()
    runner.run(test)
    assert runner.summarize(verbose=False) == (0, len(test.examples)) and test.examples
