"""``tellon-landscape demo``: generate a valley, erode it, write pictures and a summary."""

from __future__ import annotations

import argparse
import json
import time
from pathlib import Path
from collections.abc import Mapping
from typing import Any, NamedTuple

from ..figures import HeightFrame, write_figures, write_textures, write_timelapse
from ..budget import run_budget, write_budget
from ..actions import Actions
from ..figures.panels import on_file_grid
from ..generate import generate
from ..memory import check_run_fits
from ..progress import ProgressBar
from ..rates import Rates
from ..schedule import uplift_over
from ..simulate import RunResult
from ..state import Landscape
from ..storage import save
from ..summary import in_file_units, summarize, summary_text
from . import options
from .options import INTERRUPTED
from .running import exit_status, prepare_output_folder, run_into_folder

DEFAULT_SIZE = 192
DEFAULT_STEPS = 400
DEFAULT_CHUNKS = 8
DEFAULT_OUT = "tellon-demo"


def add_parser(subparsers: Any) -> None:
    parser = subparsers.add_parser(
        "demo", help="generate a landscape, erode it and write pictures and a summary",
        description="Generate a river valley on layered rock, erode it and write pictures, "
        "a time-lapse, a summary and the final landscape (landscape.npz).",
    )
    options.add_size(parser, DEFAULT_SIZE)
    options.add_steps(parser, DEFAULT_STEPS)
    parser.add_argument("--seed", type=options.whole_number(0, 2**63 - 1), default=0, metavar="N",
                        help="seed of the generated landscape (default %(default)s)")
    options.add_out(parser, DEFAULT_OUT, "the pictures, summary and landscape")
    options.add_chunks(parser, DEFAULT_CHUNKS, "one time-lapse frame and one point to resume from")
    parser.add_argument("--scale", type=options.whole_number(1, 64), default=None, metavar="N",
                        help="pixels per cell in the raw texture pictures (default: about 384 pixels across)")
    options.add_progress(parser)
    parser.add_argument("--raw-output", action="store_true",
                        help="show erode's own step lines instead of a progress bar")
    options.add_rates(parser)
    parser.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    rates = options.rates_from(args)
    prepare_output_folder(args.out, args.overwrite)
    check_run_fits(f"--size {args.size}", args.size**2)
    scale = args.scale if args.scale is not None else max(1, 384 // args.size)
    start = generate(args.size, seed=args.seed)
    bar = ProgressBar(args.steps, enabled=False if args.raw_output else args.progress)
    drawn = run_and_draw(args.out, start, rates, args.steps, args.chunks, bar, scale, args.seed,
                         args.raw_output, args.overwrite)
    if drawn is None:
        return INTERRUPTED
    print(drawn.report)
    print(f"figures, textures, summary and the final landscape (landscape.npz) written to {args.out}")
    return exit_status(drawn.end, args.out)


class Drawn(NamedTuple):
    """What :func:`run_and_draw` reached: the summary's text and the final landscape."""

    report: str
    end: Landscape


def run_and_draw(
    out: Path,
    start: Landscape,
    rates: Rates,
    steps: int,
    chunks: int,
    bar: ProgressBar,
    scale: int,
    seed: int | None = None,
    raw_output: bool = False,
    overwrite: bool = False,
    actions: Actions | None = None,
    schedule: Mapping[int, Actions] | None = None,
) -> Drawn | None:
    """Run ``start`` in ``chunks`` parts and write the final landscape, the
    figures, a time-lapse, the exact textures, the start and a summary into
    the folder ``out`` (replacing it whole with ``overwrite``), with
    ``actions`` at every step (those of ``schedule`` from the steps it names
    on); the budget of the run goes into ``budget.json``.  Returns the
    summary's text and the final landscape, None after Ctrl-C."""
    frames = [HeightFrame.of(start)]
    clock = time.monotonic()
    text = ""

    def write(folder: Path, result: RunResult) -> None:
        nonlocal text
        end = result.state
        figures = in_file_units(summarize(on_file_grid(start), on_file_grid(end), time.monotonic() - clock),
                                start.source_grid)
        budget = None
        if not end.river or "river_water" in result.totals:   # erode's own river is out of sight
            raised = uplift_over(actions or Actions(), schedule, start.step, steps) if schedule else None
            budget = run_budget(start, end, result.totals, actions, raised)
            write_budget(folder, budget)
        text = summary_text(figures, budget)
        (folder / "summary.txt").write_text(text + "\n")
        (folder / "summary.json").write_text(json.dumps(figures, indent=2) + "\n")
        save(folder / "start.npz", start)
        write_figures(folder, end, start, rates, seed)
        write_timelapse(folder, frames)
        write_textures(folder, result.textures, scale)

    def keep_frame(simulation: Any) -> None:
        surface = HeightFrame(simulation.get("height").copy(), simulation.step, start.source_grid)
        frames.append(on_file_grid(surface))

    result = run_into_folder(out, start, rates, steps, chunks, bar, write, keep_frame, raw_output,
                             actions=actions, overwrite=overwrite, schedule=schedule)
    return None if result is None else Drawn(text, result.state)
