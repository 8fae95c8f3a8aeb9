"""``tellon-landscape erode``: a terrain file in, eroded heightmaps and maps out."""

from __future__ import annotations

import argparse
import sys
import time
import warnings
from pathlib import Path
from typing import Any

import numpy as np

from ..actions import Actions
from ..budget import Budget, run_budget, write_budget
from ..diagnostics import channel_agreement, drainage
from ..schedule import uplift_over
from ..errors import InvalidInputError
from ..exports.maps import FileView, height_change
from ..holding import protected_cells
from ..memory import DEFAULT_MAX_CELLS, ERODE_BYTES_PER_CELL, check_run_fits
from ..progress import ProgressBar
from ..simulate import RunResult
from ..source_grid import canonical_edges, describe_edges, linear_units
from ..state import Landscape
from ..storage import MAX_CELLS
from ..terrain import from_heightmap, read_heightmap
from ..terrain.readers import NoHeightRangeWarning
from . import options
from .options import INTERRUPTED
from .export import add_export_options, check_engine_options, check_formats, export_into, written_text
from .forcing_options import actions_from, add_hydrology_options, no_water_text, schedule_from
from .running import Recording, check_ground_fits_rasters, exit_status, prepare_output_folder, run_into_folder

DEFAULT_CHUNKS = 4


def add_parser(subparsers: Any) -> None:
    parser = subparsers.add_parser(
        "erode", help="erode a heightmap or DEM and export the result",
        description="Read a terrain file (GeoTIFF, ESRI ASCII grid, 8/16-bit greyscale PNG, "
        "RAW .r16/.r32/.raw, .npy), erode it and write the eroded heightmap, the maps, the "
        "final landscape (landscape.npz) and export.json, in the file's units and georeference.",
    )
    parser.add_argument("input", type=Path, metavar="INPUT", help="terrain file")
    terrain = parser.add_argument_group("terrain")
    terrain.add_argument("--cell-size", type=float, default=None, metavar="M",
                         help="side of a cell in the file's units (default: the file's, 1 for "
                         "PNG, RAW and npy)")
    terrain.add_argument("--vertical-scale", type=float, default=1.0, metavar="X",
                         help="exaggeration of the heights in the model (default %(default)s)")
    terrain.add_argument("--edges", type=edges_option, default="open", metavar="EDGES",
                         help="open: a pad of mirrored terrain around the file (so the wrapping "
                         "grid has no seam, cropped on export) through which water, regolith and "
                         "sediment leave at every step; closed: the same pad, nothing leaves; "
                         "wrap: the file is a repeating tile; or per side, open or closed: "
                         "'north=closed,south=open' (sides not named are open), 'closed,south=open' "
                         "or four words for north, east, south, west (default %(default)s)")
    terrain.add_argument("--pad-width", type=options.whole_number(0, 2**20), default=None,
                         metavar="N", help="cells of mirrored terrain on each side (default: an "
                         "eighth of the longer side, at least 8)")
    terrain.add_argument("--band", type=options.whole_number(1, 2**16), default=1, metavar="N",
                         help="band of a multi-band raster (default %(default)s)")
    terrain.add_argument("--raw-size", type=options.whole_number(1, 2**30), nargs=2, default=None,
                         metavar=("COLUMNS", "ROWS"), help="size of a RAW file that is not square")
    terrain.add_argument("--max-cells", type=options.whole_number(1, MAX_CELLS - 1),
                         default=DEFAULT_MAX_CELLS, metavar="N",
                         help="largest terrain file to read, in cells; a larger one, or one whose "
                         "landscape does not fit the memory available, is refused before it is "
                         "read (default %(default)s, 4096 x 4096)")
    terrain.add_argument("--height-range", type=float, nargs=2, default=None, metavar=("LOW", "HIGH"),
                         help="heights of the values 0 and 255 or 65535 of an 8/16-bit file (a PNG or "
                         "RAW file without it is refused: its values alone are no heights)")
    terrain.add_argument("--raw-heights", action="store_true",
                         help="take the values 0 to 255 or 65535 of a PNG or RAW file without "
                         "--height-range as heights in the file's units, on purpose")
    terrain.add_argument("--soil-depth", type=options.rate_value, default=1.0, metavar="D",
                         help="soil depth on flat ground in the file's height units, thinning "
                         "on slopes (default %(default)s)")
    terrain.add_argument("--vegetation", type=options.rate_value, default=0.5, metavar="V",
                         help="plant cover 0 to 1 where there is soil (default %(default)s)")
    terrain.add_argument("--water", type=options.rate_value, default=0.0, metavar="D",
                         help="starting water depth on every cell, in the file's height units "
                         "(default %(default)s)")
    add_hydrology_options(parser.add_argument_group("water, sea and outlets"))
    series = parser.add_argument_group("time series")
    series.add_argument("--record-every", type=options.whole_number(1, options.MAX_STEPS), default=None,
                        metavar="K", help="record the state every K steps, with the start and the end, as a "
                        "CF time series that each record of can be resumed from and that holds the volumes "
                        "of the budget so far (default: no series)")
    series.add_argument("--store", type=Path, default=None, metavar="PATH",
                        help="the series: Zarr, or NetCDF for a .nc path; an existing one of this run is "
                        "appended to (default: series.zarr in the output folder; alone: the start and the "
                        "end only)")
    options.add_every(terrain)
    add_export_options(parser, "--export")
    options.add_run(parser, "the exports and the final landscape", DEFAULT_CHUNKS,
                    "a point to resume from")
    parser.set_defaults(run=run)


