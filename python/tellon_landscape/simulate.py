"""Running a :class:`Landscape`: :func:`run`, the simulation of a run (the
native engine, or the path through ``tellon.erode``) advanced by the driver
(:mod:`tellon_landscape.driver`) with the hooks of the progress bar, records
and Ctrl-C."""

from __future__ import annotations

import contextlib
import os
import warnings
from collections.abc import Iterable, Iterator, Mapping, Sequence
from dataclasses import fields
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import ArrayLike

from .actions import Actions, checked_actions, with_edge_outlets
from .checks import integer_in
from .driver import Hook, InterruptHook, ProgressHook, RecorderHook, RunInterrupted, RunResult, Stepper, drive
from .engine import Simulation
from .erode_lists import (
    ARGUMENT_NAMES,
    ErodeFunction,
    Textures,
    erode_arguments,
    from_result,
    state_from_result,
)
from .errors import InvalidInputError
from .inputs import check_ground_in_range, checked_landscape, checked_rates, checked_steps, checked_threads
from .progress import ProgressBar
from .random_stream import starting_stream
from .rates import Rates
from .holding import HeldSurface, holds_surface
from .reference import ReferenceSimulation
from .schedule import ScheduleHook, checked_schedule
from .state import Landscape

if TYPE_CHECKING:
    from .timeseries import SeriesRecorder

__all__ = [
    "ARGUMENT_NAMES", "RunDivergedWarning", "RunInterrupted", "RunResult", "Textures", "accept_deprecated", "actions_of_run", "checked_steps",
    "drive", "erode_arguments", "from_result", "new_simulation", "recorded_run", "run", "run_bar",
    "state_from_result",
]  # fmt: skip


def run(
    state: Landscape,
    rates: Rates | None = None,
    steps: int = 1,
    *,
    seed: int | None = None,
    rain: ArrayLike | None = None,
    uplift: ArrayLike | None = None,
    actions: Actions | None = None,
    progress: bool | ProgressBar = False,
    raw_output: bool = False,
    erode: ErodeFunction | None = None,
    threads: int | None = None,
    record_every: int | None = None,
    store: str | os.PathLike[str] | SeriesRecorder | None = None,
    schedule: Mapping[int, Actions] | None = None,
    hooks: Sequence[Hook] = (),
    consume: bool = False,
    **deprecated: Any,
) -> RunResult:
    """Advance ``state`` by ``steps`` time steps; ``state`` itself is unchanged,
    unless it is handed over (``consume=True``).

    The landscape is held by the native engine for the whole run.  The random
    factors of slides and plants come from the landscape's ``random_stream``, or
    from the start of the sequence of ``seed``; the new state carries the stream
    on, so that runs continued from it (also after ``save`` and ``load`` in
    another process) give exactly the draws of one longer run.  Ctrl-C raises
    :class:`RunInterrupted`, which carries the state of the last whole step.
    ``every=``, which older scripts pass, is ignored with a DeprecationWarning:
    rain and uplift act every step.

    Parameters
    ----------
    state : Landscape
        The landscape to start from.
    rates : Rates, optional
        The rates of every step; default ``Rates()``.
    steps : int
        Time steps to run, a whole number >= 0.
    seed : int, optional
        Start the random sequence afresh from this seed (0 to 2**32 - 2).
    rain : float or array_like, optional
        Water depth added at the start of every step, a number or a
        (size_x, size_y) array >= 0, in cell sides.
    uplift : float or array_like, optional
        Rise of the lowest rock layer and the surface at the start of every
        step, as ``rain``.
    actions : Actions, optional
        Outlets, a base level, evaporation and a sea level besides (see
        :class:`~tellon_landscape.actions.Actions`).
    progress : bool or ProgressBar
        True shows a bar for this call on stderr; a :class:`ProgressBar` carries
        one bar over several calls.
    raw_output : bool
        Run through ``tellon.erode`` (unless ``erode`` is given) and let its
        lines through as printed.
    erode : callable, optional
        Run through this function instead of the engine (``tellon.erode`` or a
        wrapper): one call for the whole run without actions, one per step with
        them; its lines go to the result's ``messages``.
    threads : int, optional
        Threads of every step; default the engine's team.  Results do not depend
        on it.
    record_every : int, optional
        With ``store``: record the state every so many steps (and at the start and
        end); default the start and the end alone.
    store : str or os.PathLike or MemorySeries, optional
        Where the records go: a Zarr folder, a NetCDF file for a ``.nc`` path, or
        a :class:`~tellon_landscape.timeseries.MemorySeries`.
    schedule : mapping of int to Actions, optional
        Forcing that changes during the run: from each step of the landscape
        named (``Landscape.step``), the :class:`~tellon_landscape.actions.Actions`
        given there replace the run's (a wet then a dry period: ``{0: wet,
        500: dry}``); a run that starts after a step named takes the actions of
        the last one before its start, so a resumed run goes on with the period
        it reached.  See :mod:`tellon_landscape.schedule`.
    hooks : sequence of Hook, optional
        More hooks of the run loop (:mod:`tellon_landscape.driver`), called
        after the run's own (progress, records, Ctrl-C): a
        :class:`~tellon_landscape.driver.BudgetHook` works out the run's budget,
        for example.
    consume : bool
        False (the default): the run copies ``state`` in and leaves it as it
        was.  True: ``state`` is handed over to the run, which frees its
        arrays one field after another as the engine's grids fill up instead
        of holding both (the peak falls by what the landscape held); any later
        use of ``state`` raises
        :class:`~tellon_landscape.errors.LandscapeHandedOverError`.  A wrong
        argument is refused before, with ``state`` left as it was.

    Returns
    -------
    RunResult
        The new state, its textures, the run's totals and its time.

    Raises
    ------
    InvalidInputError
        For a wrong argument, before any step, naming it.
    RunInterrupted
        On Ctrl-C, carrying the state of the last whole step.
    SeriesStoreError
        For a store that is not a series, or a record that cannot be written.
    """
    accept_deprecated("run", deprecated)
    rates = checked_rates(rates)
    steps = checked_steps(steps)
    checked_landscape(state)
    threads = checked_threads(threads)
    run_actions = actions_of_run(state, rain, uplift, actions)
    check_ground_in_range(state.height, run_actions.uplift, steps)
    changes = None
    if schedule is not None:
        changes = checked_schedule(schedule, state)
        for period in changes.values():
            check_ground_in_range(state.height, period.uplift, steps)
        hooks = [ScheduleHook(changes), *hooks]
    options: dict[str, Any] = dict(seed=seed, actions=run_actions, erode=erode, raw_output=raw_output,
                                   threads=threads, later=() if changes is None else list(changes.values()),
                                   consume=bool(consume))
    if store is not None:
        return recorded_run(state, rates, steps, record_every, store, progress=progress, hooks=hooks,
                            schedule=changes, **options)
    if record_every is not None:
        raise InvalidInputError("record_every: needs a store= to record into")
    with run_bar(progress, steps) as bar:
        simulation = new_simulation(state, rates, bar=bar, **options)
        result = drive(simulation, [steps], [*run_hooks(bar), *hooks], lend=True)
    warn_if_diverged(result.state)
    return result


