"""Images per second of a batch: 64 pictures of 1920 x 1080 (scikit-image's camera.png resized),
each read, taken through the edge chain and written as a PNG edge map, the way the command line
does it: in this process (-j 1), in 2 local worker processes (-j 2), and on a Dask LocalCluster of
2 single-threaded worker processes. Every figure includes the file reads and writes; the pool's
includes its start, as the command line pays it; the cluster's is given both for a cluster that is
already running (--scheduler) and with its start and stop (--cluster local:2).

Then the overhead of the command line on one 3840 x 2160 PNG, in this process, one thread, warm:
``orvandel.cli.main`` against what a caller would write by hand in the same process (cv2.imread,
``orvandel.canny(array, threads=1)``, ``orvandel.imwrite`` durably, as the command line writes),
and the edges step of a batch task (as its timings report it) against ``canny(array, threads=1)``.
"""

import os
import statistics
import sys
import tempfile
import time

import cv2
import skimage

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from common import interleaved_medians, simd_target

import orvandel
from orvandel import batch, cli
from orvandel._options import EdgeOptions

COUNT = 64
LOW, HIGH = 20.0, 60.0


LARGE = (3840, 2160)
LARGE_REPEAT = 15
TARGET = 1.15


def camera(size):
    pixels = cv2.imread(os.path.join(os.path.dirname(skimage.__file__), "data", "camera.png"), cv2.IMREAD_GRAYSCALE)
    return cv2.resize(pixels, size, interpolation=cv2.INTER_LINEAR)


def make_inputs(folder):
    large = camera((1920, 1080))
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


def one_large_file(folder):
    """Median seconds of the command line, of the hand-written equivalent, of a batch task's edges step
    and of canny on the array, timed in turn."""
    source = os.path.join(folder, "large.png")
    cv2.imwrite(source, camera(LARGE))
    by_hand = os.path.join(folder, "by-hand-edges.png")
    command = [source, "-o", os.path.join(folder, "cli-edges.png"), "-j", "1", "--no-progress"]
    task = batch.EdgeTask(source, os.path.join(folder, "task-edges.png"), EdgeOptions(LOW, HIGH, threads=1))
    array = cv2.imread(source, cv2.IMREAD_GRAYSCALE)
    edges_steps = []

    def command_line():
        if cli.main(command) != 0:
            raise SystemExit("bench_batch: the command line failed")

    def imread_canny_imwrite():
        pixels = cv2.imread(source, cv2.IMREAD_GRAYSCALE)
        orvandel.imwrite(by_hand, orvandel.canny(pixels, LOW, HIGH, threads=1), durable=True)

    def task_edges_step():
        result = batch.run_task(task)
        edges_steps.append(dict((step, seconds) for step, seconds, _ in result.timings)["edges"])

    medians = interleaved_medians(
        {
            "command line": command_line,
            "by hand": imread_canny_imwrite,
            "task": task_edges_step,
            "canny": lambda: orvandel.canny(array, LOW, HIGH, threads=1),
        },
        LARGE_REPEAT,
    )
    medians["task edges step"] = statistics.median(edges_steps[1:])  # the first call is the untimed one
    return medians


def main():
    batch.quiet_single_threaded()
    with tempfile.TemporaryDirectory(prefix="bench-batch-") as folder:
        large = one_large_file(folder)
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

    print()
    print(f"One {LARGE[0]} x {LARGE[1]} PNG, one thread, warm; medians of {LARGE_REPEAT} rounds (target: {TARGET}x)")
    print(f"{'what':<58}{'ms':>9}{'ratio':>8}")
    for name, base, against in [
        ("orvandel.cli.main([...], -j 1)", "command line", "by hand"),
        ("  vs cv2.imread + canny(array, threads=1) + imwrite", "by hand", None),
        ("batch task's edges step (one-call detector)", "task edges step", "canny"),
        ("  vs canny(array, threads=1)", "canny", None),
    ]:
        ratio = f"{large[base] / large[against]:7.2f}x" if against else ""
        print(f"{name:<58}{large[base] * 1e3:9.1f}{ratio:>8}")


if __name__ == "__main__":
    main()
