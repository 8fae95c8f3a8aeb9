"""Running a :class:`Landscape`: the run loop, a driver over the engine (or
the path through ``tellon.erode``) with hooks for the progress bar, records
and Ctrl-C."""

from __future__ import annotations

import contextlib
import os
import time
import warnings
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass, field, fields
from typing import TYPE_CHECKING, Any

from numpy.typing import ArrayLike

from .actions import Actions, checked_actions
from .checks import integer_in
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
from .forcing import with_edge_outlets
from .inputs import check_ground_in_range, checked_landscape, checked_rates, checked_steps, checked_threads
from .progress import ProgressBar
from .random_stream import starting_stream
from .rates import Rates
from .reference import ReferenceSimulation
from .state import Landscape

if TYPE_CHECKING:
    from .timeseries import SeriesRecorder

__all__ = [
    "ARGUMENT_NAMES", "RunInterrupted", "RunResult", "Textures", "actions_of_run", "checked_steps",
    "drive", "erode_arguments", "from_result", "new_simulation", "recorded_run", "run", "run_bar",
    "state_from_result",
]  # fmt: skip


@dataclass
class RunResult:
    """What :func:`run` returns: the new state, its textures and the run's totals.

    Attributes
    ----------
    state : Landscape
        The landscape after the run; the state given to :func:`run` is unchanged.
    textures : Textures
        The twelve textures of the new state, rendered on first use.
    messages : list of str
        Lines erode printed besides its step lines, in a run through ``erode=``.
    seconds : float
        Wall time of the run.
    totals : dict of str to float
        Volumes (cell sides cubed) the run's actions and the river moved, by
        the keys of :data:`tellon_landscape.actions.TOTALS`.
    """

    state: Landscape
    _textures: Textures | Callable[[], Textures]
    messages: list[str] = field(default_factory=list)
    """Lines erode printed besides its step lines (banner, timing), in a run
    through ``erode=``."""
    seconds: float = 0.0
    """Wall time of the run."""
    totals: dict[str, float] = field(default_factory=dict)
    """Volumes the run's actions (and, on the native engine, the river) moved,
    by the keys of :data:`tellon_landscape.actions.TOTALS`."""

    @property
    def textures(self) -> Textures:
        """The twelve textures of the new state (rendered on first use)."""
        if not isinstance(self._textures, Textures):
            self._textures = self._textures()
        return self._textures


class RunInterrupted(KeyboardInterrupt):
    """Ctrl-C during :func:`run`.  ``state`` is the landscape after the last
    whole step (the starting state, with the random stream the run would have
    drawn from, when none was done; through ``erode=``, after the last call of
    erode that finished), so an interrupted run keeps what it reached;
    ``except KeyboardInterrupt`` catches it as before."""

    def __init__(self, state: Landscape) -> None:
        super().__init__(f"interrupted at step {state.step}")
        self.state = state