def accept_deprecated(function: str, given: dict[str, Any]) -> None:
    """Old keywords of :func:`run` and :func:`~tellon_landscape.sweep`: ``every`` is
    checked, warned about and ignored; any other is refused as Python refuses it."""
    unknown = sorted(set(given) - {"every"})
    if unknown:
        raise TypeError(f"{function}() got an unexpected keyword argument {unknown[0]!r}")
    if "every" in given:
        integer_in("every", given["every"], 1)
        warnings.warn("every: rain and uplift act every step now; every is ignored and will go",
                      DeprecationWarning, stacklevel=3)  # fmt: skip


def run_hooks(bar: ProgressBar | None, *more: Hook) -> list[Hook]:
    """The hooks of every run: the bar's (when there is one), ``more``, and Ctrl-C's, which goes last."""
    progress = [] if bar is None else [ProgressHook(bar)]
    return [*progress, *more, InterruptHook()]


class RunDivergedWarning(UserWarning):
    """A run whose state went out of the model's range: NaN or infinity in its arrays."""


def warn_if_diverged(state: Landscape) -> None:
    """One line naming the arrays of ``state`` that hold NaN or infinity, if any do."""
    broken = [f"{name} ({np.count_nonzero(~np.isfinite(values))} values)"
              for name, values in state.arrays() if not np.isfinite(values).all()]  # fmt: skip
    if broken:
        warnings.warn(f"the run went out of the model's range by step {state.step}: NaN or infinity in "
                      f"{', '.join(broken)}", RunDivergedWarning, stacklevel=3)  # fmt: skip


