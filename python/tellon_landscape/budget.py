"""The water and material budget of a run, in the units of its terrain file.

Water: what the landscape held at the start, plus rain, the sea's top-up and
the river's source, is what it holds at the end plus what evaporated and what
left through the outlets and the river's drain.  Material: the ground the
processes took away (eroded less deposited, with the volume a fixed base level
added or removed) is what the water holds more in suspension and as regolith,
plus what left with the water through the outlets and the drain.  Both sums
are taken over the whole grid of the model, the pad around a file's cells
included, since water and material cross the border of the file's cells in
both directions.  Each balance's ``residual`` is what the books do not explain:
the rounding of the model's arithmetic, about 1e-15 of the volumes moved.
"""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import asdict, dataclass

import numpy as np
from numpy.typing import ArrayLike

from .source_grid import SourceGrid, linear_units
from .state import Landscape


@dataclass(frozen=True)
class Budget:
    """Volumes of a run in cubic file units (cell volumes for a landscape not made from a file)."""

    rain: float
    sea_water: float
    river_source: float
    water_start: float
    water_end: float
    evaporation: float
    outlet_water: float
    river_water: float
    eroded: float
    deposited: float
    uplift: float
    base_level: float
    suspended_start: float
    suspended_end: float
    regolith_start: float
    regolith_end: float
    outlet_regolith: float
    outlet_sediment: float
    river_regolith: float
    river_sediment: float
    unit: str

    @property
    def water_residual(self) -> float:
        """Water in less water out less the change of the water held."""
        came = self.rain + self.sea_water + self.river_source
        went = self.evaporation + self.outlet_water + self.river_water
        return came - went - (self.water_end - self.water_start)

    @property
    def material_residual(self) -> float:
        """Ground taken by the processes less what the water holds more and carried away."""
        taken = self.eroded - self.deposited + self.base_level
        held = (self.suspended_end - self.suspended_start) + (self.regolith_end - self.regolith_start)
        return taken - held - self.carried_out

    @property
    def carried_out(self) -> float:
        return self.outlet_regolith + self.outlet_sediment + self.river_regolith + self.river_sediment

    def water_error(self) -> float:
        """:attr:`water_residual` relative to the largest water volume of the books."""
        scale = max(self.rain, self.sea_water, abs(self.river_source), self.water_start, self.water_end,
                    self.evaporation, self.outlet_water, self.river_water)
        return abs(self.water_residual) / scale if scale > 0 else 0.0

    def material_error(self) -> float:
        """:attr:`material_residual` relative to the largest material volume of the books."""
        scale = max(self.eroded, self.deposited, abs(self.base_level), self.suspended_start,
                    self.suspended_end, self.regolith_start, self.regolith_end, self.carried_out)
        return abs(self.material_residual) / scale if scale > 0 else 0.0

    def rain_share_out(self) -> float | None:
        """Share of the rain that left through the outlets and the drain (None without rain)."""
        return (self.outlet_water + self.river_water) / self.rain if self.rain > 0 else None

    def as_dict(self) -> dict[str, float | str]:
        figures: dict[str, float | str] = dict(asdict(self))
        figures.update(water_residual=self.water_residual, material_residual=self.material_residual,
                       water_error=self.water_error(), material_error=self.material_error())
        return figures

    def table(self) -> str:
        """Both balances as aligned lines of text."""
        unit = f"cubic {self.unit}"

        def line(label: str, value: float) -> str:
            return f"  {label:<50}{value:>16.6g}"

        return "\n".join([
            f"water budget ({unit}, whole grid):",
            line("held at the start", self.water_start),
            line("+ rain", self.rain),
            line("+ sea top-up", self.sea_water),
            line("+ river source", self.river_source),
            line("- evaporated", self.evaporation),
            line("- out through the outlets", self.outlet_water),
            line("- out through the river's drain", self.river_water),
            line("= held at the end", self.water_end),
            line(f"residual (relative {self.water_error():.1e})", self.water_residual),
            f"material budget ({unit}, whole grid):",
            line("eroded", self.eroded),
            line("- deposited", self.deposited),
            line("+ added (-: removed) by the fixed base level", self.base_level),
            line("= taken from the ground", self.eroded - self.deposited + self.base_level),
            line("in suspension: more than at the start", self.suspended_end - self.suspended_start),
            line("as regolith in the water: more than at the start", self.regolith_end - self.regolith_start),
            line("out through the outlets", self.outlet_regolith + self.outlet_sediment),
            line("out through the river's drain", self.river_regolith + self.river_sediment),
            line(f"residual (relative {self.material_error():.1e})", self.material_residual),
            f"  (uplift raised the ground by {self.uplift:.6g} {unit} besides)",
        ])


def run_budget(start: Landscape, end: Landscape, totals: Mapping[str, float],
               uplift: ArrayLike | None = None) -> Budget:
    """The budget of a run from ``start`` to ``end`` whose actions added up to
    ``totals`` (cell units, keys of ``fields.TOTALS``; missing keys count 0);
    ``uplift`` is the run's uplift per step (cell units), which the eroded and
    deposited volumes leave out."""
    grid = end.source_grid or SourceGrid()
    volume = grid.cell_size**2 * grid.units_per_cell_height
    steps = end.step - start.step
    raised = 0.0 if uplift is None else np.asarray(uplift, dtype=np.float64) * steps
    change = end.height - start.height - raised
    total = {name: float(totals.get(name, 0.0)) * volume for name in (
        "rain", "sea_water", "river_source", "evaporation", "outlet_water", "river_water", "uplift",
        "base_level", "outlet_regolith", "outlet_sediment", "river_regolith", "river_sediment")}
    return Budget(
        water_start=start.water_volume() * volume,
        water_end=end.water_volume() * volume,
        eroded=float(-change[change < 0].sum()) * volume + 0.0,
        deposited=float(change[change > 0].sum()) * volume,
        suspended_start=float(start.sediment.sum()) * volume,
        suspended_end=float(end.sediment.sum()) * volume,
        regolith_start=float(start.regolith.sum()) * volume,
        regolith_end=float(end.regolith.sum()) * volume,
        unit="cell sides" if end.source_grid is None else linear_units(grid.crs),
        **total,
    )
