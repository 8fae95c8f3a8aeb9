"""Every NetCDF file the package opens, reads or writes goes through here.

The HDF5 library beneath NetCDF-4 is not safe to call from two threads at
once: two runs recording to their own ``.nc`` files in threads crash the
interpreter.  Every call into it therefore holds :data:`LOCK`, one lock for
the whole process; datasets opened by :func:`open_dataset` take it for their
lazy reads and for closing too.
"""

from __future__ import annotations

import os
import threading
from typing import Any

import xarray as xr

LOCK = threading.RLock()
"""Held around every call into the NetCDF and HDF5 libraries."""


def open_dataset(path: str | os.PathLike[str]) -> xr.Dataset:
    """The NetCDF file at ``path`` as a lazy Dataset whose reads and close hold :data:`LOCK`."""
    with LOCK:
        return xr.open_dataset(path, engine="netcdf4", lock=LOCK)


def write_dataset(dataset: xr.Dataset, path: str | os.PathLike[str], **options: Any) -> None:
    """``dataset`` written as a new NetCDF-4 file at ``path`` (``options`` as for ``to_netcdf``)."""
    with LOCK:
        dataset.to_netcdf(path, engine="netcdf4", **options)
