"""The simulation engine: a landscape advanced step by step, with actions inside the step loop.

:class:`Actions` are what a run does to the landscape at the start of every
step, before the river: uplift, base level, rain, evaporation, outlets and sea
level, in this order.  Amounts are in cell units: heights in cell sides,
volumes in cell sides cubed (a cell's area is 1), so that a depth summed over
cells is a volume.

:func:`apply_actions` is the definition of one step's actions, as NumPy
operations on a :class:`~tellon_landscape.state.Landscape`.  Every volume an
action moves is added to a ``totals`` dictionary (keys :data:`TOTALS`); each
action's volume of one step is summed cell by cell in C order of the [x, y]
arrays (x outer, y inner; the components of a cell in their order), in one
running double that starts at 0.0, and that sum is then added to the total.
The native engine takes its sums in the same order and so gives the same
totals bit for bit.

:class:`ReferenceSimulation` advances a landscape through ``tellon.erode``:
one call of all the steps when there are no actions, one call per step with
:func:`apply_actions` in between when there are.  It is the path the native
engine is checked against.

:class:`Simulation` is the native engine: the landscape's grids held in native
memory between steps and advanced by erode's own step loop without the
interpreter lock, the actions inside it, the state copied out as NumPy arrays
on request.  Its random factors come from its own copy of the random stream,
so that simulations in threads of one process run side by side, each as it
would alone, whatever ``tellon.erode`` does meanwhile.
"""

from __future__ import annotations

import contextlib
from collections.abc import Callable
from dataclasses import dataclass, fields
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

from . import _engine
from .erode_lists import (
    TextureLists,
    Textures,
    collector_paused,
    erode_arguments,
    state_from_result,
)
from .errors import InvalidInputError, RandomStreamError
from .inputs import check_ground_in_range, checked_landscape, checked_rates, checked_steps, checked_threads
from .random_stream import RandomStream, call_with_stream, starting_stream
from .rates import Rates
from .source_grid import SourceGrid
from .state import CELL_FIELDS, FloatArray, Landscape

BoolArray = NDArray[np.bool_]

TOTALS = (
    "rain", "evaporation", "uplift", "base_level",
    "outlet_water", "outlet_regolith", "outlet_sediment",
    "sea_water",
    "river_source", "river_water", "river_regolith", "river_sediment",
)  # fmt: skip
"""Keys of a simulation's ``totals``, volumes since it was made: added by rain,
removed by evaporation, added by uplift, added (or removed, negative) by the
base level, removed by the outlets (water, regolith, sediment), added by the
sea level; the river's source water added (negative where the source cell held
more than the source height) and what its drain strip removed."""

RIVER_TOTALS = tuple(name for name in TOTALS if name.startswith("river_"))


@dataclass(frozen=True)
class Actions:
    """What happens to every cell at the start of every step, before the river.

    Numbers are taken for every cell alike; arrays have the grid's shape
    (size_x, size_y).  None leaves the action out.
    """

    rain: float | FloatArray | None = None
    """Water depth added per step, >= 0."""
    uplift: float | FloatArray | None = None
    """Rise per step, >= 0, of the lowest bedrock layer and with it of the
    surface: every layer boundary rises with the ground."""
    base_level: FloatArray | None = None
    """Surface height held at these values (NaN where not held): the lowest
    bedrock layer and the surface move by ``base_level - height``."""
    evaporation: float | FloatArray | None = None
    """Water depth taken away per step, >= 0 (never more than there is)."""
    outlets: BoolArray | None = None
    """Cells whose water, regolith and sediment leave the grid every step."""
    sea_level: float | None = None
    """Water surface of the sea: cells lower than this fill up to it."""

    def is_empty(self) -> bool:
        """Whether no action is set."""
        return all(getattr(self, f.name) is None for f in fields(self))

    @classmethod
    def checked(cls, state: Landscape | _Description, **given: Any) -> Actions:
        """Actions for ``state`` from plain values (numbers, array-likes, None);
        raises :class:`InvalidInputError` naming the argument that cannot be taken."""
        unknown = sorted(set(given) - {f.name for f in fields(cls)})
        if unknown:
            raise InvalidInputError(f"{unknown[0]}: not an action; actions are {_names()}")
        if given.get("uplift") is not None or given.get("base_level") is not None:
            _check_has_layers(state, "uplift" if given.get("uplift") is not None else "base_level")
        return cls(
            rain=_amount("rain", given.get("rain"), state),
            uplift=_amount("uplift", given.get("uplift"), state),
            base_level=_base_level(given.get("base_level"), state),
            evaporation=_amount("evaporation", given.get("evaporation"), state),
            outlets=_outlets(given.get("outlets"), state),
            sea_level=_sea_level(given.get("sea_level")),
        )


