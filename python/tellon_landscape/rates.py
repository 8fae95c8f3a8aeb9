"""Process rates handed to erode with every call."""

from __future__ import annotations

import dataclasses
from dataclasses import dataclass


@dataclass(frozen=True)
class Rates:
    """Rates of the processes, in erode's order.

    Heights are in units of a cell's side; ``delta_t`` is the length of one
    step in the model's time unit, and every rate below acts per unit time,
    so halving ``delta_t`` and doubling the steps covers the same time.
    """

    delta_t: float = 0.1
    """Length of one step. Water flow accelerates by 9.81 * slope * delta_t per
    step; above about 0.1 the outflow rates overshoot and the water sloshes."""

    erosion_constant: float = 3.0
    """Carrying power of flowing water per unit speed and slope: how much soil
    and rock running water takes up before it deposits."""

    max_penetration_depth: float = 0.2
    """Greatest thickness of the loose regolith layer that water keeps stirred
    up from the ground beneath it (the layer follows the depth up to this)."""

    inertial_erosion_constant: float = 0.5
    """Rate at which water running against a higher bank scrapes its wall."""

    downhill_creep_constant: float = 0.1
    """Rate of soil creep down slopes (scaled by the organic share)."""

    vegetation_spread_speed: float = 0.1
    """How fast plant cover grows, dies back and spreads to neighbours."""

    vegetation_base: float = 0.3
    """Soil quality that plants need to hold their own: cover grows where the
    organic (and fine-rock) content exceeds this and shrinks elsewhere."""

    organification_speed: float = 1.0
    """How fast plants weather soil rock one class finer and into organic matter."""

    soilification_speed: float = 1.0
    """How fast plants turn the bedrock under thin soil into new subsoil."""

    def erode_values(self) -> tuple[float, ...]:
        """The nine rates in the order of erode's parameters 2 to 10."""
        return tuple(float(getattr(self, field.name)) for field in dataclasses.fields(self))

    def replace(self, **changes: float) -> Rates:
        return dataclasses.replace(self, **changes)
