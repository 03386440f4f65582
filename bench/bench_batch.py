"""Images per second of a batch, the way a user runs it: the command line on a folder of PNGs.

64 pictures of 1920 x 1080 (scikit-image's camera.png scaled up with cubic interpolation, a little
noise on each so that no two files are alike), each read, taken through the edge chain and written
as an edge map, by ``python -m orvandel in/ -o out/`` at -j 1, -j 2 and the default (every core),
against a plain OpenCV loop in one process (cv2.imread gray, cv2.GaussianBlur 5x5 sigma 1.4,
cv2.Canny with the L2 gradient, cv2.imwrite PNG, OpenCV's default threads), in interleaved rounds,
medians. Every figure is a whole process, start-up included, as a user meets it. The same at
3840 x 2160 (16 files), and -j 1 to every core on 512 x 512 files, which is how the default -j
was chosen.

Then, in this process: a running 2-worker Dask LocalCluster on 256 files of 1920 x 1080 against
``edge_files(jobs=1)``; the time a batch spends beyond its files' decode + edges + encode at -j 1,
per file; and how long the command line takes to exit after a Ctrl-C (SIGINT) in a 64-file run.
"""

import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

import cv2
import numpy as np
import skimage

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from common import simd_target

from orvandel import batch
from orvandel._allocator import keep_freed_memory

ROOT = os.path.join(os.path.dirname(__file__), "..")
LOW, HIGH = 20.0, 60.0
ROUNDS = 3
CORES = os.process_cpu_count() or 1

OPENCV_LOOP = """
import glob, os, sys
import cv2
src, out = sys.argv[1:]
os.makedirs(out, exist_ok=True)
for path in sorted(glob.glob(os.path.join(src, "*.png"))):
    pixels = cv2.imread(path, cv2.IMREAD_GRAYSCALE)
    edges = cv2.Canny(cv2.GaussianBlur(pixels, (5, 5), 1.4), 50, 100, L2gradient=True)
    cv2.imwrite(os.path.join(out, os.path.basename(path)), edges)
"""


def make_inputs(folder, count, size, seed=0):
    os.makedirs(folder, exist_ok=True)
    camera = cv2.imread(os.path.join(os.path.dirname(skimage.__file__), "data", "camera.png"), cv2.IMREAD_GRAYSCALE)
    picture = cv2.resize(camera, size, interpolation=cv2.INTER_CUBIC).astype(np.int16)
    rng = np.random.default_rng(seed)
    paths = []
    for k in range(count):
        path = os.path.join(folder, f"shot{k:03d}.png")
        noisy = np.clip(picture + rng.integers(-3, 4, picture.shape), 0, 255).astype(np.uint8)
        cv2.imwrite(path, cv2.flip(noisy, k % 3 - 1) if k % 4 else noisy)
        paths.append(path)
    return paths


def env():
    found = dict(os.environ)
    found["PYTHONPATH"] = os.path.abspath(ROOT)
    return found


def timed(command, out):
    shutil.rmtree(out, ignore_errors=True)
    start = time.perf_counter()
    done = subprocess.run(command, env=env(), capture_output=True, text=True)
    seconds = time.perf_counter() - start
    if done.returncode != 0:
        raise SystemExit(f"bench_batch: {' '.join(command)} failed:\n{done.stderr}")
    return seconds


def command_lines(folder, jobs):
    """The commands compared, by name: the command line at each -j, and the OpenCV loop."""
    out = os.path.join(folder, "out")
    commands = {
        f"orvandel -j {j}": [sys.executable, "-m", "orvandel", folder, "-o", out + "/", "-j", str(j), "--no-progress"]
        for j in jobs
    }
    commands["OpenCV loop"] = [sys.executable, "-c", OPENCV_LOOP, folder, out]
    return commands, out


def rounds(commands, out):
    """Median seconds of each command over interleaved rounds."""
    seconds = {name: [] for name in commands}
    for _ in range(ROUNDS):
        for name, command in commands.items():
            seconds[name].append(timed(command, out))
    return {name: statistics.median(values) for name, values in seconds.items()}


def on_running_cluster(paths, folder):
    """Seconds of edge_files on a running 2-worker LocalCluster, and of edge_files(jobs=1), interleaved."""
    from distributed import Client

    with batch.start_local_cluster(2) as cluster, Client(cluster) as client:
        client.wait_for_workers(2)
        batch.edge_files(paths[:8], os.path.join(folder, "warm-up"), LOW, HIGH, client=client)
        cluster_s, local_s = [], []
        for _ in range(2):
            start = time.perf_counter()
            results = batch.edge_files(paths, os.path.join(folder, "cluster"), LOW, HIGH, client=client)
            cluster_s.append(time.perf_counter() - start)
            assert all(r.ok for r in results), [r.error for r in results if not r.ok][:1]
            start = time.perf_counter()
            results = batch.edge_files(paths, os.path.join(folder, "local"), LOW, HIGH, jobs=1)
            local_s.append(time.perf_counter() - start)
            assert all(r.ok for r in results)
    return min(cluster_s), min(local_s)


def in_process(paths, folder):
    """Best seconds of edge_files at jobs 1 and 2 in this process (no start-up), alternating."""
    seconds = {1: [], 2: []}
    for _ in range(3):
        for jobs in seconds:
            start = time.perf_counter()
            results = batch.edge_files(paths, os.path.join(folder, f"in-process-{jobs}"), LOW, HIGH, jobs=jobs)
            seconds[jobs].append(time.perf_counter() - start)
            assert all(r.ok for r in results)
    return min(seconds[1]), min(seconds[2])