def apply_actions(state: Landscape, actions: Actions, totals: dict[str, float]) -> None:
    """One step's ``actions`` on ``state``, in place, their volumes added to ``totals``.

    In this order, on ``water`` as a depth (dry marks raised to 0):

    1. uplift ``u``: ``bedrock[..., -1] += u``; ``height += u``; total ``uplift`` += u.
    2. base level ``t`` where not NaN: ``d = t - height``; ``bedrock[..., -1] += d``;
       ``height += d``; total ``base_level`` += d.
    3. rain ``r``: ``water += r``; total ``rain`` += r.
    4. evaporation ``e``: ``new = max(water - e, 0)``; total ``evaporation`` +=
       ``water - new``; ``water = new``.
    5. outlets: totals ``outlet_water`` += water, ``outlet_regolith`` += both
       regolith components, ``outlet_sediment`` += the 5 sediment components;
       then all of these are set to 0.
    6. sea level ``s`` where ``height < s``: ``new = max(water, s - height)``;
       total ``sea_water`` += ``new - water``; ``water = new``.

    ``dry_mark`` is left as it is: it describes the state erode returned.
    """
    if actions.uplift is not None:
        _raise_ground(state, np.broadcast_to(actions.uplift, state.height.shape), totals, "uplift")
    if actions.base_level is not None:
        held = ~np.isnan(actions.base_level)
        _raise_ground(state, actions.base_level - state.height, totals, "base_level", where=held)
    if actions.rain is not None:
        rain = np.broadcast_to(actions.rain, state.water.shape)
        state.water += rain
        _add(totals, "rain", rain)
    if actions.evaporation is not None:
        left = np.maximum(state.water - actions.evaporation, 0.0)
        _add(totals, "evaporation", state.water - left)
        state.water[...] = left
    if actions.outlets is not None:
        _empty_outlets(state, actions.outlets, totals)
    if actions.sea_level is not None:
        sea = state.height < actions.sea_level
        filled = np.maximum(state.water[sea], actions.sea_level - state.height[sea])
        _add(totals, "sea_water", filled - state.water[sea])
        state.water[sea] = filled


def _raise_ground(
    state: Landscape, rise: FloatArray, totals: dict[str, float], name: str, where: Any = Ellipsis
) -> None:
    """The lowest bedrock layer and the surface up by ``rise``, in the cells ``where``."""
    state.bedrock[..., -1][where] += rise[where]
    state.height[where] += rise[where]
    _add(totals, name, rise[where])


def set_surface(simulation: Simulation, level: FloatArray) -> None:
    """The surface of ``simulation`` set to ``level`` ((size_x, size_y), NaN
    where it stays) now, as the base-level action sets it: the lowest bedrock
    layer moves with the surface, the soil and the water stay."""
    land = simulation.landscape()
    apply_actions(land, Actions.checked(land, base_level=level), {})
    simulation.load(land)


