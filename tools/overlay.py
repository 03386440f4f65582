"""The edges canny finds in a NumPy array, drawn over that array: the README's docs/overlay.png.

    python3 tools/overlay.py [OUT]      (default docs/overlay.png)

The picture is scikit-image's camera.png, found without importing scikit-image.
The edge map of an array has the array's shape, so its pixels are laid over
the picture's as they are: no offset, no resizing. The edges are found on the
whole picture; the file keeps the head and the camera (CROP), to stay small.
"""

import importlib.util
import sys
from pathlib import Path

import cv2
import numpy as np
import numpy.typing as npt

import orvandel

# Red edges stand out from every gray level; RGB order.
EDGE_COLOUR = (255, 32, 32)

# Rows and columns of the picture the file keeps.
CROP = (slice(40, 296), slice(120, 376))


def sample_picture(name: str = "camera.png") -> Path:
    """A picture of scikit-image's sample data."""
    found = importlib.util.find_spec("skimage")
    for folder in (found.submodule_search_locations or []) if found else []:
        path = Path(folder) / "data" / name
        if path.is_file():
            return path
    raise SystemExit(f"overlay: scikit-image's {name} was not found (is python3-skimage installed?)")


def overlay(gray: npt.NDArray[np.uint8], edges: npt.NDArray[np.bool_]) -> npt.NDArray[np.uint8]:
    """The gray picture as RGB with the edge pixels in EDGE_COLOUR; both of one shape."""
    if gray.shape != edges.shape:
        raise ValueError(f"the edge map's shape {edges.shape} is not the picture's {gray.shape}")
    rgb = np.repeat(gray[:, :, np.newaxis], 3, axis=2)
    rgb[edges] = EDGE_COLOUR
    return rgb


def main(argv: list[str]) -> int:
    out = Path(argv[0]) if argv else Path("docs/overlay.png")
    # Decoded and encoded in memory: cv2.imread and cv2.imwrite never let go of
    # the path string they are given.
    gray = cv2.imdecode(np.fromfile(sample_picture(), np.uint8), cv2.IMREAD_GRAYSCALE)
    edges = orvandel.canny(gray, thin=True)
    out.parent.mkdir(parents=True, exist_ok=True)
    drawn = overlay(gray, edges)[CROP]
    ok, encoded = cv2.imencode(".png", cv2.cvtColor(drawn, cv2.COLOR_RGB2BGR), [cv2.IMWRITE_PNG_COMPRESSION, 9])
    if not ok:
        raise SystemExit(f"overlay: cannot encode {out}")
    out.write_bytes(encoded.tobytes())
    rows, cols = gray.shape
    print(
        f"{out}: {edges.sum()} edge pixels over the {rows} x {cols} picture, {drawn.shape[0]} x {drawn.shape[1]} kept"
    )
    return 0


if __name__ == "__main__":
    raise SystemExit(main(sys.argv[1:]))
