"""Figures of a run from one landscape to a later one, and their text form."""

from __future__ import annotations

from collections import deque
from collections.abc import Mapping
from typing import Any

import numpy as np
from numpy.typing import NDArray

from .budget import Budget
from .source_grid import SourceGrid, linear_units
from .state import Landscape

SECONDS = "seconds"
FIGURES: dict[str, tuple[str, str]] = {
    "eroded_volume": ("volume eroded: the lowering of the surface summed over the cells", "volume"),
    "deposited_volume": ("volume deposited: the rise of the surface summed over the cells", "volume"),
    "deepest_incision": ("largest lowering of the surface", "length"),
    "highest_deposit": ("largest rise of the surface", "length"),
    "water_volume": ("volume of water on the cells at the end", "volume"),
    "wet_share": ("share of the cells with water at the end", "share"),
    "suspended_sediment": ("volume of suspended sediment at the end", "volume"),
    "vegetation_cover_start": ("mean plant cover at the start", "share"),
    "vegetation_cover_end": ("mean plant cover at the end", "share"),
    "soil_depth_start": ("mean soil depth at the start", "length"),
    "soil_depth_end": ("mean soil depth at the end", "length"),
    "seconds": ("wall time of the run", SECONDS),
}
"""The figures of :func:`summarize`: long name and kind of quantity (see :mod:`tellon_landscape.cf`)."""


def summarize(start: Landscape, end: Landscape, seconds: float) -> dict[str, Any]:
    """Figures of a run from ``start`` to ``end`` (:data:`FIGURES`); heights
    and volumes in cell units, over all the landscapes' cells."""
    change = end.height - start.height
    cells = change.size
    figures = {
        "size": [end.size_x, end.size_y],
        "steps": end.step - start.step,
        "seconds": round(seconds, 2),
        "eroded_volume": float(-change[change < 0].sum()),
        "deposited_volume": float(change[change > 0].sum()),
        "deepest_incision": float(-min(change.min(), 0.0)),
        "highest_deposit": float(max(change.max(), 0.0)),
        "water_volume": end.water_volume(),
        "wet_share": float(np.mean(end.water > WET_DEPTH)),
        "river_reaches_drain": river_reaches_drain(end) if end.river else None,
        "suspended_sediment": float(end.sediment.sum()),
        "vegetation_cover_start": float(start.vegetation.sum() / cells),
        "vegetation_cover_end": float(end.vegetation.sum() / cells),
        "soil_depth_start": float(start.soil_depth().mean()),
        "soil_depth_end": float(end.soil_depth().mean()),
    }
    return figures


def in_file_units(figures: Mapping[str, Any], grid: SourceGrid | None) -> dict[str, Any]:
    """The figures of :func:`summarize` in the units of the file of ``grid``
    (cell sides without one), with the unit of each under ``"units"``."""
    unit = "cell sides" if grid is None else linear_units(grid.crs)
    grid = grid or SourceGrid()
    scales = {"volume": (grid.cell_size**2 * grid.units_per_cell_height, f"cubic {unit}"),
              "length": (grid.units_per_cell_height, unit), "share": (1.0, "1"), SECONDS: (1.0, "s")}
    converted = dict(figures)
    units = {}
    for name, (_, kind) in FIGURES.items():
        factor, units[name] = scales[kind]
        converted[name] = figures[name] * factor
    converted.update(cell_size=grid.cell_size, unit=unit, units=units)
    return converted


def summary_text(figures: Mapping[str, Any], budget: Budget | None = None) -> str:
    """The lines of :func:`in_file_units`' figures, and of the run's budget when known."""
    f, unit = figures, figures["unit"]
    cells = f"cells of {f['cell_size']:g} {unit}" if unit != "cell sides" else "cells"
    return "\n".join(
        [
            f"landscape {f['size'][0]} x {f['size'][1]} {cells}, {f['steps']} steps in {f['seconds']:.1f} s",
            f"heights moved: {f['eroded_volume']:.4g} cubic {unit} eroded, {f['deposited_volume']:.4g} "
            f"deposited; deepest incision {f['deepest_incision']:.3g} {unit}, "
            f"highest deposit {f['highest_deposit']:.3g} {unit}",
            f"water: {f['water_volume']:.4g} cubic {unit}, {100 * f['wet_share']:.1f} % of cells wet, "
            f"{f['suspended_sediment']:.4g} cubic {unit} in suspension" + _river_text(f["river_reaches_drain"]),
            f"vegetation cover: {100 * f['vegetation_cover_start']:.1f} % -> "
            f"{100 * f['vegetation_cover_end']:.1f} %",
            f"mean soil depth: {f['soil_depth_start']:.3g} -> {f['soil_depth_end']:.3g} {unit}",
        ] + ([] if budget is None else [budget.text()])
    )


def _river_text(reaches: bool | None) -> str:
    if reaches is None:
        return ""
    return "; the river " + ("reaches the drain" if reaches else "does not reach the drain")


WET_DEPTH = 1e-3
"""Water at least this deep makes a cell wet for the river's path."""


def river_path(land: Landscape) -> NDArray[np.bool_]:
    """The river source and the wet cells joined to it through wet edge
    neighbours, across the wrapping edges too (the source counts even when a
    step's flow has just emptied it: the river refills it at every step);
    all False without a river."""
    wet = land.water >= WET_DEPTH
    path = np.zeros_like(wet)
    if not land.river:
        return path
    sx, sy = land.size_x, land.size_y
    source = (sx // 2, sy // 16)
    path[source] = True
    queue = deque([source])
    while queue:
        x, y = queue.popleft()
        for nx, ny in (((x + 1) % sx, y), (x, (y + 1) % sy), ((x - 1) % sx, y), (x, (y - 1) % sy)):
            if wet[nx, ny] and not path[nx, ny]:
                path[nx, ny] = True
                queue.append((nx, ny))
    return path


def river_reaches_drain(land: Landscape) -> bool:
    """True when the river's wet path runs from the source into the row above
    the drain (the drain rows themselves are emptied at every step)."""
    drain = (15 * land.size_y) // 16
    return bool(river_path(land)[:, drain - 1].any())
