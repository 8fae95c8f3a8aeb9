"""``tellon-landscape demo``: generate a valley, erode it, write pictures and a summary."""

from __future__ import annotations

import argparse
import json
import time
from pathlib import Path
from typing import Any

from PIL import Image

from .. import render
from ..generate import generate
from ..progress import ProgressBar
from ..rates import Rates
from ..simulate import RunResult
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
                        help="pixels per cell in the raw pictures (default: about 384 pixels across)")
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
            figures = demo(start, rates, args.steps, args.chunks, work, scale,
                           progress=args.progress, raw_output=args.raw_output)
        except RunInterrupted as stop:
            save_checkpoint(stop, work, args.out, start.step + args.steps - stop.state.step)
            return 130
    print(summary_text(figures))
    print(f"pictures, summary and final state (landscape.npz) written to {args.out}")
    return 0


def demo(
    start: Landscape,
    rates: Rates,
    steps: int,
    chunks: int,
    out: Path,
    scale: int,
    progress: bool | None = None,
    raw_output: bool = False,
) -> dict[str, Any]:
    """Run ``start`` in ``chunks`` calls and write pictures, the final state
    and a summary into the folder ``out``.  Returns the summary figures."""
    frames = [render.to_image(render.relief(start), scale)]
    frame_steps = [start.step]

    def keep_frame(result: RunResult) -> None:
        frames.append(render.to_image(render.relief(result.state), scale))
        frame_steps.append(result.state.step)

    bar = ProgressBar(steps, enabled=False if raw_output else progress)
    clock = time.monotonic()
    result = run_in_chunks(start, rates, steps, chunks, bar, keep_frame, raw_output)
    seconds = time.monotonic() - clock
    state = result.state
    _write_pictures(out, start, state, result, frames, frame_steps, scale)
    save(out / "landscape.npz", state)
    figures = summarize(start, state, seconds)
    (out / "summary.txt").write_text(summary_text(figures) + "\n")
    (out / "summary.json").write_text(json.dumps(figures, indent=2) + "\n")
    return figures


def _write_pictures(
    out: Path,
    start: Landscape,
    state: Landscape,
    result: RunResult,
    frames: list[Image.Image],
    frame_steps: list[int],
    scale: int,
) -> None:
    textures = result.textures
    images = {
        "relief_start.png": frames[0],
        "relief.png": frames[-1],
        "soil.png": render.to_image(render.soil_composite(state, textures), scale),
        "water.png": render.to_image(render.water_composite(state, textures), scale),
        "vegetation.png": render.to_image(render.vegetation_composite(state, textures), scale),
        "textures.png": render.texture_sheet(textures, max(1, scale // 2)),
        "timelapse.png": render.sheet(frames, [f"step {n}" for n in frame_steps], 3),
    }
    images["overview.png"] = render.sheet(
        [images[name] for name in ("relief_start.png", "relief.png", "soil.png", "water.png")],
        ["start", f"after {state.step - start.step} steps", "soil and rock", "water"],
        2,
    )
    for name, image in images.items():
        image.save(out / name)
    render.save_gif(out / "timelapse.gif", frames)
