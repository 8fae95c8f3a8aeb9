"""What ``demo``, ``resume`` and ``erode`` share: the folder a run fills, and a
run in chunks that keeps the landscape reached when it is interrupted."""

from __future__ import annotations

import contextlib
import os
import shutil
import sys
import tempfile
from collections.abc import Callable, Iterator
from pathlib import Path

from ..progress import ProgressBar
from ..rates import Rates
from ..simulate import RunInterrupted, RunResult, run
from ..state import Landscape
from ..storage import save


INTERRUPTED = 130
"""Exit status after Ctrl-C (128 + SIGINT), as shells report it."""


def chunk_sizes(steps: int, chunks: int, every: int = 1) -> list[int]:
    """``steps`` split into ``chunks`` nearly equal parts of whole periods of
    ``every`` steps (the rest of a period in the last), empty parts left out."""
    periods, rest = divmod(steps, every)
    sizes = [every * (periods // chunks + (1 if i < periods % chunks else 0)) for i in range(chunks)]
    sizes[-1] += rest
    return [size for size in sizes if size > 0]


def run_in_chunks(
    start: Landscape,
    rates: Rates,
    steps: int,
    chunks: int,
    bar: ProgressBar,
    after_chunk: Callable[[RunResult], None],
    raw_output: bool = False,
    rain: float = 0.0,
    every: int = 1,
) -> RunResult:
    """Run ``steps`` in ``chunks`` runs on one bar, calling ``after_chunk``
    with each result; the last result is returned (a 0-step call when
    ``steps`` is 0, for the textures of the start).  ``rain`` is the water
    depth added to every cell each step (cell units), ``every`` steps at once
    (the parts are whole periods of ``every`` steps, so that they give the
    steps of one run).  Ctrl-C raises :class:`RunInterrupted` with the landscape reached."""
    state = start
    result: RunResult | None = None
    try:
        for count in chunk_sizes(steps, chunks, every if rain else 1) or [0]:
            result = run(state, rates, count, progress=bar, raw_output=raw_output,
                         rain=rain or None, every=every)
            state = result.state
            if count:
                after_chunk(result)
    except RunInterrupted:
        raise
    except KeyboardInterrupt:  # between two runs
        raise RunInterrupted(state) from None
    finally:
        bar.close()
    assert result is not None
    return result


@contextlib.contextmanager
def results_folder(final: Path) -> Iterator[Path]:
    """A fresh hidden folder beside ``final`` to write into; when the block
    ends normally its files move into ``final`` (made if missing, files of the
    same name replaced); when it raises, the folder is removed."""
    final.parent.mkdir(parents=True, exist_ok=True)
    work = Path(tempfile.mkdtemp(prefix=f".{final.name}.", suffix=".partial", dir=final.parent))
    try:
        yield work
    except BaseException:
        shutil.rmtree(work, ignore_errors=True)
        raise
    _publish(work, final)


def _publish(work: Path, final: Path) -> None:
    if not final.exists():
        os.rename(work, final)
        return
    for entry in sorted(work.iterdir()):
        os.replace(entry, final / entry.name)
    work.rmdir()


def run_into_folder(
    out: Path,
    start: Landscape,
    rates: Rates,
    steps: int,
    chunks: int,
    bar: ProgressBar,
    write: Callable[[Path, RunResult], None],
    after_chunk: Callable[[RunResult], None] = lambda _: None,
    raw_output: bool = False,
    rain: float = 0.0,
    every: int = 1,
) -> RunResult | None:
    """Run ``steps`` from ``start`` in chunks (``rain`` and ``every`` as for
    :func:`run_in_chunks`), save the landscape reached as ``landscape.npz``
    and let ``write(folder, result)`` add the rest; all of it lands in
    ``out`` when done.  Returns None after Ctrl-C, when what was reached is
    saved and its path printed instead."""
    with results_folder(out) as work:
        try:
            result = run_in_chunks(start, rates, steps, chunks, bar, after_chunk, raw_output,
                                   rain, every)
        except RunInterrupted as stop:
            save_checkpoint(stop, work, out, start.step + steps - stop.state.step)
            return None
        save(work / "landscape.npz", result.state)
        try:
            write(work, result)
        except KeyboardInterrupt:
            print(f"interrupted while writing; the landscape reached is saved in {out / 'landscape.npz'}",
                  file=sys.stderr)
            return None
    return result


def save_checkpoint(stop: RunInterrupted, work: Path, final: Path, steps_left: int) -> Path:
    """Save the landscape an interrupted run reached; says where, and how to go on."""
    name = f"interrupted-step{stop.state.step}.npz"
    save(work / name, stop.state)
    path = final / name
    print(
        f"interrupted at step {stop.state.step}; landscape saved to {path}\n"
        f"go on with: tellon-landscape resume {path} --steps {steps_left}",
        file=sys.stderr,
    )
    return path