def _empty_outlets(state: Landscape, outlets: BoolArray, totals: dict[str, float]) -> None:
    _add(totals, "outlet_water", state.water[outlets])
    _add(totals, "outlet_regolith", state.regolith[outlets])
    _add(totals, "outlet_sediment", state.sediment[outlets])
    state.water[outlets] = 0.0
    state.regolith[outlets] = 0.0
    state.sediment[outlets] = 0.0


def _add(totals: dict[str, float], name: str, amounts: NDArray[np.float64]) -> None:
    """Add ``amounts``, summed in C order in one running double from 0.0, to ``totals[name]``."""
    flat = np.ascontiguousarray(amounts, dtype=np.float64).reshape(-1)
    # cumsum adds strictly left to right; np.sum would add in pairs.
    step_sum = float(np.cumsum(flat)[-1]) if flat.size else 0.0
    totals[name] = totals.get(name, 0.0) + step_sum


class ReferenceSimulation:
    """A landscape advanced through ``tellon.erode`` (or ``erode``, a function
    taking and returning what ``tellon.erode`` does).

    The same interface as the native ``Simulation``: ``advance``, ``step``,
    ``actions``, ``landscape()``, ``get()``, ``textures()``, ``load()``,
    ``totals``.  Without actions, ``advance(n)`` is one call of ``n`` steps;
    with actions, one call per step, :func:`apply_actions` before each.  The
    random factors come from the landscape's stream, or from ``seed``'s.

    ``threads`` is kept for the interface; erode picks its own team.
    ``on_step`` is told the landscape's step at each step line erode prints
    and at the end of each call; erode's other lines are kept in ``messages``,
    or printed as they come with ``raw_output``.  Its ``totals`` have no
    river entries: the river acts inside erode, out of sight.  Ctrl-C leaves
    the landscape where the last finished call of erode left it.
    """

    def __init__(
        self,
        state: Landscape,
        rates: Rates | None = None,
        *,
        seed: int | None = None,
        threads: int | None = None,
        actions: Actions | None = None,
        erode: Callable[..., tuple[Any, ...]] | None = None,
        on_step: Callable[[int], None] | None = None,
        raw_output: bool = False,
    ) -> None:
        if erode is None:
            import tellon

            erode = tellon.erode
        self._erode = erode
        self._rates = checked_rates(rates)
        self._state = checked_landscape(state).copy()
        self._state.random_stream = starting_stream(state.random_stream, seed)
        self._textures: Any = None
        self.threads = checked_threads(threads)
        self.actions = checked_actions(actions, self._state)
        self.totals = {name: 0.0 for name in TOTALS if name not in RIVER_TOTALS}
        self.messages: list[str] = []
        self._on_step = on_step
        self._raw_output = raw_output

    @property
    def step(self) -> int:
        return self._state.step

    def advance(self, steps: int) -> None:
        """Advance by ``steps`` steps."""
        steps = checked_steps(steps)
        check_ground_in_range(self._state.height, self.actions.uplift, steps)
        if not steps:
            return
        if self.actions.is_empty():
            self._call(self._state, steps)
            return
        for _ in range(steps):
            forced = self._state.copy()
            totals = dict(self.totals)
            apply_actions(forced, self.actions, totals)
            self._call(forced, 1)
            self.totals = totals

    def landscape(self) -> Landscape:
        """A copy of the landscape as it stands."""
        return self._state.copy()

    def get(self, name: str) -> np.ndarray:
        """A copy of the landscape's array ``name`` (an attribute of :class:`Landscape`)."""
        if name not in dict(self._state.arrays()):
            raise InvalidInputError(f"name: {name!r} is not an array of a Landscape")
        array: np.ndarray = getattr(self._state, name).copy()
        return array

    def release_workspace(self) -> None:
        """Nothing to free: erode makes its work buffers at every call."""

    def textures(self) -> Any:
        """The twelve textures of the landscape as it stands."""
        if self._textures is None:
            self._call(self._state, 0)
        return self._textures.convert()

    def load(self, state: Landscape) -> None:
        """Go on from ``state`` (of the same grid) instead of the landscape held."""
        checked_landscape(state)
        if state.height.shape != self._state.height.shape or state.n_layers != self._state.n_layers:
            raise InvalidInputError(
                f"state: expected a landscape of {self._state.size_x} x {self._state.size_y} cells with "
                f"{self._state.n_layers} bedrock layers, got {state.size_x} x {state.size_y} with {state.n_layers}"
            )
        stream = self._state.random_stream
        self._state = state.copy()
        if self._state.random_stream is None:
            self._state.random_stream = stream
        self._textures = None

    def _call(self, state: Landscape, steps: int) -> None:
        """One call of erode for ``steps`` steps from ``state``.  The held
        landscape changes only when the call returns."""
        from .progress import StepLineCapture

        arguments = erode_arguments(state, self._rates, steps)
        capture = StepLineCapture(lambda number: self._on_step and self._on_step(state.step + number))

        def call() -> tuple[Any, ...]:
            if self._raw_output:
                return self._erode(*arguments)
            with contextlib.redirect_stdout(capture):
                result = self._erode(*arguments)
            capture.finish()
            return result

        with collector_paused():
            result, stream = call_with_stream(state.random_stream, call)
            new_state = state_from_result(result, state)
            self._textures = TextureLists(result[12:], state.size_x, state.size_y)
            del result
        new_state.step = state.step + steps
        new_state.random_stream = stream
        self._state = new_state
        self.messages += capture.lines
        if self._on_step is not None:
            self._on_step(self.step)


