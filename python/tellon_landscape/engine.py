"""The simulation engine: a landscape advanced step by step in native memory,
with the actions (:class:`~tellon_landscape.actions.Actions`) inside the step loop.

:class:`Simulation` holds the landscape's grids in native memory between steps
and advances them by erode's own step loop without the interpreter lock, the
actions inside it, the state copied out as NumPy arrays on request.  Its random
factors come from its own copy of the random stream, so that simulations in
threads of one process run side by side, each as it would alone, whatever
``tellon.erode`` does meanwhile.  Its NumPy counterpart is
:class:`tellon_landscape.reference.ReferenceSimulation`.
"""

from __future__ import annotations

import contextlib
from collections.abc import Iterator
from dataclasses import dataclass, fields
from typing import Any

import numpy as np
from numpy.typing import NDArray

from . import _engine
from .actions import Actions, checked_actions
from .erode_lists import Textures
from .errors import InvalidInputError, RandomStreamError
from .fields import FIELDS, TOTALS, native_mismatches
from .inputs import check_ground_in_range, checked_landscape, checked_rates, checked_steps, checked_threads
from .memory import check_engine_fits
from .random_stream import RandomStream, starting_stream
from .rates import Rates
from .reference import apply_actions
from .source_grid import SourceGrid
from .state import CELL_FIELDS, FloatArray, Landscape

# Fields the native state reads and writes; dry_mark is made from the water on the way out.
_STATE_FIELDS = tuple(field.name for field in FIELDS if field.native)
# erode returns no velocities: a landscape made from its result keeps those it started from.
_VELOCITIES = ("velocity_x", "velocity_y")
WRITABLE_FIELDS = ("height", "bedrock", "sediment", "regolith")
"""The fields :meth:`Simulation.get` lends for writing (``writable=True``)."""


@contextlib.contextmanager
def _native_checks() -> Iterator[None]:
    """The native engine's refusals of a state, rates or actions (ValueError) as InvalidInputError."""
    try:
        yield
    except InvalidInputError:
        raise
    except ValueError as error:
        raise InvalidInputError(str(error)) from None


def check_native_lists(lists: dict[str, Any]) -> None:
    """Refuse a native engine whose fields or totals are not the table's: its
    arrays would be read into the wrong fields."""
    problems = native_mismatches(lists["fields"], lists["totals"])
    if problems:
        raise ImportError(f"tellon_landscape._engine does not match tellon_landscape.fields: {'; '.join(problems)}")


