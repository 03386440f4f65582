"""Independent NumPy forms of non-maximum suppression, double threshold and
hysteresis, written from their rules on float32 arrays, for the tests to hold
the native module to, bit for bit."""

import numpy as np
from scipy import ndimage

STRONG = np.float32(255.0)
WEAK = np.float32(50.0)
NONE = np.float32(0.0)


def non_max_suppression(a):
    """Keep x where it is >= both neighbours along any of the four lines; the
    border and every other pixel become +0.0. NaN compares false."""
    a = np.asarray(a, dtype=np.float32)
    out = np.zeros(a.shape, dtype=np.float32)
    rows, cols = a.shape
    if rows <= 2 or cols <= 2:
        return out
    x = a[1:-1, 1:-1]

    def n(di, dj):
        return a[1 + di:rows - 1 + di, 1 + dj:cols - 1 + dj]

    keep = ((x >= n(0, -1)) & (x >= n(0, 1))
            | (x >= n(-1, 0)) & (x >= n(1, 0))
            | (x >= n(-1, -1)) & (x >= n(1, 1))
            | (x >= n(-1, 1)) & (x >= n(1, -1)))
    out[1:-1, 1:-1] = np.where(keep, x, NONE)
    return out


def _levels(a, low, high):
    a = np.asarray(a, dtype=np.float32)
    low, high = np.float32(low), np.float32(high)
    return np.where(a >= high, STRONG, np.where(a >= low, WEAK, NONE)).astype(np.float32)


def double_threshold(a, low, high):
    """255 where v >= high, else 50 where v >= low, else 0 (thresholds in float32)."""
    return _levels(a, low, high)


def hysterisis(a, low, high):
    """255 on every 8-connected region of weak-or-strong pixels that holds a
    strong pixel, 0 elsewhere."""
    levels = _levels(a, low, high)
    candidates = levels > 0
    labels, _ = ndimage.label(candidates, structure=np.ones((3, 3), dtype=bool))
    seeded = np.unique(labels[levels == STRONG])
    return np.where(np.isin(labels, seeded) & candidates, STRONG, NONE).astype(np.float32)
