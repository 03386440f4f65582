"""The names of the files the batch and the command line read and write, and the checks on them."""

import os
from collections.abc import Sequence
from pathlib import Path

from ._types import StrPath

# The extensions of the files OpenCV decodes, lower case: what a folder given
# as an input contributes. Anything else in the folder is left alone.
IMAGE_EXTENSIONS = frozenset(
    {"bmp", "dib", "gif", "jpeg", "jpg", "jpe", "jp2", "png", "webp", "avif", "pbm", "pgm", "ppm", "pnm", "pxm"}
    | {"pfm", "sr", "ras", "tiff", "tif", "exr", "hdr", "pic"}
)

# The formats an output can be written in (OpenCV's gray 8-bit encoders; the
# float-only and bilevel ones left out), and those among them that hold 16 bits.
OUTPUT_FORMATS = ("png", "tif", "tiff", "jpg", "jpeg", "bmp", "pgm", "pnm", "webp", "sr", "ras")
SIXTEEN_BIT_FORMATS = frozenset({"png", "tif", "tiff", "pgm", "pnm"})

DEFAULT_FORMAT = "png"


def extension(path: StrPath) -> str:
    """The format a path's extension names, lower case and without the dot ("" for none)."""
    return Path(os.fsdecode(path)).suffix.lower().removeprefix(".")


def output_format(value: str, name: str = "fmt") -> str:
    """An output format, lower case: one of OUTPUT_FORMATS, else ValueError."""
    fmt = str(value).lower().removeprefix(".")
    if fmt not in OUTPUT_FORMATS:
        known = ", ".join(OUTPUT_FORMATS)
        raise ValueError(f"{name} must be an image format orvandel writes ({known}), got {value!r}")
    return fmt


def edges_name(source: StrPath, fmt: str = DEFAULT_FORMAT) -> str:
    """The file name of `source`'s edge map in a folder of outputs: <stem>-edges.<fmt>."""
    return f"{Path(os.fsdecode(source)).stem}-edges.{fmt}"


def stage_name(source: StrPath, index: int, stage: str, fmt: str = DEFAULT_FORMAT) -> str:
    """The file name of one stage of `source`: <stem>-<index>-<stage>.<fmt>."""
    return f"{Path(os.fsdecode(source)).stem}-{index}-{stage}.{fmt}"


def edge_outputs(sources: Sequence[StrPath], folder: StrPath, fmt: str = DEFAULT_FORMAT) -> list[str]:
    """folder/<stem>-edges.<fmt> for each source, in order.

    Raises ValueError, before anything is written, when two different sources
    share a stem: the second would overwrite the first's outputs. The same path
    given twice is not refused (it writes the same file twice).
    """
    named: dict[str, str] = {}
    for source in map(os.fsdecode, sources):
        name = edges_name(source, fmt)
        first = named.setdefault(name, source)
        if first != source:
            raise ValueError(f"{first!r} and {source!r} would both be written as {name}")
    out = os.fsdecode(folder)
    return [os.path.join(out, edges_name(source, fmt)) for source in sources]


def image_files(folder: StrPath) -> tuple[list[str], int]:
    """The image files directly in `folder` (by extension, any case), sorted by name, and how many other files it holds.

    Not recursive: subfolders are neither read nor counted.

    Raises
    ------
    OSError
        If the folder cannot be listed.
    """
    images: list[str] = []
    others = 0
    with os.scandir(folder) as entries:
        for entry in entries:
            if entry.is_dir():
                continue
            if extension(entry.name) in IMAGE_EXTENSIONS:
                images.append(os.fsdecode(entry.path))
            else:
                others += 1
    return sorted(images, key=os.path.basename), others
