"""Figures of a run from one landscape to a later one, and their text form."""

from __future__ import annotations

from collections import deque
from collections.abc import Mapping
from typing import Any

import numpy as np
from numpy.typing import NDArray

from .budget import run_budget
from .state import Landscape


def summarize(start: Landscape, end: Landscape, seconds: float,
              totals: Mapping[str, float] | None = None) -> dict[str, Any]:
    """Figures of a run from ``start`` to ``end``; heights and volumes in cell
    units.  With the run's ``totals`` (of the engine: the path through erode
    does not see what its river drains) they also say where the eroded
    material went (see :mod:`tellon_landscape.budget`)."""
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
        "wet_share": float(np.mean(end.water >= WET_DEPTH)),
        "river_reaches_drain": river_reaches_drain(end) if end.river else None,
        "suspended_sediment": float(end.sediment.sum()),
        "vegetation_cover_start": float(start.vegetation.sum() / cells),
        "vegetation_cover_end": float(end.vegetation.sum() / cells),
        "soil_depth_start": float(start.soil_depth().mean()),
        "soil_depth_end": float(end.soil_depth().mean()),
    }
    if totals is not None and (not end.river or "river_water" in totals):  # erode hides the river's own
        budget = run_budget(start, end, totals)
        figures.update(
            regolith_gained=budget.regolith_end - budget.regolith_start,
            suspended_gained=budget.suspended_end - budget.suspended_start,
            carried_out=budget.carried_out,
            material_residual=budget.material_residual,
            water_residual=budget.water_residual,
        )
    return figures


def summary_text(figures: dict[str, Any]) -> str:
    f = figures
    return "\n".join(
        [
            f"landscape {f['size'][0]} x {f['size'][1]}, {f['steps']} steps in {f['seconds']:.1f} s",
            f"heights moved: {f['eroded_volume']:.1f} eroded, {f['deposited_volume']:.1f} "
            f"deposited (cell volumes); deepest incision {f['deepest_incision']:.2f}, "
            f"highest deposit {f['highest_deposit']:.2f}",
            f"water: volume {f['water_volume']:.1f}, {100 * f['wet_share']:.1f} % of cells wet, "
            f"{f['suspended_sediment']:.2f} in suspension" + _river_text(f["river_reaches_drain"]),
            f"vegetation cover: {100 * f['vegetation_cover_start']:.1f} % -> "
            f"{100 * f['vegetation_cover_end']:.1f} %",
            f"mean soil depth: {f['soil_depth_start']:.3f} -> {f['soil_depth_end']:.3f}",
        ] + ([] if "carried_out" not in f else [
            f"the eroded material less the deposited went: {f['suspended_gained']:.2f} into suspension, "
            f"{f['regolith_gained']:.2f} into regolith in the water, {f['carried_out']:.2f} out through "
            f"the drain and the outlets (residual {f['material_residual']:.2g})",
        ])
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
