"""``tellon-landscape resume``: go on with a saved landscape (a checkpoint or a run's end)."""

from __future__ import annotations

import argparse
from pathlib import Path
from typing import Any

from ..memory import check_run_fits
from ..progress import ProgressBar
from ..storage import load
from . import options
from .options import INTERRUPTED
from .demo import DEFAULT_CHUNKS, run_and_draw
from ..inputs import checked_landscape
from .running import exit_status, prepare_output_folder


def add_parser(subparsers: Any) -> None:
    parser = subparsers.add_parser(
        "resume", help="run a saved landscape (.npz) further and draw it",
        description="Load a landscape saved by demo, erode or an interrupted run, run it STEPS "
        "further with the given rates and write the same figures, textures, summary and final "
        "landscape as demo. The landscape carries its random sequence, so resuming gives the "
        "steps of one longer run; the rates are not stored with it, so pass the ones it ran with.",
    )
    parser.add_argument("landscape", type=Path, metavar="LANDSCAPE.npz", help="saved landscape")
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
    bar = ProgressBar(args.steps, enabled=args.progress)
    drawn = run_and_draw(out, start, rates, args.steps, args.chunks, bar, max(1, 384 // start.size_x),
                          overwrite=args.overwrite)
    if drawn is None:
        return INTERRUPTED
    print(drawn.report)
    print(f"figures, textures, summary and the landscape at step {start.step + args.steps} "
          f"(landscape.npz) written to {out}")
    return exit_status(drawn.end, out)


def default_folder(landscape: Path, end_step: int) -> Path:
    """``NAME-stepN`` beside ``NAME.npz``."""
    return landscape.with_name(f"{landscape.stem}-step{end_step}")
