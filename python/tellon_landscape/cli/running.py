"""What ``demo``, ``resume`` and ``erode`` share: the folder a run fills, and a
run in chunks on one simulation that keeps the landscape reached when it is interrupted."""

from __future__ import annotations

import contextlib
import errno
import os
import shutil
import sys
from collections.abc import Callable, Iterator, Mapping, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np

from ..actions import Actions, forcing_of
from ..inputs import check_ground_in_range
from ..errors import DiskFullError, InvalidInputError, LandscapeFileError, disk_full
from ..leftovers import abandoned, held, pattern_of, temporary_name
from ..progress import ProgressBar
from ..rates import Rates
from ..driver import Hook, RunInterrupted, RunResult, StretchHook, drive
from ..simulate import new_simulation, run_hooks
from ..random_stream import starting_stream
from ..schedule import ScheduleHook, checked_schedule
from ..state import Landscape
from ..storage import load_forcing, load_schedule, save
from .options import INTERRUPTED, check_output_folder


def chunk_sizes(steps: int, chunks: int) -> list[int]:
    """``steps`` split into ``chunks`` nearly equal parts, empty parts left out."""
    sizes = [steps // chunks + (1 if i < steps % chunks else 0) for i in range(chunks)]
    return [size for size in sizes if size > 0]


def run_in_chunks(
    start: Landscape,
    rates: Rates,
    steps: int,
    chunks: int,
    bar: ProgressBar,
    after_chunk: Callable[[Any], None] | None = None,
    raw_output: bool = False,
    actions: Actions | None = None,
    hooks: Sequence[Hook] = (),
    stretches: list[int] | None = None,
    later: Sequence[Actions] = (),
    consume: bool = False,
) -> RunResult:
    """Run ``steps`` with ``actions`` on one simulation and one bar, calling
    ``after_chunk(simulation)`` after each of ``chunks`` nearly equal parts
    (or of the given ``stretches``) and ``hooks`` at the driver's points
    (``later``: the actions a schedule among them sets);
    returns the landscape reached and its textures.  ``raw_output`` lets erode's lines through when the run goes
    through erode.  Ctrl-C raises :class:`RunInterrupted` with the landscape
    of the last whole step.  With ``consume``, ``start`` is handed over to the run."""
    try:
        simulation = new_simulation(start, rates, actions=actions, raw_output=raw_output, bar=bar, later=later,
                                    consume=consume)
        more = [] if after_chunk is None else [StretchHook(after_chunk)]
        return drive(simulation, chunk_sizes(steps, chunks) if stretches is None else stretches,
                     run_hooks(bar, *more, *hooks), lend=True)
    finally:
        bar.close()


PARTIAL = ".partial"
"""Suffix of the hidden folder a run writes into, beside its output folder."""
ASIDE = ".old"
"""Suffix of an output folder moved aside while a new one replaces it."""


def prepare_output_folder(folder: Path, overwrite: bool) -> None:
    """Before any work: remove what dead runs left beside ``folder`` and refuse
    a ``folder`` that already holds files, unless ``overwrite`` lets the run
    replace it whole."""
    check_output_folder(folder)
    final = _resolved(folder)
    clear_leftovers(final)
    if not _holds_files(folder):
        return
    if not overwrite:
        raise InvalidInputError(f"--out {folder}: already holds files; give --overwrite to "
                                f"replace it whole, or another --out")
    if final == Path.cwd().resolve() or final in Path.cwd().resolve().parents:
        raise InvalidInputError(f"--out {folder}: holds the current folder, which --overwrite "
                                f"would remove; give a folder of its own")


def clear_leftovers(final: Path) -> None:
    """Remove the hidden folders that dead runs into ``final`` left beside it.
    A run that died while replacing ``final`` gets the old folder back in
    place; folders that may belong to a live run are named in one warning."""
    asides = abandoned(final.parent, pattern_of(final.name, ASIDE))
    if asides.dead and not final.exists():
        newest = max(asides.dead, key=lambda path: path.stat().st_mtime)
        os.rename(newest, final)
        asides.dead.remove(newest)
    partials = abandoned(final.parent, pattern_of(final.name, PARTIAL))
    for found in (asides, partials):
        found.remove()
        if found.unsure:
            print(f"warning: {found.note()}", file=sys.stderr)


@contextlib.contextmanager
def results_folder(final: Path, overwrite: bool = False) -> Iterator[Path]:
    """A fresh hidden folder beside ``final`` to write into.  When the block
    ends normally the folder takes the place of ``final`` whole (see
    :func:`replace_folder`); when it raises, the folder is removed."""
    final = _resolved(final)
    final.parent.mkdir(parents=True, exist_ok=True)
    work = final.parent / temporary_name(final.name, PARTIAL)
    work.mkdir()
    with held(work):
        try:
            yield work
        except BaseException as error:
            shutil.rmtree(work, ignore_errors=True)
            if disk_full(error):
                raise DiskFullError(f"--out {final}: the disk is full; nothing of this run "
                                    f"was kept") from error
            raise
        replace_folder(work, final, overwrite)


def replace_folder(new: Path, final: Path, overwrite: bool) -> None:
    """Rename the folder ``new`` to ``final``, never merging the two: with
    ``overwrite``, an existing ``final`` is first moved aside, and removed
    once ``new`` is in its place.  Without it, a ``final`` that holds files
    (made by another run meanwhile) is an error, and ``new`` stays as it is."""
    if overwrite and final.exists():
        aside = final.parent / temporary_name(final.name, ASIDE)
        with held(final):
            os.rename(final, aside)
            try:
                os.rename(new, final)
            except BaseException:
                os.rename(aside, final)
                raise
            shutil.rmtree(aside, ignore_errors=True)
        return
    try:
        os.rename(new, final)
    except OSError as error:
        if error.errno not in (errno.ENOTEMPTY, errno.EEXIST):
            raise
        raise InvalidInputError(f"--out {final}: another run filled it meanwhile; the results of "
                                f"this one are in {new} until the next run into {final}") from None


def _empty(folder: Path) -> None:
    """Remove what ``folder`` holds, keeping the folder (and the mark that it is in use)."""
    for entry in list(folder.iterdir()):
        if entry.is_dir() and not entry.is_symlink():
            shutil.rmtree(entry)
        else:
            entry.unlink()


def _holds_files(folder: Path) -> bool:
    return folder.is_dir() and any(folder.iterdir())


def _resolved(folder: Path) -> Path:
    """``folder`` with its links followed, so that a link to a folder stays a link."""
    return Path(os.path.realpath(folder))


def run_into_folder(
    out: Path,
    start: Landscape,
    rates: Rates,
    steps: int,
    chunks: int,
    bar: ProgressBar,
    write: Callable[[Path, RunResult], None],
    after_chunk: Callable[[Any], None] | None = None,
    raw_output: bool = False,
    actions: Actions | None = None,
    overwrite: bool = False,
    hooks: Sequence[Hook] = (),
    recording: Recording | None = None,
    schedule: Mapping[int, Actions] | None = None,
    consume: bool = False,
) -> RunResult | None:
    """Run ``steps`` from ``start`` in chunks (as :func:`run_in_chunks`), save the landscape reached as ``landscape.npz``
    (carrying the ``actions`` as its forcing and the ``schedule`` that changes them at the steps it names, so that
    a resume goes on with them) and let ``write(folder, result)`` add the rest; all of it lands in
    ``out`` when done (replacing it whole with ``overwrite``); with a ``recording``, the run records its
    time series in stretches of its own; with ``consume``, ``start`` is handed over to the run once its first
    record is made.  Returns None after Ctrl-C, when what was reached is saved and its path printed instead."""
    first_step = start.step
    carried = Carried(None if actions is None else forcing_of(actions),
                      {step: forcing_of(period) for step, period in schedule.items()} if schedule else None)
    if schedule:
        hooks = [ScheduleHook(schedule), *hooks]
    with results_folder(out, overwrite) as work:
        stretches = None
        if recording is not None:
            after_chunk = recording.start(work, start, rates, after_chunk, actions, schedule)
            stretches = recording.stretches(steps)
        try:
            result = run_in_chunks(start, rates, steps, chunks, bar, after_chunk, raw_output, actions, hooks,
                                   stretches, list(schedule.values()) if schedule else [], consume)
        except RunInterrupted as stop:
            save_checkpoint(stop.state, work, out, first_step + steps - stop.state.step, carried)
            return None
        try:
            carried.save(work / "landscape.npz", result.state)
            write(work, result)
        except KeyboardInterrupt:
            # what was written is dropped: the folder holds the landscape reached alone, never half the results
            _empty(work)
            save_checkpoint(result.state, work, out, 0, carried)
            return None
    return result


SERIES = "series.zarr"
"""The time series of a recorded run in its folder of results, unless one is named."""


@dataclass
class Recording:
    """A time series a run records: its start, every ``every`` steps (None:
    none between) and its end, into ``store`` (None: :data:`SERIES` in the
    run's folder); see :mod:`tellon_landscape.timeseries`."""

    every: int | None
    store: Path | None
    records: int = 0

    def stretches(self, steps: int) -> list[int]:
        from ..timeseries import chunk_lengths  # loads xarray

        return chunk_lengths(steps, self.every or max(steps, 1))

    def start(self, folder: Path, start: Landscape, rates: Rates, then: Callable[[Any], None] | None,
              actions: Actions | None = None, schedule: Mapping[int, Actions] | None = None) -> Callable[[Any], None]:
        """Record ``start`` into the series of a run with ``actions`` and ``schedule``; the hook that records
        each stretch's end, then calls ``then``."""
        from ..timeseries import Recorder  # loads xarray

        recorder = Recorder(self.store if self.store is not None else folder / SERIES)
        first = start.copy()
        first.random_stream = starting_stream(start.random_stream, None)
        recorder.open(first, rates, actions, schedule)
        recorder.append(first)

        def record(simulation: Any) -> None:
            recorder.append(simulation.landscape(), simulation.totals)
            self.records = recorder.records
            if then is not None:
                then(simulation)

        self.records = recorder.records
        return record

    def where(self, out: Path) -> Path:
        return self.store if self.store is not None else out / SERIES


@dataclass(frozen=True)
class Carried:
    """What the landscape files of a run carry besides the landscape: its forcing
    and its schedule, as :func:`tellon_landscape.storage.save` takes them."""

    forcing: dict[str, Any] | None
    schedule: dict[int, dict[str, Any]] | None

    def save(self, path: Path, state: Landscape) -> None:
        save(path, state, self.forcing, self.schedule)


def carried_forcing(path: Path, state: Landscape) -> Actions | None:
    """The actions the landscape file ``path`` (holding ``state``) carries, checked; None for none."""
    carried = load_forcing(path)
    try:
        return None if carried is None else Actions.checked(state, **carried)
    except InvalidInputError as error:
        raise LandscapeFileError(f"{path}: its forcing is unfit: {error}") from None


def carried_schedule(path: Path, state: Landscape) -> dict[int, Actions] | None:
    """The schedule the landscape file ``path`` (holding ``state``) carries, checked; None for none."""
    carried = load_schedule(path)
    try:
        return None if carried is None else checked_schedule(
            {step: Actions(**forcing) for step, forcing in carried.items()}, state)
    except InvalidInputError as error:
        raise LandscapeFileError(f"{path}: its schedule is unfit: {error}") from None


def exit_status(state: Landscape, out: Path) -> int:
    """0 for a landscape of finite numbers that its float32 rasters hold;
    otherwise 1, after one line naming the arrays in ``out`` that hold NaN or
    infinity."""
    highest = _FLOAT32_MAX / _units_per_cell_height(state)
    broken = [f"{name} ({np.count_nonzero(~(np.abs(values) <= highest))} values)"
              for name, values in state.arrays() if not (np.abs(values) <= highest).all()]
    if not broken:
        return 0
    print(f"tellon-landscape: warning: the run went out of the model's range; the results in "
          f"{out} hold NaN or infinity in {', '.join(broken)}", file=sys.stderr)
    return 1


_FLOAT32_MAX = float(np.finfo(np.float32).max)


def _units_per_cell_height(state: Landscape) -> float:
    return 1.0 if state.source_grid is None else state.source_grid.units_per_cell_height


def check_ground_fits_rasters(state: Landscape, uplift: Any, steps: int) -> None:
    """Refuse, before the run, an uplift whose ground the float32 rasters of the file's units cannot hold."""
    if uplift is not None:
        units = _units_per_cell_height(state)
        check_ground_in_range(state.height * units, np.multiply(uplift, units), steps, _FLOAT32_MAX, "--uplift")


def save_checkpoint(state: Landscape, work: Path, final: Path, steps_left: int,
                    carried: Carried = Carried(None, None)) -> Path:
    """Save the landscape an interrupted run reached, with what its files ``carried``; says where, and how to go on."""
    name = f"interrupted-step{state.step}.npz"
    carried.save(work / name, state)
    path = final / name
    print(
        f"interrupted at step {state.step}; landscape saved to {path}\n"
        f"go on with: tellon-landscape resume {path} --steps {steps_left}",
        file=sys.stderr,
    )
    return path
