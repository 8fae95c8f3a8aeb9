"""The options of a run on a terrain file that say where water comes from and
where it goes: rain, uplift and evaporation (numbers or rasters of the file's
grid), the sea level, outlets and a fixed base level; and the budget line of
the summary."""

from __future__ import annotations

import argparse
import math
from pathlib import Path
from typing import Any

import numpy as np

from ..budget import Budget
from ..actions import Actions
from ..errors import InvalidInputError
from ..forcing import hydrology_actions, outlet_cells, read_map
from ..schedule import FORCINGS, read_schedule
from ..source_grid import SourceGrid
from ..state import Landscape
from ..terrain.heightmap import Heightmap
from .options import finite_number, rate_value


def number_or_map(text: str) -> float | Path:
    """An argparse type: a finite number >= 0, or the path of a raster."""
    try:
        value = float(text)
    except ValueError:
        return Path(text)
    if not math.isfinite(value) or value < 0:
        raise argparse.ArgumentTypeError(f"expected a finite number >= 0 or a raster, got {text}")
    return value


def add_hydrology_options(group: Any) -> None:
    """--rain, --uplift, --evaporation, --sea-level, --outlet, --outlets, --base-level, --protect and --schedule."""
    group.add_argument("--rain", type=number_or_map, default=0.0, metavar="R|RASTER",
                       help="water depth added each step, in the file's height units: one number for "
                       "every cell, or a precipitation raster of the file's grid (default 0: only the "
                       "starting water flows)")
    group.add_argument("--uplift", type=number_or_map, default=None, metavar="U|RASTER",
                       help="rise of the rock and the surface each step, in the file's height units: a "
                       "number or an uplift raster of the file's grid (default: none)")
    group.add_argument("--evaporation", type=rate_value, default=None, metavar="D",
                       help="water depth taken away each step, never below none (default: none)")
    group.add_argument("--sea-level", type=finite_number, default=None, metavar="H",
                       help="height in the file's units below which cells are kept filled with water "
                       "up to it at the start of every step (default: no sea)")
    group.add_argument("--outlet", type=finite_number, nargs=2, action="append", default=None,
                       metavar=("X", "Y"), help="a cell that water and sediment leave through (as at "
                       "open edges): easting and northing for a georeferenced file, else column and "
                       "row; may be given more than once")
    group.add_argument("--outlets", type=Path, default=None, metavar="RASTER",
                       help="a raster of the file's grid whose cells other than 0 are outlets")
    group.add_argument("--base-level", action="store_true",
                       help="hold the surface of the outlet cells at its starting height (a fixed "
                       "base level)")
    group.add_argument("--protect", type=Path, default=None, metavar="RASTER",
                       help="a raster of the file's grid whose cells other than 0 erosion and deposition "
                       "never change: their surface is held at its starting height (roads, a town, a "
                       "sculpted peak; default: none)")
    group.add_argument("--schedule", type=Path, default=None, metavar="CSV",
                       help="forcing that changes during the run: a table whose header is step and any "
                       "of rain, uplift, evaporation, sea_level, and a row for each step of the "
                       "landscape from which those take new values, in the units of these options (an "
                       "empty cell keeps a value, none switches it off); the options above hold until "
                       "the first step named (default: the same forcing all run)")


def actions_from(args: argparse.Namespace, start: Landscape, **forcing: Any) -> Actions:
    """The per-step actions the hydrology options of ``args`` ask for on ``start``,
    ``forcing`` (rain, uplift, evaporation, sea_level) in place of the options';
    errors name the option."""
    given = {"rain": args.rain, "uplift": args.uplift, "evaporation": args.evaporation,
             "sea_level": args.sea_level, **forcing}
    try:
        return hydrology_actions(
            start, rain=_amount(given["rain"], start, "--rain"), uplift=_amount(given["uplift"], start, "--uplift"),
            evaporation=given["evaporation"], outlets=_outlets(args, start), base_level=args.base_level,
            sea_level=given["sea_level"],
            protect=None if args.protect is None else read_map(args.protect, start, "--protect") != 0)
    except InvalidInputError as error:
        name, _, rest = str(error).partition(": ")
        raise InvalidInputError(f"--{name.replace('_', '-')}: {rest}" if name in KEYWORDS else str(error)) from None


def schedule_from(args: argparse.Namespace, start: Landscape) -> dict[int, Actions] | None:
    """The actions from each step that ``--schedule`` names on: the options' forcing
    with the table's changes up to that step; None without a schedule."""
    if args.schedule is None:
        return None
    table = read_schedule(args.schedule)
    base = {name: getattr(args, name) for name in FORCINGS}
    try:
        return {step: actions_from(args, start, **table.forcing_at(step, base)) for step in table.changes}
    except InvalidInputError as error:
        raise InvalidInputError(f"--schedule {args.schedule}: {error}") from None


KEYWORDS = ("rain", "uplift", "evaporation", "sea_level", "outlets", "base_level", "protect")


def _amount(value: float | Path | None, start: Landscape, option: str) -> Any:
    if isinstance(value, Path):
        return read_map(value, start, option)
    if isinstance(value, np.ndarray):  # a map of the file's grid, as the BMI model sets one
        return value
    return value or None


def _outlets(args: argparse.Namespace, start: Landscape) -> Any:
    """The cells of --outlets and --outlet as a mask of the file's grid, None without either."""
    masks = []
    if args.outlets is not None:
        masks.append(read_map(args.outlets, start, "--outlets") != 0)
    if args.outlet:
        try:
            cells = outlet_cells(start, [tuple(point) for point in args.outlet])
        except InvalidInputError as error:
            raise InvalidInputError(f"--outlet: {str(error).partition(': ')[2]}") from None
        grid = start.source_grid or SourceGrid()
        masks.append(Heightmap.from_grid(grid.crop(cells)) if start.source_grid is not None else cells)
    return np.logical_or.reduce(masks) if masks else None


def budget_text(budget: Budget) -> str:
    """The summary's lines of where the water and the eroded material went, in the file's units."""
    unit = f"cubic {budget.unit}"
    shares = budget.shares()
    share = "" if shares is None else (
        f"; of the water there and come in, {100 * shares['left']:.1f} % left, "
        f"{100 * shares['evaporated']:.1f} % evaporated, {100 * shares['held']:.1f} % is held")
    suspended = budget.suspended_end - budget.suspended_start
    regolith = budget.regolith_end - budget.regolith_start
    return "\n".join([
        f"budget of {budget.region} ({budget.sea_cells} sea cells; {budget.outlet_cells} outlet cells, "
        f"open edges included), in {unit}:",
        f"water: {budget.water_start:.4g} held at the start, {budget.rain:.4g} of rain in, "
        f"{budget.sea_water:.4g} from the sea, {budget.water_left:.4g} out through the outlets and "
        f"across the border, {budget.evaporation:.4g} evaporated, {budget.water_end:.4g} held at the end{share}",
        f"the ground lost {budget.taken:.4g} net (eroded less deposited): {suspended:.4g} more in "
        f"suspension, {regolith:.4g} more as regolith in the water, {budget.carried_out:.4g} carried out "
        f"through the outlets and across the border",
        f"budget residuals: water {budget.water_residual:.3g} (relative {budget.water_error():.1e}), "
        f"material {budget.material_residual:.3g} (relative {budget.material_error():.1e})",
    ])
