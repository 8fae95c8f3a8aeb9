"""``tellon-landscape demo``: generate a valley, erode it, write pictures and a summary."""

from __future__ import annotations

import argparse
import json
import time
from pathlib import Path
from typing import Any

from ..figures import HeightFrame, write_figures, write_timelapse
from ..generate import generate
from ..progress import ProgressBar
from ..rates import Rates
from ..render import write_textures
from ..state import Landscape
from ..storage import save
from ..summary import summarize, summary_text
from . import options
from .running import RunInterrupted, results_folder, run_in_chunks, save_checkpoint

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
    options.add_chunks(parser, DEFAULT_CHUNKS)
    parser.add_argument("--scale", type=options.whole_number(1, 64), default=None, metavar="N",
                        help="pixels per cell in the raw texture pictures (default: about 384 pixels across)")
    options.add_progress(parser)
    parser.add_argument("--raw-output", action="store_true",
                        help="show erode's own step lines instead of a progress bar")
    options.add_rates(parser)
    parser.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    rates = options.rates_from(args)
    options.check_output_folder(args.out)
    scale = args.scale if args.scale is not None else max(1, 384 // args.size)
    start = generate(args.size, seed=args.seed)
    with results_folder(args.out) as work:
        try:
            figures = demo(start, rates, args.steps, args.chunks, work, scale, args.seed,
                           progress=args.progress, raw_output=args.raw_output)
        except RunInterrupted as stop:
            save_checkpoint(stop, work, args.out, start.step + args.steps - stop.state.step)
            return 130
    print(summary_text(figures))
    print(f"figures, textures, summary and the final landscape (landscape.npz) written to {args.out}")
    return 0


def demo(
    start: Landscape,
    rates: Rates,
    steps: int,
    chunks: int,
    out: Path,
    scale: int,
    seed: int | None = None,
    progress: bool | None = None,
    raw_output: bool = False,
) -> dict[str, Any]:
    """Run ``start`` in ``chunks`` calls and write figures, the raw textures,
    the start and final states and a summary into the folder ``out``.
    Returns the summary figures."""
    frames = [HeightFrame.of(start)]
    bar = ProgressBar(steps, enabled=False if raw_output else progress)
    clock = time.monotonic()
    result = run_in_chunks(start, rates, steps, chunks, bar,
                           lambda chunk: frames.append(HeightFrame.of(chunk.state)), raw_output)
    seconds = time.monotonic() - clock
    end = result.state
    write_figures(out, end, start, rates, seed)
    write_timelapse(out, frames)
    write_textures(out, result.textures, scale)
    save(out / "start.npz", start)
    save(out / "landscape.npz", end)
    figures = summarize(start, end, seconds)
    (out / "summary.txt").write_text(summary_text(figures) + "\n")
    (out / "summary.json").write_text(json.dumps(figures, indent=2) + "\n")
    return figures
