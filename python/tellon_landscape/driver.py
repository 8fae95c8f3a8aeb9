"""The run loop: a driver that advances a simulation in stretches and calls its hooks.

Anything that advances a landscape and hands it out satisfies
:class:`Stepper`: the native :class:`~tellon_landscape.engine.Simulation` and
the NumPy :class:`~tellon_landscape.reference.ReferenceSimulation` do.
:func:`drive` advances one by a list of stretches and calls each of its
:class:`Hook` s at the points it names, in the order the hooks are given:

``start``
    once, before the first step;
``advanced``
    after every call of ``advance`` (a stretch is cut into pieces of about
    :data:`PIECE_SECONDS` when a hook asks for it, so that a bar moves);
``stretch_done``
    after every stretch (a recorder appends the landscape reached);
``stopped``
    at each of the steps a hook names in ``stops`` that the run reaches,
    before the steps after it (a schedule changes the forcing there): the
    driver cuts its stretches at these steps;
``interrupted``
    on Ctrl-C, with the stepper at its last whole step (the interrupt hook
    raises :class:`RunInterrupted` carrying the landscape);
``finish``
    once, with the result, after the last stretch.

The hooks here: :class:`ProgressHook` (a progress bar), :class:`RecorderHook`
(records into a time series), :class:`InterruptHook` (Ctrl-C keeps the
landscape reached), :class:`BudgetHook` (the water and material budget of
the run), and :class:`StretchHook` (a function called after each stretch).
"""

from __future__ import annotations

import time
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Protocol, runtime_checkable

import numpy as np

from .erode_lists import Textures
from .progress import ProgressBar
from .state import Landscape

if TYPE_CHECKING:
    from .actions import Actions
    from .budget import Budget
    from .timeseries import SeriesRecorder


@runtime_checkable
class Stepper(Protocol):
    """A landscape advanced step by step."""

    @property
    def step(self) -> int:
        """The landscape's step count."""

    @property
    def totals(self) -> Mapping[str, float]:
        """Volumes the actions (and the river, where the stepper sees it) moved so far."""

    @property
    def messages(self) -> list[str]:
        """Lines the model printed besides its step lines."""

    @property
    def reports_steps(self) -> bool:
        """Whether the stepper reports each step itself while it advances (no need to cut stretches)."""

    actions: Actions
    """What happens to every cell at the start of every step; a hook may set new ones between steps."""

    def advance(self, steps: int) -> None: ...

    def release_workspace(self) -> None:
        """Free what the steps keep between advances, before the results are read."""

    def landscape(self, *, lend: bool = False) -> Landscape:
        """The landscape reached; ``lend``: it may hold the stepper's own memory,
        and the stepper is not advanced again."""

    def textures(self) -> Textures: ...


@dataclass
class RunResult:
    """What :func:`~tellon_landscape.run` returns: the new state, its textures and the run's totals.

    Attributes
    ----------
    state : Landscape
        The landscape after the run; the state given to :func:`~tellon_landscape.run` is unchanged.
        After a run on the engine, its arrays ``height``, ``wetness``, ``vegetation``, ``flow``,
        ``previous_water``, ``sediment``, ``regolith`` and ``bedrock`` are the engine's own memory,
        handed over without a copy (writable, as any landscape's).
    textures : Textures
        The twelve textures of the new state, rendered on first use from the engine's memory: read
        them before writing into ``state``'s arrays to have them of the state the run reached.
    messages : list of str
        Lines erode printed besides its step lines, in a run through ``erode=``.
    seconds : float
        Wall time of the run.
    totals : dict of str to float
        Volumes (cell sides cubed) the run's actions and the river moved, by
        the keys of :data:`tellon_landscape.fields.TOTALS`.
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
    by the keys of :data:`tellon_landscape.fields.TOTALS`."""

    @property
    def textures(self) -> Textures:
        """The twelve textures of the new state (rendered on first use)."""
        if not isinstance(self._textures, Textures):
            self._textures = self._textures()
        return self._textures


class RunInterrupted(KeyboardInterrupt):
    """Ctrl-C during a run.  ``state`` is the landscape after the last
    whole step (the starting state, with the random stream the run would have
    drawn from, when none was done; through ``erode=``, after the last call of
    erode that finished), so an interrupted run keeps what it reached;
    ``except KeyboardInterrupt`` catches it as before."""

    def __init__(self, state: Landscape) -> None:
        super().__init__(f"interrupted at step {state.step}")
        self.state = state


class Hook:
    """Something a run does at the driver's points; every point does nothing unless overridden."""

    def wants_pieces(self, stepper: Stepper) -> bool:
        """Whether stretches are to be cut into timed pieces for this hook."""
        return False

    def start(self, stepper: Stepper) -> None:
        """Before the first step."""

    def advanced(self, stepper: Stepper) -> None:
        """After every call of ``advance``."""

    def stretch_done(self, stepper: Stepper) -> None:
        """After every stretch."""

    def stops(self) -> Iterable[int]:
        """The landscape's steps at which the run is to pause for :meth:`stopped`."""
        return ()

    def stopped(self, stepper: Stepper) -> None:
        """At one of the steps of :meth:`stops`, before the steps after it (also at the run's first)."""

    def interrupted(self, stepper: Stepper) -> None:
        """On Ctrl-C, the stepper at its last whole step; KeyboardInterrupt goes on unless a hook raises."""

    def finish(self, stepper: Stepper, result: RunResult) -> None:
        """After the last stretch, with the run's result."""


