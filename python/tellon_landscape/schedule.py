"""Forcing that changes during a run: a wet then a dry period, uplift that stops.

A run's ``schedule`` maps steps to the :class:`~tellon_landscape.actions.Actions`
that act from each of them on; :class:`ScheduleHook` sets them as the driver
reaches those steps.  Steps are those of the landscape (``Landscape.step``,
counted from the landscape's beginning, not from the start of one run), so a
run resumed halfway through goes on with the period it had reached.  The
command line reads its schedule from a CSV table of forcing values
(:func:`read_schedule`, a :class:`Schedule`), in the units of the forcing
options.
"""

from __future__ import annotations

import csv
import math
import os
from collections.abc import Iterator, Mapping
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np

from .actions import Actions, checked_actions, with_edge_outlets
from .driver import Hook, Stepper
from .errors import InvalidInputError
from .state import FloatArray, Landscape

Forcing = float | Path | None
"""A forcing's value from a step on: a number, a raster (of rain or uplift) or None for none."""


class ScheduleHook(Hook):
    """Sets the actions of each step of ``changes`` when the run reaches it; a run
    that starts later takes those of the last step named before its start."""

    def __init__(self, changes: Mapping[int, Actions]) -> None:
        self.changes = dict(sorted(changes.items()))

    def stops(self) -> Iterator[int]:
        return iter(self.changes)

    def start(self, stepper: Stepper) -> None:
        period = in_force(self.changes, stepper.step)
        if period is not None:
            stepper.actions = period

    def stopped(self, stepper: Stepper) -> None:
        stepper.actions = self.changes[stepper.step]


def in_force(changes: Mapping[int, Actions], step: int) -> Actions | None:
    """The actions of ``changes`` in force at ``step``: those of the last step named up to
    it; None before the first."""
    earlier = [first for first in changes if first <= step]
    return changes[max(earlier)] if earlier else None


def uplift_over(actions: Actions, changes: Mapping[int, Actions], first: int, steps: int) -> FloatArray | float:
    """The rise of every cell that uplift gives over ``steps`` steps from step
    ``first`` of a run whose ``actions`` the schedule ``changes`` replace."""
    hook = ScheduleHook(changes)
    cuts = sorted(step for step in hook.changes if first < step < first + steps)
    rise: FloatArray | float = 0.0
    for start, end in zip([first, *cuts], [*cuts, first + steps]):
        period = in_force(hook.changes, start) or actions
        if period.uplift is not None:
            rise = rise + np.asarray(period.uplift, dtype=np.float64) * (end - start)
    return rise


def checked_schedule(schedule: object, state: Landscape) -> dict[int, Actions]:
    """A run's ``schedule``: steps (whole numbers >= 0) to the :class:`Actions` from
    them on, each checked against ``state``'s grid and given its open edges' outlets."""
    if not isinstance(schedule, Mapping) or not schedule:
        raise InvalidInputError("schedule: expected a mapping of steps to Actions, with one step at least")
    checked: dict[int, Actions] = {}
    for step, actions in schedule.items():
        if isinstance(step, bool) or not isinstance(step, int) or step < 0:
            raise InvalidInputError(f"schedule: steps are whole numbers >= 0, got {step!r}")
        try:
            given = checked_actions(actions, state)
        except InvalidInputError as error:
            raise InvalidInputError(f"schedule: step {step}: {error}") from None
        checked[step] = with_edge_outlets(state, given) or given
    return checked


FORCINGS = ("rain", "uplift", "evaporation", "sea_level")
"""What a schedule may change, by the names of the forcing options."""
MAPPED = ("rain", "uplift")
"""The forcings a schedule may give as a raster of the file's grid, as the options take them."""
MAX_PERIODS = 100_000