# Fields the native state reads and writes; dry_mark is made from the water on the way out.
_STATE_FIELDS = tuple(name for name in CELL_FIELDS if name != "dry_mark")
# erode returns no velocities: a landscape made from its result keeps those it started from.
_VELOCITIES = ("velocity_x", "velocity_y")


class Simulation:
    """A landscape advanced in native memory.

    ``Simulation(state).advance(n)`` followed by :meth:`landscape` gives, bit for
    bit, the state ``run(state, rates, steps=n)`` gives, at any thread count.
    Each simulation draws from its own copy of the random stream, so
    simulations in threads of one process run side by side.

    Parameters
    ----------
    state : Landscape
        The landscape to start from; it is copied in and not changed afterwards.
    rates : Rates, optional
        The rates of every step (default ``Rates()``); settable between advances.
    seed : int, optional
        Start the random stream of this seed (0 to 2**32 - 2) instead of the
        landscape's own.
    threads : int, optional
        The team of every step; default sized as erode sizes its team.  Results
        do not depend on it.  Settable.
    actions : Actions, optional
        Uplift, base level, rain, evaporation, outlets and sea level, acting at
        the start of every step, before the river.  Settable.

    Raises
    ------
    InvalidInputError
        For a landscape, rates, seed, thread count or actions that cannot be
        taken, naming the argument.
    RandomStreamError
        When the C library cannot carry a random stream (not glibc).
    """

    def __init__(
        self,
        state: Landscape,
        rates: Rates | None = None,
        *,
        seed: int | None = None,
        threads: int | None = None,
        actions: Actions | None = None,
    ) -> None:
        self._rates = checked_rates(rates)
        checked_landscape(state)
        self.threads = threads
        checked = checked_actions(actions, state)
        stream = starting_stream(state.random_stream, seed)
        if stream is None:
            raise RandomStreamError("the engine needs a random stream, and this C library cannot make one")
        values = _rate_values(self._rates, state)
        self._native = _engine.Simulation(values, _native_arrays(state), stream.state, self._threads)
        self._keep(state)
        self._set_actions(checked)

    @property
    def rates(self) -> Rates:
        return self._rates

    @rates.setter
    def rates(self, rates: Rates) -> None:
        rates = checked_rates(rates)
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
        self._threads = checked_threads(threads)

    @property
    def actions(self) -> Actions:
        return self._actions

    @actions.setter
    def actions(self, actions: Actions | None) -> None:
        self._set_actions(checked_actions(actions, self._described))

    def _set_actions(self, actions: Actions) -> None:
        self._native.set_actions(**{f.name: getattr(actions, f.name) for f in fields(Actions)})
        self._actions = actions

    @property
    def totals(self) -> dict[str, float]:
        """Cumulative amounts since creation, by the keys of :data:`TOTALS`."""
        return dict(zip(TOTALS, self._native.totals()))

    def advance(self, steps: int) -> None:
        """Run ``steps`` steps.  Ctrl-C raises KeyboardInterrupt within one step,
        the state left at the last whole step."""
        steps = checked_steps(steps)
        if self._actions.uplift is not None:
            check_ground_in_range(self._native.get("height"), self._actions.uplift, steps)
        self._native.advance(steps, self._threads)

    def get(self, name: str) -> FloatArray:
        """One array of the state by its Landscape attribute name.

        ``height``, ``wetness``, ``vegetation``, ``flow``, ``previous_water``,
        ``sediment``, ``regolith`` and ``bedrock`` are the native state
        itself: read-only float64 arrays indexed as the Landscape's
        (``[x, y]``, or ``[x, y, component]`` and ``[x, y, layer]``), made
        without a copy at any size, the same memory at every call.  The 2-D
        ones and ``flow`` are C-ordered; ``sediment`` and ``regolith`` step
        from one component to the next across the state's one array per
        component, ``bedrock`` over the layer records of the cell.  They follow
        the state as it advances and loads, so copy one to keep it.  The
        other arrays are copies."""
        if name in _VELOCITIES:
            velocity: FloatArray = getattr(self, f"_{name}").copy()
            return velocity
        if name == "bedrock_types":
            return self._described.bedrock_types.copy()  # type: ignore[return-value]
        if name not in CELL_FIELDS:
            raise InvalidInputError(f"name: {name!r} is not an array of a Landscape")
        view: FloatArray | None = self._native.view(name)
        if view is not None:
            return view
        array: FloatArray = self._native.get(name)
        return array

    def landscape(self) -> Landscape:
        """The current state as a Landscape (copies), with its step and random stream."""
        described = self._described
        arrays: dict[str, NDArray[Any]] = self._native.fields(self._threads)
        arrays.update({name: self.get(name) for name in _VELOCITIES}, bedrock_types=described.bedrock_types.copy())
        return Landscape.adopting(
            arrays,
            river=described.river,
            source_height=described.source_height,
            step=self.step,
            random_stream=RandomStream(self._native.random_state()),
            source_grid=described.source_grid,
            nodata=None if described.nodata is None else described.nodata.copy(),
        )

    def release_workspace(self) -> None:
        """Free the work buffers the steps keep between advances (about 215 bytes a
        cell); the next advance makes them anew.  For a simulation done advancing,
        before its results are read."""
        self._native.release_workspace()

    def textures(self) -> Textures:
        """The twelve textures of the current state, as erode renders them."""
        return Textures(*self._native.textures())

    def load(self, state: Landscape) -> None:
        """Write ``state`` (of the simulation's shape) into the simulation; its random
        stream too when it carries one.  The rates and actions stay."""
        checked_landscape(state)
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
            state.bedrock_types.copy(), state.river, state.source_height, state.source_grid, state.nodata,
            state.size_x, state.size_y,
        )


