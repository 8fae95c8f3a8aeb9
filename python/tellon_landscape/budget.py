"""The water and material budget of a run, in the units of its terrain file.

The budget is that of the file's own cells.  Water: what they held at the
start, plus rain, the sea's top-up and the river's source, is what they hold
at the end plus what evaporated, what left through the outlets (the open
edges' pad among them) and the river's drain, and what crossed their border
into the mirrored pad and is still there.  Material: the ground the processes
took from the file's cells (eroded less deposited, with the volume a fixed
base level added or removed) is what their water holds more in suspension and
as regolith, plus what left with the water through the outlets and the
drain, plus what crossed the border into the pad (as ground, regolith or
sediment) and is still there.  Where the forcing acts on the pad too
(evaporation, the sea or a base level there, whose share of the pad the
engine does not count apart), the budget is that of the whole grid and says
so.  Each balance's ``residual`` is what the books do not explain: the
rounding of the model's arithmetic, about 1e-15 of the volumes moved.
"""

from __future__ import annotations

import json
from collections.abc import Mapping
from dataclasses import asdict, dataclass
from pathlib import Path
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

from .actions import Actions, with_edge_outlets
from .forcing import file_cells
from .source_grid import SourceGrid, linear_units
from .state import Landscape

FILE_CELLS = "the file's cells"
WHOLE_GRID = "the whole grid"

