"""NumPy interop against numpy.copy of the same 3840 x 2160 float32 image."""

import time

import numpy as np

from orvandel import _detector

ROWS, COLS = 2160, 3840
REPEAT = 30


def best_of(fn):
    best = float("inf")
    for _ in range(REPEAT):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    rng = np.random.default_rng(6)
    image = rng.random((ROWS, COLS), dtype=np.float32) * 255
    strided = np.asfortranarray(image)
    as_f64 = image.astype(np.float64)
    t = _detector.from_numpy(image)
    base = best_of(lambda: np.copy(image))
    rows = [
        ("numpy.copy", base),
        ("to_numpy(copy=True)", best_of(lambda: _detector.to_numpy(t, copy=True))),
        ("to_numpy (view)", best_of(lambda: _detector.to_numpy(t))),
        ("from_numpy float32", best_of(lambda: _detector.from_numpy(image))),
        ("from_numpy float32 Fortran order", best_of(lambda: _detector.from_numpy(strided))),
        ("  numpy.ascontiguousarray of it", best_of(lambda: np.ascontiguousarray(strided))),
        ("from_numpy float64", best_of(lambda: _detector.from_numpy(as_f64))),
    ]
    print(f"{ROWS} x {COLS} float32, best of {REPEAT}; target: copies within 2x of numpy.copy")
    print(f"{'operation':36} {'ms':>8} {'x numpy.copy':>13}")
    for name, seconds in rows:
        print(f"{name:36} {seconds * 1e3:8.3f} {seconds / base:13.2f}")


if __name__ == "__main__":
    main()
