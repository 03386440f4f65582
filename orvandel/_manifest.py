"""What an output folder remembers of the files written into it, so that resuming redoes exactly what is stale.

Each folder of edge maps holds one hidden JSON file, ``MANIFEST_NAME``, with a
`Record` for each edge map: the input it was made from (its absolute path and
its fingerprint: size, modification time in nanoseconds, inode), the
fingerprint of the settings it was made with, and the fingerprint of every file
the task wrote (its stages too), taken just after writing. An output is kept
only while all of that still holds, so a file edited in place, replaced by
rename, or copied over by another tool is seen as new.

The device number is left out of fingerprints on purpose: the same file on a
shared file system has one inode on every machine of a cluster but a device
number each machine makes up, so a record made on one worker would never match
on another.

Only the coordinating process (the one that runs the batch) reads and writes
the manifest; tasks, wherever they run, only hand back records. It is a cache
of what is known to be done: a manifest that is missing, unreadable, corrupt
or from another version means "nothing recorded" and every output is redone.
It is written whole under a temporary name, flushed to disk and renamed, so a
crash leaves the old manifest or the new one, never half of one.
"""

from __future__ import annotations

import contextlib
import errno
import json
import os
import secrets
import time
import warnings
from collections.abc import Callable, Iterable, Mapping
from dataclasses import dataclass
from typing import Final, NamedTuple

MANIFEST_NAME: Final = ".orvandel-edges.json"

# Names what wrote the file; a file of any other kind or version records nothing.
_KIND: Final = "orvandel edge maps"
_VERSION: Final = 1

# While results arrive the manifest is rewritten at most this often, and never
# more than a tenth of the time: a batch of a million files has a large one.
MIN_SAVE_INTERVAL: Final = 1.0
_SAVE_SHARE: Final = 10.0


class Fingerprint(NamedTuple):
    """Which file a path named when it was looked at: a file rewritten or replaced has another."""

    size: int
    mtime_ns: int
    inode: int


def fingerprint(info: os.stat_result) -> Fingerprint:
    return Fingerprint(info.st_size, info.st_mtime_ns, info.st_ino)


def file_fingerprint(path: str) -> Fingerprint | None:
    """The fingerprint of the file at `path` now; None when there is none to take."""
    try:
        return fingerprint(os.stat(path))
    except OSError:
        return None


@dataclass(frozen=True)
class Record:
    """How the outputs of one input were made: by a task, from what, with what, and what it wrote.

    `source` and the paths in `outputs` are absolute; `outputs` lists every file
    the task wrote (the stages in order, then the edge map) with its fingerprint
    just after it was written.
    """

    source: str
    input: Fingerprint
    parameters: str
    outputs: tuple[tuple[str, Fingerprint], ...]

    def outputs_unchanged(self) -> bool:
        """Whether every output is still the file the task wrote."""
        return all(file_fingerprint(path) == written for path, written in self.outputs)


def manifest_path(folder: str) -> str:
    return os.path.join(folder, MANIFEST_NAME)


def _whole(value: object) -> int:
    if type(value) is not int:
        raise TypeError("not a whole number")
    return value


def _text(value: object) -> str:
    if not isinstance(value, str):
        raise TypeError("not a string")
    return value


def _fingerprint(values: object) -> Fingerprint:
    if not isinstance(values, list):
        raise TypeError("not a list")
    return Fingerprint(*map(_whole, values))


def _from_json(entry: Mapping[str, object]) -> Record:
    outputs = entry["outputs"]
    if not isinstance(outputs, list):
        raise TypeError("not a list")
    return Record(
        _text(entry["source"]),
        _fingerprint(entry["input"]),
        _text(entry["parameters"]),
        tuple((_text(output[0]), _fingerprint(output[1:])) for output in outputs),
    )


def _to_json(record: Record) -> dict[str, object]:
    return {
        "source": record.source,
        "input": list(record.input),
        "parameters": record.parameters,
        "outputs": [[path, *written] for path, written in record.outputs],
    }


