"""``tellon-landscape resume``: go on with a saved landscape (a checkpoint or a run's end)."""

from __future__ import annotations

import argparse
import sys
from pathlib import Path
from typing import Any

from ..actions import Actions
from ..forcing import on_file_grid
from ..holding import protected_cells
from ..memory import check_run_fits
from ..progress import ProgressBar
from ..schedule import FORCINGS, in_force
from ..state import Landscape
from ..storage import load
from . import options
from .options import INTERRUPTED
from .demo import DEFAULT_CHUNKS, run_and_draw
from ..inputs import checked_landscape
from .forcing_options import (FORCING_OPTIONS, actions_from, add_hydrology_options, forcing_text, no_water_text,
                              schedule_from, schedule_text)
from .running import carried_forcing, carried_schedule, check_ground_fits_rasters, exit_status, prepare_output_folder


def add_parser(subparsers: Any) -> None:
    parser = subparsers.add_parser(
        "resume", help="run a saved landscape (.npz) further and draw it",
        description="Load a landscape saved by demo, erode or an interrupted run, run it STEPS "
        "further with the given rates and write the same figures, textures, summary and final "
        "landscape as demo. The landscape carries its random sequence, the forcing it ran with "
        "(rain, uplift, evaporation, sea level, outlets, protected cells) and its schedule, so resuming "
        "gives the steps of one longer run; the rates are not stored with it, so pass the ones it ran with.",
    )
    parser.add_argument("landscape", type=Path, metavar="LANDSCAPE.npz", help="saved landscape")
    add_hydrology_options(parser.add_argument_group(
        "water, sea and outlets", "as erode takes them, the protected cells the landscape carries kept "
        "unless --protect names others; without any, the run goes on with the forcing and the schedule "
        "the landscape carries (erode and resume save them with the landscape)"))
    options.add_run(parser, "the results", DEFAULT_CHUNKS,
                    "one time-lapse frame and one point to resume from")
    parser.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    rates = options.rates_from(args)
    start = load(args.landscape)
    out = args.out if args.out is not None else default_folder(args.landscape, start.step + args.steps)
    prepare_output_folder(out, args.overwrite)
    check_run_fits(str(args.landscape), start.size_x * start.size_y)
    checked_landscape(start, str(args.landscape))
    actions, schedule, said = _forcing(args, start)
    for period in (actions, *schedule.values()):
        check_ground_fits_rasters(start, period.uplift, args.steps)
    print(said)
    dry = None if schedule else no_water_text(start, actions)
    if dry is not None:
        print(dry, file=sys.stderr)
    bar = ProgressBar(args.steps, enabled=args.progress)
    drawn = run_and_draw(out, start, rates, args.steps, args.chunks, bar, max(1, 384 // start.size_x),
                          overwrite=args.overwrite, actions=actions, schedule=schedule)
    if drawn is None:
        return INTERRUPTED
    print(drawn.report)
    print(f"figures, textures, summary and the landscape at step {start.step + args.steps} "
          f"(landscape.npz) written to {out}")
    return exit_status(drawn.end, out)


def _forcing(args: argparse.Namespace, start: Landscape) -> tuple[Actions, dict[int, Actions], str]:
    """The actions and the schedule of the resumed run and the line that says where they come from:
    the options given (with the landscape's protected cells, unless --protect names others), or else
    the forcing and the schedule the landscape file carries."""
    carried = carried_forcing(args.landscape, start)
    options_given = any(getattr(args, name) not in (None, False) for name in FORCING_OPTIONS)
    if args.schedule is not None or options_given:
        if not options_given:
            _warn_forcing_left(args.landscape, carried)
        protected = None if args.protect is not None else protected_cells(start, carried)
        kept = {} if protected is None else {"protect": on_file_grid(start, protected)}
        actions = actions_from(args, start, **kept)
        schedule = schedule_from(args, start, **kept) or {}
        kept_text = f" (the protected cells {args.landscape} carries)" if kept else ""
        return actions, schedule, _said(f"forcing from the options{kept_text}", actions, schedule, start)
    schedule = carried_schedule(args.landscape, start) or {}
    if carried is None:
        return Actions(), schedule, (f"no forcing: {args.landscape} carries none; give --rain and the other "
                                     f"options for some")
    return carried, schedule, _said(f"going on with the forcing {args.landscape} carries", carried, schedule, start)


def _warn_forcing_left(landscape: Path, carried: Actions | None) -> None:
    """One line on stderr when ``--schedule`` alone leaves the forcing ``landscape`` carries behind."""
    left = [name for name in FORCINGS if carried is not None and getattr(carried, name) is not None]
    if left:
        print(f"warning: {landscape} carries {', '.join(left)}, which the options replace: with --schedule "
              f"alone none of them acts until the table names it; give them as erode took them",
              file=sys.stderr)


def _said(where: str, actions: Actions, schedule: dict[int, Actions], start: Landscape) -> str:
    """The forcing in force at the start of the run, and where the schedule changes it."""
    text = f"{where}: {forcing_text(in_force(schedule, start.step) or actions, start)}"
    return text if not schedule else f"{text}; {schedule_text(schedule, start)}"


def default_folder(landscape: Path, end_step: int) -> Path:
    """``NAME-stepN`` beside ``NAME.npz``."""
    return landscape.with_name(f"{landscape.stem}-step{end_step}")
