"""Figures of a run from one landscape to a later one, and their text form."""

from __future__ import annotations

from typing import Any

import numpy as np

from .state import Landscape


def summarize(start: Landscape, end: Landscape, seconds: float) -> dict[str, Any]:
    """Figures of a run from ``start`` to ``end``; heights and volumes in cell units."""
    change = end.height - start.height
    cells = change.size
    return {
        "size": [end.size_x, end.size_y],
        "steps": end.step - start.step,
        "seconds": round(seconds, 2),
        "eroded_volume": float(-change[change < 0].sum()),
        "deposited_volume": float(change[change > 0].sum()),
        "deepest_incision": float(-min(change.min(), 0.0)),
        "highest_deposit": float(max(change.max(), 0.0)),
        "water_volume": end.water_volume(),
        "wet_share": float(np.mean(end.water > 1e-3)),
        "suspended_sediment": float(end.sediment.sum()),
        "vegetation_cover_start": float(start.vegetation.sum() / cells),
        "vegetation_cover_end": float(end.vegetation.sum() / cells),
        "soil_depth_start": float(start.soil_depth().mean()),
        "soil_depth_end": float(end.soil_depth().mean()),
    }


def summary_text(figures: dict[str, Any]) -> str:
    f = figures
    return "\n".join(
        [
            f"landscape {f['size'][0]} x {f['size'][1]}, {f['steps']} steps in {f['seconds']:.1f} s",
            f"heights moved: {f['eroded_volume']:.1f} eroded, {f['deposited_volume']:.1f} "
            f"deposited (cell volumes); deepest incision {f['deepest_incision']:.2f}, "
            f"highest deposit {f['highest_deposit']:.2f}",
            f"water: volume {f['water_volume']:.1f}, {100 * f['wet_share']:.1f} % of cells wet, "
            f"{f['suspended_sediment']:.2f} in suspension",
            f"vegetation cover: {100 * f['vegetation_cover_start']:.1f} % -> "
            f"{100 * f['vegetation_cover_end']:.1f} %",
            f"mean soil depth: {f['soil_depth_start']:.3f} -> {f['soil_depth_end']:.3f}",
        ]
    )
