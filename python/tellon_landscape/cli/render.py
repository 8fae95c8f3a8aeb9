"""``tellon-landscape render``: the figures and textures of a saved landscape."""

from __future__ import annotations

import argparse
import sys
from pathlib import Path
from typing import Any

from ..errors import InvalidInputError, missing_extra
from ..figures import write_figures, write_hydrology_figures, write_textures
from ..simulate import run as run_erode
from . import options
from .running import prepare_output_folder, results_folder


def add_parser(subparsers: Any) -> None:
    parser = subparsers.add_parser(
        "render", help="draw a saved landscape (.npz): figures and textures",
        description="Draw the maps, the overview sheet, the hydrology and the exact textures of a "
        "saved landscape; with --start, also what changed since that landscape.",
    )
    parser.add_argument("landscape", type=Path, metavar="LANDSCAPE.npz", help="saved landscape")
    parser.add_argument("--start", type=Path, default=None, metavar="START.npz",
                        help="an earlier landscape of the same run, for the height change")
    options.add_out(parser, None, "the pictures")
    parser.add_argument("--scale", type=options.whole_number(1, 64), default=None, metavar="N",
                        help="pixels per cell of the texture sheet (default: about 384 pixels across)")
    parser.add_argument("--no-hydrology", action="store_true",
                        help="leave out the drainage area, discharge, channel network, main channel "
                        "profile and hypsometric curve (their flow routing takes a few seconds per "
                        "million cells)")
    parser.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    left_out = None if args.no_hydrology else missing_extra("hydrology", "the hydrology figures left out")
    if left_out is not None:
        print(f"tellon-landscape: warning: {left_out}", file=sys.stderr)
        args.no_hydrology = True
    end = options.landscape_file(args.landscape)
    start = options.landscape_file(args.start, f"--start {args.start}") if args.start is not None else None
    if start is not None and start.height.shape != end.height.shape:
        raise InvalidInputError(
            f"--start {args.start}: {start.size_x} x {start.size_y} cells, but {args.landscape} "
            f"has {end.size_x} x {end.size_y}"
        )
    out = args.out if args.out is not None else args.landscape.with_name(args.landscape.stem + "-figures")
    prepare_output_folder(out, args.overwrite)
    scale = args.scale if args.scale is not None else max(1, 384 // end.size_x)
    textures = run_erode(end, steps=0).textures  # erode renders the textures of a state
    with results_folder(out, args.overwrite) as work:
        written = write_figures(work, end, start)
        if not args.no_hydrology:
            written += write_hydrology_figures(work, end, start)
        write_textures(work, textures, scale)
    names = ", ".join(path.name for path in written)
    print(f"{names}, textures.png and textures/ written to {out}")
    return 0
