"""Edge operations against OpenCV and scikit-image, single thread.

Times, on scikit-image's camera.png (512 x 512) and on a 3840 x 2160 resize of
it: gaussian_blur once against cv2.filter2D with the same normalised 5 x 5
kernel, sobel_operator against cv2.Sobel in x and y plus cv2.magnitude, and the
whole chain (blur once, Sobel, suppression, hysteresis 20 / 60) against
cv2.Canny(uint8, 50, 100) and skimage.feature.canny. Prints medians, the ratios
ours / theirs, the SIMD target the kernels run on and the peak memory each
operation allocates (from the C++ benchmark bench_ops_kernels, which times the
same kernels without Python around them).
"""

import contextlib
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import cv2
import numpy as np
import skimage.data
import skimage.feature

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))
from orvandel import _orvandel as ov  # noqa: E402

BUILD = Path(os.environ.get("BUILD", ROOT / "build" / "dev"))
GAUSSIAN = np.array(
    [[2, 4, 5, 4, 2], [4, 9, 12, 9, 4], [5, 12, 15, 12, 5], [4, 9, 12, 9, 4], [2, 4, 5, 4, 2]], dtype=np.float32
) / np.float32(159)
CHAIN = ("gaussian_blur", "sobel_operator", "non_max_suppression", "hysterisis")


def paired_median_ms(ours, theirs, repeats):
    """Median wall times of two calls timed in turn, so that both see the same
    load on a shared machine. `ours` may be None (not in this build)."""
    calls = [fn for fn in (ours, theirs) if fn is not None]
    times = [[] for _ in calls]
    with quiet_stdout():
        for fn in calls:
            fn()  # warm-up: first-touch page faults, lazy dispatch
        for _ in range(repeats):
            for fn, spent in zip(calls, times, strict=True):
                start = time.perf_counter()
                fn()
                spent.append(time.perf_counter() - start)
    medians = [statistics.median(spent) * 1e3 for spent in times]
    return (None, *medians) if ours is None else tuple(medians)


@contextlib.contextmanager
def quiet_stdout():
    """The blur writes its progress line to file descriptor 1 on every pass."""
    sys.stdout.flush()
    saved = os.dup(1)
    with open(os.devnull, "w") as null:
        os.dup2(null.fileno(), 1)
    try:
        yield
    finally:
        os.dup2(saved, 1)
        os.close(saved)


def load_images():
    camera = cv2.imread(str(Path(skimage.data.data_dir) / "camera.png"), cv2.IMREAD_GRAYSCALE)
    big = cv2.resize(camera, (3840, 2160), interpolation=cv2.INTER_LINEAR)
    return {"512x512": camera, "3840x2160": big}


def native_figures(images):
    """Median time, peak extra memory and SIMD target from the C++ benchmark."""
    exe = BUILD / "bench" / "bench_ops_kernels"
    if not exe.exists():
        return None, {}
    with tempfile.TemporaryDirectory() as tmp:
        args = []
        for name, u8 in images.items():
            path = Path(tmp) / f"{name}.f32"
            u8.astype(np.float32).tofile(path)
            args.append(f"{name}={path}:{u8.shape[0]}:{u8.shape[1]}")
        out = Path(tmp) / "result.json"
        run = subprocess.run(
            [
                str(exe),
                *args,
                "--benchmark_repetitions=7",
                "--benchmark_report_aggregates_only=true",
                "--benchmark_min_time=0.2s",
                f"--benchmark_out={out}",
                "--benchmark_out_format=json",
            ],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
            text=True,
        )
        if run.returncode != 0:
            sys.exit(f"bench_ops_kernels failed:\n{run.stderr}")
        report = json.loads(out.read_text())
    figures = {}
    for b in report["benchmarks"]:
        if b.get("aggregate_name") != "median":
            continue
        op, image = b["run_name"].split("/")
        figures[op, image] = (b["real_time"], b["peak_extra_MB"], b["peak_extra_images"])
    return report["context"].get("simd_target"), figures


def main():
    cv2.setNumThreads(1)
    images = load_images()
    target, native = native_figures(images)
    print(f"SIMD target of the kernels: {target or 'unknown (bench_ops_kernels not built)'}")
    print(f"OpenCV {cv2.__version__}, {cv2.getNumThreads()} thread; scikit-image {skimage.__version__}")
    have_chain = all(hasattr(ov, name) for name in CHAIN)
    if not have_chain:
        print("(non_max_suppression or hysterisis is not in this build: the chain is not timed)")

    header = (
        f"{'image':<10} {'operation':<16} {'ours ms':>8} {'C++ ms':>8}  {'theirs':<22} {'theirs ms':>9} "
        f"{'ours/theirs':>11}  {'peak extra':>18}"
    )
    print()
    print(header)
    print("-" * len(header))
    for name, u8 in images.items():
        f32 = u8.astype(np.float32)
        big = u8.size > 1_000_000
        reps = 15 if big else 60
        t = ov.from_list(f32.tolist())
        chain = None
        if have_chain:

            def chain():
                return ov.hysterisis(ov.non_max_suppression(ov.sobel_operator(ov.gaussian_blur(t, 1))), 20.0, 60.0)

        rows = [
            (
                "gaussian_blur",
                "cv2.filter2D",
                *paired_median_ms(
                    lambda: ov.gaussian_blur(t, 1), lambda: cv2.filter2D(f32, cv2.CV_32F, GAUSSIAN), reps
                ),
            ),
            (
                "sobel_operator",
                "cv2.Sobel x,y+magnitude",
                *paired_median_ms(
                    lambda: ov.sobel_operator(t),
                    lambda: cv2.magnitude(
                        cv2.Sobel(f32, cv2.CV_32F, 1, 0, ksize=3), cv2.Sobel(f32, cv2.CV_32F, 0, 1, ksize=3)
                    ),
                    reps,
                ),
            ),
            ("chain", "cv2.Canny(u8, 50, 100)", *paired_median_ms(chain, lambda: cv2.Canny(u8, 50, 100), reps)),
            ("chain", "skimage canny", *paired_median_ms(chain, lambda: skimage.feature.canny(f32), 3 if big else 10)),
        ]

        for op, theirs_name, mine, theirs in rows:
            cpp = native.get((op, name))
            cpp_ms = cpp[0] if cpp else None
            ratio = f"{mine / theirs:.2f}x" if mine is not None else "n/a"
            peak = f"{cpp[1]:.1f} MB = {cpp[2]:.2f} img" if cpp else ""
            fmt = lambda v: f"{v:8.2f}" if v is not None else f"{'n/a':>8}"  # noqa: E731
            print(
                f"{name:<10} {op:<16} {fmt(mine)} {fmt(cpp_ms)}  {theirs_name:<22} {theirs:9.2f} {ratio:>11}  "
                f"{peak:>18}"
            )
    print()
    print("ours/theirs compares the Python calls; C++ ms times the same kernels without Python around them;")
    print("peak extra = the most memory an operation holds at once beyond its input (result included),")
    print("in MB and in input-image sizes.")


if __name__ == "__main__":
    main()
