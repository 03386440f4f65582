"""make demo: the command line on scikit-image's camera picture.

    python3 tools/demo.py [OUT_DIR]      (default out/demo)

Writes the edge map and every intermediate stage to OUT_DIR and prints where
they are and how long each step took.
"""

import importlib.util
import sys
from pathlib import Path

from orvandel import cli


def default_image() -> Path:
    """camera.png from scikit-image's sample data, found without importing scikit-image."""
    found = importlib.util.find_spec("skimage")
    for folder in (found.submodule_search_locations or []) if found else []:
        camera = Path(folder) / "data" / "camera.png"
        if camera.is_file():
            return camera
    raise SystemExit("demo: scikit-image's camera.png was not found (is python3-skimage installed?)")


def main(argv: list[str]) -> int:
    out = Path(argv[0]) if argv else Path("out/demo")
    camera = default_image()
    edges = out / "camera-edges.png"
    command = [str(camera), "-o", str(edges), "--stages", str(out), "--timings", "-j", "1"]
    print("orvandel " + " ".join(command), flush=True)
    status = cli.main(command)
    if status == 0:
        print(f"\nThe edge map is {edges}; the stages are beside it in {out}/:")
        for path in sorted(out.glob("camera-*.png")):
            print(f"  {path}")
    return status


if __name__ == "__main__":
    raise SystemExit(main(sys.argv[1:]))