def actions_of_run(
    state: Landscape,
    rain: ArrayLike | None,
    uplift: ArrayLike | None,
    actions: Actions | None,
) -> Actions:
    """The actions of a run on ``state``: ``actions`` with ``rain`` and
    ``uplift`` added, checked against the grid."""
    actions = checked_actions(actions, state)
    given = {f.name: getattr(actions, f.name) for f in fields(actions)}
    for name, value in (("rain", rain), ("uplift", uplift)):
        if value is not None and given.get(name) is not None:
            raise InvalidInputError(f"{name}: given both as {name}= and in actions=")
        if value is not None:
            given[name] = value
    return Actions.checked(state, **given)


@contextlib.contextmanager
def run_bar(progress: bool | ProgressBar, steps: int) -> Iterator[ProgressBar | None]:
    """The bar of a run: a new one closed at the end for ``progress=True``,
    the given one, or None."""
    if progress is not True:
        yield progress or None
        return
    bar = ProgressBar(steps, enabled=True)
    try:
        yield bar
    finally:
        bar.close()


def new_simulation(
    state: Landscape,
    rates: Rates,
    *,
    seed: int | None = None,
    actions: Actions | None = None,
    erode: ErodeFunction | None = None,
    raw_output: bool = False,
    threads: int | None = None,
    bar: ProgressBar | None = None,
    later: Iterable[Actions] = (),
    consume: bool = False,
) -> Stepper:
    """The simulation of a run from ``state``: the native engine, or the
    path through ``erode`` (``tellon.erode`` for ``raw_output``, which asks for
    its lines) when one is given, whose step lines move ``bar``.  The outlets
    of a landscape with open edges join the ``actions``.  A run whose actions,
    or those a schedule sets ``later``, hold surfaces (a base level, protected
    cells) hands out its landscapes with the hold of the actions in force
    applied once more (:class:`~tellon_landscape.holding.HeldSurface`).
    With ``consume``, ``state`` is handed over to the simulation (see
    :class:`~tellon_landscape.engine.Simulation`); the path through erode,
    which works on a copy, then just drops it."""
    actions = with_edge_outlets(state, actions)
    simulation: Stepper
    if erode is None and not raw_output:
        simulation = Simulation(state, rates, seed=seed, threads=threads, actions=actions, consume=consume)
    else:
        on_step = None
        if bar is not None:
            base, first = bar.done, state.step
            on_step = lambda step: bar.update(base + step - first)  # noqa: E731
        simulation = ReferenceSimulation(state, rates, seed=seed, threads=threads, actions=actions, erode=erode,
                                         on_step=on_step, raw_output=raw_output)  # fmt: skip
        if consume:
            state.handed_over()
    holds = holds_surface(actions) or any(holds_surface(period) for period in later)
    return HeldSurface(simulation) if holds else simulation


def recorded_run(
    state: Landscape,
    rates: Rates,
    steps: int,
    record_every: int | None,
    store: str | os.PathLike[str] | SeriesRecorder,
    *,
    seed: int | None = None,
    progress: bool | ProgressBar = False,
    hooks: Sequence[Hook] = (),
    schedule: Mapping[int, Actions] | None = None,
    **options: Any,
) -> RunResult:
    """:func:`run` for ``steps`` steps, recording the start, every
    ``record_every`` steps (default: none between) and the end into ``store``,
    ``hooks`` called after the run's own; the series carries the run's actions
    and the ``schedule`` its hooks follow.  ``options`` are those of :func:`new_simulation`."""
    from .timeseries import (  # loads xarray
        Recorder,
        SeriesRecorder,
        check_record_every,
        chunk_lengths,
    )

    every = max(steps, 1) if record_every is None else record_every
    check_record_every(every)
    recorder = store if isinstance(store, SeriesRecorder) else Recorder(store)
    record_start(recorder, state, seed, rates, options.get("actions"), schedule)
    with run_bar(progress, steps) as bar:
        simulation = new_simulation(state, rates, seed=seed, bar=bar, **options)
        result = drive(simulation, chunk_lengths(steps, int(every)), [*run_hooks(bar, RecorderHook(recorder)), *hooks],
                       lend=True)
    warn_if_diverged(result.state)
    return result


def record_start(
    recorder: SeriesRecorder,
    state: Landscape,
    seed: int | None,
    rates: Rates,
    actions: Actions | None,
    schedule: Mapping[int, Actions] | None,
) -> None:
    """Opens ``recorder`` for a run from ``state`` and records the state given,
    with the stream the run starts from, so that a run resumed from it draws
    what this one draws.  The copy made for it is gone when this returns (a
    store on disk keeps none of it), before the run's grids and work buffers
    are made."""
    first = state.copy()
    first.random_stream = starting_stream(state.random_stream, seed)
    recorder.open(first, rates, actions, schedule)
    recorder.append(first)
