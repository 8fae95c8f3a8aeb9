"""``tellon-landscape export``: a saved landscape out to heightmaps and maps."""

from __future__ import annotations

import argparse
from pathlib import Path
from typing import Any

from ..exports import FORMATS, export
from ..state import Landscape
from ..storage import load
from . import options
from .running import prepare_output_folder, results_folder


def add_parser(subparsers: Any) -> None:
    parser = subparsers.add_parser(
        "export", help="write a saved landscape as heightmaps, maps, weight and normal maps",
        description="Write a landscape file (.npz) as heightmaps (GeoTIFF, PNG, RAW, ASCII grid), "
        "maps, a weight map and a normal map, in the units and georeference of the terrain "
        "it was built from, with export.json describing them.",
    )
    parser.add_argument("landscape", type=Path, metavar="LANDSCAPE.npz", help="landscape file to export")
    parser.add_argument("--start", type=Path, default=None, metavar="START.npz",
                        help="landscape the run began from, for the erosion, deposition and "
                        "height-change maps")
    parser.add_argument("--reference", type=Path, default=None, metavar="FILE",
                        help="terrain file on the same grid whose georeference the exports take "
                        "(default: the landscape's own)")
    add_export_options(parser, "--formats")
    options.add_out(parser, None, "the exported files")
    parser.set_defaults(run=run)


def add_export_options(parser: argparse.ArgumentParser, flag: str) -> None:
    """The list of exports (option ``flag``) and the engine size, as both subcommands take them."""
    parser.add_argument(
        flag, dest="formats", type=format_list, default=list(FORMATS), metavar="LIST",
        help=f"comma-separated exports out of {','.join(FORMATS)} (default: all)",
    )
    parser.add_argument(
        "--engine-size", action="store_true",
        help="write png, r16, r32, weights and normals at 2^n+1 cells per side for game "
        "engines (a wrapping landscape as a seamless tile)",
    )


def format_list(text: str) -> list[str]:
    """An argparse type: names out of :data:`FORMATS`, separated by commas."""
    names = [name.strip() for name in text.split(",") if name.strip()]
    unknown = [name for name in names if name not in FORMATS]
    if unknown or not names:
        raise argparse.ArgumentTypeError(
            f"expected names out of {','.join(FORMATS)}, got {text!r}")
    return names


def export_into(folder: Path, state: Landscape, start: Landscape | None, args: argparse.Namespace,
                reference: Path | None = None) -> list[Path]:
    """The exports that ``args`` ask for (see :func:`add_export_options`) into ``folder``."""
    return export(state, folder, start=start, reference=reference, formats=args.formats,
                  engine_size=args.engine_size)


def written_text(paths: list[Path], folder: Path) -> str:
    return f"{len(paths)} files written to {folder}: " + ", ".join(path.name for path in paths)


def run(args: argparse.Namespace) -> int:
    out = args.out if args.out is not None else args.landscape.with_name(args.landscape.stem + "-export")
    prepare_output_folder(out, args.overwrite)
    state = load(args.landscape)
    start = load(args.start) if args.start is not None else None
    with results_folder(out, args.overwrite) as work:
        paths = export_into(work, state, start, args, args.reference)
    print(written_text(paths, out))
    return 0