def run(
    state: Landscape,
    rates: Rates | None = None,
    steps: int = 1,
    *,
    seed: int | None = None,
    rain: ArrayLike | None = None,
    uplift: ArrayLike | None = None,
    actions: Actions | None = None,
    every: int | None = None,
    progress: bool | ProgressBar = False,
    raw_output: bool = False,
    erode: ErodeFunction | None = None,
    threads: int | None = None,
    record_every: int | None = None,
    store: str | os.PathLike[str] | SeriesRecorder | None = None,
) -> RunResult:
    """Advance ``state`` by ``steps`` time steps; ``state`` itself is unchanged.

    The landscape is held by the native engine for the whole run.  The random
    factors of slides and plants come from the landscape's ``random_stream``, or
    from the start of the sequence of ``seed``; the new state carries the stream
    on, so that runs continued from it (also after ``save`` and ``load`` in
    another process) give exactly the draws of one longer run.  Ctrl-C raises
    :class:`RunInterrupted`, which carries the state of the last whole step.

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
    every : int, optional
        Deprecated and ignored with a warning: forcing acts every step.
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
    rates = checked_rates(rates)
    steps = checked_steps(steps)
    checked_landscape(state)
    threads = checked_threads(threads)
    run_actions = actions_of_run(state, rain, uplift, actions, every)
    check_ground_in_range(state.height, run_actions.uplift, steps)
    options: dict[str, Any] = dict(seed=seed, actions=run_actions, erode=erode, raw_output=raw_output,
                                   threads=threads)
    if store is not None:
        return recorded_run(state, rates, steps, record_every, store, progress=progress, **options)
    if record_every is not None:
        raise InvalidInputError("record_every: needs a store= to record into")
    with run_bar(progress, steps) as bar:
        return drive(new_simulation(state, rates, bar=bar, **options), [steps], bar)


def actions_of_run(
    state: Landscape,
    rain: ArrayLike | None,
    uplift: ArrayLike | None,
    actions: Actions | None,
    every: int | None = None,
) -> Actions:
    """The actions of a run on ``state``: ``actions`` with ``rain`` and
    ``uplift`` added, checked against the grid."""
    if every is not None:
        integer_in("every", every, 1)
        warnings.warn("every: rain and uplift act every step now; every is ignored and will go",
                      DeprecationWarning, stacklevel=3)  # fmt: skip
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
) -> Simulation | ReferenceSimulation:
    """The simulation of a run from ``state``: the native engine, or the
    path through ``erode`` (``tellon.erode`` for ``raw_output``, which asks for
    its lines) when one is given, whose step lines move ``bar``.  The outlets
    of a landscape with open edges join the ``actions``."""
    actions = with_edge_outlets(state, actions)
    if erode is None and not raw_output:
        return Simulation(state, rates, seed=seed, threads=threads, actions=actions)
    on_step = None
    if bar is not None:
        base, first = bar.done, state.step
        on_step = lambda step: bar.update(base + step - first)  # noqa: E731
    return ReferenceSimulation(state, rates, seed=seed, threads=threads, actions=actions, erode=erode,
                               on_step=on_step, raw_output=raw_output)  # fmt: skip


def drive(
    simulation: Simulation | ReferenceSimulation,
    stretches: Sequence[int],
    bar: ProgressBar | None = None,
    after_stretch: Callable[[Any], None] | None = None,
) -> RunResult:
    """Advance ``simulation`` by each of ``stretches`` in turn, calling
    ``after_stretch(simulation)`` after each; ``bar`` follows the steps.
    Ctrl-C raises :class:`RunInterrupted` with the landscape of the last
    whole step.  Returns the landscape reached and its textures (rendered
    when first asked for)."""
    start, first, base = time.monotonic(), simulation.step, bar.done if bar is not None else 0
    reports_steps = isinstance(simulation, ReferenceSimulation)  # through erode's step lines
    try:
        for length in stretches:
            for piece in _pieces(length, timed=bar is not None and not reports_steps):
                simulation.advance(piece)
                if bar is not None:
                    bar.update(base + simulation.step - first)
            if after_stretch is not None:
                after_stretch(simulation)
    except RunInterrupted:
        raise
    except KeyboardInterrupt:
        raise RunInterrupted(simulation.landscape()) from None
    messages = simulation.messages if isinstance(simulation, ReferenceSimulation) else []
    simulation.release_workspace()  # the landscape's copy and the textures need none of it
    return RunResult(simulation.landscape(), simulation.textures, messages, time.monotonic() - start,
                     dict(simulation.totals))


PIECE_SECONDS = 0.2
"""Time between two updates of a progress bar in a run on the native engine."""


def _pieces(steps: int, timed: bool) -> Iterator[int]:
    """``steps`` in one piece, or, ``timed``, in pieces of about
    :data:`PIECE_SECONDS` each (the first a single step, to measure one)."""
    if not timed:
        yield steps
        return
    size, left = 1, steps
    while left > 0:
        piece = min(size, left)
        clock = time.monotonic()
        yield piece
        seconds = time.monotonic() - clock
        left -= piece
        size = max(1, int(piece * PIECE_SECONDS / seconds)) if seconds > 0 else 2 * piece


def recorded_run(
    state: Landscape,
    rates: Rates,
    steps: int,
    record_every: int | None,
    store: str | os.PathLike[str] | SeriesRecorder,
    *,
    seed: int | None = None,
    progress: bool | ProgressBar = False,
    **options: Any,
) -> RunResult:
    """:func:`run` for ``steps`` steps, recording the start, every
    ``record_every`` steps (default: none between) and the end into ``store``.
    ``options`` are those of :func:`new_simulation`."""
    from .timeseries import (  # loads xarray
        Recorder,
        SeriesRecorder,
        check_record_every,
        chunk_lengths,
    )

    every = max(steps, 1) if record_every is None else record_every
    check_record_every(every)
    recorder = store if isinstance(store, SeriesRecorder) else Recorder(store)
    # The first record is the state given, with the stream the run starts
    # from, so that a run resumed from it draws what this one draws.
    first = state.copy()
    first.random_stream = starting_stream(state.random_stream, seed)
    recorder.open(first, rates)
    recorder.append(first)
    with run_bar(progress, steps) as bar:
        simulation = new_simulation(first, rates, bar=bar, **options)
        return drive(simulation, chunk_lengths(steps, int(every)), bar,
                     lambda reached: recorder.append(reached.landscape()))