@dataclass(frozen=True)
class _Description:
    """The parts of a Landscape besides its per-cell state."""

    bedrock_types: NDArray[np.int64]
    river: bool
    source_height: float
    source_grid: SourceGrid | None
    nodata: NDArray[np.bool_] | None
    size_x: int
    size_y: int

    @property
    def n_layers(self) -> int:
        return int(self.bedrock_types.shape[0])


def _rate_values(rates: Rates, described: Landscape | _Description) -> tuple[Any, ...]:
    """erode's parameters delta_t to source_height."""
    return (*rates.erode_values(), described.river, described.source_height)


def _native_arrays(state: Landscape) -> dict[str, Any]:
    arrays: dict[str, Any] = {name: getattr(state, name) for name in _STATE_FIELDS}
    arrays["bedrock_types"] = state.bedrock_types.tolist()
    return arrays


def _names() -> str:
    return ", ".join(f.name for f in fields(Actions))


def checked_actions(actions: Any, state: Landscape | _Description) -> Actions:
    """``actions`` (an :class:`Actions`, or None for none) checked against the grid of ``state``."""
    if actions is None:
        return Actions()
    if not isinstance(actions, Actions):
        raise InvalidInputError(f"actions: expected an Actions or None, got {type(actions).__name__}")
    return Actions.checked(state, **{f.name: getattr(actions, f.name) for f in fields(Actions)})


