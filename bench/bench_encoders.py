"""What an edge map costs to encode, store and read back, format by format, and what a whole write costs.

1. cv2.imencode of an edge map (scikit-image's camera.png resized with cv2.INTER_LINEAR to 1920 x 1080
   and 3840 x 2160, through orvandel.canny(img, 20, 60), as 0/255 uint8) in every candidate: PNG at
   OpenCV's own setting (no parameters: level 1, the Sub filter, RLE; what an 8-bit image is written
   with), at each level 0-9 (naming a level gives zlib's default strategy and libpng's choice of
   filter), with the other strategies, at one bit per pixel (IMWRITE_PNG_BILEVEL), TIFF with each
   compression, BMP, PGM and PBM. Median milliseconds to encode, bytes, the size against the smallest,
   the encode time against OpenCV's PNG setting, and the median milliseconds of cv2.imdecode
   (IMREAD_UNCHANGED), which must give back the same 0/255 pixels.
2. The whole write as a batch does it, orvandel.imwrite(path, edges, durable=True), of the bool edge
   map (a bi-level PNG), of the same map as 0/255 uint8 (an 8-bit PNG at OpenCV's setting, as an edge
   map was written before it was written at one bit) and in the formats that encode fastest, timed
   in alternating blocks with glibc keeping freed memory (common.WARM_MALLOC; the script starts
   itself again with it). The files go to a folder of the build tree, on the disk the clone is on
   (/tmp is often a tmpfs, where a flush costs nothing). The cold figures are each the first write
   of a fresh process, without WARM_MALLOC.

Encoding runs on one thread whatever the core count; the count is printed for the machine's load.
"""

import json
import os
import shutil
import statistics
import subprocess
import sys
import time
from collections.abc import Callable

# OpenCV's TIFF encoder logs a warning before it raises for a compression it cannot apply.
os.environ.setdefault("OPENCV_LOG_LEVEL", "ERROR")

import cv2
import numpy as np
import skimage

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from common import BUILD, WARM_MALLOC, block_medians, median_seconds, rerun_with_warm_malloc

import orvandel

SIZES = {"1920x1080": (1920, 1080), "3840x2160": (3840, 2160)}
BUDGET = 0.4  # seconds of encoding (and as much of decoding) per candidate and size
SECONDS = 4.0  # per group of whole writes
COLD_PROCESSES = 3

PNG_LEVEL = cv2.IMWRITE_PNG_COMPRESSION
STRATEGY = cv2.IMWRITE_PNG_STRATEGY
BILEVEL = cv2.IMWRITE_PNG_BILEVEL
TIFF = cv2.IMWRITE_TIFF_COMPRESSION

REFERENCE = "PNG, OpenCV's setting"
CHOSEN = "PNG 1-bit, level 1, RLE"

# (name, extension, imencode parameters)
CANDIDATES: list[tuple[str, str, list[int]]] = [
    (REFERENCE, ".png", []),
    *((f"PNG level {level}", ".png", [PNG_LEVEL, level]) for level in range(10)),
    *(
        (f"PNG level 1, {name}", ".png", [PNG_LEVEL, 1, STRATEGY, value])
        for name, value in (
            ("RLE", cv2.IMWRITE_PNG_STRATEGY_RLE),
            ("Huffman only", cv2.IMWRITE_PNG_STRATEGY_HUFFMAN_ONLY),
            ("fixed codes", cv2.IMWRITE_PNG_STRATEGY_FIXED),
        )
    ),
    ("PNG 1-bit, OpenCV's setting", ".png", [BILEVEL, 1]),
    *((f"PNG 1-bit, level {level}", ".png", [BILEVEL, 1, PNG_LEVEL, level]) for level in (0, 1, 6, 9)),
    (CHOSEN, ".png", [BILEVEL, 1, PNG_LEVEL, 1, STRATEGY, cv2.IMWRITE_PNG_STRATEGY_RLE]),
    *(
        (f"TIFF {name}", ".tif", [TIFF, value])
        for name, value in (
            ("none", cv2.IMWRITE_TIFF_COMPRESSION_NONE),
            ("LZW (OpenCV's setting)", cv2.IMWRITE_TIFF_COMPRESSION_LZW),
            ("Adobe deflate", cv2.IMWRITE_TIFF_COMPRESSION_ADOBE_DEFLATE),
            ("PackBits", cv2.IMWRITE_TIFF_COMPRESSION_PACKBITS),
            ("zstd", cv2.IMWRITE_TIFF_COMPRESSION_ZSTD),
            ("1-bit CCITT G4", cv2.IMWRITE_TIFF_COMPRESSION_CCITTFAX4),
        )
    ),
    ("BMP", ".bmp", []),
    ("PGM", ".pgm", []),
    ("PBM (1-bit)", ".pbm", []),
]


