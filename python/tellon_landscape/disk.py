"""Putting what was written on the disk: ``fsync`` of files, folders and trees.

A rename is on the disk only once its folder is synced; what a file holds is
on the disk only once the file is.  Writers sync a file before the rename
that publishes it, and the folder after.
"""

from __future__ import annotations

import contextlib
import os
from pathlib import Path


def sync_file(path: str | os.PathLike[str]) -> None:
    """Put the contents of the file at ``path`` on the disk."""
    descriptor = os.open(path, os.O_RDONLY)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)


def sync_folder(path: str | os.PathLike[str]) -> None:
    """Put the entries of the folder ``path`` (new names, renames, removals) on
    the disk, where the system allows opening folders."""
    with contextlib.suppress(OSError):
        sync_file(path)


def sync_entry(path: str | os.PathLike[str]) -> None:
    """Put the file ``path``, or the folder ``path`` and everything under it, on the disk."""
    if not os.path.isdir(path):
        sync_file(path)
    for folder, _, files in os.walk(path):
        for name in files:
            sync_file(Path(folder, name))
        sync_folder(folder)
