"""What a durable write costs: imwrite of a 1920 x 1080 edge map (scikit-image's camera.png resized,
through canny) as PNG, with durable=False (written beside the path and renamed into place) and with
durable=True (the file flushed to disk before the rename, its folder after). Median milliseconds per
file over REPEATS writes of each kind, taken in turns so that both see the same disk and the same
neighbours, and the difference, which is the price of a batch's outputs surviving a power loss.

The files go to a folder of the build tree, on the disk the clone is on: /tmp is often a tmpfs,
where a flush costs nothing and the figure would mean nothing.
"""

import os
import shutil
import statistics
import subprocess
import sys
import time

import cv2
import skimage

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from common import BUILD, simd_target

import orvandel

REPEATS = 41


def filesystem(folder):
    try:
        out = subprocess.run(["df", "--output=fstype", folder], capture_output=True, text=True, check=True).stdout
        return out.split()[-1]
    except OSError, subprocess.CalledProcessError, IndexError:
        return "unknown"


def edge_map():
    camera = cv2.imread(os.path.join(os.path.dirname(skimage.__file__), "data", "camera.png"), cv2.IMREAD_GRAYSCALE)
    large = cv2.resize(camera, (1920 + 6, 1080 + 6), interpolation=cv2.INTER_LINEAR)  # one blur pass trims 6
    return orvandel.canny(large, mode="valid")


def main():
    edges = edge_map()
    folder = os.path.abspath(os.path.join(BUILD, "bench_durable"))
    os.makedirs(folder, exist_ok=True)
    times = {False: [], True: []}
    try:
        for k in range(REPEATS):
            for durable in (False, True) if k % 2 else (True, False):
                path = os.path.join(folder, f"edges-{int(durable)}-{k}.png")
                start = time.perf_counter()
                orvandel.imwrite(path, edges, durable=durable)
                times[durable].append(time.perf_counter() - start)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    plain, durable = (statistics.median(times[d]) * 1e3 for d in (False, True))
    print(
        f"SIMD target: {simd_target()}; edge map {edges.shape[1]} x {edges.shape[0]}, "
        f"{REPEATS} writes each, folder on {filesystem(os.path.dirname(folder))}"
    )
    print(f"{'imwrite':<24}{'median ms':>10}")
    print(f"{'durable=False':<24}{plain:10.2f}")
    print(f"{'durable=True':<24}{durable:10.2f}")
    print(f"{'difference (per file)':<24}{durable - plain:10.2f}   ratio {durable / plain:.2f}x")


if __name__ == "__main__":
    main()