WATER_IN = ("rain", "sea_water", "river_source")
WATER_OUT = ("evaporation", "outlet_water", "river_water")
CARRIED = ("outlet_regolith", "outlet_sediment", "river_regolith", "river_sediment")
FLUX_MEANINGS = {
    "rain": "rain", "sea_water": "water added by the sea", "river_source": "water of the river's source",
    "evaporation": "water evaporated", "outlet_water": "water out through the outlets",
    "river_water": "water out through the river's drain", "uplift": "ground raised by uplift",
    "base_level": "ground added (negative: removed) by the fixed base level",
    "outlet_regolith": "regolith out through the outlets", "outlet_sediment": "sediment out through the outlets",
    "river_regolith": "regolith out through the river's drain",
    "river_sediment": "sediment out through the river's drain",
}
"""The budget's terms that add up over the steps, volumes the actions and the river moved, and their meaning."""
FLUXES = tuple(FLUX_MEANINGS)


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
    border_water: float
    """Water that crossed the border into the pad and is there at the end (negative: came from it)."""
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
    border_material: float
    """Ground, regolith and sediment the pad gained across the border (negative: lost to the file)."""
    unit: str
    region: str = FILE_CELLS
    sea_cells: int = 0
    """Cells of the region below the sea level at the start (never outlets)."""
    outlet_cells: int = 0
    """Outlet cells of the whole grid (the pad of open edges included)."""

    @property
    def water_in(self) -> float:
        """Rain, the sea's top-up, the river's source, and water from the pad."""
        return self.rain + self.sea_water + self.river_source + max(-self.border_water, 0.0)

    @property
    def water_left(self) -> float:
        """Water out through the outlets and the drain, and into the pad."""
        return self.outlet_water + self.river_water + max(self.border_water, 0.0)

    @property
    def water_residual(self) -> float:
        """Water in less water out less the change of the water held."""
        return (self.water_in - self.evaporation - self.water_left) - (self.water_end - self.water_start)

    @property
    def taken(self) -> float:
        """Ground the processes took away: eroded less deposited, with the base level's volume."""
        return self.eroded - self.deposited + self.base_level

    @property
    def material_residual(self) -> float:
        """Ground taken by the processes less what the water holds more and carried away."""
        held = (self.suspended_end - self.suspended_start) + (self.regolith_end - self.regolith_start)
        return self.taken - held - self.carried_out

    @property
    def carried_out(self) -> float:
        """Material out through the outlets and the drain, and into the pad."""
        return sum(getattr(self, name) for name in CARRIED) + self.border_material

    def water_error(self) -> float:
        """:attr:`water_residual` relative to the largest water volume of the books."""
        scale = max(self.water_in, self.water_start, self.water_end, self.evaporation, self.water_left)
        return abs(self.water_residual) / scale if scale > 0 else 0.0

    def material_error(self) -> float:
        """:attr:`material_residual` relative to the largest material volume of the books."""
        scale = max(self.eroded, self.deposited, abs(self.base_level), self.suspended_start,
                    self.suspended_end, self.regolith_start, self.regolith_end, abs(self.carried_out))
        return abs(self.material_residual) / scale if scale > 0 else 0.0

    def shares(self) -> dict[str, float] | None:
        """Of the water held at the start and come in: the shares that left, evaporated
        and are held at the end (they add up to 1; None without any water)."""
        water = self.water_start + self.water_in
        if not water > 0:
            return None
        return {"left": self.water_left / water, "evaporated": self.evaporation / water,
                "held": self.water_end / water}

    def as_dict(self) -> dict[str, Any]:
        """Every term, the residuals and the shares, with the unit: the content of ``budget.json``."""
        volume = f"cubic {self.unit}"
        terms = asdict(self)
        water = {name: terms[name] for name in (
            "water_start", *WATER_IN, "evaporation", "outlet_water", "river_water", "border_water", "water_end")}
        water.update(residual=self.water_residual, relative_residual=self.water_error())
        material = {name: terms[name] for name in (
            "eroded", "deposited", "base_level", "suspended_start", "suspended_end", "regolith_start",
            "regolith_end", *CARRIED, "border_material")}
        material.update(uplift=self.uplift, residual=self.material_residual,
                        relative_residual=self.material_error())
        return {"region": self.region, "units": volume, "sea_cells": self.sea_cells,
                "outlet_cells": self.outlet_cells, "water": water, "material": material,
                "water_shares": self.shares()}

    def text(self) -> str:
        """The summary's lines: where the water and the eroded material went."""
        unit = f"cubic {self.unit}"
        shares = self.shares()
        share = "" if shares is None else (
            f"; of the water there and come in, {100 * shares['left']:.1f} % left, "
            f"{100 * shares['evaporated']:.1f} % evaporated, {100 * shares['held']:.1f} % is held")
        suspended = self.suspended_end - self.suspended_start
        regolith = self.regolith_end - self.regolith_start
        return "\n".join([
            f"budget of {self.region} ({self.sea_cells} sea cells; {self.outlet_cells} outlet cells, "
            f"open edges included), in {unit}:",
            f"water: {self.water_start:.4g} held at the start, {self.rain:.4g} of rain in, "
            f"{self.sea_water:.4g} from the sea" + self._river_text() + f", {self.water_left:.4g} out through "
            f"the outlets and across the border, {self.evaporation:.4g} evaporated, {self.water_end:.4g} held "
            f"at the end{share}",
            f"the ground lost {self.taken:.4g} net (eroded less deposited): {suspended:.4g} more in "
            f"suspension, {regolith:.4g} more as regolith in the water, {self.carried_out:.4g} carried out "
            f"through the outlets and across the border",
            f"budget residuals: water {self.water_residual:.3g} (relative {self.water_error():.1e}), "
            f"material {self.material_residual:.3g} (relative {self.material_error():.1e})",
        ])

    def _river_text(self) -> str:
        if self.river_source == 0 and self.river_water == 0:
            return ""
        return f", {self.river_source:.4g} from the river's source ({self.river_water:.4g} of it out its drain)"

    def table(self) -> str:
        """Both balances as aligned lines of text."""
        unit = f"cubic {self.unit}"

        def line(label: str, value: float) -> str:
            return f"  {label:<50}{value:>16.6g}"

        return "\n".join([
            f"water budget ({unit}, {self.region}; {self.sea_cells} sea cells, {self.outlet_cells} outlet cells):",
            line("held at the start", self.water_start),
            line("+ rain", self.rain),
            line("+ sea top-up", self.sea_water),
            line("+ river source", self.river_source),
            line("- evaporated", self.evaporation),
            line("- out through the outlets", self.outlet_water),
            line("- out through the river's drain", self.river_water),
            line("- across the border into the pad, net", self.border_water),
            line("= held at the end", self.water_end),
            line(f"residual (relative {self.water_error():.1e})", self.water_residual),
            f"material budget ({unit}, {self.region}):",
            line("eroded", self.eroded),
            line("- deposited", self.deposited),
            line("+ added (-: removed) by the fixed base level", self.base_level),
            line("= taken from the ground", self.taken),
            line("in suspension: more than at the start", self.suspended_end - self.suspended_start),
            line("as regolith in the water: more than at the start", self.regolith_end - self.regolith_start),
            line("out through the outlets", self.outlet_regolith + self.outlet_sediment),
            line("out through the river's drain", self.river_regolith + self.river_sediment),
            line("across the border into the pad, net", self.border_material),
            line(f"residual (relative {self.material_error():.1e})", self.material_residual),
            f"  (uplift raised the ground by {self.uplift:.6g} {unit} besides)",
        ])


BUDGET_FILE = "budget.json"


def write_budget(folder: Path, budget: Budget) -> Path:
    """``budget.json`` in ``folder``: every term of ``budget``, its unit and residuals."""
    path = folder / BUDGET_FILE
    path.write_text(json.dumps(budget.as_dict(), indent=2) + "\n")
    return path


