"""orvandel.canny against its peers, on scikit-image's camera.png (512 x 512) and
on a cubic resize of it to 3840 x 2160: thresholds low 20, high 60, one blur pass.

Every figure is a median of repeated calls, and every ratio compares two
figures taken in this one run: on a machine shared with other work the
absolute times drift, the ratios much less. Memory is measured in fresh child
processes, so that nothing this process did before shows in it.
"""

import gc
import json
import os
import statistics
import subprocess
import sys
import threading
import time

import cv2
import numpy as np
import skimage
import skimage.feature

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from common import interleaved_medians, simd_target, status_kib

import orvandel
from orvandel import _orvandel as ov

LOW, HIGH = 20.0, 60.0
MiB = 2**20


class quiet_stdout:
    """gaussian_blur announces every pass on fd 1: send it to /dev/null while timing."""

    def __enter__(self):
        sys.stdout.flush()
        self.saved = os.dup(1)
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        os.close(devnull)

    def __exit__(self, *exc):
        os.dup2(self.saved, 1)
        os.close(self.saved)


def camera():
    path = os.path.join(os.path.dirname(skimage.__file__), "data", "camera.png")
    return cv2.imread(path, cv2.IMREAD_GRAYSCALE)


def picture(size):
    small = camera()
    return small if size == (512, 512) else cv2.resize(small, size, interpolation=cv2.INTER_CUBIC)


def chain(t):
    return ov.hysterisis(ov.non_max_suppression(ov.sobel_operator(ov.gaussian_blur(t, 1))), LOW, HIGH)


