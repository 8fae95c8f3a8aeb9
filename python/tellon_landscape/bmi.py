"""The model as a CSDMS Basic Model Interface (BMI 2.0) component.

A coupling framework (pymt, or a driver of your own) runs it as any BMI model::

    from tellon_landscape.bmi import Tellon

    model = Tellon()
    model.initialize("tellon.yaml")
    while model.get_current_time() < model.get_end_time():
        model.update()
    model.finalize()

The YAML file takes the keys of ``tellon-landscape erode`` without their
dashes (``sea-level`` or ``sea_level`` alike): ``input`` (a terrain file or a
landscape ``.npz``), ``steps`` (the end time, in steps; none runs for as long
as the driver asks), ``rain``, ``uplift``, ``evaporation`` (numbers or rasters
of the file's grid), ``sea-level``, ``outlets``, ``outlet``, ``base-level``,
``edges``, ``cell-size`` and the other terrain keys, every rate by its option
name (``delta-t``, ``erosion-constant``, ...), and ``threads``.  Paths are
taken relative to the YAML file's folder.

Values live on one ``uniform_rectilinear`` grid: the file's cells (its pad
cropped), rows from the south (the first row of a north-up raster is the
last row of the grid), with the file's cell size and the centre of its
south-west cell as origin; heights and depths in the file's units, the
forcings as depths per step.  Time is model time: one step is ``delta-t``.
"""

from __future__ import annotations

from .errors import require_extra

require_extra("coupling", "the BMI model")  # in one line, before the imports of bmipy and PyYAML fail

import argparse
import copy
import math
from collections.abc import Mapping
from dataclasses import dataclass
from pathlib import Path
from typing import Any, NoReturn

import numpy as np
import yaml
from bmipy import Bmi
from numpy.typing import NDArray

from .coupled_fields import STATE_VARIABLES, Variable, state_field
from .engine import Simulation, set_surface
from .errors import InvalidInputError, TellonLandscapeError
from .inputs import checked_threads
from .source_grid import SourceGrid, linear_units
from .state import Landscape

FloatArray = NDArray[np.float64]


FORCINGS = {
    "rain": Variable("rain", "length", 0, "water depth added each step"),
    "uplift": Variable("uplift", "length", 0, "rise of rock and surface each step"),
    "evaporation": Variable("evaporation", "length", 0, "water depth taken away each step"),
    "sea_level": Variable("sea_level", "length", 1, "height below which cells are kept filled with water"),
}
VARIABLES = {**STATE_VARIABLES, **FORCINGS}
INPUT_NAMES = ("topographic__elevation", *FORCINGS)
OUTPUT_NAMES = tuple(STATE_VARIABLES)

NODES, SCALAR = 0, 1
"""The grids: the file's cells, and the one value of the sea level."""

# The groups of erode's options that say what is run (the others say where results go).
_RUN_GROUPS = ("terrain", "water, sea and outlets", "process rates")


