"""The landscape held in native memory between steps: :class:`Simulation`.

The grids are erode's own and the steps are erode's step loop, run without the
interpreter lock; what the caller asks for is copied out as NumPy arrays.  The
random factors come from the simulation's own copy of the random stream, so
simulations in threads of one process run side by side and deterministically.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import NDArray

from . import _engine
from .checks import integer_in
from .errors import InvalidInputError, RandomStreamError
from .random_stream import RandomStream, starting_stream
from .rates import Rates
from .simulate import Textures, checked_steps
from .source_grid import SourceGrid
from .state import CELL_FIELDS, FloatArray, Landscape

TOTALS = (
    "rain", "evaporation", "uplift", "base_level",
    "outlet_water", "outlet_regolith", "outlet_sediment",
    "sea_water",
    "river_source", "river_water", "river_regolith", "river_sediment",
)  # fmt: skip
"""Keys of :attr:`Simulation.totals`: volumes (cell sides cubed) added by rain,
uplift, base level and sea level, removed by evaporation and outlets, and the
river's source water (source height less the depth before, each step) and what
its drain strip removed."""

ACTION_NAMES = ("uplift", "base_level", "rain", "evaporation", "outlets", "sea_level")
"""The per-step actions, in the order they act at the start of every step."""

# Fields the native state reads and writes; dry_mark is made from the water on the way out.
_STATE_FIELDS = tuple(name for name in CELL_FIELDS if name != "dry_mark")
# erode returns no velocities: a landscape made from its result keeps those it started from.
_VELOCITIES = ("velocity_x", "velocity_y")


class Simulation:
    """A landscape advanced in native memory.

    ``Simulation(state).advance(n)`` followed by :meth:`landscape` gives, bit for
    bit, the state ``run(state, rates, steps=n)`` gives, at any thread count.
    ``threads`` is the team of every step (None: the default, sized as erode
    sizes it); ``seed`` starts the random stream of that seed instead of the
    landscape's own.  ``actions`` (uplift, base_level, rain, evaporation,
    outlets, sea_level) act at the start of every step, before the river.
    """

    def __init__(
        self,
        state: Landscape,
        rates: Rates | None = None,
        *,
        seed: int | None = None,
        threads: int | None = None,
        actions: Any = None,
    ) -> None:
        self._rates = rates if rates is not None else Rates()
        stream = starting_stream(state.random_stream, seed)
        if stream is None:
            raise RandomStreamError("the engine needs a random stream, and this C library cannot make one")
        values = _rate_values(self._rates, state)
        self._native = _engine.Simulation(values, _native_arrays(state), stream.state)
        self._keep(state)
        self.threads = threads
        self.actions = actions

    @property
    def rates(self) -> Rates:
        return self._rates

    @rates.setter
    def rates(self, rates: Rates) -> None:
        self._native.set_rates(_rate_values(rates, self._described))
        self._rates = rates

    @property
    def step(self) -> int:
        """The landscape's step count: that of the state loaded, plus the steps advanced since."""
        return self._first_step + int(self._native.steps_advanced)

    @property
    def threads(self) -> int | None:
        return self._threads

    @threads.setter
    def threads(self, threads: int | None) -> None:
        self._threads = None if threads is None else integer_in("threads", threads, 1)

    @property
    def actions(self) -> Any:
        return self._actions

    @actions.setter
    def actions(self, actions: Any) -> None:
        given = {name: getattr(actions, name, None) for name in ACTION_NAMES} if actions is not None else {}
        self._native.set_actions(**given)
        self._actions = actions

    @property
    def totals(self) -> dict[str, float]:
        """Cumulative amounts since creation, by the keys of :data:`TOTALS`."""
        return dict(zip(TOTALS, self._native.totals()))

    def advance(self, steps: int) -> None:
        """Run ``steps`` steps.  Ctrl-C raises KeyboardInterrupt within one step,
        the state left at the last whole step."""
        self._native.advance(checked_steps(steps), self._threads)

    def get(self, name: str) -> FloatArray:
        """A copy of one array of the state by its Landscape attribute name."""
        if name in _VELOCITIES:
            array: FloatArray = getattr(self, f"_{name}").copy()
            return array
        if name not in CELL_FIELDS:
            raise InvalidInputError(f"name: expected a Landscape array ({', '.join(CELL_FIELDS)}), got {name!r}")
        array = self._native.get(name)
        return array

    def landscape(self) -> Landscape:
        """The current state as a Landscape (copies), with its step and random stream."""
        described = self._described
        return Landscape(
            **{name: self.get(name) for name in CELL_FIELDS},
            bedrock_types=described.bedrock_types,
            river=described.river,
            source_height=described.source_height,
            step=self.step,
            random_stream=RandomStream(self._native.random_state()),
            source_grid=described.source_grid,
            nodata=described.nodata,
        )

    def textures(self) -> Textures:
        """The twelve textures of the current state, as erode renders them."""
        return Textures(*self._native.textures())

    def load(self, state: Landscape) -> None:
        """Write ``state`` (of the simulation's shape) into the simulation; its random
        stream too when it carries one.  The rates and actions stay."""
        self._native.load(_native_arrays(state))
        if state.random_stream is not None:
            self._native.set_random_state(state.random_stream.state)
        self._native.set_rates(_rate_values(self._rates, state))
        self._keep(state)

    def _keep(self, state: Landscape) -> None:
        """What the native state does not hold: the step count, the velocities
        erode would report, and the landscape's description."""
        self._first_step = state.step - int(self._native.steps_advanced)
        self._velocity_x = state.velocity_x.copy()
        self._velocity_y = state.velocity_y.copy()
        self._described = _Description(
            state.bedrock_types.copy(), state.river, state.source_height, state.source_grid, state.nodata
        )


@dataclass(frozen=True)
class _Description:
    """The parts of a Landscape besides its per-cell state."""

    bedrock_types: NDArray[np.int64]
    river: bool
    source_height: float
    source_grid: SourceGrid | None
    nodata: NDArray[np.bool_] | None


def _rate_values(rates: Rates, described: Landscape | _Description) -> tuple[Any, ...]:
    """erode's parameters delta_t to source_height."""
    return (*rates.erode_values(), described.river, described.source_height)


def _native_arrays(state: Landscape) -> dict[str, Any]:
    arrays: dict[str, Any] = {name: getattr(state, name) for name in _STATE_FIELDS}
    arrays["bedrock_types"] = state.bedrock_types.tolist()
    return arrays