@dataclass(frozen=True)
class Schedule:
    """Forcing values from given steps on: ``changes`` maps a step to the
    forcings (:data:`FORCINGS`) that take new values there, each a number
    (the units of the forcing options: the file's for a landscape from a
    terrain file), the path of a raster of such numbers (rain and uplift,
    :data:`MAPPED`) or None to switch it off.  A forcing not named at a step
    keeps the value it had; before the first step named, the run's own
    forcing holds."""

    changes: Mapping[int, Mapping[str, Forcing]]

    @classmethod
    def checked(cls, changes: Mapping[int, Mapping[str, Forcing]]) -> Schedule:
        """A schedule of ``changes``; InvalidInputError naming what cannot be taken."""
        if not isinstance(changes, Mapping) or not changes:
            raise InvalidInputError("schedule: expected a mapping of steps to forcings, with one step at least")
        if len(changes) > MAX_PERIODS:
            raise InvalidInputError(f"schedule: {len(changes)} steps named, at most {MAX_PERIODS}")
        checked: dict[int, dict[str, Forcing]] = {}
        for step, forcing in changes.items():
            if isinstance(step, bool) or not isinstance(step, int) or step < 0:
                raise InvalidInputError(f"schedule: steps are whole numbers >= 0, got {step!r}")
            if not isinstance(forcing, Mapping):
                raise InvalidInputError(f"schedule: step {step}: expected a mapping of forcings, got "
                                        f"{type(forcing).__name__}")
            checked[step] = {name: _value(step, name, value) for name, value in forcing.items()}
        return cls(dict(sorted(checked.items())))

    def forcing_at(self, step: int, base: Mapping[str, Any]) -> dict[str, Any]:
        """The forcing in force at ``step``: ``base`` with every change up to it applied."""
        forcing = dict(base)
        for first, change in self.changes.items():
            if first > step:
                break
            forcing.update(change)
        return forcing

    def periods(self, first: int, steps: int) -> Iterator[tuple[int, int]]:
        """The steps ``first`` .. ``first + steps`` cut where the forcing changes:
        (step the period starts at, its length) in turn."""
        cuts = [step for step in self.changes if first < step < first + steps]
        for start, end in zip([first, *cuts], [*cuts, first + steps]):
            yield start, end - start

    def rows(self) -> list[dict[str, str]]:
        """The schedule as the rows of its CSV table (see :func:`read_schedule`)."""
        names = [name for name in FORCINGS if any(name in change for change in self.changes.values())]
        return [{"step": str(step), **{name: _text(change, name) for name in names}}
                for step, change in self.changes.items()]


def _value(step: int, name: str, value: object) -> Forcing:
    if name not in FORCINGS:
        raise InvalidInputError(f"schedule: step {step}: {name!r} is not a forcing; forcings are "
                                f"{', '.join(FORCINGS)}")
    if value is None:
        return None
    if isinstance(value, Path):
        if name not in MAPPED:
            raise InvalidInputError(f"schedule: step {step}: {name} expected a number, got the raster {value}; "
                                    f"rasters are for {' and '.join(MAPPED)}")
        return value
    if isinstance(value, bool) or not isinstance(value, int | float):
        raise InvalidInputError(f"schedule: step {step}: {name} expected a number, got {value!r}")
    number = float(value)
    if not math.isfinite(number) or (name != "sea_level" and number < 0):
        raise InvalidInputError(f"schedule: step {step}: {name} expected a finite number"
                                f"{'' if name == 'sea_level' else ' >= 0'}, got {value!r}")
    return number


def _text(change: Mapping[str, Forcing], name: str) -> str:
    if name not in change:
        return ""
    value = change[name]
    return "none" if value is None else str(value) if isinstance(value, Path) else repr(value)


def read_schedule(path: str | os.PathLike[str]) -> Schedule:
    """A schedule from a CSV table: a header of ``step`` and any of
    :data:`FORCINGS`, then a row for every step at which forcing changes.  An
    empty cell keeps the forcing as it was, ``none`` switches it off; a cell of
    rain or uplift (:data:`MAPPED`) may name a raster of the file's grid
    instead of a number, its path taken from the table's folder.

    .. code-block:: text

        step,rain,uplift
        0,0.05,0.001
        500,monsoon.tif,
        800,,none
    """
    source = Path(path)
    try:
        with source.open(newline="", encoding="utf-8") as handle:
            rows = list(csv.reader(handle))
    except (OSError, UnicodeDecodeError) as error:
        raise InvalidInputError(f"schedule {source}: cannot be read ({error})") from None
    if not rows or not rows[0] or rows[0][0].strip() != "step":
        raise InvalidInputError(f"schedule {source}: the first row must be a header starting with 'step'")
    header = [name.strip() for name in rows[0]]
    changes: dict[int, dict[str, Forcing]] = {}
    for number, row in enumerate(rows[1:], start=2):
        if not any(cell.strip() for cell in row):
            continue
        if len(row) != len(header):
            raise InvalidInputError(f"schedule {source}: row {number} has {len(row)} cells, the header "
                                    f"{len(header)}")
        step = _step(source, number, row[0])
        if step in changes:
            raise InvalidInputError(f"schedule {source}: row {number}: step {step} named twice")
        changes[step] = {name: _cell(source, number, name, cell)
                         for name, cell in zip(header[1:], row[1:]) if cell.strip()}
    try:
        return Schedule.checked(changes)
    except InvalidInputError as error:
        raise InvalidInputError(f"{source}: {error}") from None


def _step(source: Path, number: int, cell: str) -> int:
    try:
        return int(cell.strip())
    except ValueError:
        raise InvalidInputError(f"schedule {source}: row {number}: step expected a whole number, "
                                f"got {cell!r}") from None


def _cell(source: Path, number: int, name: str, cell: str) -> Forcing:
    text = cell.strip()
    if text.lower() == "none":
        return None
    try:
        return float(text)
    except ValueError:
        raster = source.parent / text
        if name in MAPPED and raster.is_file():
            return raster
        what = "a number, none or a raster file" if name in MAPPED else "a number or none"
        raise InvalidInputError(f"schedule {source}: row {number}: {name} expected {what}, got {cell!r}") from None