class Tellon(Bmi):
    """tellon's landscape evolution as a BMI 2.0 model (see the module's text)."""

    def __init__(self) -> None:
        self._simulation: Simulation | None = None

    # Setting up and running.

    def initialize(self, config_file: str | None = None) -> None:
        if config_file is None:
            raise InvalidInputError("config_file: the model needs a YAML file of its settings")
        try:
            self._start(read_config(Path(config_file)))
        except TellonLandscapeError as error:
            raise type(error)(f"{config_file}: {_without_dashes(str(error))}") from None

    def _start(self, config: _Config) -> None:
        from .cli import options
        from .cli.forcing_options import actions_from

        args = config.args
        if args.schedule is not None:
            raise InvalidInputError("schedule: the BMI model takes its forcing from set_value between updates")
        self._args = args
        self._rates = options.rates_from(args)
        self._first = config.landscape
        self._layout = _Layout.of(self._first)
        self._forcing = {name: self._initial_forcing(name) for name in FORCINGS}
        actions = actions_from(args, self._first)
        self._simulation = Simulation(self._first, self._rates, actions=actions, threads=config.threads)
        self._end = math.inf if config.steps is None else float(config.steps)

    def _initial_forcing(self, name: str) -> Any:
        from .forcing import read_map

        value = getattr(self._args, name)
        if name == "sea_level":
            return value
        if isinstance(value, Path):
            return read_map(value, self._first, f"--{name}")
        return np.full(self._layout.file_shape, 0.0 if value is None else float(value))

    def update(self) -> None:
        self._engine.advance(1)

    def update_until(self, time: float) -> None:
        """Advance by whole steps up to ``time`` (a step that would pass it is not run)."""
        steps = math.floor((time - self.get_current_time()) / self.get_time_step() + 1e-9)
        if steps < 0:
            raise InvalidInputError(f"time: {time:g} lies before the current time {self.get_current_time():g}")
        self._engine.advance(steps)

    def finalize(self) -> None:
        self._simulation = None

    @property
    def _engine(self) -> Simulation:
        if self._simulation is None:
            raise InvalidInputError("the model is not initialized: call initialize(config_file) first")
        return self._simulation

    # Time.

    def get_component_name(self) -> str:
        return "tellon"

    def get_start_time(self) -> float:
        return 0.0

    def get_current_time(self) -> float:
        return float(self._engine.step - self._first.step) * self.get_time_step()

    def get_end_time(self) -> float:
        return self._end * self.get_time_step()

    def get_time_step(self) -> float:
        return float(self._rates.delta_t)

    def get_time_units(self) -> str:
        return "1"

    # Variables.

    def get_input_item_count(self) -> int:
        return len(INPUT_NAMES)

    def get_output_item_count(self) -> int:
        return len(OUTPUT_NAMES)

    # bmipy annotates these tuple[str], meaning a tuple of names.
    def get_input_var_names(self) -> tuple[str, ...]:  # type: ignore[override]
        return INPUT_NAMES

    def get_output_var_names(self) -> tuple[str, ...]:  # type: ignore[override]
        return OUTPUT_NAMES

    def get_var_grid(self, name: str) -> int:
        return _variable(name).grid

    def get_var_type(self, name: str) -> str:
        _variable(name)
        return "float64"

    def get_var_units(self, name: str) -> str:
        return self._layout.unit if _variable(name).kind == "length" else "1"

    def get_var_itemsize(self, name: str) -> int:
        _variable(name)
        return 8

    def get_var_nbytes(self, name: str) -> int:
        return self.get_var_itemsize(name) * self.get_grid_size(self.get_var_grid(name))

    def get_var_location(self, name: str) -> str:
        return "node" if _variable(name).grid == NODES else "none"

    def get_value(self, name: str, dest: NDArray[Any]) -> NDArray[Any]:
        dest[:] = self._values(name)
        return dest

    def get_value_ptr(self, name: str) -> NoReturn:
        _variable(name)
        raise NotImplementedError(
            f"get_value_ptr: {name} is worked out of the engine's state on each get_value (the file's "
            "cells in its units, rows from the south), so no array of the engine stands behind it"
        )

    def get_value_at_indices(self, name: str, dest: NDArray[Any], inds: NDArray[Any]) -> NDArray[Any]:
        dest[:] = self._values(name)[inds]
        return dest

    def set_value(self, name: str, src: NDArray[Any]) -> None:
        """Set an input: the surface height (applied as a base level is, moving
        the lowest rock layer with it) or a forcing of the steps to come."""
        if name not in INPUT_NAMES:
            raise InvalidInputError(f"name: {name!r} is not an input; inputs are {', '.join(INPUT_NAMES)}")
        values = np.asarray(src, dtype=np.float64).reshape(-1)
        size = self.get_grid_size(self.get_var_grid(name))
        if values.size != size:
            raise InvalidInputError(f"src: {name} takes {size} values, got {values.size}")
        if name == "topographic__elevation":
            self._set_heights(self._layout.to_file(values))
        else:
            self._set_forcing(name, float(values[0]) if name == "sea_level" else self._layout.to_file(values))

    def set_value_at_indices(self, name: str, inds: NDArray[Any], src: NDArray[Any]) -> None:
        values = self._values(name)
        values[inds] = src
        self.set_value(name, values)

    def _values(self, name: str) -> FloatArray:
        variable = _variable(name)
        if name in FORCINGS:
            forcing = self._forcing[name]
            return np.array([math.nan if forcing is None else forcing]) if name == "sea_level" \
                else self._layout.to_nodes(forcing)
        cells = state_field(self._engine, variable.field)
        scale = self._layout.units_per_cell_height if variable.kind == "length" else 1.0
        return self._layout.to_nodes(self._layout.file_cells(cells) * scale)

    def _set_heights(self, heights: FloatArray) -> None:
        """The surface set to ``heights`` (file units, the file's cells) now."""
        level = np.full((self._first.size_x, self._first.size_y), np.nan)
        self._layout.into_grid(level, heights / self._layout.units_per_cell_height)
        set_surface(self._engine, level)

    def _set_forcing(self, name: str, value: Any) -> None:
        from .cli.forcing_options import actions_from

        args = copy.copy(self._args)
        setattr(args, name, value)
        try:
            self._engine.actions = actions_from(args, self._first)
        except InvalidInputError as error:
            raise type(error)(_without_dashes(str(error))) from None
        self._args = args
        self._forcing[name] = value

    # The grid.

    def get_grid_rank(self, grid: int) -> int:
        return 2 if _grid(grid) == NODES else 0

    def get_grid_size(self, grid: int) -> int:
        return int(np.prod(self._layout.shape)) if _grid(grid) == NODES else 1

    def get_grid_type(self, grid: int) -> str:
        return "uniform_rectilinear" if _grid(grid) == NODES else "scalar"

    def get_grid_shape(self, grid: int, shape: NDArray[Any]) -> NDArray[Any]:
        shape[:] = self._layout.shape if _grid(grid) == NODES else ()
        return shape

    def get_grid_spacing(self, grid: int, spacing: NDArray[Any]) -> NDArray[Any]:
        spacing[:] = self._layout.spacing if _grid(grid) == NODES else ()
        return spacing

    def get_grid_origin(self, grid: int, origin: NDArray[Any]) -> NDArray[Any]:
        origin[:] = self._layout.origin if _grid(grid) == NODES else ()
        return origin

    def get_grid_x(self, grid: int, x: NDArray[Any]) -> NDArray[Any]:
        x[:] = self._layout.coordinates(1) if _grid(grid) == NODES else 0.0
        return x

    def get_grid_y(self, grid: int, y: NDArray[Any]) -> NDArray[Any]:
        y[:] = self._layout.coordinates(0) if _grid(grid) == NODES else 0.0
        return y

    def get_grid_z(self, grid: int, z: NDArray[Any]) -> NoReturn:
        raise NotImplementedError("get_grid_z: the grids are flat")

    def get_grid_node_count(self, grid: int) -> int:
        return self.get_grid_size(grid)

    def get_grid_edge_count(self, grid: int) -> int:
        rows, columns = self._layout.shape if _grid(grid) == NODES else (1, 1)
        return rows * (columns - 1) + columns * (rows - 1)

    def get_grid_face_count(self, grid: int) -> int:
        rows, columns = self._layout.shape if _grid(grid) == NODES else (1, 1)
        return (rows - 1) * (columns - 1)

    def get_grid_edge_nodes(self, grid: int, edge_nodes: NDArray[Any]) -> NoReturn:
        raise NotImplementedError("get_grid_edge_nodes: a uniform rectilinear grid is described by its shape")

    def get_grid_face_edges(self, grid: int, face_edges: NDArray[Any]) -> NoReturn:
        raise NotImplementedError("get_grid_face_edges: a uniform rectilinear grid is described by its shape")

    def get_grid_face_nodes(self, grid: int, face_nodes: NDArray[Any]) -> NoReturn:
        raise NotImplementedError("get_grid_face_nodes: a uniform rectilinear grid is described by its shape")

    def get_grid_nodes_per_face(self, grid: int, nodes_per_face: NDArray[Any]) -> NoReturn:
        raise NotImplementedError("get_grid_nodes_per_face: a uniform rectilinear grid is described by its shape")


