"""The model as a Landlab component, :class:`TellonEroder`, on a ``RasterModelGrid``.

::

    from landlab import RasterModelGrid
    from tellon_landscape.landlab import TellonEroder

    grid = RasterModelGrid((40, 60), xy_spacing=30.0)
    grid.add_field("topographic__elevation", heights, at="node")
    grid.set_closed_boundaries_at_grid_edges(True, True, True, False)  # open to the south
    eroder = TellonEroder(grid, rain=0.01, delta_t=0.05)
    for _ in range(100):
        eroder.run_one_step()          # one step; run_one_step(dt) runs dt / delta_t steps

The grid's node status sets the boundaries: core nodes are the landscape;
closed nodes are walls (held high above the landscape, bare of soil, so
that nothing flows onto them); every other boundary node is an outlet that
water, regolith and sediment leave through, and fixed-value nodes also hold
their surface at the grid's elevation there (a base level; change the
field to move it).  The landscape stays in the engine between steps; each
step hands back the fields of ``_info`` and takes in elevations another
component wrote into ``topographic__elevation`` as the base-level action
takes them.  Lengths are in the grid's units, the forcings (``rain``,
``uplift``, ``evaporation``) depths per step, ``sea_level`` a height.
"""

from __future__ import annotations

from .errors import require_extra

require_extra("coupling", "the Landlab component")  # in one line, before Landlab's imports fail

import dataclasses
from typing import Any

import numpy as np
from landlab import Component
from landlab.grid.nodestatus import NodeStatus
from numpy.typing import NDArray

from .actions import Actions
from .coupled_fields import STATE_VARIABLES, state_field
from .engine import Simulation, set_surface
from .errors import InvalidInputError
from .inputs import checked_threads
from .rates import Rates
from .state import Landscape
from .terrain.build import from_heightmap

WALL_RISE = 10.0
"""Height of the walls above the highest surface of water or ground, in cell sides."""

_BUILDING = ("soil_depth", "vegetation", "water")
_FORCING = ("rain", "uplift", "evaporation", "sea_level")


def _field(name: str, intent: str) -> dict[str, Any]:
    variable = STATE_VARIABLES[name]
    return {
        "dtype": float, "intent": intent, "optional": False, "mapping": "node",
        "units": "m" if variable.kind == "length" else "-", "doc": variable.doc,
    }


