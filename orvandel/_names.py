"""The names of the files the batch and the command line write, and the checks on them."""

import os
from collections.abc import Sequence
from pathlib import Path

from ._types import StrPath


def edges_name(source: StrPath) -> str:
    """The file name of `source`'s edge map in a folder of outputs: <stem>-edges.png."""
    return f"{Path(os.fsdecode(source)).stem}-edges.png"


def stage_name(source: StrPath, index: int, stage: str) -> str:
    """The file name of one stage of `source`: <stem>-<index>-<stage>.png."""
    return f"{Path(os.fsdecode(source)).stem}-{index}-{stage}.png"


def edge_outputs(sources: Sequence[StrPath], folder: StrPath) -> list[str]:
    """folder/<stem>-edges.png for each source, in order.

    Raises ValueError, before anything is written, when two different sources
    share a stem: the second would overwrite the first's outputs. The same path
    given twice is not refused (it writes the same file twice).
    """
    named: dict[str, str] = {}
    for source in map(os.fsdecode, sources):
        name = edges_name(source)
        first = named.setdefault(name, source)
        if first != source:
            raise ValueError(f"{first!r} and {source!r} would both be written as {name}")
    out = os.fsdecode(folder)
    return [os.path.join(out, edges_name(source)) for source in sources]