def _variable(name: str) -> Variable:
    if name not in VARIABLES:
        raise InvalidInputError(f"name: {name!r} is not a variable; variables are {', '.join(VARIABLES)}")
    return VARIABLES[name]


def _grid(grid: int) -> int:
    if grid not in (NODES, SCALAR):
        raise InvalidInputError(f"grid: expected {NODES} (the cells) or {SCALAR} (the sea level), got {grid!r}")
    return grid


def _without_dashes(message: str) -> str:
    """A message of the command line's options spelled as the YAML file's keys."""
    return message.replace("argument --", "").replace("--", "")


@dataclass(frozen=True)
class _Layout:
    """Where the BMI grid's nodes lie among the landscape's cells."""

    grid: SourceGrid | None
    file_shape: tuple[int, int]
    """Shape of the arrays the landscape's forcings are given in (see
    :func:`~tellon_landscape.forcing.file_shape`)."""
    flip: bool
    """Whether the file's rows run north to south, the reverse of the grid's."""
    spacing: tuple[float, float]
    origin: tuple[float, float]
    unit: str
    units_per_cell_height: float

    @classmethod
    def of(cls, land: Landscape) -> _Layout:
        from .forcing import file_shape

        grid = land.source_grid
        shape = file_shape(land)
        if grid is None:
            return cls(None, shape, False, (1.0, 1.0), (0.0, 0.0), "1", 1.0)
        if grid.transform is None:
            size = grid.cell_size
            return cls(grid, shape, False, (size, size), (0.0, 0.0), _unit(grid), grid.units_per_cell_height)
        a, b, c, d, e, f = grid.transform
        if b != 0 or d != 0:
            raise InvalidInputError("input: a rotated raster cannot be a uniform rectilinear grid")
        rows = shape[0]
        south = f + e * (rows - 0.5) if e < 0 else f + e * 0.5
        return cls(grid, shape, e < 0, (abs(e), abs(a)), (south, c + a * 0.5), _unit(grid),
                   grid.units_per_cell_height)

    @property
    def shape(self) -> tuple[int, int]:
        """(rows, columns) of the grid."""
        rows, columns = self.file_shape
        return (columns, rows) if self.grid is None else (rows, columns)

    def file_cells(self, cells: FloatArray) -> FloatArray:
        """A landscape [x, y] array as the forcings are given: (rows, columns) of
        the file, or (size_x, size_y) without a file."""
        if self.grid is None:
            return cells
        return np.ascontiguousarray(self.grid.crop(cells).T)

    def into_grid(self, cells: FloatArray, values: FloatArray) -> None:
        """Write ``values``, shaped as :meth:`file_cells` gives, into the file's cells of ``cells``."""
        if self.grid is None:
            cells[...] = values
            return
        pad = self.grid.pad
        cells[pad : cells.shape[0] - pad, pad : cells.shape[1] - pad] = values.T

    def to_nodes(self, values: FloatArray) -> FloatArray:
        """An array shaped as :meth:`file_cells` gives, as the grid's flat node values."""
        rows = values.T if self.grid is None else values
        return np.ascontiguousarray(rows[::-1] if self.flip else rows, dtype=np.float64).reshape(-1)

    def to_file(self, nodes: FloatArray) -> FloatArray:
        """The grid's flat node values shaped as :meth:`file_cells` gives."""
        rows = nodes.reshape(self.shape)
        rows = rows[::-1] if self.flip else rows
        return np.ascontiguousarray(rows.T if self.grid is None else rows, dtype=np.float64)

    def coordinates(self, axis: int) -> FloatArray:
        """Node coordinates along ``axis`` (0: y, rows; 1: x, columns)."""
        return self.origin[axis] + self.spacing[axis] * np.arange(self.shape[axis], dtype=np.float64)


