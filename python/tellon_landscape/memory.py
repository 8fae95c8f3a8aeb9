"""What a grid takes in memory, and whether the machine has that much free.

The costs per cell are the growth of the peak resident memory from one grid
size to another: 512 x 512 and 1024 x 1024 cells for reading and building,
256 x 256 and 768 x 768 for a run.
"""

from __future__ import annotations

import math
import os
import resource
from pathlib import Path

from .errors import GridTooLargeError

DEFAULT_MAX_CELLS = 2**24
"""Largest terrain file read unless asked for more: 4096 x 4096 cells."""
READ_BYTES_PER_CELL = 22
"""Reading a terrain file, beyond its own values: the heights as float64, the nodata mask
and the copies on the way."""
LANDSCAPE_BYTES_PER_CELL = 500
"""Building a landscape on a terrain file (``from_heightmap``), per cell of the file,
its mirrored pad included."""
LOAD_COPIES = 2
"""Loading a landscape file, per byte of the arrays it holds: the arrays as read and
the landscape's own checked copies of them."""
RUN_BYTES_PER_CELL = 1700
"""A run of ``demo`` or ``resume``, per cell of the landscape: the landscape it starts
from, the engine's grids (which the result's landscape then holds), the textures
and the figures drawn of it (the demo's growth from 256² to 768² was 1637 bytes
a cell)."""
ERODE_BYTES_PER_CELL = 800
"""A run of ``erode``, per cell of the landscape: the copies of the start it compares
with, the engine's grids that take the landscape over, and the exports (its growth
from 1024² to 2048² was 663 bytes a cell, 690 the whole process at 2048²; the rest is
a margin for the pad of other edges and a series recorded)."""

ENGINE_BYTES_PER_CELL = 360
"""The engine's part of a run, per cell, beside the rock layers: its grids (256 bytes), the
work buffers of the steps (70 at 1024² on 15 threads, 38 on one: the rows each thread keeps
weigh less on larger grids), the velocities it reports and the water and dry marks its result
copies out (the rest of the result is the grids themselves)."""
ENGINE_BYTES_PER_LAYER = 16
"""The engine's grids per rock layer of a cell."""

_MEMINFO = Path("/proc/meminfo")
_CGROUP_LIMITS = (
    (Path("/sys/fs/cgroup/memory.max"), Path("/sys/fs/cgroup/memory.current")),
    (Path("/sys/fs/cgroup/memory/memory.limit_in_bytes"), Path("/sys/fs/cgroup/memory/memory.usage_in_bytes")),
)


def check_cells(name: str, rows: int, columns: int, max_cells: int) -> None:
    """Refuse a grid of more than ``max_cells`` cells."""
    if rows * columns > max_cells:
        raise GridTooLargeError(
            f"{name}: {columns} x {rows} = {rows * columns} cells, more than the limit of "
            f"{max_cells} (max_cells)")


def check_run_fits(name: str, cells: int, bytes_per_cell: int = RUN_BYTES_PER_CELL) -> None:
    """Refuse a run on the command line on ``cells`` cells that would not fit the
    memory available, at ``bytes_per_cell``."""
    check_fits(name, f"a run of {cells} cells", cells * bytes_per_cell)


def check_engine_fits(name: str, cells: int, layers: int) -> None:
    """Refuse an engine for ``cells`` cells of ``layers`` rock layers that would not fit the
    memory available, before its grids are made."""
    needed = cells * (ENGINE_BYTES_PER_CELL + layers * ENGINE_BYTES_PER_LAYER)
    check_fits(name, f"the engine's grids and work buffers for {cells} cells of {layers} layers", needed)


def check_fits(name: str, what: str, needed: int) -> None:
    """Refuse ``what`` when the ``needed`` bytes exceed the memory available."""
    free = available_bytes()
    if free is not None and needed > free:
        raise GridTooLargeError(
            f"{name}: {what} would take about {amount(needed)}, more than the {amount(free)} "
            f"of memory available")


def available_bytes() -> int | None:
    """Memory this process can still take: the system's available memory, within
    the limits of its control group and of its address space (None: unknown)."""
    rooms = [room for room in (_system_room(), _cgroup_room(), _address_space_room()) if room is not None]
    return max(min(rooms), 0) if rooms else None


def amount(nbytes: float) -> str:
    """``nbytes`` in kB, MB or GB, two or three figures."""
    for unit, size in (("GB", 1e9), ("MB", 1e6), ("kB", 1e3)):
        if nbytes >= size:
            return f"{nbytes / size:.3g} {unit}"
    return f"{math.ceil(nbytes)} bytes"


def _system_room() -> int | None:
    try:
        for line in _MEMINFO.read_text().splitlines():
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    try:
        return os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (OSError, ValueError):
        return None


def _cgroup_room() -> int | None:
    for limit_file, usage_file in _CGROUP_LIMITS:
        try:
            limit, usage = limit_file.read_text().strip(), usage_file.read_text().strip()
        except OSError:
            continue
        if limit.isdigit() and usage.isdigit():
            return int(limit) - int(usage)
    return None


def _address_space_room() -> int | None:
    limit, _ = resource.getrlimit(resource.RLIMIT_AS)
    if limit == resource.RLIM_INFINITY:
        return None
    try:
        for line in Path("/proc/self/status").read_text().splitlines():
            if line.startswith("VmSize:"):
                return limit - int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    return None