def edge_map(label: str) -> np.ndarray:
    camera = cv2.imread(os.path.join(os.path.dirname(skimage.__file__), "data", "camera.png"), cv2.IMREAD_GRAYSCALE)
    if camera is None:
        raise SystemExit("cannot read scikit-image's camera.png")
    return np.asarray(orvandel.canny(cv2.resize(camera, SIZES[label], interpolation=cv2.INTER_LINEAR), 20, 60))


def timed(fn: Callable[[], object]) -> float:
    """Median milliseconds of as many calls as fit in BUDGET, from 3 to 25."""
    start = time.perf_counter()
    fn()
    once = time.perf_counter() - start
    return median_seconds(fn, max(3, min(25, round(BUDGET / max(once, 1e-6))))) * 1e3


def encoder_table(label: str) -> None:
    pixels = np.where(edge_map(label), np.uint8(255), np.uint8(0))
    rows = []
    for name, ext, params in CANDIDATES:
        try:
            ok, encoded = cv2.imencode(ext, pixels, params)
        except cv2.error as e:
            rows.append((name, None, f"OpenCV cannot: {str(e).strip().splitlines()[-1][-60:]}"))
            continue
        if not ok:
            rows.append((name, None, "OpenCV cannot encode it"))
            continue
        back = cv2.imdecode(encoded, cv2.IMREAD_UNCHANGED)
        exact = back is not None and back.dtype == np.uint8 and np.array_equal(back, pixels)
        encode = timed(lambda ext=ext, params=params: cv2.imencode(ext, pixels, params))
        decode = timed(lambda encoded=encoded: cv2.imdecode(encoded, cv2.IMREAD_UNCHANGED))
        rows.append((name, (encode, encoded.size, decode, exact), ""))
    figures = {name: f for name, f, _ in rows if f is not None}
    smallest = min(f[1] for f in figures.values())
    reference = figures[REFERENCE][0]
    print(f"\n{label}: {int(pixels.astype(bool).sum())} edge pixels of {pixels.size}")
    print(f"{'encoder':<30}{'encode ms':>10}{'bytes':>10}{'/ least':>9}{'speed-up':>9}{'decode ms':>10}  back")
    for name, f, why in rows:
        if f is None:
            print(f"{name:<30}{'-':>10}  {why}")
            continue
        encode, size, decode, exact = f
        mark = "  <- chosen" if name == CHOSEN else "  <- 8-bit default" if name == REFERENCE else ""
        print(
            f"{name:<30}{encode:10.2f}{size:10d}{size / smallest:8.1f}x{reference / encode:8.2f}x{decode:10.2f}"
            f"  {'0/255' if exact else 'CHANGED'}{mark}"
        )


# The whole writes: (name, extension, the image given to imwrite).
def writes(edges: np.ndarray) -> list[tuple[str, str, np.ndarray]]:
    as_bytes = np.where(edges, np.uint8(255), np.uint8(0))
    return [
        ("bool -> .png (1-bit, now)", ".png", edges),
        ("0/255 uint8 -> .png (8-bit)", ".png", as_bytes),
        ("bool -> .tif (8-bit LZW)", ".tif", edges),
        ("bool -> .pgm", ".pgm", edges),
        ("bool -> .bmp", ".bmp", edges),
    ]