COMPARED_FIELDS = ("height", "water", "sediment", "regolith")
"""The arrays of the start that the exports, the budget and the summary compare with the end."""


def run(args: argparse.Namespace) -> int:
    check_formats(args)
    rates = options.rates_from(args)
    options.warn_every(args)
    check_engine_options(args)
    out = args.out if args.out is not None else args.input.with_name(args.input.stem + "-eroded")
    prepare_output_folder(out, args.overwrite)
    start = _landscape(args)
    check_run_fits(str(args.input), start.size_x * start.size_y, ERODE_BYTES_PER_CELL)
    actions = actions_from(args, start)
    bar = ProgressBar(args.steps, enabled=args.progress)
    clock = time.monotonic()
    seconds = 0.0
    paths: list[Path] = []
    budget: Budget | None = None

    def write(folder: Path, result: RunResult) -> None:
        nonlocal seconds, paths, budget
        seconds = time.monotonic() - clock
        raised = uplift_over(actions, schedule, compared.step, args.steps) if schedule else None
        budget = run_budget(compared, result.state, result.totals, actions, raised)
        paths = [*export_into(folder, result.state, compared, args, actions=actions), write_budget(folder, budget)]

    schedule = schedule_from(args, start) or {}
    for period in (actions, *schedule.values()):
        check_ground_fits_rasters(start, period.uplift, args.steps)
    dry = None if schedule else no_water_text(start, actions)
    if dry is not None:
        print(dry, file=sys.stderr)
    recording = None if args.record_every is None and args.store is None else Recording(args.record_every, args.store)
    # The run takes the landscape over; the results compare what it reached with these arrays of the start.
    compared = start.keeping(COMPARED_FIELDS)
    result = run_into_folder(out, start, rates, args.steps, args.chunks, bar, write, actions=actions,
                             overwrite=args.overwrite, schedule=schedule, recording=recording, consume=True)
    if result is None or budget is None:
        return INTERRUPTED
    print(summary_text(args.input, compared, result.state, seconds))
    protected = protected_text(compared, result.state, actions, "masks" in args.formats)
    if protected is not None:
        print(protected)
    print(budget.text())
    if "hydrology" in args.formats:
        view = FileView.of(result.state)
        print(channel_agreement(drainage(view), view).text())
    print(written_text([*paths, out / "landscape.npz"], out))
    if recording is not None:
        print(f"time series of {recording.records} records written to {recording.where(out)}")
    return exit_status(result.state, out)


