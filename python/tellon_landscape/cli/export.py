"""``tellon-landscape export``: a saved landscape out to heightmaps and maps."""

from __future__ import annotations

import argparse
import sys
from pathlib import Path
from typing import Any

from ..actions import Actions
from ..exports import ENGINE_FORMATS, FORMATS, export
from ..errors import InvalidInputError
from ..exports.game_engine import ENGINES, FITS, MAX_SIDE, RESAMPLING, EngineSettings, is_engine_side
from ..exports.export import MASK_BITS, check_extras, default_formats
from ..state import Landscape
from . import options
from .running import carried_forcing, prepare_output_folder, results_folder


def add_parser(subparsers: Any) -> None:
    parser = subparsers.add_parser(
        "export", help="write a saved landscape as heightmaps, maps, weight and normal maps, masks, meshes",
        description="Write a landscape file (.npz) as heightmaps (GeoTIFF, PNG, RAW, ASCII grid), "
        "maps, a weight map, masks, a normal map and meshes (glTF, OBJ), in the units and georeference of the terrain "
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


ENGINE_NAMES = tuple(name for name in ENGINES if name != "any")


def add_export_options(parser: argparse.ArgumentParser, flag: str) -> None:
    """The list of exports (option ``flag``) and the engine options, as both subcommands take them."""
    parser.add_argument(
        flag, dest="formats", type=format_list, default=None, metavar="LIST",
        help=f"comma-separated exports out of {','.join(FORMATS)} (default: all but mesh, and the ones "
        "whose extra of the install is missing)",
    )
    engine = parser.add_argument_group("game engines")
    engine.add_argument(
        "--engine-size", nargs="?", const=True, default=False, type=engine_side, metavar="N",
        help=f"write {','.join(ENGINE_FORMATS)} on a square of N vertices a side for game engines, or "
        "of the shortest side the engine takes that keeps every cell (2^n+1, or that of --engine); a "
        "wrapping landscape of N - 1 cells a side as a seamless tile, any other grid resampled",
    )
    engine.add_argument(
        "--engine", choices=ENGINE_NAMES, default=None,
        help="the engine the maps are for: its sizes (unity: 2^n+1 up to 4097; unreal: components x "
        "sections x quads + 1, the shortest of 127, 253, 505, 1009, 2017, 4033, 8129; godot: 2^n+1 "
        "from 65 to 4097, as the HTerrain plugin takes them) and its import settings in export.json "
        "(default: 2^n+1, the settings of every engine)",
    )
    engine.add_argument("--resampling", choices=RESAMPLING, default="bilinear",
                        help="how the engine maps are resampled (default %(default)s)")
    engine.add_argument("--fit", choices=FITS, default="resample",
                        help="resample: stretch each side onto the square (export.json gives the "
                        "spacing east and south); pad: continue the shorter side by its mirror image "
                        "to a square first (default %(default)s)")
    engine.add_argument("--tiles", type=options.whole_number(1, 64), default=1, metavar="N",
                        help="cut the engine maps into N x N tiles of 2^n+1 vertices sharing their "
                        "edges, in tiles/ with tiles/tiles.json; --engine-size then gives a tile's "
                        "side (default %(default)s: one map)")
    engine.add_argument("--raw-south-first", action="store_true",
                        help="write the rows of the RAW heightmaps from south to north "
                        "(default: north to south, as the PNG)")
    engine.add_argument("--mask-bits", type=int, choices=MASK_BITS, default=16,
                        help="bits per pixel of the greyscale masks (default %(default)s)")
    engine.add_argument("--mesh-triangles", type=options.whole_number(2, 2**31), default=None,
                        metavar="N", help="resample the mesh to at most N triangles (default: two "
                        "a cell)")


def engine_side(text: str) -> int:
    """An argparse type: a side that some game engine takes (whether --engine's does is checked
    with the other options, see :func:`check_engine_options`)."""
    side = options.whole_number(3, MAX_SIDE)(text)
    if not any(is_engine_side(side, name) for name in ENGINES):
        raise argparse.ArgumentTypeError(f"expected 2^n+1 (33, 65, ..., 4097, ...) or a side of an Unreal "
                                         f"landscape (127, 253, 505, 1009, ...), got {text}")
    return side


def check_engine_options(args: argparse.Namespace) -> None:
    """The engine options of ``args`` checked together, before any work; InvalidInputError naming the option."""
    try:
        EngineSettings.checked(args.engine_size, args.resampling, args.fit, args.tiles, args.raw_south_first,
                               args.engine)
    except InvalidInputError as error:
        raise InvalidInputError(str(error).replace("engine_size", "--engine-size")) from None


def format_list(text: str) -> list[str]:
    """An argparse type: names out of :data:`FORMATS`, separated by commas."""
    names = [name.strip() for name in text.split(",") if name.strip()]
    unknown = [name for name in names if name not in FORMATS]
    if unknown or not names:
        raise argparse.ArgumentTypeError(
            f"expected names out of {','.join(FORMATS)}, got {text!r}")
    return names


def check_formats(args: argparse.Namespace) -> None:
    """Before any work: the exports asked for need their extras installed; without a list, the default
    exports are those whose extras are, with a warning for each one left out."""
    if args.formats is not None:
        check_extras(args.formats)
        return
    args.formats, left_out = default_formats()
    for note in left_out:
        print(f"tellon-landscape: warning: {note}", file=sys.stderr)


def export_into(folder: Path, state: Landscape, start: Landscape | None, args: argparse.Namespace,
                reference: Path | None = None, actions: Actions | None = None) -> list[Path]:
    """The exports that ``args`` ask for (see :func:`add_export_options`) into ``folder``, of a run with ``actions``."""
    return export(state, folder, start=start, actions=actions, reference=reference, formats=args.formats,
                  engine_size=args.engine_size, engine=args.engine, resampling=args.resampling, fit=args.fit,
                  tiles=args.tiles, raw_south_first=args.raw_south_first, mask_bits=args.mask_bits,
                  mesh_triangles=args.mesh_triangles)


def written_text(paths: list[Path], folder: Path) -> str:
    return f"{len(paths)} files written to {folder}: " + ", ".join(path.name for path in paths)


def run(args: argparse.Namespace) -> int:
    check_formats(args)
    check_engine_options(args)
    out = args.out if args.out is not None else args.landscape.with_name(args.landscape.stem + "-export")
    prepare_output_folder(out, args.overwrite)
    state = options.landscape_file(args.landscape)
    start = options.landscape_file(args.start, f"--start {args.start}") if args.start is not None else None
    actions = carried_forcing(args.landscape, state)
    with results_folder(out, args.overwrite) as work:
        paths = export_into(work, state, start, args, args.reference, actions)
    print(written_text(paths, out))
    return 0