def throughput_ratio(t, calls):
    """Calls per second of two Python threads calling canny(threads=1) at once,
    over one thread alone."""

    def run():
        for _ in range(calls):
            orvandel.canny(t, LOW, HIGH, threads=1)

    def together():
        workers = [threading.Thread(target=run) for _ in range(2)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()

    # Alone and together in turn, a few rounds: the median of the rounds' ratios.
    run()
    ratios = []
    for _ in range(5):
        start = time.perf_counter()
        run()
        alone = time.perf_counter() - start
        start = time.perf_counter()
        together()
        both = time.perf_counter() - start
        ratios.append((2 * calls / both) / (calls / alone))
    return statistics.median(ratios)


def memory_child(what):
    """Run in a child: prints JSON figures for `what`."""
    if what == "peak":
        gray = picture((3840, 2160))
        t = orvandel.from_numpy(gray.astype(np.float32))
        gc.collect()
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # resets the high-water mark to the current resident size
        before = status_kib("VmRSS")
        result = orvandel.canny(t, LOW, HIGH, threads=0)
        peak = status_kib("VmHWM")
        del result
        print(json.dumps({"peak_extra": (peak - before) * 1024, "image": gray.size * 4}))
    else:  # "after": an 8K chain and canny, everything freed again
        gray = cv2.resize(camera(), (7680, 4320), interpolation=cv2.INTER_CUBIC).astype(np.float32)
        gc.collect()
        start = status_kib("VmRSS")
        with quiet_stdout():
            t = orvandel.from_numpy(gray)
            edges = chain(t)
            fused = orvandel.canny(t, LOW, HIGH)
            del t, edges, fused
        gc.collect()
        print(json.dumps({"after": (status_kib("VmRSS") - start) * 1024}))


def child(what):
    out = subprocess.run([sys.executable, __file__, "--memory", what], capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


class targets:
    def __init__(self):
        self.rows = []

    def check(self, name, value, limit, at_most=True, unit="x"):
        met = value <= limit if at_most else value >= limit
        self.rows.append((name, value, ("<= " if at_most else ">= ") + f"{limit:g}{unit}", met))

    def show(self):
        print(f"\n{'target':<64}{'measured':>10}{'goal':>12}  result")
        for name, value, goal, met in self.rows:
            print(f"{name:<64}{value:>10.2f}{goal:>12}  {'met' if met else 'MISSED'}")


def bench(size, repeat, goals, default_threads):
    gray = picture(size)
    t = orvandel.from_numpy(gray.astype(np.float32))
    f32 = gray.astype(np.float32)
    kernel = np.array(
        [[2, 4, 5, 4, 2], [4, 9, 12, 9, 4], [5, 12, 15, 12, 5], [4, 9, 12, 9, 4], [2, 4, 5, 4, 2]], np.float32
    ) / np.float32(159)
    label = f"{size[0]}x{size[1]}"

    # Each figure is timed in turn with the figures it is compared with; OpenCV's thread count is
    # set once per group rather than call by call.
    with quiet_stdout():
        nms = ov.non_max_suppression(ov.sobel_operator(ov.gaussian_blur(t, 1)))
        cv2.setNumThreads(1)
        single = interleaved_medians(
            {
                "cv_one": lambda: cv2.Canny(gray, 50, 100),
                "one": lambda: orvandel.canny(t, LOW, HIGH, threads=1),
                "stages": lambda: chain(t),
                "hyst": lambda: ov.hysterisis(nms, LOW, HIGH),
                "filter2d": lambda: cv2.filter2D(f32, cv2.CV_32F, kernel),
                "blur": lambda: ov.gaussian_blur(t, 1),
            },
            repeat,
        )
        cv2.setNumThreads(default_threads)
        every_core = interleaved_medians(
            {
                "cv_all": lambda: cv2.Canny(gray, 50, 100),
                "every": lambda: orvandel.canny(t, LOW, HIGH, threads=0),
            },
            repeat,
        )
    cv_one, one, stages, hyst, filter2d, blur = (
        single[k] for k in ("cv_one", "one", "stages", "hyst", "filter2d", "blur")
    )
    cv_all, every = every_core["cv_all"], every_core["every"]
    both = throughput_ratio(t, max(3, repeat // 2))

    print(f"\n{label}: median ms")
    for name, s in [
        ("orvandel.canny threads=1", one),
        (f"orvandel.canny every core ({os.cpu_count()})", every),
        ("cv2.Canny 1 thread", cv_one),
        (f"cv2.Canny default threads ({default_threads})", cv_all),
        ("four stage functions", stages),
        ("hysterisis alone", hyst),
        ("gaussian_blur", blur),
        ("cv2.filter2D 5x5 float32", filter2d),
    ]:
        print(f"  {name:<40}{s * 1e3:>10.2f}")

    big = size != (512, 512)
    goals.check(f"{label} canny 1 thread / cv2.Canny 1 thread", one / cv_one, 0.5 if big else 0.4)
    goals.check(f"{label} canny every core / cv2.Canny default threads", every / cv_all, 0.6)
    goals.check(f"{label} 2 Python threads' canny throughput / 1 thread's", both, 1.7, at_most=False)
    goals.check(f"{label} four stage functions / cv2.Canny 1 thread", stages / cv_one, 0.9)
    goals.check(f"{label} hysterisis / cv2.Canny 1 thread", hyst / cv_one, 0.2)
    goals.check(f"{label} gaussian_blur / cv2.filter2D 5x5 float32", blur / filter2d, 0.6)
    if not big:
        cv2.setNumThreads(1)
        pair = interleaved_medians(
            {
                "sk": lambda: skimage.feature.canny(gray, sigma=1.4),
                "one": lambda: orvandel.canny(t, LOW, HIGH, threads=1),
            },
            max(3, repeat // 20),
        )
        print(f"  {'skimage.feature.canny sigma=1.4':<40}{pair['sk'] * 1e3:>10.2f}")
        goals.check(f"{label} skimage.feature.canny / canny 1 thread", pair["sk"] / pair["one"], 100, at_most=False)
        cv2.setNumThreads(default_threads)


def main():
    if sys.argv[1:2] == ["--memory"]:
        memory_child(sys.argv[2])
        return
    default_threads = cv2.getNumThreads()
    print(
        f"SIMD target: {simd_target()}; thresholds low {LOW:g}, high {HIGH:g}, one blur pass; "
        f"{os.cpu_count()} cores, shared with other work (the figures are noisy; ratios are from this one run)"
    )
    goals = targets()
    bench((3840, 2160), 20, goals, default_threads)
    bench((512, 512), 200, goals, default_threads)

    peak = child("peak")
    after = child("after")
    print(
        f"\ncanny 3840x2160 peak extra memory {peak['peak_extra'] / MiB:.1f} MiB "
        f"({peak['peak_extra'] / peak['image']:.2f} images); after an 8K chain and canny, all freed: "
        f"start + {after['after'] / MiB:.1f} MiB"
    )
    goals.check("3840x2160 canny peak extra memory, in images", peak["peak_extra"] / peak["image"], 1.5, unit="")
    goals.check("resident memory after an 8K chain, all freed: MiB above start", after["after"] / MiB, 64, unit="")
    goals.show()


if __name__ == "__main__":
    main()
