"""Times non_max_suppression, double_threshold and hysterisis on scikit-image's
camera.png (512 x 512) and on a 3840 x 2160 resize of it, and the peak memory
each one needs beyond its input.

The input of every operation is what it meets in the chain: suppression gets a
gradient magnitude scaled to 0..255, the threshold steps get the suppressed
map, with low 20 and high 60. The ops are memory-bound, so each time is also
given as a ratio to one plain copy of the image (np.copyto, the same bytes in
and out), the floor for anything that reads an image and writes another.
"""

import ctypes
import json
import os
import subprocess
import sys

import cv2
import numpy as np
import skimage

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from common import median_seconds, simd_target, status_kib

from orvandel import _orvandel as ov

LOW, HIGH = 20.0, 60.0


LIBC = ctypes.CDLL(None)


def peak_extra_bytes(fn):
    """Resident high-water mark during one call, above the resident size just
    before it: the result plus every temporary. Free heap memory is handed
    back first, or a temporary could land on pages that earlier work left
    resident and not show."""
    fn()
    LIBC.malloc_trim(0)
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # resets the high-water mark to the current resident size
    before = status_kib("VmRSS")
    result = fn()
    peak = status_kib("VmHWM")
    del result
    return (peak - before) * 1024


def map_large_blocks():
    """Makes every large allocation its own mapping, released on free, so the
    resident high-water mark shows what an operation allocates rather than
    what the allocator happened to keep from earlier calls."""
    m_mmap_threshold = -3
    LIBC.mallopt(m_mmap_threshold, 1 << 20)


def gradient_magnitude(gray):
    gx = cv2.Sobel(gray, cv2.CV_32F, 1, 0, ksize=3)
    gy = cv2.Sobel(gray, cv2.CV_32F, 0, 1, ksize=3)
    mag = cv2.magnitude(gx, gy)
    return (mag * np.float32(255.0 / mag.max())).astype(np.float32)


def to_tensor(a):
    return ov.from_list(a.tolist())


def inputs(gray):
    magnitude = gradient_magnitude(gray)
    t_mag = to_tensor(magnitude)
    return magnitude, t_mag, ov.non_max_suppression(t_mag)


def operations(t_mag, t_nms):
    return [
        ("non_max_suppression", lambda: ov.non_max_suppression(t_mag)),
        ("double_threshold", lambda: ov.double_threshold(t_nms, LOW, HIGH)),
        ("hysterisis", lambda: ov.hysterisis(t_nms, LOW, HIGH)),
    ]


def images():
    camera = cv2.imread(
        os.path.join(os.path.dirname(skimage.__file__), "data", "camera.png"), cv2.IMREAD_GRAYSCALE
    ).astype(np.float32)
    large = cv2.resize(camera, (3840, 2160), interpolation=cv2.INTER_LINEAR)
    return [("camera.png", camera, 200), ("camera.png resized", large, 30)]


def measure_memory():
    """Run in a child process: forcing large blocks into their own mappings
    makes every call fault its memory in afresh, which would distort the
    timings of the parent."""
    map_large_blocks()
    peaks = {}
    for label, gray, _ in images():
        _, t_mag, t_nms = inputs(gray)
        for name, fn in operations(t_mag, t_nms):
            fn()
            peaks[f"{label}/{name}"] = peak_extra_bytes(fn)
    print(json.dumps(peaks))


def peaks_from_child():
    out = subprocess.run([sys.executable, __file__, "--memory"], capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def bench(label, gray, repeat, peaks):
    magnitude, t_mag, t_nms = inputs(gray)
    rows, cols = magnitude.shape
    image_bytes = rows * cols * 4
    scratch = np.empty_like(magnitude)
    copy = median_seconds(lambda: np.copyto(scratch, magnitude), repeat)

    print(f"\n{label}: {rows} x {cols}, image copy {copy * 1e3:.3f} ms")
    print(f"{'operation':<22}{'median ms':>11}{'Mpix/s':>10}{'/ copy':>9}{'peak extra MiB':>17}{'/ image':>9}")
    for name, fn in operations(t_mag, t_nms):
        seconds = median_seconds(fn, repeat)
        extra = peaks[f"{label}/{name}"]
        print(
            f"{name:<22}{seconds * 1e3:>11.3f}{rows * cols / seconds / 1e6:>10.0f}{seconds / copy:>9.2f}"
            f"{extra / 2**20:>17.1f}{extra / image_bytes:>9.2f}"
        )


def main():
    cv2.setNumThreads(1)
    if sys.argv[1:] == ["--memory"]:
        measure_memory()
        return
    peaks = peaks_from_child()
    print(f"SIMD target: {simd_target()}; thresholds low {LOW:g}, high {HIGH:g}; single thread")
    print("peak extra memory: resident high-water mark during one call, result included")
    for label, gray, repeat in images():
        bench(label, gray, repeat, peaks)


if __name__ == "__main__":
    main()