class TellonEroder(Component):  # type: ignore[misc]
    """tellon's landscape evolution on the nodes of a ``RasterModelGrid``.

    ``options``: the rates by name (``delta_t``, ``erosion_constant``, ...;
    see :class:`~tellon_landscape.Rates`), the forcings ``rain``, ``uplift``,
    ``evaporation`` (a number or one per node, depth per step) and
    ``sea_level``, the starting ``soil_depth``, ``vegetation`` and ``water``
    (as :func:`~tellon_landscape.from_heightmap` takes them), ``seed`` and
    ``threads``.
    """

    _name = "TellonEroder"
    _unit_agnostic = True
    _info = {name: _field(name, "inout" if name == "topographic__elevation" else "out")
             for name in STATE_VARIABLES}  # fmt: skip

    def __init__(self, grid: Any, **options: Any) -> None:
        super().__init__(grid)
        unknown = sorted(set(options) - {*_BUILDING, *_FORCING, "seed", "threads",
                                         *(f.name for f in dataclasses.fields(Rates))})
        if unknown:
            raise InvalidInputError(f"{unknown[0]}: not an option of {self._name}")
        if not hasattr(grid, "dx") or not np.isclose(grid.dx, grid.dy):
            raise InvalidInputError("grid: expected a RasterModelGrid of square cells")
        self.initialize_output_fields()
        self._rates = Rates(**{f.name: options[f.name] for f in dataclasses.fields(Rates) if f.name in options})
        self._status = np.asarray(grid.status_at_node).reshape(grid.shape)
        start = self._landscape({name: options[name] for name in _BUILDING if name in options})
        self._walls = self._status.T == NodeStatus.CLOSED
        _make_walls(start, self._walls)
        forcing = {name: self._per_cell(name, options[name]) for name in _FORCING if name in options}
        self._simulation = Simulation(start, self._rates, seed=options.get("seed"),
                                      threads=checked_threads(options.get("threads")),
                                      actions=self._actions(start, forcing))  # fmt: skip
        self._elevation = self._grid.at_node["topographic__elevation"]
        self._write_fields()

    @property
    def simulation(self) -> Simulation:
        """The engine that holds the landscape."""
        return self._simulation

    def run_one_step(self, dt: float | None = None) -> None:
        """Advance by ``dt`` in model time, whole steps of ``delta_t`` (None: one step)."""
        steps = 1 if dt is None else self._steps_of(dt)
        changed = self._elevation != self._written
        if changed.any():
            self._take_in(changed)
        level = np.where(self._status == NodeStatus.FIXED_VALUE, self._elevation.reshape(self._status.shape), np.nan)
        self._hold_base_level(level.T / self._grid.dx)
        self._simulation.advance(steps)
        self._write_fields()

    def _steps_of(self, dt: float) -> int:
        steps = float(dt) / self._rates.delta_t
        whole = round(steps)
        if not np.isfinite(steps) or whole < 0 or abs(steps - whole) > 1e-9 * max(1.0, abs(steps)):
            raise InvalidInputError(f"dt: {dt!r} is not a whole number of steps of delta_t = {self._rates.delta_t:g}")
        return int(whole)

    def _landscape(self, building: dict[str, Any]) -> Landscape:
        """The landscape of the grid's nodes: x along columns, y along rows from the south."""
        heights = np.asarray(self._grid.at_node["topographic__elevation"], dtype=np.float64).reshape(self._grid.shape)
        per_node: dict[str, Any] = {name: np.asarray(value, dtype=np.float64).reshape(self._grid.shape)
                    if np.ndim(value) else value for name, value in building.items()}  # fmt: skip
        return from_heightmap(heights, cell_size=float(self._grid.dx), edges="wrap", **per_node)

    def _per_cell(self, name: str, value: Any) -> Any:
        """A forcing in the grid's units as the engine takes it: cell units, [x, y]."""
        scale = 1.0 / float(self._grid.dx)
        if name == "sea_level" or np.ndim(value) == 0:
            return float(value) * scale
        return np.asarray(value, dtype=np.float64).reshape(self._grid.shape).T * scale

    def _actions(self, start: Landscape, forcing: dict[str, Any]) -> Actions:
        """The forcings off the walls, the outlets at every open boundary node, the walls held."""
        open_nodes = (self._status.T != NodeStatus.CORE) & ~self._walls
        for name in ("rain", "uplift"):
            if name in forcing:
                forcing[name] = np.where(self._walls, 0.0, np.broadcast_to(forcing[name], self._walls.shape))
        level = np.where(self._walls, start.height, np.nan)
        return Actions.checked(start, outlets=open_nodes if open_nodes.any() else None, base_level=level, **forcing)

    def _hold_base_level(self, fixed: NDArray[np.float64]) -> None:
        """The walls and the fixed-value nodes at the heights they hold now."""
        actions = self._simulation.actions
        assert actions.base_level is not None
        level = np.where(np.isnan(fixed), actions.base_level, fixed)
        if not np.array_equal(level, actions.base_level, equal_nan=True):
            self._simulation.actions = dataclasses.replace(actions, base_level=level)

    def _take_in(self, changed: NDArray[np.bool_]) -> None:
        """Elevations another component wrote, taken as the base-level action takes a height."""
        wanted = np.where(changed, self._elevation, np.nan).reshape(self._grid.shape).T / self._grid.dx
        set_surface(self._simulation, np.where(self._walls, np.nan, wanted))

    def _write_fields(self) -> None:
        """The engine's state into the grid's fields, in place; walls are left as
        they are, and so are the elevations of fixed-value nodes, which the grid holds."""
        kept = self._walls.T.reshape(-1)
        held = kept | (self._status.reshape(-1) == NodeStatus.FIXED_VALUE)
        for name, variable in STATE_VARIABLES.items():
            values = state_field(self._simulation, variable.field)
            scale = float(self._grid.dx) if variable.kind == "length" else 1.0
            nodes = ~(held if name == "topographic__elevation" else kept)
            self._grid.at_node[name][nodes] = (values.T.reshape(-1) * scale)[nodes]
        self._written = self._elevation.copy()


def _make_walls(land: Landscape, walls: NDArray[np.bool_]) -> None:
    """Walls at ``walls``: bare rock of the types that do not fall (no layer of type 0),
    dry, without plants, standing :data:`WALL_RISE` above the rest."""
    if not walls.any():
        return
    top = float(np.max(land.height[~walls] + land.water[~walls])) if (~walls).any() else 0.0
    for name in ("topsoil", "subsoil", "sediment", "regolith"):
        getattr(land, name)[walls] = 0.0
    for name in ("water", "previous_water", "vegetation", "wetness"):
        getattr(land, name)[walls] = 0.0
    falling = land.bedrock_types == 0
    land.bedrock[walls[..., None] & falling] = 0.0
    wall = top + WALL_RISE
    land.bedrock[..., -1][walls] += wall - land.height[walls]
    land.height[walls] = wall


__all__ = ["TellonEroder", "WALL_RISE"]
