"""Calls from several Python threads at once give what the same calls give one
after another, and concurrent writes to one path leave one whole image there."""

import os
import threading

import numpy as np
import pytest

import orvandel as o
from tests.python.support import bits, random_image, read_image

THREADS = 4


def in_threads(work, count=THREADS):
    """Runs work(k) for k in range(count), each on its own thread, all released at once; their results in order."""
    start = threading.Barrier(count)
    results = [None] * count
    errors = []

    def run(k):
        try:
            start.wait()
            results[k] = work(k)
        except BaseException as e:
            errors.append(e)

    threads = [threading.Thread(target=run, args=(k,)) for k in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not any(t.is_alive() for t in threads), "a thread hung"
    if errors:
        raise errors[0]
    return results


def picture(k, shape=(96, 128)):
    """A different image for each k: noise over a bright rectangle that moves with k."""
    img = random_image(k, *shape, span=(0, 40))
    img[10 + 5 * k : 60, 20 : 70 + 7 * k] += 180
    return img


def chain(t, threads=1):
    """Every operation once, each result kept: their elements, bit for bit. canny computes on `threads`
    threads of its own besides."""
    blurred = o.gaussian_blur(t, 2)
    sobel = o.sobel_operator(blurred)
    suppressed = o.non_max_suppression(sobel)
    results = [
        blurred,
        sobel,
        suppressed,
        o.double_threshold(suppressed, 15, 45),
        o.hysterisis(suppressed, 15, 45),
        o.canny(t, 15, 45, threads=threads),
    ]
    return [bits(r) for r in results]


@pytest.mark.parametrize("shared", [False, True], ids=["own-images", "one-image"])
def test_operations_from_threads_give_the_serial_results(shared, capfd):
    tensors = [o.from_numpy(picture(0 if shared else k)) for k in range(THREADS)]
    serial = [chain(t) for t in tensors]
    for _ in range(3):
        parallel = in_threads(lambda k: [chain(tensors[k], threads=1 + (k + n) % 3) for n in range(5)])
        for k in range(THREADS):
            assert all(run == serial[k] for run in parallel[k]), f"thread {k}"
    capfd.readouterr()  # the blur's progress lines


def test_imwrite_from_threads_to_their_own_paths(tmp_path):
    images = [picture(k) for k in range(THREADS)]
    tensors = [o.from_numpy(img) for img in images]

    def write(k):
        for n in range(10):
            o.imwrite(tmp_path / f"{k}-{n}.png", tensors[k])

    in_threads(write)
    assert len(os.listdir(tmp_path)) == THREADS * 10
    for k in range(THREADS):
        for n in range(10):
            assert np.array_equal(read_image(tmp_path / f"{k}-{n}.png"), images[k].astype(np.uint8))


def test_imwrite_from_threads_to_one_path_leaves_one_whole_image(tmp_path):
    # Large enough to be written in several pieces, so a reader could meet a half-written file.
    images = [picture(k, (600, 800)).astype(np.uint8) for k in range(THREADS)]
    tensors = [o.from_numpy(img) for img in images]
    path = tmp_path / "shared.png"
    o.imwrite(path, tensors[0])
    writers_done = threading.Event()
    writers_left = [THREADS]
    lock = threading.Lock()
    seen = []

    def work(k):
        if k == THREADS:  # the reader: every state of the file it meets is one of the images, whole
            while not writers_done.is_set():
                pixels = read_image(path)
                assert pixels is not None, "the file was read while it was incomplete"
                seen.append(next((i for i, img in enumerate(images) if np.array_equal(pixels, img)), None))
            return
        try:
            for _ in range(8):
                o.imwrite(path, tensors[k])
        finally:
            with lock:
                writers_left[0] -= 1
                if not writers_left[0]:
                    writers_done.set()

    in_threads(work, THREADS + 1)
    assert None not in seen, "the reader met a mixture of images"
    assert seen, "the reader never ran"
    final = read_image(path)
    assert any(np.array_equal(final, img) for img in images)
    assert os.listdir(tmp_path) == ["shared.png"]