def load(folder: str) -> dict[str, Record]:
    """The records of `folder`'s manifest by edge map file name; none when it cannot be read or trusted."""
    try:
        with open(manifest_path(folder), "rb") as f:
            held = json.loads(f.read())
        if held.get("kind") != _KIND or held.get("version") != _VERSION:
            return {}
        return {_text(name): _from_json(entry) for name, entry in held["files"].items()}
    except OSError, ValueError, TypeError, KeyError, AttributeError, RecursionError:
        # Missing, unreadable, cut short, hand-edited or another tool's: a cache
        # that cannot be trusted records nothing, and the outputs are made again.
        return {}


def save(folder: str, records: Mapping[str, Record]) -> None:
    """Replace `folder`'s manifest by one of `records`, whole, durably.

    Raises
    ------
    OSError
        When it cannot be written; the manifest that was there is left as it was.
    """
    text = json.dumps(
        {"kind": _KIND, "version": _VERSION, "files": {name: _to_json(r) for name, r in sorted(records.items())}},
        separators=(",", ":"),
    )
    # Short, so that a folder whose name is near the system's limit can hold it;
    # random, so that two coordinators writing into one folder cannot collide.
    temporary = os.path.join(folder, f".orvandel-{secrets.token_hex(4)}.tmp")
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(text.encode("ascii"))
            f.flush()
            os.fsync(f.fileno())
        os.replace(temporary, manifest_path(folder))
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise
    _sync_folder(folder)


def _sync_folder(folder: str) -> None:
    """Put the rename itself on disk; a file system that cannot sync a folder has nothing to put there."""
    try:
        fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError as error:
        if error.errno not in (errno.EINVAL, errno.ENOTSUP, errno.EROFS):
            raise
    finally:
        os.close(fd)


def _folder_and_name(output: str) -> tuple[str, str]:
    path = os.path.abspath(output)
    return os.path.dirname(path), os.path.basename(path)


def _warn(text: str) -> None:
    # Said at the line of the caller's own code that ran the batch.
    warnings.warn(text, RuntimeWarning, skip_file_prefixes=(os.path.dirname(__file__),))


class Manifests:
    """The manifests of every folder a batch writes edge maps into, as its coordinating process keeps them.

    `warn` is told, once, about each manifest that could not be written at the
    end (the outputs are fine; a later resume redoes the files it lacks);
    the default is a RuntimeWarning.
    """

    def __init__(self, outputs: Iterable[str], warn: Callable[[str], None] | None = None) -> None:
        self._records: dict[str, dict[str, Record]] = {}
        for output in outputs:
            folder, _ = _folder_and_name(output)
            if folder not in self._records:
                self._records[folder] = load(folder)
        self._changed: set[str] = set()
        self._warn = warn or _warn
        self._due = 0.0

    def previous(self, output: str) -> Record | None:
        """What the manifest holds for the edge map at `output`."""
        folder, name = _folder_and_name(output)
        return self._records.get(folder, {}).get(name)

    def settle(self, output: str, record: Record | None) -> None:
        """Record what a task handed back for the edge map at `output`.

        A task that wrote or kept its outputs hands back their record; one that
        failed hands back none, and the old record stays only while the files it
        describes are untouched (a file that was never started, say).
        """
        folder, name = _folder_and_name(output)
        records = self._records.setdefault(folder, {})
        old = records.get(name)
        if record is None:
            if old is None or old.outputs_unchanged():
                return
            del records[name]
        elif record == old:
            return
        else:
            records[name] = record
        self._changed.add(folder)

    def save_if_due(self) -> None:
        """Save the changed manifests, unless they were saved too recently."""
        if self._changed and time.monotonic() >= self._due:
            self._save(final=False)

    def save(self) -> None:
        """Save every changed manifest now; warn about each that cannot be written."""
        self._save(final=True)

    def _save(self, *, final: bool) -> None:
        start = time.monotonic()
        for folder in sorted(self._changed):
            try:
                save(folder, self._records[folder])
            except OSError as error:
                if final:
                    reason = error.strerror or str(error)
                    self._warn(
                        f"cannot record which files are done in {manifest_path(folder)}: {reason}; the edge maps "
                        "are written, but resuming will make the files of this run again"
                    )
                continue  # tried again later; what is said once is said at the end
            self._changed.discard(folder)
        if final:
            self._changed.clear()
        now = time.monotonic()
        self._due = now + max(MIN_SAVE_INTERVAL, _SAVE_SHARE * (now - start))
