"""Every NetCDF file the package opens, reads or writes goes through here.

The HDF5 library beneath NetCDF-4 is not safe to call from two threads at
once: two runs recording to their own ``.nc`` files in threads crash the
interpreter.  Every call into it therefore holds :data:`LOCK`, one lock for
the whole process; datasets opened by :func:`open_dataset` take it for their
lazy reads and for closing too.

A record is appended to a series in one piece (:func:`append_record`): HDF5
rewrites its indexes in place, so the append runs on a
:class:`~tellon_landscape.journal.Changes` of the file, committed behind a
rollback journal, and whoever opens the file next rolls back what a kill or a
power cut left of an append.
"""

from __future__ import annotations

import os
import threading
from collections.abc import Mapping
from pathlib import Path
from typing import Any

import numpy as np
import xarray as xr
from numpy.typing import NDArray

from .errors import SeriesStoreError
from .journal import Changes, journal_of, lock_exclusively, roll_back

LOCK = threading.RLock()
"""Held around every call into the NetCDF and HDF5 libraries."""


def open_dataset(path: str | os.PathLike[str]) -> xr.Dataset:
    """The NetCDF file at ``path`` as a lazy Dataset whose reads and close hold
    :data:`LOCK`; an append cut short is rolled back first."""
    with LOCK:
        repair(Path(path))
        return xr.open_dataset(path, engine="netcdf4", lock=LOCK)


def write_dataset(dataset: xr.Dataset, path: str | os.PathLike[str], **options: Any) -> None:
    """``dataset`` written as a new NetCDF-4 file at ``path`` (``options`` as for ``to_netcdf``)."""
    with LOCK:
        dataset.to_netcdf(path, engine="netcdf4", **options)


def append_record(
    path: Path, number: int, values: Mapping[str, NDArray[Any]], count: str, durable: bool = True
) -> None:
    """Record ``number`` of each variable of ``values`` (variables along the
    series' first, unlimited dimension) written into the file at ``path``, and
    the attribute ``count`` set to ``number + 1``: all of it or nothing.
    ``durable`` puts the record on the disk before the call returns."""
    import h5py

    with LOCK, open(path, "r+b") as handle:
        lock_exclusively(handle)
        roll_back(path, handle)
        changes = Changes(handle)
        with h5py.File(changes, "a") as file:
            for name, value in values.items():
                variable = file[name]
                variable.resize(number + 1, axis=0)
                variable[number] = value
            file.attrs.modify(count, np.array([number + 1], dtype=np.int64))
        changes.commit(path, durable)


def repair(path: Path) -> bool:
    """Roll back what an append cut short left in the file at ``path``; True if there was any."""
    if not journal_of(path).exists():
        return False
    try:
        with open(path, "r+b") as handle:
            lock_exclusively(handle)
            return roll_back(path, handle)
    except PermissionError:
        raise SeriesStoreError(
            f"{path}: the last append to it was cut short, and undoing it needs the right to write "
            f"the file and its folder"
        ) from None
