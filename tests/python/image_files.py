"""OpenCV's own reading and writing of image files, for the tests' oracles.

cv2.imread and cv2.imwrite keep a reference to the path string they are given
and never release it, so every call loses the string; the sanitized run's
leak check would report those as leaks. The files are decoded and encoded in
memory instead, by the same codecs, with the file itself read and written by
Python.
"""

from pathlib import Path

import cv2
import numpy as np


def read_image(path, flags=cv2.IMREAD_UNCHANGED):
    """The pixels cv2.imread(path, flags) gives for the file at path (None where it cannot decode it)."""
    data = np.frombuffer(Path(path).read_bytes(), np.uint8)
    return cv2.imdecode(data, flags) if data.size else None


def write_image(path, pixels):
    """cv2.imwrite(path, pixels): True once the file holds the encoded image."""
    ok, encoded = cv2.imencode(Path(path).suffix, pixels)
    if ok:
        Path(path).write_bytes(encoded.tobytes())
    return ok
