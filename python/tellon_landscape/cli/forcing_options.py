"""The options of a run on a terrain file that say where water comes from and
where it goes: rain, uplift and evaporation (numbers or rasters of the file's
grid), the sea level, outlets and a fixed base level; and the budget line of
the summary."""

from __future__ import annotations

import argparse
import math
from collections.abc import Mapping
from pathlib import Path
from typing import Any

import numpy as np
from numpy.typing import NDArray

from ..actions import Actions, with_edge_outlets
from ..errors import HeightmapFileError, InvalidInputError
from ..forcing import file_cells, hydrology_actions, outlet_cells, read_map
from ..holding import protected_cells
from ..schedule import FORCINGS, Schedule, read_schedule
from ..source_grid import SourceGrid, linear_units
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
    """--rain, --uplift, --evaporation, --sea-level, --outlet, --outlets, --base-level, --protect, --schedule and --forcing-on-pad."""
    group.add_argument("--rain", type=number_or_map, default=None, metavar="R|RASTER",
                       help="water depth added each step on the file's cells, in the file's height units: "
                       "one number for every cell, or a precipitation raster of the file's grid (default 0: "
                       "only the starting water flows)")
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
                       "empty cell keeps a value, none switches it off, a rain or uplift cell may name a "
                       "raster of the file's grid, from the table's folder); the options above hold until "
                       "the first step named; the landscape file carries it, so resume goes on in its "
                       "period (default: the same forcing all run)")
    group.add_argument("--forcing-on-pad", action="store_true",
                       help="let rain, evaporation and the sea act on the mirrored pad too (default: "
                       "on the file's cells only; the budget is then that of the whole grid)")


def actions_from(args: argparse.Namespace, start: Landscape, **forcing: Any) -> Actions:
    """The per-step actions the hydrology options of ``args`` ask for on ``start``,
    ``forcing`` (rain, uplift, evaporation, sea_level, and protect: a mask of the
    file's grid) in place of the options'; errors name the option."""
    given = {"rain": args.rain, "uplift": args.uplift, "evaporation": args.evaporation,
             "sea_level": args.sea_level, "protect": args.protect, **forcing}
    try:
        return hydrology_actions(
            start, rain=_amount(given["rain"], start, "--rain"), uplift=_amount(given["uplift"], start, "--uplift"),
            evaporation=given["evaporation"], outlets=_outlets(args, start), base_level=args.base_level,
            sea_level=given["sea_level"], protect=_protected(given["protect"], start),
            on_pad=args.forcing_on_pad)
    except InvalidInputError as error:
        name, _, rest = str(error).partition(": ")
        raise InvalidInputError(f"--{name.replace('_', '-')}: {rest}" if name in KEYWORDS else str(error)) from None


def schedule_from(args: argparse.Namespace, start: Landscape, **kept: Any) -> dict[int, Actions] | None:
    """The actions from each step that ``--schedule`` names on: the options' forcing
    (``kept`` in place of some, as :func:`actions_from` takes them) with the table's
    changes up to that step; None without a schedule."""
    if args.schedule is None:
        return None
    table = _rasters_read(read_schedule(args.schedule), args.schedule, start)
    base = {name: getattr(args, name) for name in FORCINGS}
    periods = {}
    for step in table.changes:
        try:
            periods[step] = actions_from(args, start, **kept, **table.forcing_at(step, base))
        except InvalidInputError as error:
            raise InvalidInputError(f"--schedule {args.schedule}: step {step}: {error}") from None
    return periods


def _rasters_read(table: Schedule, path: Path, start: Landscape) -> Schedule:
    """``table`` with the rasters it names read (each once) as maps of ``start``'s file grid."""
    read: dict[Path, Any] = {}
    changes: dict[int, dict[str, Any]] = {}
    for step, change in table.changes.items():
        changes[step] = dict(change)
        for name, value in change.items():
            if isinstance(value, Path):
                try:
                    changes[step][name] = read[value] if value in read else read_map(value, start, name)
                except (InvalidInputError, HeightmapFileError) as error:
                    raise type(error)(f"--schedule {path}: step {step}: {error}") from None
                read[value] = changes[step][name]
    return Schedule(changes)