def protected_text(start: Landscape, end: Landscape, actions: Actions, masked: bool) -> str | None:
    """The protected area of a run in one line, with its largest change of height and, when
    ``masked``, the mask that shows it; None without one."""
    cells = protected_cells(start, actions)
    if cells is None:
        return None
    view = FileView.of(end)
    inside = view.cells(cells)
    change = np.abs(height_change(FileView.of(start), view))[inside]
    unit = linear_units(view.grid.crs)
    shown = " (mask_protected.png among the masks)" if masked else ""
    return f"protected {int(inside.sum())} cells{shown}: largest height change {change.max():.3g} {unit}"


def edges_option(text: str) -> str:
    """An argparse type: edges for all sides or per side (see :func:`canonical_edges`)."""
    try:
        return canonical_edges(text)
    except InvalidInputError as error:
        raise argparse.ArgumentTypeError(str(error).removeprefix("edges: ")) from None


def _landscape(args: argparse.Namespace) -> Landscape:
    return landscape_on_file(
        args.input, band=args.band, size=args.raw_size, height_range=args.height_range,
        max_cells=args.max_cells, raw_heights=args.raw_heights, cell_size=args.cell_size, vertical_scale=args.vertical_scale, edges=args.edges,
        pad_width=args.pad_width, soil_depth=args.soil_depth, vegetation=args.vegetation,
        water=args.water,
    )


def landscape_on_file(
    path: Path, band: int = 1, size: tuple[int, int] | None = None,
    height_range: tuple[float, float] | None = None, max_cells: int = DEFAULT_MAX_CELLS,
    raw_heights: bool = False, **building: Any,
) -> Landscape:
    """The landscape on a terrain file (``building`` goes to ``from_heightmap``);
    its warnings (nodata filled) as lines on stderr.  An 8/16-bit file without
    a height range is refused unless ``raw_heights`` takes its values as heights."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            heightmap = read_heightmap(path, band=band, size=size, height_range=height_range,
                                       max_cells=max_cells)
            _check_height_range(path, caught, raw_heights)
            landscape = from_heightmap(heightmap, **building)
        except InvalidInputError as error:
            raise type(error)(options.as_options(str(error))) from None
    for warning in caught:
        if not isinstance(warning.message, NoHeightRangeWarning):
            print(f"warning: {options.as_options(str(warning.message))}", file=sys.stderr)
    return landscape


def _check_height_range(path: Path, caught: list[warnings.WarningMessage], raw_heights: bool) -> None:
    for warning in caught:
        if isinstance(warning.message, NoHeightRangeWarning) and not raw_heights:
            top = warning.message.top
            raise InvalidInputError(f"{path}: holds the values 0 to {top}, not heights; give --height-range "
                                    f"LOW HIGH (the heights of 0 and {top}), or --raw-heights to take the "
                                    f"values as heights")


def summary_text(source: Path, start: Landscape, end: Landscape, seconds: float) -> str:
    """What the run did, in the file's units."""
    view = FileView.of(end)
    grid = view.grid
    change = height_change(FileView.of(start), view)
    area = grid.cell_size**2
    rows, columns = view.shape
    unit = linear_units(grid.crs)
    edges = f"{describe_edges(grid.edges)} ({grid.pad} cells of pad)" if grid.pad else describe_edges(grid.edges)
    return "\n".join([
        f"{source}: {columns} x {rows} cells of {grid.cell_size:g} {unit}, {edges}, "
        f"{end.step - start.step} steps in {seconds:.1f} s",
        f"eroded {-change[change < 0].sum() * area:.4g} cubic {unit} (deepest "
        f"{max(-change.min(), 0.0):.3g} {unit}), deposited {change[change > 0].sum() * area:.4g} "
        f"cubic {unit} (highest {max(change.max(), 0.0):.3g} {unit})",
        f"water on {100 * np.mean(view.cells(end.water) > 1e-3):.1f} % of the cells",
    ])
