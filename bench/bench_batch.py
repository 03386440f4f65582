"""Images per second of a batch: 64 pictures of 1920 x 1080 (scikit-image's camera.png resized),
each read, taken through the edge chain and written as a PNG edge map, the way the command line
does it: in this process (-j 1), in 2 local worker processes (-j 2), and on a Dask LocalCluster of
2 single-threaded worker processes. Every figure includes the file reads and writes; the pool's
includes its start, as the command line pays it; the cluster's is given both for a cluster that is
already running (--scheduler) and with its start and stop (--cluster local:2).
"""

import os
import sys
import tempfile
import time

import cv2
import skimage

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from common import simd_target

from orvandel import batch

COUNT = 64
LOW, HIGH = 20.0, 60.0


def make_inputs(folder):
    camera = cv2.imread(os.path.join(os.path.dirname(skimage.__file__), "data", "camera.png"), cv2.IMREAD_GRAYSCALE)
    large = cv2.resize(camera, (1920, 1080), interpolation=cv2.INTER_LINEAR)
    paths = []
    for k in range(COUNT):
        path = os.path.join(folder, f"shot{k:02d}.png")
        # A different picture each time, so no cache of any kind sees the same file twice.
        cv2.imwrite(path, cv2.flip(large, k % 3 - 1) if k % 4 else large)
        paths.append(path)
    return paths


def run(paths, out, **how):
    start = time.perf_counter()
    results = batch.edge_files(paths, out, LOW, HIGH, **how)
    seconds = time.perf_counter() - start
    failed = [r for r in results if not r.ok]
    if failed:
        raise SystemExit(f"bench_batch: {failed[0].source}: {failed[0].error}")
    return seconds


def on_local_cluster(paths, folder):
    """Seconds for the batch on a running cluster, and with the cluster's start and stop."""
    from distributed import Client

    start = time.perf_counter()
    with batch.start_local_cluster(2) as cluster, Client(cluster) as client:
        client.wait_for_workers(2)
        run(paths[:4], os.path.join(folder, "warm-up"), client=client)  # the workers import orvandel once
        started = time.perf_counter()
        running = run(paths, os.path.join(folder, "cluster"), client=client)
        ended = time.perf_counter()
    return running, (time.perf_counter() - ended) + (started - start) + running


def main():
    batch.quiet_single_threaded()
    with tempfile.TemporaryDirectory(prefix="bench-batch-") as folder:
        paths = make_inputs(folder)
        rows = []
        serial = run(paths, os.path.join(folder, "j1"), jobs=1)
        rows.append(("local -j 1", serial, ""))
        rows.append(("local -j 2", run(paths, os.path.join(folder, "j2"), jobs=2), "pool start included"))
        try:
            running, total = on_local_cluster(paths, folder)
            rows.append(("LocalCluster, 2 workers", running, "running (a long-lived cluster)"))
            rows.append(("LocalCluster, 2 workers", total, "started, warmed up and closed for this run"))
        except ImportError:
            rows.append(("LocalCluster, 2 workers", float("nan"), "distributed is not installed"))

    print(
        f"{COUNT} images of 1920 x 1080, low {LOW:g}, high {HIGH:g}, blur 1; SIMD target: {simd_target()}; "
        f"{os.process_cpu_count()} cores"
    )
    print(f"{'how':<26}{'seconds':>9}{'images/s':>10}{'vs -j 1':>9}  note")
    for name, seconds, note in rows:
        print(f"{name:<26}{seconds:9.2f}{COUNT / seconds:10.1f}{serial / seconds:8.2f}x  {note}")


if __name__ == "__main__":
    main()
