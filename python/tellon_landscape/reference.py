"""The NumPy reference of the engine: the actions defined as array operations,
and a landscape advanced through ``tellon.erode``.

:func:`apply_actions` is the definition of one step's actions, as NumPy
operations on a :class:`~tellon_landscape.state.Landscape`.  Every volume an
action moves is added to a ``totals`` dictionary (keys
:data:`~tellon_landscape.fields.TOTALS`); each action's volume of one step is
summed cell by cell in C order of the [x, y] arrays (x outer, y inner; the
components of a cell in their order), in one running double that starts at
0.0, and that sum is then added to the total.  The native engine takes its
sums in the same order and so gives the same totals bit for bit.

:class:`ReferenceSimulation` advances a landscape through ``tellon.erode``:
one call of all the steps when there are no actions, one call per step with
:func:`apply_actions` in between when there are.  It is the path the native
engine is checked against.
"""

from __future__ import annotations

import contextlib
from collections.abc import Callable
from typing import Any

import numpy as np
from numpy.typing import NDArray

from .actions import Actions, BoolArray, checked_actions
from .erode_lists import TextureLists, collector_paused, erode_arguments, state_from_result
from .errors import InvalidInputError
from .fields import RIVER_TOTALS, TOTALS
from .inputs import check_ground_in_range, checked_landscape, checked_rates, checked_steps, checked_threads
from .random_stream import call_with_stream, starting_stream
from .rates import Rates
from .state import ORGANIC, ROCK0, ROCK1, ROCK2, ROCK3, FloatArray, Landscape

def apply_actions(state: Landscape, actions: Actions, totals: dict[str, float]) -> None:
    """One step's ``actions`` on ``state``, in place, their volumes added to ``totals``.

    In this order, on ``water`` as a depth (dry marks raised to 0):

    1. uplift ``u``: ``bedrock[..., -1] += u``; ``height += u``; total ``uplift`` += u.
    2. base level ``t`` where not NaN: ``d = t - height``; ``bedrock[..., -1] += d``;
       ``height += d``; total ``base_level`` += d.
    3. rain ``r``: ``water += r``; total ``rain`` += r.
    4. evaporation ``e``: ``new = max(water - e, 0)``; total ``evaporation`` +=
       ``water - new``; ``water = new``; where it took the last water, what the
       water held is left on the ground (:func:`leave_on_ground`).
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
        hold_base_level(state, actions.base_level, totals)
    if actions.rain is not None:
        rain = np.broadcast_to(actions.rain, state.water.shape)
        state.water += rain
        _add(totals, "rain", rain)
    if actions.evaporation is not None:
        left = np.maximum(state.water - actions.evaporation, 0.0)
        _add(totals, "evaporation", state.water - left)
        dried = (state.water > 0.0) & (left == 0.0)
        state.water[...] = left
        leave_on_ground(state, dried)
    if actions.outlets is not None:
        _empty_outlets(state, actions.outlets, totals)
    if actions.sea_level is not None:
        level = np.broadcast_to(actions.sea_level, state.height.shape)
        sea = state.height < level
        filled = np.maximum(state.water[sea], level[sea] - state.height[sea])
        _add(totals, "sea_water", filled - state.water[sea])
        state.water[sea] = filled


MAX_TOPSOIL_HEIGHT = 1.5
"""The topsoil a deposit leaves at most (the lower part moves into the subsoil)."""
_SOIL_ORDER = (ORGANIC, ROCK0, ROCK1, ROCK2, ROCK3)
"""The order in which the model adds a mixture's amounts up (organic matter first)."""


def leave_on_ground(state: Landscape, cells: BoolArray) -> None:
    """What the water of ``cells`` (whose water is gone) held, left on the ground:
    the regolith and the sediment, added up, deposited on the soil column, the
    surface raised by its height; cells whose water held nothing are left alone."""
    regolith, sediment = state.regolith[cells], state.sediment[cells]
    held = 0.0 + sediment
    held[:, ORGANIC] = regolith[:, 0] + sediment[:, ORGANIC]
    held[:, ROCK0] = regolith[:, 1] + sediment[:, ROCK0]
    height = _mixture_height(held)
    some = height != 0.0
    where = tuple(index[some] for index in np.nonzero(cells))
    topsoil, subsoil = state.topsoil[where], state.subsoil[where]
    _make_room(topsoil, subsoil, height[some])
    topsoil += held[some]
    _make_room(topsoil, subsoil, 0.0)
    state.topsoil[where], state.subsoil[where] = topsoil, subsoil
    state.height[where] += height[some]
    state.regolith[where] = 0.0
    state.sediment[where] = 0.0


def _mixture_height(soil: FloatArray) -> FloatArray:
    height = soil[..., _SOIL_ORDER[0]].copy()
    for component in _SOIL_ORDER[1:]:
        height += soil[..., component]
    return height


def _make_room(topsoil: FloatArray, subsoil: FloatArray, needed: FloatArray | float) -> None:
    """The lower part of each topsoil into its subsoil, so that the topsoil and
    ``needed`` of new material fit under :data:`MAX_TOPSOIL_HEIGHT`."""
    top = _mixture_height(topsoil)
    full = (top + needed > MAX_TOPSOIL_HEIGHT) & (top > 0.0)
    with np.errstate(divide="ignore", invalid="ignore"):
        fraction = (top + needed - MAX_TOPSOIL_HEIGHT) / top
    fraction = np.where(fraction > 1.0, 1.0, np.where(fraction < 0.0, 0.0, fraction))[full, None]
    amount = topsoil[full] * fraction
    subsoil[full] += amount
    topsoil[full] -= amount


def hold_base_level(state: Landscape, base_level: FloatArray, totals: dict[str, float]) -> None:
    """The base level's action: the surface of every cell where ``base_level`` is not NaN
    moved to it (``d = base_level - height`` added to the lowest layer and the surface)."""
    held = ~np.isnan(base_level)
    _raise_ground(state, base_level - state.height, totals, "base_level", where=held)


def _raise_ground(
    state: Landscape, rise: FloatArray, totals: dict[str, float], name: str, where: Any = Ellipsis
) -> None:
    """The lowest bedrock layer and the surface up by ``rise``, in the cells ``where``."""
    state.bedrock[..., -1][where] += rise[where]
    state.height[where] += rise[where]
    _add(totals, name, rise[where])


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

    @property
    def reports_steps(self) -> bool:
        """True: ``on_step`` hears of every step line erode prints."""
        return True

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

    def landscape(self, *, lend: bool = False) -> Landscape:
        """A copy of the landscape as it stands (``lend`` too: the landscape
        held is what the next textures are rendered from)."""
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


__all__ = ["ReferenceSimulation", "apply_actions"]
