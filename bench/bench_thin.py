"""Thin edges, canny(..., thin=True), on scikit-image's camera, coins and
astronaut (read as gray), thresholds low 20, high 60, one blur pass:

(a) how thick the edges are: the share of edge pixels that lie in a solid 2 x 2
    block of edge pixels, thin and not, and for cv2.Canny (L2 gradient) and
    skimage.feature.canny at thresholds that give our thin edge count;
(b) how well they agree with cv2.Canny (L2 gradient) at a matched edge count,
    within one pixel: the F-measure of precision (our edge pixels with a cv2
    edge pixel within Chebyshev distance 1) and recall (the reverse);
(c) what thin costs over the default on a 3840 x 2160 cubic resize of the
    camera, one thread and all cores: medians of calls taken in this one run;
    and the peak memory a thin call needs beyond its input (the result
    included), measured in a fresh child process.

OpenCV and scikit-image get the image whole, blurred by their own Gaussian of
sigma 1.4 (what our 5 x 5 weights approximate); our edges are 3 pixels short of
each side (blur 2, Sobel 1), so theirs are cropped to the same pixels.
"""

import gc
import json
import os
import subprocess
import sys

import cv2
import numpy as np
import skimage
import skimage.feature

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from common import median_seconds, simd_target, status_kib

import orvandel

LOW, HIGH = 20.0, 60.0
TRIM = 3
SIGMA = 1.4
BLOCK_TARGET = 0.05
AGREEMENT_TARGET = 0.9
COST_TARGET = 1.2
PEAK_TARGET = 1.5  # images


def peak_child():
    """Run in a child: prints the resident high-water mark of one thin call above the resident size before it."""
    t = orvandel.from_numpy(cv2.resize(gray("camera.png"), (3840, 2160), interpolation=cv2.INTER_CUBIC))
    gc.collect()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # resets the high-water mark to the current resident size
    before = status_kib("VmRSS")
    result = orvandel.canny(t, LOW, HIGH, thin=True, threads=0)
    peak = status_kib("VmHWM")
    del result
    print(json.dumps({"peak_extra": (peak - before) * 1024, "image": 3840 * 2160 * 4}))


def gray(name):
    return cv2.imread(os.path.join(os.path.dirname(skimage.__file__), "data", name), cv2.IMREAD_GRAYSCALE)


def in_blocks(edges):
    """The share of edge pixels that belong to some 2 x 2 block of four edge pixels."""
    e = edges.astype(bool)
    block = e[:-1, :-1] & e[1:, :-1] & e[:-1, 1:] & e[1:, 1:]
    covered = np.zeros_like(e)
    for di in (0, 1):
        for dj in (0, 1):
            covered[di : di + block.shape[0], dj : dj + block.shape[1]] |= block
    return covered.sum() / max(1, e.sum())


def matched(detector, count):
    """detector(low) with low (high = 2 x low) bisected so that its edge count is closest to `count`."""
    lo, hi = 1e-3, 1e3
    best = detector(lo)
    for _ in range(40):
        mid = (lo * hi) ** 0.5
        edges = detector(mid)
        if abs(int(edges.sum()) - count) < abs(int(best.sum()) - count):
            best = edges
        if edges.sum() > count:
            lo = mid
        else:
            hi = mid
    return best


def cv2_canny(image):
    blurred = cv2.GaussianBlur(image, (5, 5), SIGMA)
    return lambda low: cv2.Canny(blurred, low, 2 * low, L2gradient=True)[TRIM:-TRIM, TRIM:-TRIM] > 0


def skimage_canny(image):
    return lambda low: skimage.feature.canny(image, sigma=SIGMA, low_threshold=low, high_threshold=2 * low)[
        TRIM:-TRIM, TRIM:-TRIM
    ]


def f_measure(ours, theirs):
    near = cv2.dilate(theirs.astype(np.uint8), np.ones((3, 3), np.uint8)) > 0
    precision = (ours & near).sum() / max(1, ours.sum())
    near = cv2.dilate(ours.astype(np.uint8), np.ones((3, 3), np.uint8)) > 0
    recall = (theirs & near).sum() / max(1, theirs.sum())
    return 2 * precision * recall / max(1e-12, precision + recall)


def verdict(ok):
    return "met" if ok else "MISSED"


def main():
    print(f"SIMD target: {simd_target()}")
    print("(a) edge pixels in solid 2x2 blocks; (b) F-measure within 1 px against cv2.Canny at a matched count")
    print(f"{'image':<11}{'edges':>8}{'default':>9}{'thin':>7}{'cv2':>7}{'skimage':>9}{'F thin':>8}{'F dflt':>8}")
    worst_blocks, worst_f = 0.0, 1.0
    for name in ("camera.png", "coins.png", "astronaut.png"):
        image = gray(name)
        thin = orvandel.canny(image, LOW, HIGH, thin=True, mode="valid")
        wide = orvandel.canny(image, LOW, HIGH, mode="valid")
        count = int(thin.sum())
        theirs = matched(cv2_canny(image), count)
        sk = matched(skimage_canny(image), count)
        theirs_wide = matched(cv2_canny(image), int(wide.sum()))
        f_thin, f_wide = f_measure(thin, theirs), f_measure(wide, theirs_wide)
        blocks = in_blocks(thin)
        worst_blocks, worst_f = max(worst_blocks, blocks), min(worst_f, f_thin)
        print(
            f"{name.removesuffix('.png'):<11}{count:>8}{in_blocks(wide):>9.1%}{blocks:>7.1%}"
            f"{in_blocks(theirs):>7.1%}{in_blocks(sk):>9.1%}{f_thin:>8.3f}{f_wide:>8.3f}"
        )
    print(
        f"thin edges in 2x2 blocks <= {BLOCK_TARGET:.0%}: worst {worst_blocks:.1%}, "
        f"{verdict(worst_blocks <= BLOCK_TARGET)}"
    )
    print(
        f"F-measure against cv2.Canny >= {AGREEMENT_TARGET}: worst {worst_f:.3f}, "
        f"{verdict(worst_f >= AGREEMENT_TARGET)}"
    )

    big = orvandel.from_numpy(cv2.resize(gray("camera.png"), (3840, 2160), interpolation=cv2.INTER_CUBIC))
    print("(c) 3840x2160, median ms")
    for threads, label in ((1, "1 thread"), (0, f"{os.process_cpu_count()} cores")):
        default = median_seconds(lambda: orvandel.canny(big, LOW, HIGH, threads=threads), 9)
        thin = median_seconds(lambda: orvandel.canny(big, LOW, HIGH, thin=True, threads=threads), 9)
        ratio = thin / default
        print(
            f"{label:<9} default {default * 1e3:7.1f}  thin {thin * 1e3:7.1f}  thin/default {ratio:.2f}x "
            f"(target <= {COST_TARGET}x, {verdict(ratio <= COST_TARGET)})"
        )
    child = subprocess.run([sys.executable, __file__, "--peak"], capture_output=True, text=True, check=True)
    figures = json.loads(child.stdout)
    images = figures["peak_extra"] / figures["image"]
    print(f"thin peak extra memory: {images:.2f} images (target <= {PEAK_TARGET}, {verdict(images <= PEAK_TARGET)})")


if __name__ == "__main__":
    if sys.argv[1:] == ["--peak"]:
        peak_child()
    else:
        main()
