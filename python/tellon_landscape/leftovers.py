"""Temporary files and folders, and what writers that died left of them.

A writer makes its temporary entry beside the target under
:func:`temporary_name` and holds an exclusive lock on it until the entry is
renamed into place or removed; the system lets go of the lock when the
writer's process ends, however it ends.  An entry of that form that nobody
holds is therefore a leftover of a dead writer, which :func:`abandoned` finds.
"""

from __future__ import annotations

import contextlib
import fcntl
import os
import re
import secrets
import shutil
from collections.abc import Iterator
from dataclasses import dataclass, field
from pathlib import Path

TOKEN = r"[a-z0-9_]{8}"
"""The random part of a temporary name (and of the names earlier versions gave)."""


def temporary_name(name: str, suffix: str) -> str:
    """A hidden name for a temporary entry of ``name``: ``.NAME.TOKEN SUFFIX``."""
    return f".{name}.{secrets.token_hex(4)}{suffix}"


def pattern_of(name: str, suffix: str) -> re.Pattern[str]:
    """The names :func:`temporary_name` gives for ``name`` and ``suffix``."""
    return re.compile(re.escape(f".{name}.") + TOKEN + re.escape(suffix))


def lock(descriptor: int) -> None:
    """Mark the open entry ``descriptor`` as in use by this process.  On a file
    system without locks the entry stays unmarked, and :func:`abandoned` then
    reports it as one it cannot judge."""
    with contextlib.suppress(OSError):
        fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)


@contextlib.contextmanager
def held(path: Path) -> Iterator[None]:
    """The file or folder ``path`` marked as in use during the block."""
    descriptor = os.open(path, os.O_RDONLY)
    try:
        lock(descriptor)
        yield
    finally:
        os.close(descriptor)


@dataclass
class Abandoned:
    """Temporary entries of a folder: those of dead writers, and those whose
    writer cannot be told (no locks on that file system, no rights)."""

    dead: list[Path] = field(default_factory=list)
    unsure: list[Path] = field(default_factory=list)

    def remove(self) -> None:
        """Remove the dead entries; those that resist join the unsure ones."""
        for path in self.dead:
            try:
                if path.is_dir() and not path.is_symlink():
                    shutil.rmtree(path)
                else:
                    path.unlink()
            except FileNotFoundError:  # another run removed it first
                pass
            except OSError:
                self.unsure.append(path)

    def note(self) -> str:
        """The entries left alone, in one line."""
        names = ", ".join(str(path) for path in sorted(self.unsure))
        return (f"left alone temporary files of earlier runs, which may still be running or "
                f"cannot be removed: {names}")


def abandoned(folder: Path, pattern: re.Pattern[str]) -> Abandoned:
    """The entries of ``folder`` whose names match ``pattern`` that no live
    writer holds.  Entries whose matches share the group ``key`` belong to one
    writer (a file and its companions) and are dead only together."""
    groups: dict[str, list[Path]] = {}
    try:
        names = os.listdir(folder)
    except OSError:
        return Abandoned()
    for name in names:
        match = pattern.fullmatch(name)
        if match:
            key = match.groupdict().get("key") or name
            groups.setdefault(key, []).append(folder / name)
    found = Abandoned()
    for members in groups.values():
        states = [_state(path) for path in members]
        if "live" in states:
            continue
        (found.unsure if "unsure" in states else found.dead).extend(members)
    return found


def _state(path: Path) -> str:
    """"live" when a writer holds ``path``, "dead" when none does, "unsure"
    when that cannot be told."""
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_NOFOLLOW)
    except FileNotFoundError:
        return "dead"
    except OSError:
        return "unsure"
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        return "live"
    except OSError:
        return "unsure"
    finally:
        os.close(descriptor)
    return "dead"