def bench_folder() -> str:
    folder = os.path.abspath(os.path.join(BUILD, "bench_encoders"))
    os.makedirs(folder, exist_ok=True)
    return folder


def cold_child(label: str, index: int) -> None:
    """Run in a fresh process: prints the first durable write's milliseconds as JSON."""
    _, ext, image = writes(edge_map(label))[index]
    path = os.path.join(bench_folder(), f"cold-{os.getpid()}{ext}")
    try:
        start = time.perf_counter()
        orvandel.imwrite(path, image, durable=True)
        print(json.dumps({"ms": (time.perf_counter() - start) * 1e3}))
    finally:
        os.unlink(path)


def cold_ms(label: str, index: int) -> str:
    env = {k: v for k, v in os.environ.items() if k not in WARM_MALLOC}
    figures = []
    for _ in range(COLD_PROCESSES):
        out = subprocess.run(
            [sys.executable, __file__, "--cold", label, str(index)], env=env, capture_output=True, text=True
        )
        try:
            figures.append(json.loads(out.stdout.strip().splitlines()[-1])["ms"])
        except IndexError, ValueError, KeyError:
            return "failed: " + (out.stderr.strip().splitlines() or ["no output"])[-1]
    return f"{statistics.median(figures):.2f}"


def write_table(label: str) -> None:
    edges = edge_map(label)
    folder = bench_folder()
    cases = writes(edges)
    paths = [os.path.join(folder, f"w{k}{ext}") for k, (_, ext, _) in enumerate(cases)]
    print(f"\n{label}, orvandel.imwrite(path, image, durable=...): median ms, alternating blocks, memory warm")
    print(f"{'image -> file':<38}{'bytes':>10}{'durable':>9}{'ratio':>7}{'plain':>8}{'ratio':>7}{'cold':>9}")
    try:
        figures = {}
        for durable in (True, False):
            calls = {
                name: (lambda path=path, image=image, durable=durable: orvandel.imwrite(path, image, durable=durable))
                for path, (name, _, image) in zip(paths, cases, strict=True)
            }
            figures[durable] = block_medians(calls, SECONDS)
        now = cases[0][0]
        for k, (path, (name, _, _)) in enumerate(zip(paths, cases, strict=True)):
            size = os.path.getsize(path)
            d, p = figures[True][name] * 1e3, figures[False][name] * 1e3
            print(
                f"{name:<38}{size:10d}{d:9.2f}{d / (figures[True][now] * 1e3):6.2f}x"
                f"{p:8.2f}{p / (figures[False][now] * 1e3):6.2f}x{cold_ms(label, k):>9}"
            )
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def filesystem(folder: str) -> str:
    try:
        out = subprocess.run(["df", "--output=fstype", folder], capture_output=True, text=True, check=True).stdout
        return out.split()[-1]
    except OSError, subprocess.CalledProcessError, IndexError:
        return "unknown"


def main() -> None:
    if sys.argv[1:2] == ["--cold"]:
        cold_child(sys.argv[2], int(sys.argv[3]))
        return
    rerun_with_warm_malloc()
    began = time.perf_counter()
    print(
        f"{os.process_cpu_count()} cores, load average {os.getloadavg()[0]:.1f} at the start; encoding and decoding "
        f"run on one thread; OpenCV {cv2.__version__}"
    )
    print(
        "encode, decode: median ms of cv2.imencode / cv2.imdecode; '/ least': bytes against the smallest file; "
        f"'speed-up': encode time of '{REFERENCE}' over this one's"
    )
    for label in SIZES:
        encoder_table(label)
    print(
        f"\nwhole writes into {os.path.dirname(bench_folder())} (on {filesystem(os.path.dirname(bench_folder()))}); "
        f"ratios against the first row; cold: the first durable write of a fresh process, no WARM_MALLOC, "
        f"median of {COLD_PROCESSES} processes"
    )
    for label in SIZES:
        write_table(label)
    print(f"\nrun time {time.perf_counter() - began:.0f} s, load average {os.getloadavg()[0]:.1f} at the end")


if __name__ == "__main__":
    main()