def run_budget(start: Landscape, end: Landscape, totals: Mapping[str, float],
               actions: Actions | None = None, raised: ArrayLike | None = None) -> Budget:
    """The water and material budget of a run, over the file's own cells.

    Parameters
    ----------
    start, end : Landscape
        The landscape the run began from and the one it reached (the same grid).
    totals : mapping of str to float
        The volumes the run's actions and the river moved, in cell units, by the
        keys of ``fields.TOTALS`` (``RunResult.totals``); missing keys count 0.
    actions : Actions, optional
        The run's actions: where they act decides whether the budget can be the
        file's cells' (it is the whole grid's, and says so, where evaporation, the
        sea or a base level act on the pad); their uplift is left out of the
        eroded and deposited volumes.
    raised : array_like, optional
        The rise of every cell that uplift gave over the run, in cell units, for a
        run whose uplift changed (a schedule); default the actions' uplift times
        the steps.

    Returns
    -------
    Budget
        Every term in cubic file units (cell volumes for a landscape not made from
        a file), with the residuals of both balances.
    """
    volume = _cell_volume(end)
    return budget_between(start, end, {name: float(totals.get(name, 0.0)) * volume for name in FLUXES},
                          actions, raised)


def budget_between(start: Landscape, end: Landscape, moved: Mapping[str, float],
                   actions: Actions | None = None, raised: ArrayLike | None = None) -> Budget:
    """The budget from ``start`` to ``end`` (the same grid, later) given the
    volumes the actions and the river ``moved`` meanwhile in cubic file units
    (keys of :data:`FLUXES`); ``raised`` as for :func:`run_budget`."""
    actions = with_edge_outlets(end, actions) or Actions()
    volume = _cell_volume(end)
    whole = end.source_grid is None or _acts_on_pad(actions, ~file_cells(end))
    inside = np.ones((end.size_x, end.size_y), dtype=bool) if whole else file_cells(end)
    pad = ~inside
    if raised is None:
        raised = 0.0 if actions.uplift is None else np.asarray(actions.uplift, dtype=np.float64) * (end.step - start.step)
    ground = np.broadcast_to(end.height - start.height - np.asarray(raised, dtype=np.float64), inside.shape)
    change = ground[inside]

    def held(land: Landscape, cells: NDArray[np.bool_], name: str) -> float:
        return float(getattr(land, name)[cells].sum()) * volume

    def gained(cells: NDArray[np.bool_], name: str) -> float:
        return held(end, cells, name) - held(start, cells, name)

    return Budget(
        **{name: float(moved.get(name, 0.0)) for name in FLUXES},
        water_start=held(start, inside, "water"),
        water_end=held(end, inside, "water"),
        border_water=gained(pad, "water"),
        eroded=float(-change[change < 0].sum()) * volume + 0.0,
        deposited=float(change[change > 0].sum()) * volume,
        suspended_start=held(start, inside, "sediment"),
        suspended_end=held(end, inside, "sediment"),
        regolith_start=held(start, inside, "regolith"),
        regolith_end=held(end, inside, "regolith"),
        border_material=float(ground[pad].sum()) * volume + gained(pad, "sediment") + gained(pad, "regolith"),
        unit="cell sides" if end.source_grid is None else linear_units(end.source_grid.crs),
        region=WHOLE_GRID if whole else FILE_CELLS,
        sea_cells=int(np.count_nonzero(start.height[inside] < _sea_levels(actions, inside.shape)[inside])),
        outlet_cells=0 if actions.outlets is None else int(np.count_nonzero(actions.outlets)),
    )


def _cell_volume(land: Landscape) -> float:
    grid = land.source_grid or SourceGrid()
    return grid.cell_size**2 * grid.units_per_cell_height


def _acts_on_pad(actions: Actions, pad: NDArray[np.bool_]) -> bool:
    """Whether rain, evaporation, the sea or a base level acts on a cell of ``pad``."""
    if not pad.any():
        return False
    amounts = [np.broadcast_to(value, pad.shape)[pad] for value in (actions.rain, actions.evaporation)
               if value is not None]
    levels = [np.broadcast_to(value, pad.shape)[pad] for value in (actions.sea_level, actions.base_level)
              if value is not None]
    return any((values > 0).any() for values in amounts) or any((~np.isnan(values)).any() for values in levels)


def _sea_levels(actions: Actions, shape: tuple[int, ...]) -> NDArray[np.float64]:
    level = np.nan if actions.sea_level is None else actions.sea_level
    return np.broadcast_to(np.asarray(level, dtype=np.float64), shape)
