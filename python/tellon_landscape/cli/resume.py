"""``tellon-landscape resume``: go on with a saved landscape (a checkpoint or a run's end)."""

from __future__ import annotations

import argparse
import sys
from pathlib import Path
from typing import Any

from ..actions import Actions
from ..errors import InvalidInputError, LandscapeFileError
from ..memory import check_run_fits
from ..progress import ProgressBar
from ..state import Landscape
from ..storage import load, load_forcing
from . import options
from .options import INTERRUPTED
from .demo import DEFAULT_CHUNKS, run_and_draw
from ..inputs import checked_landscape
from .forcing_options import FORCING_OPTIONS, actions_from, add_hydrology_options, forcing_text, no_water_text
from .running import check_ground_fits_rasters, exit_status, prepare_output_folder


def add_parser(subparsers: Any) -> None:
    parser = subparsers.add_parser(
        "resume", help="run a saved landscape (.npz) further and draw it",
        description="Load a landscape saved by demo, erode or an interrupted run, run it STEPS "
        "further with the given rates and write the same figures, textures, summary and final "
        "landscape as demo. The landscape carries its random sequence and the forcing it ran with "
        "(rain, uplift, evaporation, sea level, outlets), so resuming gives the steps of one longer "
        "run; the rates are not stored with it, so pass the ones it ran with.",
    )
    parser.add_argument("landscape", type=Path, metavar="LANDSCAPE.npz", help="saved landscape")
    add_hydrology_options(parser.add_argument_group(
        "water, sea and outlets", "as erode takes them; without any, the run goes on with the forcing "
        "the landscape carries (erode and resume save it with the landscape)"))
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
    actions, said = _forcing(args, start)
    check_ground_fits_rasters(start, actions.uplift, args.steps)
    print(said)
    dry = no_water_text(start, actions)
    if dry is not None:
        print(dry, file=sys.stderr)
    bar = ProgressBar(args.steps, enabled=args.progress)
    drawn = run_and_draw(out, start, rates, args.steps, args.chunks, bar, max(1, 384 // start.size_x),
                          overwrite=args.overwrite, actions=actions)
    if drawn is None:
        return INTERRUPTED
    print(drawn.report)
    print(f"figures, textures, summary and the landscape at step {start.step + args.steps} "
          f"(landscape.npz) written to {out}")
    return exit_status(drawn.end, out)


def _forcing(args: argparse.Namespace, start: Landscape) -> tuple[Actions, str]:
    """The actions of the resumed run and the line that says where they come from:
    the options given, or else the forcing the landscape file carries."""
    if args.schedule is not None:
        raise InvalidInputError("--schedule: resume goes on with one forcing; give the schedule to erode, or "
                                "the forcing of the stretch to go on with as options")
    if any(getattr(args, name) not in (None, False) for name in FORCING_OPTIONS):
        actions = actions_from(args, start)
        return actions, f"forcing from the options: {forcing_text(actions, start)}"
    try:
        carried = load_forcing(args.landscape)
        actions = Actions() if carried is None else Actions.checked(start, **carried)
    except InvalidInputError as error:
        raise LandscapeFileError(f"{args.landscape}: its forcing is unfit: {error}") from None
    if carried is None:
        return actions, f"no forcing: {args.landscape} carries none; give --rain and the other options for some"
    return actions, f"going on with the forcing {args.landscape} carries: {forcing_text(actions, start)}"


def default_folder(landscape: Path, end_step: int) -> Path:
    """``NAME-stepN`` beside ``NAME.npz``."""
    return landscape.with_name(f"{landscape.stem}-step{end_step}")