check_native_lists(_engine.state_lists())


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
    consume : bool
        False (the default): ``state`` is copied in and stays as it was.  True:
        ``state`` is handed over: its arrays are freed one field after another
        as the engine's grids fill up, its velocities become the
        simulation's, and any later use of it raises
        :class:`~tellon_landscape.errors.LandscapeHandedOverError`, so that the
        landscape and the engine's grids are never held side by side.  For a
        caller that no longer needs ``state``.  An argument refused leaves
        ``state`` as it was.

    Raises
    ------
    InvalidInputError
        For a landscape, rates, seed, thread count or actions that cannot be
        taken, naming the argument.
    RandomStreamError
        When the C library cannot carry a random stream (not glibc).
    GridTooLargeError
        When the grids and the work buffers of the steps would not fit the
        memory available (``tellon_landscape.memory``), before they are made.
    """

    def __init__(
        self,
        state: Landscape,
        rates: Rates | None = None,
        *,
        seed: int | None = None,
        threads: int | None = None,
        actions: Actions | None = None,
        consume: bool = False,
    ) -> None:
        self._rates = checked_rates(rates)
        checked_landscape(state)
        self.threads = threads
        checked = checked_actions(actions, state)
        stream = starting_stream(state.random_stream, seed)
        if stream is None:
            raise RandomStreamError("the engine needs a random stream, and this C library cannot make one")
        values = _rate_values(self._rates, state)
        check_engine_fits("state", state.size_x * state.size_y, state.n_layers)
        described = _Description.of(state)
        if consume:
            state = state.handed_over()
        arrays = _native_arrays(state, take=consume)
        with _native_checks():
            self._native = _engine.Simulation(values, arrays, stream.state, self._threads, consume)
        del arrays
        self._velocities: dict[str, FloatArray] = {}
        self._keep(state, adopt=consume, described=described)
        self._set_actions(checked)

    @property
    def rates(self) -> Rates:
        return self._rates

    @rates.setter
    def rates(self, rates: Rates) -> None:
        rates = checked_rates(rates)
        with _native_checks():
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
        with _native_checks():
            self._native.set_actions(**{f.name: getattr(actions, f.name) for f in fields(Actions)})
        self._actions = actions

    @property
    def messages(self) -> list[str]:
        """Nothing: the engine prints no lines."""
        return []

    @property
    def reports_steps(self) -> bool:
        """False: a caller that follows the steps advances in pieces."""
        return False

    @property
    def totals(self) -> dict[str, float]:
        """Cumulative amounts since creation, by the keys of :data:`TOTALS`."""
        return self._native.totals()

    def advance(self, steps: int) -> None:
        """Run ``steps`` steps with the simulation's rates and actions.

        Parameters
        ----------
        steps : int
            Steps to run, a whole number >= 0.

        Raises
        ------
        InvalidInputError
            For steps that are not a whole number from 0 to ``inputs.MAX_STEPS``.
        KeyboardInterrupt
            On Ctrl-C, within one step, the state left at the last whole step.
        """
        steps = checked_steps(steps)
        if self._actions.uplift is not None:
            check_ground_in_range(self.get("height"), self._actions.uplift, steps)
        self._native.advance(steps, self._threads)

    def get(self, name: str, *, writable: bool = False) -> FloatArray:
        """One array of the state by its Landscape attribute name.

        ``height``, ``wetness``, ``vegetation``, ``flow``, ``previous_water``,
        ``sediment``, ``regolith``, ``topsoil``, ``subsoil`` and ``bedrock``
        are the native state itself: float64 arrays indexed as the
        Landscape's (``[x, y]``, or ``[x, y, component]`` and ``[x, y,
        layer]``), made without a copy at any size, the same memory at every
        call.  The 2-D ones and ``flow`` are C-ordered; ``sediment``,
        ``regolith``, ``topsoil`` and ``subsoil`` step from one component to
        the next across the state's one array per component, ``bedrock`` over
        the layer records of the cell.  ``velocity_x`` and ``velocity_y`` are
        views too, of the velocities of the state loaded (those
        :meth:`landscape` reports).  They follow the state as it advances and
        loads, so copy one to keep it.  They are read-only, except with
        ``writable=True`` for :data:`WRITABLE_FIELDS`; the other arrays are
        copies.

        Parameters
        ----------
        name : str
            A per-cell array of :class:`~tellon_landscape.state.Landscape`
            (``height``, ``water``, ``sediment``, …) or ``bedrock_types``.
        writable : bool
            Lend the state's own memory for writing: ``height``, ``bedrock``,
            ``sediment`` and ``regolith``, whose values the next step reads as
            they lie, so that a change written between advances is taken by
            the next one bit for bit as :meth:`load` of the same change would
            take it (``load`` also sets the velocities back to those of the
            state loaded, which a write leaves alone).  Never write while
            another thread advances the simulation.

        Returns
        -------
        numpy.ndarray
            The array, a view or a copy as above.

        Raises
        ------
        InvalidInputError
            For a name that is not an array of a Landscape, or ``writable``
            for one that is not of :data:`WRITABLE_FIELDS`.
        """
        if writable and name not in WRITABLE_FIELDS:
            raise InvalidInputError(f"name: {name!r} cannot be written in place; writable are "
                                    f"{', '.join(WRITABLE_FIELDS)} (write the others with load())")
        if name in _VELOCITIES:
            return self._velocities[name].view()
        if name == "bedrock_types":
            return self._described.bedrock_types.copy()  # type: ignore[return-value]
        if name not in CELL_FIELDS:
            raise InvalidInputError(f"name: {name!r} is not an array of a Landscape")
        view: FloatArray | None = self._native.view(name, writable)
        if view is not None:
            return view
        array: FloatArray = self._native.get(name)
        return array

    def landscape(self, *, lend: bool = False) -> Landscape:
        """The current state as a Landscape, with its step and random stream.

        Parameters
        ----------
        lend : bool
            False: copies of the state.  True: the arrays the state holds in
            a Landscape's layout (those :meth:`get` lends) are the state's own
            memory, handed to the landscape, writable, without a copy, and the
            velocities are the simulation's; the simulation then neither
            advances nor loads (RuntimeError), and its :meth:`textures` show
            what is written into those arrays.  For a simulation done
            advancing, as :func:`~tellon_landscape.run` is at its end.
        """
        described = self._described
        arrays: dict[str, NDArray[Any]] = self._native.fields(self._threads, lend)
        held = self._velocities
        velocities = {name: _writable(held[name]) if lend else held[name].copy() for name in _VELOCITIES}
        arrays.update(velocities, bedrock_types=described.bedrock_types.copy())
        return Landscape.adopting(
            arrays,
            river=described.river,
            source_height=described.source_height,
            step=self.step,
            random_stream=RandomStream(self._native.random_state()),
            source_grid=described.source_grid,
            nodata=None if described.nodata is None else described.nodata.copy(),
        )

    @property
    def nbytes(self) -> int:
        """Bytes of the state's grids in native memory (the work buffers of the
        steps and the Python objects aside)."""
        return int(self._native.state_bytes())

    def release_workspace(self) -> None:
        """Free the work buffers the steps keep between advances (about 40 to 70 bytes
        a cell); the next advance makes them anew.  For a simulation done advancing,
        before its results are read."""
        self._native.release_workspace()

    def textures(self) -> Textures:
        """The twelve textures of the current state, as erode renders them."""
        return Textures(*self._native.textures())

    def load(self, state: Landscape) -> None:
        """Write ``state`` into the simulation; its random stream too when it carries
        one.  The rates and actions stay.

        Parameters
        ----------
        state : Landscape
            A landscape of the simulation's shape and layers.

        Raises
        ------
        InvalidInputError
            For a landscape of another shape, or holding values out of the model's range.
        """
        checked_landscape(state)
        with _native_checks():
            self._native.load(_native_arrays(state))
            if state.random_stream is not None:
                self._native.set_random_state(state.random_stream.state)
            self._native.set_rates(_rate_values(self._rates, state))
        self._keep(state)

    def _keep(self, state: Landscape, adopt: bool = False, described: _Description | None = None) -> None:
        """What the native state does not hold: the step count, the velocities
        erode would report (``state``'s own arrays with ``adopt``), and the
        landscape's description (``described``, where ``state`` no longer has
        its arrays to tell it)."""
        self._first_step = state.step - int(self._native.steps_advanced)
        for name in _VELOCITIES:
            values = getattr(state, name)
            self._velocities[name] = _read_only(values) if adopt else _held_copy(values, self._velocities.get(name))
        self._described = _Description.of(state) if described is None else described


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

    @classmethod
    def of(cls, state: Landscape) -> _Description:
        return cls(state.bedrock_types.copy(), state.river, state.source_height, state.source_grid, state.nodata,
                   state.size_x, state.size_y)


def _writable(held: FloatArray) -> FloatArray:
    """A held array itself, made writable: lent to a landscape, as the simulation
    then loads no other."""
    held.flags.writeable = True
    return held


def _read_only(values: FloatArray) -> FloatArray:
    values.flags.writeable = False
    return values


def _held_copy(values: FloatArray, held: FloatArray | None) -> FloatArray:
    """A read-only copy of ``values``, written into ``held`` (of the same shape) where
    there is one, so that the views of it follow."""
    if held is None:
        held = np.array(values, dtype=np.float64)
    else:
        held.flags.writeable = True
        np.copyto(held, values)
    held.flags.writeable = False
    return held


def _rate_values(rates: Rates, described: Landscape | _Description) -> tuple[Any, ...]:
    """erode's parameters delta_t to source_height."""
    return (*rates.erode_values(), described.river, described.source_height)


def _native_arrays(state: Landscape, take: bool = False) -> dict[str, Any]:
    """The arrays the native state reads, by name; with ``take``, taken out of
    ``state`` (its dry marks dropped, its velocities left for the simulation
    to keep), so that the dict holds the only references and the native
    engine frees each as it reads it."""
    arrays: dict[str, Any] = {name: getattr(state, name) for name in _STATE_FIELDS}
    arrays["bedrock_types"] = state.bedrock_types.tolist()
    if take:
        for name in {*_STATE_FIELDS, "dry_mark"} - set(_VELOCITIES):
            delattr(state, name)
    return arrays



def set_surface(simulation: Simulation, level: FloatArray) -> None:
    """The surface of ``simulation`` set to ``level`` ((size_x, size_y), NaN
    where it stays) now, as the base-level action sets it: the lowest bedrock
    layer moves with the surface, the soil and the water stay."""
    land = simulation.landscape()
    apply_actions(land, Actions.checked(land, base_level=level), {})
    simulation.load(land)


__all__ = ["Actions", "Simulation", "TOTALS", "WRITABLE_FIELDS", "set_surface"]
