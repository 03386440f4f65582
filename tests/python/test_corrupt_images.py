"""imread of damaged files: zero-length, truncated and bit-flipped PNG, JPEG,
BMP, TIFF and WebP. Each either raises RuntimeError or yields a well-formed
image tensor; nothing crashes. The batch is read by a child interpreter, so a
decoder that takes the process down fails this test instead of the run."""

import json
import os
import random
import subprocess
import sys

import cv2
import numpy as np
import pytest

FORMATS = [".png", ".jpg", ".bmp", ".tiff", ".webp"]
ROWS, COLS = 24, 32
# Every header of these formats is longer than this: a file cut here cannot
# describe an image, so it must be refused.
HEADER_CUTS = [1, 4, 8, 12]

CHILD = r"""
import json, sys
from orvandel import _orvandel as ov
for path in sys.argv[1:]:
    try:
        t = ov.imread(path)
        values = [t.get(i, j) for i in range(t.dims[0]) for j in range(t.dims[1])]
        out = {"dims": t.dims, "rank": t.rank,
               "bytes": all(v == int(v) and 0 <= v <= 255 for v in values)}
    except RuntimeError as e:
        out = {"error": "RuntimeError", "message": str(e)}
    except BaseException as e:  # anything else is a fault, reported by the parent
        out = {"error": type(e).__name__, "message": str(e)}
    print(json.dumps([path, out]), flush=True)
"""


def valid_image(ext):
    gradient = (np.arange(ROWS)[:, None] * 9 + np.arange(COLS)[None, :] * 5) % 256
    image = np.dstack([gradient, 255 - gradient, (gradient * 3) % 256]).astype(np.uint8)
    ok, encoded = cv2.imencode(ext, image)
    assert ok
    return encoded.tobytes()


def damaged_variants(ext):
    """(name, bytes, must_fail) for every damaged form of one format."""
    data = valid_image(ext)
    rng = random.Random(f"orvandel-{ext}")
    yield "empty", b"", True
    for cut in HEADER_CUTS:
        yield f"cut{cut}", data[:cut], True
    for cut in (len(data) // 4, len(data) // 2, len(data) - 1):
        yield f"cut{cut}", data[:cut], False
    for k in range(24):
        damaged = bytearray(data)
        # Flips in the header region, where lengths and sizes live, are the
        # interesting ones; some go anywhere.
        limit = 64 if k % 2 == 0 else len(data)
        for _ in range(1 + k % 3):
            pos = rng.randrange(min(limit, len(data)))
            damaged[pos] ^= 1 << rng.randrange(8)
        yield f"flip{k}", bytes(damaged), False


@pytest.mark.parametrize("ext", FORMATS)
def test_damaged_files_raise_runtime_error_or_decode(tmp_path, ext):
    cases = {}
    for name, data, must_fail in damaged_variants(ext):
        path = tmp_path / f"{name}{ext}"
        path.write_bytes(data)
        cases[str(path)] = must_fail
    r = subprocess.run(
        [sys.executable, "-P", "-c", CHILD, *cases], capture_output=True, text=True, timeout=120, env=os.environ
    )
    assert r.returncode == 0, f"the reader died (status {r.returncode}): {r.stderr[-3000:]}"
    results = dict(json.loads(line) for line in r.stdout.splitlines())
    assert results.keys() == cases.keys()
    for path, out in results.items():
        if "error" in out:
            assert out["error"] == "RuntimeError", (path, out)
            assert out["message"] == "read_gray: No image data", (path, out)
        else:
            assert not cases[path], (path, out)
            # A file that still decodes gives an ordinary image tensor.
            assert out["rank"] == 2 and out["bytes"], (path, out)
            assert all(d > 0 for d in out["dims"]), (path, out)


def test_the_undamaged_files_decode(ov, tmp_path):
    for ext in FORMATS:
        path = tmp_path / f"valid{ext}"
        path.write_bytes(valid_image(ext))
        assert ov.imread(str(path)).dims == [ROWS, COLS]
