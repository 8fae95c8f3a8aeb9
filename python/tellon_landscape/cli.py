"""Command line: ``python -m tellon_landscape demo`` or ``tellon-landscape demo``."""

from __future__ import annotations

import argparse
import json
import sys
import time
from collections.abc import Sequence
from pathlib import Path
from typing import Any

import numpy as np
from PIL import Image

from . import render
from .generate import generate
from .progress import ProgressBar
from .rates import Rates
from .simulate import RunResult, run
from .state import Landscape, save

DEFAULT_SIZE = 192
DEFAULT_STEPS = 400
DEFAULT_CHUNKS = 8


def summarize(start: Landscape, end: Landscape, seconds: float) -> dict[str, Any]:
    """Figures of a run from ``start`` to ``end``; heights and volumes in cell units."""
    change = end.height - start.height
    cells = change.size
    return {
        "size": [end.size_x, end.size_y],
        "steps": end.step - start.step,
        "seconds": round(seconds, 2),
        "eroded_volume": float(-change[change < 0].sum()),
        "deposited_volume": float(change[change > 0].sum()),
        "deepest_incision": float(-min(change.min(), 0.0)),
        "highest_deposit": float(max(change.max(), 0.0)),
        "water_volume": end.water_volume(),
        "wet_share": float(np.mean(end.water > 1e-3)),
        "suspended_sediment": float(end.sediment.sum()),
        "vegetation_cover_start": float(start.vegetation.sum() / cells),
        "vegetation_cover_end": float(end.vegetation.sum() / cells),
        "soil_depth_start": float(start.soil_depth().mean()),
        "soil_depth_end": float(end.soil_depth().mean()),
    }


def summary_text(figures: dict[str, Any]) -> str:
    f = figures
    return "\n".join(
        [
            f"landscape {f['size'][0]} x {f['size'][1]}, {f['steps']} steps in {f['seconds']:.1f} s",
            f"heights moved: {f['eroded_volume']:.1f} eroded, {f['deposited_volume']:.1f} "
            f"deposited (cell volumes); deepest incision {f['deepest_incision']:.2f}, "
            f"highest deposit {f['highest_deposit']:.2f}",
            f"water: volume {f['water_volume']:.1f}, {100 * f['wet_share']:.1f} % of cells wet, "
            f"{f['suspended_sediment']:.2f} in suspension",
            f"vegetation cover: {100 * f['vegetation_cover_start']:.1f} % -> "
            f"{100 * f['vegetation_cover_end']:.1f} %",
            f"mean soil depth: {f['soil_depth_start']:.3f} -> {f['soil_depth_end']:.3f}",
        ]
    )


def demo(
    size: int = DEFAULT_SIZE,
    steps: int = DEFAULT_STEPS,
    seed: int = 0,
    out: Path = Path("tellon-demo"),
    chunks: int = DEFAULT_CHUNKS,
    scale: int | None = None,
    rates: Rates | None = None,
    progress: bool = True,
    raw_output: bool = False,
) -> dict[str, Any]:
    """Generate a landscape, run it in ``chunks`` calls and write pictures,
    the final state and a summary into ``out``.  Returns the summary figures."""
    out.mkdir(parents=True, exist_ok=True)
    scale = scale if scale is not None else max(1, 384 // size)
    rates = rates if rates is not None else Rates()
    start = generate(size, seed=seed)
    state = start
    frames = [render.to_image(render.relief(state), scale)]
    frame_steps = [0]
    bar = ProgressBar(steps) if progress and not raw_output else None
    clock = time.monotonic()
    result: RunResult | None = None
    chunk_steps = [steps // chunks + (1 if i < steps % chunks else 0) for i in range(chunks)]
    for count in chunk_steps:
        if count == 0:
            continue
        result = run(state, rates, count, progress=bar or False, raw_output=raw_output)
        state = result.state
        frames.append(render.to_image(render.relief(state), scale))
        frame_steps.append(state.step)
    if bar is not None:
        bar.close()
    seconds = time.monotonic() - clock
    if result is None:  # no steps: render the textures of the start
        result = run(state, rates, 0, raw_output=raw_output)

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
        [f"start, seed {seed}", f"after {steps} steps", "soil and rock", "water"],
        2,
    )
    for name, image in images.items():
        image.save(out / name)
    render.save_gif(out / "timelapse.gif", frames)
    save(out / "landscape.npz", state)

    figures = summarize(start, state, seconds)
    text = summary_text(figures)
    (out / "summary.txt").write_text(text + "\n")
    (out / "summary.json").write_text(json.dumps(figures, indent=2) + "\n")
    print(text)
    print(f"pictures, summary and final state (landscape.npz) written to {out}")
    return figures


def _positive(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a whole number >= 1, got {text}")
    return value


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="tellon-landscape", description="Landscape evolution with tellon."
    )
    commands = parser.add_subparsers(dest="command", required=True)
    demo_parser = commands.add_parser(
        "demo", help="generate a landscape, erode it and write pictures and a summary"
    )
    demo_parser.add_argument("--size", type=_positive, default=DEFAULT_SIZE,
                             help=f"cells along each side (default {DEFAULT_SIZE})")
    demo_parser.add_argument("--steps", type=int, default=DEFAULT_STEPS,
                             help=f"time steps to run (default {DEFAULT_STEPS})")
    demo_parser.add_argument("--seed", type=int, default=0, help="seed of the landscape (default 0)")
    demo_parser.add_argument("--out", type=Path, default=Path("tellon-demo"),
                             help="output folder (default ./tellon-demo)")
    demo_parser.add_argument("--chunks", type=_positive, default=DEFAULT_CHUNKS,
                             help=f"calls of erode, one time-lapse frame each (default {DEFAULT_CHUNKS})")
    demo_parser.add_argument("--scale", type=_positive, default=None,
                             help="pixels per cell in the pictures (default: about 384 pixels across)")
    demo_parser.add_argument("--raw-output", action="store_true",
                             help="show erode's own step lines instead of a progress bar")
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    args = _parser().parse_args(argv)
    if args.command == "demo":
        if args.steps < 0:
            print("tellon-landscape: --steps must be >= 0", file=sys.stderr)
            return 2
        try:
            demo(args.size, args.steps, args.seed, args.out, args.chunks, args.scale,
                 raw_output=args.raw_output)  # fmt: skip
        except ValueError as error:
            print(f"tellon-landscape: {error}", file=sys.stderr)
            return 2
    return 0