def startup():
    """Median seconds of `python -m orvandel --version`: what every command line pays before its first file."""
    times = []
    for _ in range(5):
        start = time.perf_counter()
        subprocess.run([sys.executable, "-m", "orvandel", "--version"], env=env(), capture_output=True, check=True)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def overhead(paths, folder):
    """Seconds per file of a -j 1 batch beyond its files' read + edges + write steps, and those steps' own."""
    batch.edge_files(paths[:4], os.path.join(folder, "warm"), LOW, HIGH, jobs=1)
    best = None
    for _ in range(3):
        start = time.perf_counter()
        results = batch.edge_files(paths, os.path.join(folder, "overhead"), LOW, HIGH, jobs=1)
        wall = time.perf_counter() - start
        work = sum(seconds for r in results for _, seconds, _ in r.timings)
        if best is None or wall - work < best[0] - best[1]:
            best = (wall, work)
    wall, work = best
    return (wall - work) / len(paths), work / len(paths)


def ctrl_c(folder):
    """Seconds from a SIGINT to the command line's exit, its status and last line, in a 64-file -j 2 run."""
    out = os.path.join(folder, "stopped")
    shutil.rmtree(out, ignore_errors=True)
    process = subprocess.Popen(
        [sys.executable, "-m", "orvandel", folder, "-o", out + "/", "-j", "2", "--no-progress"],
        env=env(),
        stderr=subprocess.PIPE,
        text=True,
    )
    while not os.path.isdir(out) or len(os.listdir(out)) < 8:
        time.sleep(0.002)
    process.send_signal(signal.SIGINT)
    sent = time.perf_counter()
    _, err = process.communicate()
    return time.perf_counter() - sent, process.returncode, err.strip().splitlines()[-1]


def print_rows(title, medians, count, base):
    print(title)
    print(f"  {'how':<22}{'seconds':>9}{'images/s':>10}{'vs -j 1':>9}")
    for name, seconds in medians.items():
        print(f"  {name:<22}{seconds:9.2f}{count / seconds:10.1f}{medians[base] / seconds:8.2f}x")


def main():
    batch.quiet_single_threaded()
    keep_freed_memory()  # as the command line does, for the in-process rows
    targets = []
    with tempfile.TemporaryDirectory(prefix="bench-batch-") as folder:
        hd = os.path.join(folder, "hd")
        make_inputs(hd, 64, (1920, 1080))
        commands, out = command_lines(hd, (1, 2, CORES))
        hd_medians = rounds(commands, out)
        uhd = os.path.join(folder, "uhd")
        make_inputs(uhd, 16, (3840, 2160), seed=1)
        commands, out = command_lines(uhd, (1, 2, CORES))
        uhd_medians = rounds(commands, out)
        small = os.path.join(folder, "small")
        make_inputs(small, 256, (512, 512), seed=2)
        jobs = sorted({1, 2, 4, 8, CORES})
        commands, out = command_lines(small, jobs)
        small_medians = rounds(commands, out)

        many = make_inputs(os.path.join(folder, "many"), 256, (1920, 1080), seed=3)
        try:
            cluster_s, local_s = on_running_cluster(many, folder)
        except ImportError:
            cluster_s = local_s = float("nan")
        extra, work = overhead(many[:64], folder)
        own_1, own_2 = in_process(many[:64], folder)
        start_s = startup()
        stop_s, stop_status, stop_line = ctrl_c(hd)

    print(
        f"SIMD target: {simd_target()}; {CORES} cores; thresholds {LOW:g} / {HIGH:g}, blur 1; "
        f"medians of {ROUNDS} rounds"
    )
    print_rows("64 PNGs of 1920 x 1080, whole processes", hd_medians, 64, "orvandel -j 1")
    print_rows("16 PNGs of 3840 x 2160, whole processes", uhd_medians, 16, "orvandel -j 1")
    print_rows("256 PNGs of 512 x 512, whole processes (the default -j)", small_medians, 256, "orvandel -j 1")
    print(
        f"running 2-worker LocalCluster, 256 files of 1920 x 1080: {256 / cluster_s:.1f} images/s; "
        f"edge_files(jobs=1) {256 / local_s:.1f} images/s"
    )
    print(
        f"in this process, 64 files of 1920 x 1080: edge_files(jobs=1) {64 / own_1:.1f} images/s, jobs=2 "
        f"{64 / own_2:.1f} images/s ({own_1 / own_2:.2f}x); a command line's start and exit alone: {start_s:.3f} s"
    )
    print(f"-j 1 batch, per file: decode + edges + encode {work * 1e3:.2f} ms, the rest {extra * 1e3:.2f} ms")
    print(f"Ctrl-C in a 64-file -j 2 run: exit {stop_s:.3f} s after the signal, status {stop_status}: {stop_line}")
    print()

    j1, j2 = hd_medians["orvandel -j 1"], hd_medians["orvandel -j 2"]
    targets = [
        ("1920x1080 -j 2 images/s / -j 1", j1 / j2, ">= 1.8", j1 / j2 >= 1.8),
        (
            "1920x1080 -j 2 images/s / OpenCV loop",
            hd_medians["OpenCV loop"] / j2,
            ">= 1.5",
            hd_medians["OpenCV loop"] / j2 >= 1.5,
        ),
        ("2-worker cluster images/s / -j 1", local_s / cluster_s, ">= 1.6", local_s / cluster_s >= 1.6),
        ("-j 1 time beyond decode+edges+encode", extra / work, "<= 0.10", extra / work <= 0.10),
        ("Ctrl-C to exit, seconds", stop_s, "<= 1", stop_s <= 1 and stop_status == 130),
    ]
    print(f"{'target':<44}{'measured':>10}{'goal':>10}  result")
    for name, value, goal, met in targets:
        print(f"{name:<44}{value:10.2f}{goal:>10}  {'met' if met else 'MISSED'}")


if __name__ == "__main__":
    main()
