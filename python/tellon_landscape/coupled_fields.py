"""The state a coupling framework sees: names (CSDMS Standard Names where one
exists, the model's own otherwise), unit kinds and meanings, shared by the
BMI model and the Landlab component."""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
from numpy.typing import NDArray

from .engine import Simulation

FloatArray = NDArray[np.float64]


@dataclass(frozen=True)
class Variable:
    """A variable of the coupling faces: what it is in the model, its unit kind and its BMI grid."""

    field: str
    """The Landscape array it is read from, or the forcing it sets."""
    kind: str
    """"length" (the file's height unit) or "1" (a share)."""
    grid: int
    doc: str


STATE_VARIABLES = {
    "topographic__elevation": Variable("height", "length", 0, "surface height"),
    "surface_water__depth": Variable("water", "length", 0, "depth of the water on the ground"),
    "soil__depth": Variable("soil", "length", 0, "topsoil and subsoil thickness"),
    "sediment__depth": Variable("sediment", "length", 0, "material suspended in the water, as a depth"),
    "regolith__depth": Variable("regolith", "length", 0, "loose layer the water keeps stirred up"),
    "vegetation__cover_fraction": Variable("vegetation", "1", 0, "plant cover, 0 to 1"),
}
"""What the engine's state offers, by name; grid 0 is the file's (or the Landlab grid's) cells."""


def state_field(simulation: Simulation, field: str) -> FloatArray:
    """The per-cell array [x, y] of a state variable's ``field`` in cell units."""
    if field == "soil":
        soil: FloatArray = simulation.get("topsoil").sum(axis=2) + simulation.get("subsoil").sum(axis=2)
        return soil
    if field in ("sediment", "regolith"):
        total: FloatArray = simulation.get(field).sum(axis=2)
        return total
    return simulation.get(field)


__all__ = ["STATE_VARIABLES", "Variable", "state_field"]