KEYWORDS = ("rain", "uplift", "evaporation", "sea_level", "outlets", "base_level", "protect")

FORCING_OPTIONS = ("rain", "uplift", "evaporation", "sea_level", "outlet", "outlets", "base_level", "protect",
                   "forcing_on_pad")
"""The options of :func:`add_hydrology_options`, by their names in the parsed arguments."""


def _amount(value: float | Path | None, start: Landscape, option: str) -> Any:
    if isinstance(value, Path):
        return read_map(value, start, option)
    if isinstance(value, np.ndarray):  # a map of the file's grid, as the BMI model sets one
        return value
    return value or None


def _protected(value: Path | np.ndarray | None, start: Landscape) -> Any:
    """The cells of --protect (or a mask of them) as a mask of the file's grid, None without."""
    if isinstance(value, Path):
        return read_map(value, start, "--protect") != 0
    return value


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


def forcing_text(actions: Actions, land: Landscape) -> str:
    """The actions of a run on ``land`` in a few words, in the file's units."""
    grid = land.source_grid or SourceGrid()
    unit = "cell sides" if land.source_grid is None else linear_units(grid.crs)
    inside = file_cells(land)
    words = [f"{label} {_amount_words(value, inside, grid, unit)}{every}" for label, value, every in (
        ("rain", actions.rain, " a step"), ("uplift", actions.uplift, " a step"),
        ("evaporation", actions.evaporation, " a step"), ("sea level", actions.sea_level, ""))
        if value is not None]
    outlets = with_edge_outlets(land, actions).outlets  # type: ignore[union-attr]
    if outlets is not None:
        edges = " (the open edges' among them)" if land.edge_outlets() is not None else ""
        words.append(f"{int(np.count_nonzero(outlets))} outlet cells{edges}")
    if outlets is not None and actions.base_level is not None and (~np.isnan(actions.base_level[outlets])).any():
        words.append("a fixed base level on them")
    protected = protected_cells(land, actions)
    if protected is not None:
        words.append(f"{int(np.count_nonzero(protected & inside))} protected cells held at their starting height")
    return ", ".join(words) if words else "none"


def schedule_text(schedule: Mapping[int, Actions], land: Landscape) -> str:
    """The steps at which a schedule changes the forcing of a run from ``land``, and the period it starts in."""
    steps = sorted(schedule)
    earlier = [step for step in steps if step <= land.step]
    where = f"the run starts in the period from step {earlier[-1]}" if earlier else "the run starts before the first"
    return f"the forcing changes at step{'s' if len(steps) > 1 else ''} {', '.join(map(str, steps))} ({where})"


def _amount_words(value: Any, inside: NDArray[np.bool_], grid: SourceGrid, unit: str) -> str:
    """One amount in the file's units, or "a map" of them; NaN and the pad left out."""
    values = np.broadcast_to(np.asarray(value, dtype=np.float64), inside.shape)[inside]
    values = grid.to_file_units(values[~np.isnan(values)])
    if values.size and (values == values[0]).all():
        return f"{values[0]:g} {unit}"
    return f"a map of {values.min():g} to {values.max():g} {unit}" if values.size else "none"


def no_water_text(start: Landscape, actions: Actions) -> str | None:
    """One line saying that no water can ever flow in a run of ``actions`` from
    ``start``, and which option adds some; None when water flows."""
    rain = actions.rain is not None and np.any(np.asarray(actions.rain) > 0)
    if rain or actions.sea_level is not None or start.river or np.any(start.water > 0):
        return None
    return ("warning: no water flows in this run (no rain, no starting water, no river, no sea): nothing "
            "erodes but the slopes; give --rain R, a depth of water a step in the file's height units")