class ProgressHook(Hook):
    """Moves ``bar`` with the steps done."""

    def __init__(self, bar: ProgressBar) -> None:
        self.bar = bar

    def wants_pieces(self, stepper: Stepper) -> bool:
        return not stepper.reports_steps

    def start(self, stepper: Stepper) -> None:
        self._base, self._first = self.bar.done, stepper.step

    def advanced(self, stepper: Stepper) -> None:
        self.bar.update(self._base + stepper.step - self._first)


class RecorderHook(Hook):
    """Appends the landscape reached to ``recorder`` after every stretch."""

    def __init__(self, recorder: SeriesRecorder) -> None:
        self.recorder = recorder

    def stretch_done(self, stepper: Stepper) -> None:
        self.recorder.append(stepper.landscape(), stepper.totals)


class InterruptHook(Hook):
    """Ctrl-C raises :class:`RunInterrupted` with the landscape of the last whole step."""

    def interrupted(self, stepper: Stepper) -> None:
        raise RunInterrupted(stepper.landscape()) from None


class BudgetHook(Hook):
    """The water and material budget of the run (``budget`` after it), from the
    landscape at the start, the one reached, the run's totals and the actions the
    stepper took: the rise that uplift gave is summed advance by advance, so a
    schedule that changes the uplift is counted as it acted."""

    def __init__(self) -> None:
        self.budget: Budget | None = None

    def start(self, stepper: Stepper) -> None:
        self._start, self._actions = stepper.landscape(), stepper.actions
        self._step, self._raised = stepper.step, 0.0

    def advanced(self, stepper: Stepper) -> None:
        uplift = stepper.actions.uplift
        if uplift is not None:
            self._raised = self._raised + np.asarray(uplift, dtype=np.float64) * (stepper.step - self._step)
        self._step = stepper.step

    def finish(self, stepper: Stepper, result: RunResult) -> None:
        from .budget import run_budget

        self.budget = run_budget(self._start, result.state, result.totals, self._actions, self._raised)


class StretchHook(Hook):
    """Calls ``function(stepper)`` after every stretch."""

    def __init__(self, function: Callable[[Any], None]) -> None:
        self.function = function

    def stretch_done(self, stepper: Stepper) -> None:
        self.function(stepper)


def drive(stepper: Stepper, stretches: Sequence[int], hooks: Sequence[Hook] = (), *, lend: bool = False) -> RunResult:
    """Advance ``stepper`` by each of ``stretches`` in turn, calling ``hooks``
    at the driver's points (see the module's text).  Returns the landscape
    reached and its textures (rendered when first asked for).  With ``lend``,
    for a stepper nobody advances afterwards, the landscape reached holds the
    stepper's own memory where it can instead of a copy of it
    (``landscape(lend=True)``)."""
    clock = time.monotonic()
    timed = any(hook.wants_pieces(stepper) for hook in hooks)
    stops: dict[int, list[Hook]] = {}
    for hook in hooks:
        for step in hook.stops():
            stops.setdefault(step, []).append(hook)
    try:
        for hook in hooks:
            hook.start(stepper)
        for number, length in enumerate(stretches, 1):
            for part in _cut(stepper.step, length, stops):
                for hook in stops.get(stepper.step, ()):
                    hook.stopped(stepper)
                for piece in _pieces(part, timed):
                    stepper.advance(piece)
                    for hook in hooks:
                        hook.advanced(stepper)
            if number == len(stretches):
                stepper.release_workspace()  # the steps are done: the last records need none of it
            for hook in hooks:
                hook.stretch_done(stepper)
    except RunInterrupted:
        raise
    except KeyboardInterrupt:
        for hook in hooks:
            hook.interrupted(stepper)
        raise
    stepper.release_workspace()  # nor do the result and its textures (also of a stepper given no stretches)
    state = stepper.landscape(lend=True) if lend else stepper.landscape()
    result = RunResult(state, stepper.textures, list(stepper.messages), time.monotonic() - clock,
                       dict(stepper.totals))
    for hook in hooks:
        hook.finish(stepper, result)
    return result


def _cut(first: int, steps: int, stops: Iterable[int]) -> list[int]:
    """The ``steps`` from step ``first`` on cut at every one of ``stops`` inside them."""
    cuts = sorted(step for step in stops if first < step < first + steps)
    return [end - start for start, end in zip([first, *cuts], [*cuts, first + steps])]


PIECE_SECONDS = 0.2
"""Time between two calls of the hooks' ``advanced`` when they ask for pieces."""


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


__all__ = [
    "BudgetHook", "Hook", "InterruptHook", "PIECE_SECONDS", "ProgressHook", "RecorderHook", "RunInterrupted",
    "RunResult", "Stepper", "StretchHook", "drive",
]  # fmt: skip
