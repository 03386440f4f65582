"""canny's exact integer chain for bool, uint8 and uint16 arrays: bit for bit the two
references (Python integers pixel by pixel, NumPy on whole arrays) on every mode,
threshold rule, suppression and blur it takes, on any thread count; the references
themselves against a step and a point worked out by hand; the largest values each
input can reach; what it refuses; and how "auto" picks between it and the float32
chain."""

import math
from fractions import Fraction

import numpy as np
import pytest

import orvandel
from tests.python.support import (
    chain,
    exact_edges_numpy,
    exact_edges_reference,
    exact_gradients_numpy,
    exact_gradients_reference,
    exact_suppressed_numpy,
    ref_edges,
    sample,
)

MODES = ["reflect", "nearest", "constant", "valid"]

# (dtype, largest value, most blur passes the exact chain takes).
KINDS = {"bool": (np.bool_, 1, 3), "uint8": (np.uint8, 255, 3), "uint16": (np.uint16, 65535, 2)}
KIND_BLURS = [(kind, blur) for kind, (_, _, most) in KINDS.items() for blur in range(1, most + 1)]


def levels(seed, rows, cols, kind):
    """Blocks of four levels across the input's range with a little noise: steps, plateaus and ties."""
    dtype, top, _ = KINDS[kind]
    rng = np.random.default_rng(seed)
    coarse = rng.integers(0, 4, ((rows + 2) // 3, (cols + 2) // 3))
    image = np.kron(coarse, np.ones((3, 3), np.int64))[:rows, :cols]
    if kind == "bool":
        return np.where(rng.random((rows, cols)) < 0.1, image < 2, image >= 2)
    noise = rng.integers(0, 3, (rows, cols)) * (1 if kind == "uint8" else 97)
    return np.clip(image * (top // 3) + noise, 0, top).astype(dtype)


def stripes(seed, rows, cols, kind):
    """Straight bands 1 to 8 pixels wide across the image, horizontal, vertical and diagonal:
    M2 equal all along their edges, and across a step on the pixels either side of it."""
    dtype, top, _ = KINDS[kind]
    rng = np.random.default_rng(seed)
    yy, xx = np.mgrid[:rows, :cols]
    image = np.zeros((rows, cols), np.int64)
    for _ in range(3):
        along = [yy, xx, yy + xx, yy - xx][rng.integers(0, 4)]
        start = rng.integers(along.min(), along.max() + 1)
        image = np.where((along >= start) & (along < start + rng.integers(1, 9)), top - image, image)
    return image.astype(dtype)


def symmetric(seed, rows, cols, kind):
    """Sparse dots and levels the same turned by half a turn about the image's centre: pixels
    the turn swaps have equal M2, neighbours along a diagonal when the centre is a pixel's corner."""
    rng = np.random.default_rng(seed)
    image = levels(seed, rows, cols, kind) * (rng.random((rows, cols)) < rng.uniform(0.05, 0.5))
    return np.maximum(image, image[::-1, ::-1])


def pictures(seed, rows, cols, kind):
    """levels, stripes or symmetric, by the seed."""
    return (levels, stripes, symmetric)[seed % 3](seed, rows, cols, kind)


def cval_for(kind, k=0):
    """A constant for mode "constant" within the input's range, a float of a whole number among them."""
    top = KINDS[kind][1]
    return [0, top, 200.0 if top > 1 else 1.0, top // 3][k % 4]


def threshold_cases(top):
    """(thresholds, low, high): every rule, with zero thresholds, quantile levels 0 and 1,
    relative ones at and past 255; absolute ones in the input's own units (a step of `top`
    gives a magnitude near 2.2 top for one pass)."""
    return [
        ("relative", 20, 60),
        ("relative", 0, 0),
        ("relative", 0.1, 254.99),
        ("relative", 255, 255),
        ("relative", 30.3, 300),
        ("relative", 256, 1000),
        ("absolute", 0, 0),
        ("absolute", 0.15 * top, 0.6 * top),
        ("absolute", 0.01 * top, 4 * top),
        ("quantile", 0.5, 0.9),
        ("quantile", 0, 0),
        ("quantile", 1, 1),
        ("quantile", 0, 1),
        ("quantile", 0.97, 0.99),
    ]


def exact(image, low, high, **options):
    return orvandel.canny(image, low, high, arithmetic="exact", **options)


def assert_same_edges(got, want, image, low, high, **options):
    """Equal edge maps; else the first differing pixel, with the reference's M2 (and gx, gy) around it."""
    assert got.dtype == np.bool_
    assert got.shape == want.shape, (got.shape, want.shape, options)
    if np.array_equal(got, want):
        return
    where = np.argwhere(got != want)
    i, j = where[0]
    keys = ("blur", "mode", "cval")
    gx, gy, m2 = exact_gradients_numpy(image, **{k: options[k] for k in keys if k in options})
    near = np.s_[max(i - 1, 0) : i + 2, max(j - 1, 0) : j + 2]
    if options.get("mask") is not None:
        options = {**options, "mask": f"<{np.count_nonzero(options['mask'])} of {options['mask'].size} inside>"}
    raise AssertionError(
        f"{len(where)} pixels differ on a {image.shape} {image.dtype} image, low={low!r} high={high!r} {options}; "
        f"the first at ({i}, {j}): canny {got[i, j]}, reference {want[i, j]}; "
        f"M2 around it {m2[near].tolist()}, gx {gx[near].tolist()}, gy {gy[near].tolist()}"
    )


# ---------------------------------------------------------------- the references themselves


def step_image(dtype=np.uint8, value=1):
    """9 x 9, columns 5.. at `value`, the rest 0."""
    image = np.zeros((9, 9), dtype)
    image[:, 5:] = value
    return image


# Worked by hand for step_image() in mode "nearest" (every row alike) with one pass.
# The blur's column weights are the kernel's column sums 17 38 49 38 17, so the
# numerators of the blurred row are 0 0 0 17 55 104 142 159 159 (columns 0..8), and
# gx = (1 + 2 + 1) x (N[j+1] - N[j-1]) = 0 0 68 220 348 348 220 68 0, gy = 0:
STEP_M2 = [0, 0, 68**2, 220**2, 348**2, 348**2, 220**2, 68**2, 0]  # 4624 48400 121104 ...


def point_image():
    image = np.zeros((9, 9), np.uint8)
    image[4, 4] = 1
    return image


# Worked by hand for point_image() in mode "constant" with one pass: the blurred image
# is the kernel k(p, q) = K[p + 2][q + 2] around the point, so at offset (a, b) from it
# gx = sum over r = -1, 0, 1 of (1 2 1)[r] (k(a + r, b + 1) - k(a + r, b - 1)), e.g. at
# (1, 1) gx = (5 - 15) + 2 (4 - 12) + (2 - 5) = -29, and gy(a, b) = gx(b, a).
# M2 by offset (a, b), a and b = 0..3:
POINT_M2 = [
    [0, 36**2, 42**2, 18**2],
    [36**2, 29**2 * 2, 34**2 + 14**2, 15**2 + 3**2],
    [42**2, 34**2 + 14**2, 17**2 * 2, 8**2 + 4**2],
    [18**2, 15**2 + 3**2, 8**2 + 4**2, 2**2 * 2],
]


def test_references_reproduce_a_step_and_a_point_worked_by_hand():
    for gradients in (exact_gradients_reference, lambda im, **kw: exact_gradients_numpy(im, **kw)[:2]):
        gx, gy = gradients(step_image(), mode="nearest")
        assert all(np.asarray(gx)[i].tolist() == [round(math.sqrt(v)) for v in STEP_M2] for i in range(9))
        assert not np.any(gy)
        gx, gy = gradients(point_image(), mode="constant")
        m2 = np.asarray(gx, dtype=np.int64) ** 2 + np.asarray(gy, dtype=np.int64) ** 2
        assert m2[4:8, 4:8].tolist() == POINT_M2
        # The point is symmetric under the eight flips of the square.
        assert np.array_equal(m2, m2[::-1]) and np.array_equal(m2, m2.T)

    rows = np.s_[1:8]  # the frame is never kept

    def expect(cols):
        want = np.zeros((9, 9), bool)
        want[rows, cols] = True
        return want

    step = step_image()
    cases = [
        # Ties: every inner pixel equals its neighbours above and below, so all stay; the
        # relative magnitudes 255 x 68 / 348 = 49.83 and 255 x 220 / 348 = 161.2 decide.
        ({"low": 50, "high": 160}, expect(slice(3, 7))),
        ({"low": 49.8, "high": 160}, expect(slice(2, 8))),
        ({"low": 161.3, "high": 161.3}, expect(slice(4, 6))),
        ({"low": 255, "high": 255}, expect(slice(4, 6))),
        # Thin: horizontal (gy = 0); column 4 is greater than its left and equal to its right.
        ({"low": 0.5, "high": 0.5, "thin": True}, expect(slice(4, 5))),
        # Absolute: the magnitudes 348 / 159 = 2.19 and 220 / 159 = 1.38 in the image's units.
        ({"low": 1.3, "high": 2, "thresholds": "absolute"}, expect(slice(3, 7))),
        ({"low": 2.2, "high": 2.2, "thresholds": "absolute"}, np.zeros((9, 9), bool)),
        # Quantile: 81 values, 18 of them 121104 and 18 of 48400: index 62 (of 0..80) is 48400.
        ({"low": 62 / 80, "high": 62 / 80, "thresholds": "quantile"}, expect(slice(3, 7))),
        ({"low": 63.5 / 80, "high": 63.5 / 80, "thresholds": "quantile"}, expect(slice(4, 6))),
    ]
    for options, want in cases:
        options = {"mode": "nearest", **options}
        for reference in (exact_edges_reference, exact_edges_numpy):
            np.testing.assert_array_equal(reference(step, **options), want, err_msg=f"{reference.__name__} {options}")

    # Thin on the point: the ring's crests along the four lines, one pixel each way.
    want = np.zeros((9, 9), bool)
    want[[2, 6, 4, 4], [4, 4, 2, 6]] = True  # M2 1764 at distance 2: horizontal and vertical lines
    want[[3, 3, 5, 5], [3, 5, 3, 5]] = True  # 1682 at (1, 1): "\" and "/", greater than the point's 0
    for reference in (exact_edges_reference, exact_edges_numpy):
        got = reference(point_image(), 1e-3, 1e-3, mode="constant", thresholds="absolute", thin=True)
        np.testing.assert_array_equal(got, want, err_msg=reference.__name__)
    # (1, 2) has gx -34, gy -14: 14 <= 0.41421356 x 34 = 14.08, horizontal, and 1352 < 1682 on its left.
    gx, gy, m2 = exact_gradients_numpy(point_image(), mode="constant")
    assert exact_suppressed_numpy(m2, gx, gy, thin=True)[5, 6] == 0

    # Thin ties, one on each line: of two equal neighbours along it, the one before the other stays.
    for reference in (exact_edges_reference, exact_edges_numpy):
        for image, kept, dropped in THIN_TIES:
            got = reference(image, 1e-3, 1e-3, mode="constant", thresholds="absolute", thin=True)
            assert got[kept] and not got[dropped], (reference.__name__, kept, dropped)


def two_points(first, second):
    image = np.zeros((12, 12), np.uint8)
    image[first] = image[second] = 1
    return image


# (image, kept, dropped): two pixels of equal M2 that are each other's neighbours along
# their line; the one whose first neighbour is the other is dropped. The step's columns
# 4 and 5, padded by 2 (horizontal); the step turned, rows 4 and 5 (vertical). Points
# at (4, 4) and (7, 7), from the point's gradients worked out above: at (5, 5)
# gx = gy = -29 + 17, at (6, 6) -17 + 29, so M2 = 288 at both, on "\" (gx and gy
# alike); their other neighbours (4, 4) and (7, 7) have gx = gy = 2 and -2, M2 8.
# Mirrored left to right, the same on "/", whose first neighbour is up and to the right.
THIN_TIES = [
    (np.pad(step_image(), 2, "edge"), (6, 6), (6, 7)),
    (np.pad(step_image().T, 2, "edge"), (6, 6), (7, 6)),
    (two_points((4, 4), (7, 7)), (5, 5), (6, 6)),
    (two_points((4, 7), (7, 4)), (5, 6), (6, 5)),
]


def test_references_decide_a_threshold_at_the_exact_ratio():
    """A threshold one double either side of a pixel's exact magnitude falls on either side of it."""
    step = step_image()
    for thresholds, exact_ratio, cols in [
        ("relative", Fraction(255 * 68, 348), slice(2, 8)),  # column 2's magnitude, rescaled
        ("absolute", Fraction(220, 159), slice(3, 7)),  # column 3's, in the image's units
    ]:
        nearest = float(exact_ratio)
        below = nearest if Fraction(nearest) <= exact_ratio else math.nextafter(nearest, 0)
        above = nearest if Fraction(nearest) > exact_ratio else math.nextafter(nearest, math.inf)
        for t, inside in ((below, True), (above, False)):
            for reference in (exact_edges_reference, exact_edges_numpy):
                got = reference(step, t, t, mode="nearest", thresholds=thresholds)
                assert bool(got[4, cols.start]) is inside, (reference.__name__, thresholds, t)


def test_references_agree_on_random_small_images():
    k = 0
    for kind, blur in [*KIND_BLURS, ("uint16", 3)]:  # uint16 with 3 passes: M2 past 2**64
        top = KINDS[kind][1]
        for mode in MODES:
            least = 4 * blur + 3
            shapes = (
                [(1, 1), (2, 5), (6, 4), (12, 14)] if mode != "valid" else [(least, least + 2), (least + 9, least + 1)]
            )
            for shape in shapes:
                k += 1
                image = pictures(k, *shape, kind)
                mask = np.random.default_rng(k).random(shape) < 0.7 if k % 3 == 0 else None
                for thresholds, low, high in threshold_cases(top):
                    for thin in (False, True):
                        options = {"blur": blur, "mode": mode, "cval": cval_for(kind, k), "thresholds": thresholds}
                        options |= {"thin": thin, "mask": mask}
                        want = exact_edges_reference(image, low, high, **options)
                        got = exact_edges_numpy(image, low, high, **options)
                        np.testing.assert_array_equal(got, want, err_msg=f"{kind} {shape} {low} {high} {options}")
    m2 = exact_gradients_numpy(np.full((9, 9), 65535, np.uint16), blur=3, mode="constant")[2]
    assert m2.dtype == object and m2.max() > 2**64


# ---------------------------------------------------------------- canny against the references


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize(("kind", "blur"), KIND_BLURS)
def test_exact_chain_is_the_reference(kind, blur, mode):
    """Every threshold rule, default and thin, with and without a mask, on 1 to 4 threads."""
    top = KINDS[kind][1]
    # Mode valid: down to a one-row result.
    shapes = [(23, 31), (24, 30), (20, 22)] if mode != "valid" else [(4 * blur + 3, 31), (4 * blur + 12, 30)]
    for k, (rows, cols) in enumerate(shapes):
        image = pictures(10 * blur + k, rows, cols, kind)
        mask = np.random.default_rng(k).random((rows, cols)) < 0.7 if k == 1 else None
        for n, (thresholds, low, high) in enumerate(threshold_cases(top)):
            for thin in (False, True):
                options = {"blur": blur, "mode": mode, "cval": cval_for(kind, n), "thresholds": thresholds}
                options |= {"thin": thin, "mask": mask}
                got = exact(image, low, high, threads=1 + (n + k) % 4, **options)
                assert_same_edges(got, exact_edges_numpy(image, low, high, **options), image, low, high, **options)


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize(("kind", "blur"), KIND_BLURS)
def test_exact_chain_is_the_pixel_by_pixel_reference_on_tiny_images(kind, blur, mode):
    reach = 2 * blur + 1
    shapes = (
        [(1, 1), (1, 4), (2, 2), (3, 5), (7, 6)] if mode != "valid" else [(2 * reach + 1,) * 2, (2 * reach + 3, 17)]
    )
    for k, shape in enumerate(shapes):
        image = pictures(k, *shape, kind)
        for thresholds, low, high in threshold_cases(KINDS[kind][1])[k % 2 :: 3]:
            for thin in (False, True):
                options = {"blur": blur, "mode": mode, "cval": cval_for(kind, k), "thresholds": thresholds}
                options["thin"] = thin
                got = exact(image, low, high, threads=1 + k % 4, **options)
                assert_same_edges(got, exact_edges_reference(image, low, high, **options), image, low, high, **options)


def test_exact_chain_decides_a_threshold_at_the_exact_ratio():
    """The step worked by hand, with thresholds one double either side of a magnitude."""
    step = step_image()
    for thresholds, exact_ratio, col in [("relative", Fraction(255 * 68, 348), 2), ("absolute", Fraction(220, 159), 3)]:
        nearest = float(exact_ratio)
        for t in (math.nextafter(nearest, 0), nearest, math.nextafter(nearest, math.inf)):
            got = exact(step, t, t, mode="nearest", thresholds=thresholds)
            assert bool(got[4, col]) is (Fraction(t) <= exact_ratio), (thresholds, t)
    np.testing.assert_array_equal(exact(step, 255, 255, mode="nearest")[4], [0, 0, 0, 0, 1, 1, 0, 0, 0])


def seeded_chain(rows, cols, top, dtype):
    """A faint vertical step over the whole height, strong only in its last rows: its edge
    pixels at the top are edges only through a chain of weak ones down every row strip."""
    image = np.zeros((rows, cols), np.int64)
    image[:, cols // 2 :] = top // 8
    image[-6:, cols // 2 :] = top
    return image.astype(dtype)


THREAD_OPTIONS = [
    {},
    {"thin": True},
    {"mode": "constant", "cval": "top", "blur": 2},
    {"mode": "valid", "blur": "most", "thin": True},
    {"mode": "nearest", "thresholds": "absolute", "low": 0.02, "high": 0.2},
    {"thresholds": "quantile", "low": 0.7, "high": 0.95, "mask": "disk"},
    {"low": 5, "high": 90, "mask": "disk", "thin": True},
]


@pytest.mark.parametrize("kind", list(KINDS))
@pytest.mark.parametrize("options", THREAD_OPTIONS, ids=lambda o: ",".join(o) or "defaults")
def test_every_thread_count_gives_the_reference(kind, options):
    dtype, top, most = KINDS[kind]
    camera = sample("camera.png")[:300, 100:380]
    images = {
        "camera": (camera > 100) if kind == "bool" else (camera * (top / 255)).astype(dtype),
        "chain": seeded_chain(280, 90, top, dtype) if kind != "bool" else seeded_chain(280, 90, 8, np.uint8) > 0,
    }
    options = dict(options)
    low, high = options.pop("low", 20), options.pop("high", 60)
    if options.get("thresholds") == "absolute":
        low, high = low * top, high * top
    options["cval"] = top if options.get("cval") == "top" else 0
    options["blur"] = most if options.get("blur") == "most" else options.get("blur", 1)
    for name, image in images.items():
        if options.get("mask") is not None:
            yy, xx = np.mgrid[: image.shape[0], : image.shape[1]]
            options["mask"] = np.hypot(yy - image.shape[0] / 2, xx - image.shape[1] / 2) < 0.4 * image.shape[0]
        want = exact_edges_numpy(image, low, high, **options)
        if name == "chain" and options.get("mask") is None and not options.get("thin"):
            assert want[: want.shape[0] // 4].any()  # edges reached only through other strips
        for threads in (1, 2, 3, 4):
            got = exact(image, low, high, threads=threads, **options)
            assert_same_edges(got, want, image, low, high, threads=threads, **options)


def gradient_weights(passes):
    """The weights gx and gy give the image's pixels around one pixel, 3 + 4 passes across:
    the one pixel of mode "valid" on an image of that size, impulse by impulse."""
    size = 3 + 4 * passes
    wx, wy = np.zeros((size, size), np.int64), np.zeros((size, size), np.int64)
    for i in range(size):
        for j in range(size):
            impulse = np.zeros((size, size), np.uint8)
            impulse[i, j] = 1
            gx, gy, _ = exact_gradients_numpy(impulse, blur=passes, mode="valid")
            wx[i, j], wy[i, j] = gx[0, 0], gy[0, 0]
    return wx, wy


# The direction whose pattern gives the largest M2 of all, by the most passes
# (found by a search over directions).
LARGEST_ANGLE = {"bool": 37.2, "uint8": 37.2, "uint16": 33.7}


def extremes(kind):
    """0 / top images that drive the exact chain's integers to their limits."""
    dtype, top, most = KINDS[kind]
    yy, xx = np.mgrid[:40, :40]
    # top where the gradient's weights, projected on that direction, are positive:
    # the largest M2 one pixel can have.
    wx, wy = gradient_weights(most)
    angle = math.radians(LARGEST_ANGLE[kind])
    largest = np.zeros((40, 40), bool)
    o = 20 - wx.shape[0] // 2
    largest[o : o + wx.shape[0], o : o + wx.shape[0]] = math.cos(angle) * wx + math.sin(angle) * wy > 0
    images = {
        "largest": largest,
        "checker1": (yy + xx) % 2 == 0,
        "checker2": (yy // 2 + xx // 2) % 2 == 0,
        "checker3": (yy // 3 + xx // 3) % 2 == 0,
        "flat": np.ones((40, 40), bool),
        "point": (yy == 19) & (xx == 23),
        "diagonal": yy + xx >= 40,
        "noise": np.random.default_rng(4).random((40, 40)) < 0.5,
    }
    return {name: (image.astype(np.int64) * top).astype(dtype) for name, image in images.items()}


@pytest.mark.parametrize("kind", list(KINDS))
def test_the_largest_values_each_input_reaches(kind):
    """The most blur passes each input takes, on images that make the integers largest,
    with relative thresholds whose products with the largest M2 pass 64 bits."""
    top, most = KINDS[kind][1:]
    cases = [
        ("relative", 20.1, 60),
        ("relative", 254.9, 255),
        ("absolute", 0.5 * top, 2 * top),
        ("quantile", 0.5, 0.99),
    ]
    biggest = 0
    for name, image in extremes(kind).items():
        for mode, cval in [("reflect", 0), ("nearest", 0), ("constant", 0), ("constant", top), ("valid", 0)]:
            biggest = max(biggest, int(exact_gradients_numpy(image, blur=most, mode=mode, cval=cval)[2].max()))
            for n, (thresholds, low, high) in enumerate(cases):
                for thin in (False, True):
                    options = {"blur": most, "mode": mode, "cval": cval, "thresholds": thresholds, "thin": thin}
                    got = exact(image, low, high, threads=1 + n, **options)
                    want = exact_edges_numpy(image, low, high, **options)
                    assert_same_edges(got, want, image, low, high, image_name=name, **options)
    # Past 2**62 for uint16 with 2 passes (8.7e18), 2**61 for uint8 with 3.
    assert biggest > {"bool": 2**45, "uint8": 2**61, "uint16": 2**62}[kind], biggest


def test_a_flat_image_has_no_edges_with_relative_thresholds():
    """M_max = 0 leaves nothing to rescale: no edges even at 0 / 0, which absolute and quantile
    thresholds of 0 make of every pixel."""
    for kind in KINDS:
        flat = np.full((12, 10), KINDS[kind][1], KINDS[kind][0])
        assert not exact(flat, 0, 0).any()
        assert exact(flat, 0, 0, thresholds="absolute").all()
        assert exact(flat, 0, 0, thresholds="quantile").all()
        # A constant of another value gives the border an edge.
        assert exact(flat, 0, 0, mode="constant", cval=0).any()


def test_the_mask_keeps_edges_and_their_chains_inside():
    image = seeded_chain(60, 40, 255, np.uint8)
    mask = np.ones((60, 40), bool)
    mask[30, :] = False  # cuts the faint edge's chain from its strong end
    for mode in ("reflect", "valid"):
        got = exact(image, 10, 60, mode=mode, mask=mask)
        want = exact_edges_numpy(image, 10, 60, mode=mode, mask=mask)
        assert_same_edges(got, want, image, 10, 60, mode=mode)
        top = 30 - (3 if mode == "valid" else 0)
        assert not got[:top].any() and got[top + 1 :].any()
        assert not exact(image, 10, 60, mode=mode, mask=np.zeros((60, 40), bool)).any()
        quantile = exact(image, 0.5, 0.9, mode=mode, mask=np.zeros((60, 40), bool), thresholds="quantile")
        assert not quantile.any()


# ---------------------------------------------------------------- what the exact chain refuses


def zeros(dtype):
    return np.zeros((20, 20), dtype)


# Each names what is refused and ends with a way out (arithmetic='float32' at least).
TAKES = r"^arithmetic='exact' takes images of bool, uint8 or uint16 pixels, not "
CANNOT = r"^arithmetic='exact' cannot compute this image: "
OR_FLOAT32 = r".*or use arithmetic='float32'$"
CVAL = (
    CANNOT + r"with mode='constant' it needs a whole-number cval within 0\.\.{}, got {}; or use arithmetic='float32'$"
)
REFUSALS = {
    "float32": (zeros(np.float32), {}, TypeError, TAKES + r"an array of dtype float32: .*\.astype\(" + OR_FLOAT32),
    "float64": (zeros(np.float64), {}, TypeError, TAKES + "an array of dtype float64" + OR_FLOAT32),
    "int16": (zeros(np.int16), {}, TypeError, TAKES + "an array of dtype int16" + OR_FLOAT32),
    "tensor": (orvandel.Tensor(20, 20), {}, TypeError, TAKES + "a Tensor" + OR_FLOAT32),
    "sigma": (
        zeros(np.uint8),
        {"sigma": 1.5},
        ValueError,
        r"^arithmetic='exact' smooths with the 5 x 5 integer .*"
        r"use blur, or arithmetic='float32'",
    ),
    "uint8-blur4": (
        zeros(np.uint8),
        {"blur": 4},
        ValueError,
        CANNOT + "it takes at most blur=3 for 8-bit" + OR_FLOAT32,
    ),
    "bool-blur4": (zeros(np.bool_), {"blur": 4}, ValueError, CANNOT + "it takes at most blur=3 for 8-bit" + OR_FLOAT32),
    "uint16-blur3": (
        zeros(np.uint16),
        {"blur": 3},
        ValueError,
        CANNOT + "it takes at most blur=2 for 16-bit" + OR_FLOAT32,
    ),
    "cval-fraction": (zeros(np.uint8), {"mode": "constant", "cval": 90.5}, ValueError, CVAL.format(255, r"90\.5")),
    "cval-above": (zeros(np.uint8), {"mode": "constant", "cval": 256}, ValueError, CVAL.format(255, 256)),
    "cval-below": (zeros(np.uint8), {"mode": "constant", "cval": -1}, ValueError, CVAL.format(255, -1)),
    "cval-above16": (zeros(np.uint16), {"mode": "constant", "cval": 65536}, ValueError, CVAL.format(65535, 65536)),
    "cval-nan": (zeros(np.uint16), {"mode": "constant", "cval": math.nan}, ValueError, CVAL.format(65535, "nan")),
}


@pytest.mark.parametrize("case", list(REFUSALS))
def test_exact_arithmetic_refuses_in_words(case):
    image, options, error, message = REFUSALS[case]
    with pytest.raises(error, match=message):
        exact(image, 20, 60, **options)


def test_a_cval_of_whole_numbers_is_taken_in_any_form():
    image = levels(3, 20, 20, "uint8")
    want = exact_edges_numpy(image, 20, 60, mode="constant", cval=200)
    for cval in (200, 200.0, np.uint8(200), np.float32(200)):
        np.testing.assert_array_equal(exact(image, 20, 60, mode="constant", cval=cval), want, err_msg=repr(cval))
    # The other modes never read it.
    np.testing.assert_array_equal(exact(image, 20, 60, cval=90.5), exact_edges_numpy(image, 20, 60))


def test_pixels_are_read_where_they_lie():
    """Views with steps and negative strides, Fortran order, the other byte order: the edges of the same pixels."""
    base = levels(7, 40, 52, "uint16")
    views = {
        "steps": base[::2, ::-3],
        "fortran": np.asfortranarray(base),
        "swapped": base.astype(base.dtype.newbyteorder()),
        "offset": base[3:, 5:],
        "uint8-columns": (base >> 8).astype(np.uint8)[:, ::2],
        "bool-transposed": (base > 30000).T,
    }
    for name, image in views.items():
        for options in ({}, {"thin": True, "mode": "nearest"}, {"mode": "valid", "blur": 2}):
            want = exact_edges_numpy(np.ascontiguousarray(image), 10, 40, **options)
            assert_same_edges(exact(image, 10, 40, threads=2, **options), want, image, 10, 40, view=name, **options)


def test_an_unknown_arithmetic_is_refused():
    image = np.zeros((9, 9), np.uint8)
    with pytest.raises(ValueError, match=r"^arithmetic must be one of 'auto', 'exact', 'float32', got 'float64'"):
        orvandel.canny(image, arithmetic="float64")
    with pytest.raises(TypeError, match=r"^arithmetic must be one of .*not NoneType"):
        orvandel.canny(image, arithmetic=None)


# ---------------------------------------------------------------- "auto" and the float32 chain


def test_auto_is_exact_for_whole_numbers_without_sigma_and_float32_otherwise():
    camera = sample("camera.png")[100:228, 150:300]
    whole = {
        "bool": camera > 120,
        "uint8": camera.astype(np.uint8),
        "uint16": (camera * 257).astype(np.uint16),
    }
    for name, image in whole.items():
        for options in ({}, {"thin": True, "mode": "valid"}, {"thresholds": "quantile", "low": 0.5, "high": 0.8}):
            auto = orvandel.canny(image, **options)
            np.testing.assert_array_equal(auto, orvandel.canny(image, arithmetic="exact", **options), err_msg=name)
        # What the exact chain cannot compute runs in float32.
        most = KINDS[name][2]
        for options in ({"sigma": 1.5}, {"blur": most + 1}, {"mode": "constant", "cval": 90.5}):
            auto = orvandel.canny(image, 5, 20, **options)
            np.testing.assert_array_equal(auto, orvandel.canny(image, 5, 20, arithmetic="float32", **options))
            np.testing.assert_array_equal(auto, ref_edges(image, 5, 20, **options), err_msg=f"{name} {options}")
    others = {
        "float32": camera,
        "float64": camera.astype(np.float64) + 0.25,
        "int16": camera.astype(np.int16) - 100,
        "int32": camera.astype(np.int32),
    }
    for name, image in others.items():
        for options in ({}, {"thin": True, "mode": "valid"}, {"thresholds": "absolute", "low": 40, "high": 160}):
            auto = orvandel.canny(image, **options)
            np.testing.assert_array_equal(auto, orvandel.canny(image, arithmetic="float32", **options), err_msg=name)
            np.testing.assert_array_equal(auto, ref_edges(image, **{"low": 20, "high": 60, **options}), err_msg=name)
    tensor = orvandel.from_numpy(camera)
    assert isinstance(orvandel.canny(tensor), orvandel.Tensor)
    np.testing.assert_array_equal(orvandel.to_numpy(orvandel.canny(tensor)) == 255, ref_edges(camera, 20, 60))


@pytest.mark.parametrize("blur", [1, 2])
@pytest.mark.parametrize("thin", [False, True])
def test_float32_arithmetic_on_uint8_is_the_stage_chain(blur, thin):
    image = sample("camera.png")[:120, 200:360].astype(np.uint8)
    expected = chain(orvandel.from_numpy(image.astype(np.float32)), 20, 60, blur, thin)
    got = orvandel.canny(image, 20, 60, arithmetic="float32", blur=blur, thin=thin, mode="valid")
    np.testing.assert_array_equal(got, orvandel.to_numpy(expected) == 255)


@pytest.mark.parametrize(
    "options",
    [{}, {"thin": True}, {"blur": 3}, {"thresholds": "quantile", "low": 0.8, "high": 0.9}, {"low": 1, "high": 2}],
    ids=str,
)
def test_exact_and_float32_agree_on_the_camera_but_for_a_few_pixels(options):
    camera = sample("camera.png").astype(np.uint8)
    options = dict(options)
    low, high = options.pop("low", 20), options.pop("high", 60)
    got = exact(camera, low, high, **options)
    assert_same_edges(got, exact_edges_numpy(camera, low, high, **options), camera, low, high, **options)
    differ = np.count_nonzero(got != orvandel.canny(camera, low, high, arithmetic="float32", **options))
    print(
        f"camera low={low} high={high} {options}: exact and float32 differ on {differ} pixels, {differ / got.size:.4%}"
    )
    assert differ / got.size < 0.01


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("cols", [96, 900], ids=["rows-recomputed", "pixels-recomputed"])
@pytest.mark.parametrize("thin", [False, True])
def test_relative_thresholds_at_a_crowded_magnitude(cols, thin, mode):
    """Relative thresholds wait for the largest magnitude; until then each pixel's value is
    kept to 10 bits, and the pixels whose value shares those bits with a threshold's are
    decided on their own M2, pixel by pixel when few in a row, by the whole row when many.
    A faint step down every row gives thousands of nearly equal values: thresholds one
    double either side of one of them, in both roles, are decided exactly."""
    rng = np.random.default_rng(7)
    image = rng.integers(0, 40, (40, cols)).astype(np.int64)
    image[:, cols // 3 :] += 20000
    image[5:9, 2 * cols // 3 :] = 65535
    image = image.astype(np.uint16)
    options = {"thin": thin, "mode": mode, "cval": 20000}
    gx, gy, m2 = exact_gradients_numpy(image, mode=mode, cval=20000)
    value = exact_suppressed_numpy(m2, gx, gy, thin)
    kept = value[:, cols // 3 - 3 : cols // 3 + 3]
    crowded = int(np.median(kept[kept > 0]))
    exact_ratio = 255 * math.sqrt(crowded / int(m2.max()))
    for t in (math.nextafter(exact_ratio, 0), exact_ratio, math.nextafter(exact_ratio, math.inf)):
        for low, high in ((t, 255.0), (0.0, t)):
            want = exact_edges_numpy(image, low, high, **options)
            assert_same_edges(exact(image, low, high, **options), want, image, low, high, **options)
