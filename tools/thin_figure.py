"""docs/camera-thin-edges.png: the camera picture's edges, default and thin, side by side.

    python3 tools/thin_figure.py [OUT]      (default docs/camera-thin-edges.png)

A 256 x 256 crop of each edge map (thresholds 20 and 60, one blur pass), the
default on the left and thin=True on the right, with a gray bar between them.
"""

import sys
from pathlib import Path

import numpy as np
from demo import default_image

import orvandel

CROP = (slice(30, 286), slice(100, 356))
GAP = 6


def main(argv: list[str]) -> int:
    out = Path(argv[0]) if argv else Path("docs/camera-thin-edges.png")
    camera = orvandel.imread(str(default_image()))
    wide = orvandel.to_numpy(orvandel.canny(camera, 20, 60))[CROP]
    thin = orvandel.to_numpy(orvandel.canny(camera, 20, 60, thin=True))[CROP]
    bar = np.full((wide.shape[0], GAP), 128, np.float32)
    orvandel.imwrite(out, orvandel.from_numpy(np.hstack([wide, bar, thin])))
    print(f"wrote {out}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