def _check_has_layers(state: Landscape | _Description, name: str) -> None:
    if state.n_layers == 0:
        raise InvalidInputError(f"{name}: the landscape has no bedrock layer to raise")


def _grid_array(name: str, value: ArrayLike, state: Landscape | _Description, kinds: str, what: str) -> np.ndarray:
    """``value`` as an array of dtype kind in ``kinds``, a number or of the grid's shape."""
    grid = (state.size_x, state.size_y)
    given = np.asarray(value)
    if given.dtype.kind not in kinds:
        raise InvalidInputError(f"{name}: expected {what}, got {given.dtype} values")
    if given.shape != grid and not (given.shape == () and "b" not in kinds):
        number = "" if "b" in kinds else "a number or "
        raise InvalidInputError(
            f"{name}: expected {number}an array of shape {grid} = (size_x, size_y), got shape {given.shape}"
        )
    return given


def _amount(name: str, value: ArrayLike | None, state: Landscape | _Description) -> FloatArray | None:
    """A depth per step: float64, one number or one per cell, finite and >= 0."""
    if value is None:
        return None
    amount = _grid_array(name, value, state, "fiu", "real numbers").astype(np.float64)
    _check_finite(name, amount, ~np.isfinite(amount))
    if (amount < 0).any():
        raise InvalidInputError(f"{name}: expected numbers >= 0 per step, got {_first_bad(amount, amount < 0)}")
    return amount


def _base_level(value: ArrayLike | None, state: Landscape | _Description) -> FloatArray | None:
    if value is None:
        return None
    given = _grid_array("base_level", value, state, "fiu", "real numbers")
    if given.shape == ():
        raise InvalidInputError(
            f"base_level: expected an array of shape {(state.size_x, state.size_y)} = (size_x, size_y) "
            "with NaN where the height is not held, got a single number"
        )
    level = given.astype(np.float64)
    _check_finite("base_level", level, np.isinf(level))
    return level


def _outlets(value: ArrayLike | None, state: Landscape | _Description) -> BoolArray | None:
    if value is None:
        return None
    mask: BoolArray = _grid_array("outlets", value, state, "b", "booleans").copy()
    return mask


def _sea_level(value: Any) -> float | None:
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise InvalidInputError(f"sea_level: expected a number, got {value!r}")
    level = float(value)
    if not np.isfinite(level):
        raise InvalidInputError(f"sea_level: expected a finite number, got {level!r}")
    return level


def _check_finite(name: str, values: FloatArray, bad: NDArray[np.bool_]) -> None:
    if bad.any():
        raise InvalidInputError(f"{name}: expected finite numbers, got {_first_bad(values, bad)}")


def _first_bad(values: FloatArray, bad: NDArray[np.bool_]) -> str:
    if values.ndim == 0:
        return f"{float(values):g}"
    x, y = np.argwhere(bad)[0]
    return f"{values[x, y]:g} at cell ({x}, {y})"


__all__ = ["Actions", "ReferenceSimulation", "Simulation", "TOTALS", "apply_actions", "checked_actions", "set_surface"]
