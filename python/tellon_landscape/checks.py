"""Checks of the plain values a caller passes, with the error that names the argument."""

from __future__ import annotations

import operator
import os

from .errors import InvalidInputError

MAX_STEPS = 10**9
"""Most steps one run takes (the engine counts them in 32 bits)."""

MAX_THREADS = max(256, os.cpu_count() or 1)
"""Largest team a run takes: more threads than this are a slip, not a machine."""


def integer_in(name: str, value: object, lowest: int, highest: int | None = None) -> int:
    """``value`` as an int from ``lowest`` to ``highest`` (both included; no upper
    limit if None); bools and non-integral numbers are refused."""
    limits = f">= {lowest}" if highest is None else f"from {lowest} to {highest}"
    try:
        if isinstance(value, bool):
            raise TypeError
        number = operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise InvalidInputError(f"{name}: expected an integer {limits}, got {value!r}") from None
    if number < lowest or (highest is not None and number > highest):
        raise InvalidInputError(f"{name}: expected an integer {limits}, got {number}")
    return number


def check_regular_file(name: str, error: type[Exception]) -> None:
    """Raise ``error`` naming the file ``name`` unless it is a regular file
    (links followed): missing, a link to nothing, a folder, a device or a pipe."""
    if os.path.isfile(name):
        return
    if os.path.islink(name) and not os.path.exists(name):
        raise error(f"{name}: is a symbolic link to {os.readlink(name)}, which does not exist")
    if os.path.isdir(name):
        raise error(f"{name}: is a folder, not a file")
    if os.path.exists(name):
        raise error(f"{name}: is not a regular file but a device, pipe or socket")
    raise error(f"{name}: no such file")


def check_utf8_name(path: str | os.PathLike[str], error: type[Exception]) -> None:
    """Raise ``error`` unless the name ``path`` is UTF-8 text, which the NetCDF,
    HDF5 and GDAL libraries need of every file name they are given."""
    name = os.fspath(path)
    try:
        name.encode("utf-8")
    except UnicodeEncodeError:
        shown = repr(os.fsencode(name))[2:-1]
        raise error(f"{shown}: the name is not UTF-8 text, which the file libraries need; rename it") from None