def _unit(grid: SourceGrid) -> str:
    unit = linear_units(grid.crs)
    return {"metre": "m", "meter": "m", "foot": "ft", "US survey foot": "US_survey_foot"}.get(unit, unit)


# The configuration file.


@dataclass
class _Config:
    args: argparse.Namespace
    landscape: Landscape
    steps: int | None
    threads: int | None


class _ConfigParser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        raise InvalidInputError(message)


def read_config(path: Path) -> _Config:
    """The run a BMI configuration file describes, every key checked as the command line checks it."""
    from .cli import erode
    from .storage import load

    try:
        settings = yaml.safe_load(path.read_text())
    except (OSError, UnicodeDecodeError) as error:
        raise InvalidInputError(f"cannot be read ({error})") from None
    except yaml.YAMLError as error:
        raise InvalidInputError(f"not a YAML file ({str(error).splitlines()[0]})") from None
    if not isinstance(settings, Mapping) or "input" not in settings:
        raise InvalidInputError("expected a mapping of settings with at least input: (a terrain file or a .npz)")
    settings = {str(key).replace("-", "_"): value for key, value in settings.items()}
    threads = checked_threads(settings.pop("threads", None))
    steps = settings.get("steps")
    parser = _ConfigParser(prog="config")
    commands = parser.add_subparsers(dest="command")
    erode.add_parser(commands)
    groups = [group for group in commands.choices["erode"]._action_groups if group.title in _RUN_GROUPS]
    known = {"input", "steps"} | {action.dest for group in groups for action in group._group_actions}
    unknown = sorted(set(settings) - (known - {"every"}))
    if unknown:
        raise InvalidInputError(f"{unknown[0]}: not a setting of the model")
    folder = path.parent
    args = parser.parse_args(["erode", *_arguments(settings, folder), *([] if steps is not None else ["--steps", "0"])])
    source = args.input
    if source.suffix.lower() == ".npz":
        landscape = load(source)
    else:
        landscape = erode.landscape_on_file(
            source, band=args.band, size=args.raw_size, height_range=args.height_range, max_cells=args.max_cells,
            cell_size=args.cell_size, vertical_scale=args.vertical_scale, edges=args.edges,
            pad_width=args.pad_width, soil_depth=args.soil_depth, vegetation=args.vegetation, water=args.water,
        )
    return _Config(args, landscape, None if steps is None else args.steps, threads)


_PATHS = ("input", "rain", "uplift", "outlets")


def _arguments(settings: Mapping[str, Any], folder: Path) -> list[str]:
    """The settings as the command line's arguments; paths relative to ``folder``."""
    words = [str(_placed(settings["input"], folder))]
    for key, value in settings.items():
        if key == "input":
            continue
        option = "--" + key.replace("_", "-")
        if value is True:
            words.append(option)
        elif value is False or value is None:
            continue
        elif isinstance(value, list) and value and all(isinstance(v, list) for v in value):
            for point in value:
                words += [option, *map(str, point)]
        elif isinstance(value, list):
            words += [option, *map(str, value)]
        else:
            words += [option, str(_placed(value, folder) if key in _PATHS else value)]
    return words


def _placed(value: Any, folder: Path) -> Any:
    """A path of the file relative to its folder; numbers as they are."""
    if isinstance(value, (int, float)):
        return value
    try:
        float(value)
        return value
    except ValueError:
        return folder / str(value)


__all__ = ["FORCINGS", "Tellon", "read_config"]
