"""``tellon-landscape view``: a landscape, or the records of a run, as a 3-D page for the browser."""

from __future__ import annotations

import argparse
from pathlib import Path
from typing import Any

import numpy as np

from ..errors import InvalidInputError
from ..figures.preview import COLOURINGS, MAX_SIDE, graph_objects, preview_figure, write_preview
from ..inputs import checked_landscape
from ..state import Landscape
from ..timeseries import NETCDF_SUFFIXES, open_series, state_at
from . import options

PAGE_SUFFIX = ".html"
DEFAULT_RECORDS = 30


def add_parser(subparsers: Any) -> None:
    parser = subparsers.add_parser(
        "view", help="a saved landscape or a time series as a 3-D page for the browser",
        description="Write one self-contained HTML page (it works offline) that shows a landscape "
        "(.npz) in 3-D, coloured by height, weight map or height change, with its water; a time "
        "series (.zarr, .nc) gets a slider over its records.",
    )
    parser.add_argument("landscape", type=Path, metavar="LANDSCAPE",
                        help="landscape file (.npz) or time series (.zarr folder, .nc file)")
    parser.add_argument("--start", type=Path, default=None, metavar="START.npz",
                        help="landscape the height change is measured from (default: the first "
                        "record of a time series; none for a landscape)")
    parser.add_argument("--out", type=Path, default=None, metavar="PAGE.html|FOLDER",
                        help="page to write, or a folder to write LANDSCAPE.html into "
                        "(default: LANDSCAPE.html beside the input)")
    parser.add_argument("--overwrite", action="store_true", help="replace an existing page")
    parser.add_argument("--colour", choices=COLOURINGS, default="height",
                        help="colouring shown first; buttons on the page switch (default %(default)s)")
    parser.add_argument("--exaggeration", type=options.rate_value, default=None, metavar="X",
                        help="vertical exaggeration shown first; a slider on the page changes it "
                        "(default: the least that makes the relief a tenth of the width)")
    parser.add_argument("--max-side", type=options.whole_number(8, 2048), default=MAX_SIDE, metavar="N",
                        help="vertices a side the page shows at most; bigger grids are resampled "
                        "(default %(default)s)")
    parser.add_argument("--records", type=options.whole_number(1, 1000), default=DEFAULT_RECORDS,
                        metavar="N", help="records of a time series shown at most, evenly spread, "
                        "first and last included (default %(default)s)")
    parser.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    graph_objects()
    page = page_path(args.landscape, args.out)
    if page.exists() and not args.overwrite:
        raise InvalidInputError(f"--out {page}: exists; give --overwrite to replace it, or another --out")
    if args.exaggeration == 0:
        raise InvalidInputError("--exaggeration: expected a number > 0")
    options.check_output_folder(page.parent)
    landscapes = read_landscapes(args.landscape, args.records)
    start = options.landscape_file(args.start, f"--start {args.start}") if args.start is not None else None
    if start is not None and start.height.shape != landscapes[-1].height.shape:
        raise InvalidInputError(f"--start {args.start}: {start.size_x} x {start.size_y} cells, but "
                                f"{args.landscape} has {landscapes[-1].size_x} x {landscapes[-1].size_y}")
    if args.colour == "change" and start is None and len(landscapes) == 1:
        raise InvalidInputError("--colour change: needs --start, or a time series")
    figure = preview_figure(landscapes, start, title=_title(args.landscape, landscapes), colouring=args.colour,
                            exaggeration=args.exaggeration, max_side=args.max_side)
    page.parent.mkdir(parents=True, exist_ok=True)
    write_preview(page, figure)
    print(f"{page} written ({page.stat().st_size / 1e6:.1f} MB): open it in a browser")
    return 0


def page_path(source: Path, out: Path | None) -> Path:
    """The page for ``source``: ``out`` when it ends in .html, else ``STEM.html`` in the folder ``out``
    (beside ``source`` when ``out`` is None)."""
    name = source.name.removesuffix("/").rsplit(".", 1)[0] + PAGE_SUFFIX
    if out is None:
        return source.with_name(name)
    if out.suffix.lower() == PAGE_SUFFIX:
        return out
    if out.exists() and not out.is_dir():
        raise InvalidInputError(f"--out {out}: neither a folder nor a page ending in {PAGE_SUFFIX}")
    return out / name


def read_landscapes(path: Path, records: int) -> list[Landscape]:
    """The landscape of a ``.npz`` file, or up to ``records`` records of a time series."""
    if path.suffix.lower() == ".npz":
        return [options.landscape_file(path)]
    if not (path.is_dir() or path.suffix.lower() in NETCDF_SUFFIXES):
        raise InvalidInputError(f"{path}: expected a landscape (.npz) or a time series (.zarr folder, .nc file)")
    with open_series(path) as series:
        count = series.sizes["step"]
        if count == 0:
            raise InvalidInputError(f"{path}: the time series holds no record")
        chosen = sorted({int(i) for i in np.rint(np.linspace(0, count - 1, min(records, count)))})
        return [checked_landscape(state_at(series, index), f"{path}: record {index}") for index in chosen]


def _title(path: Path, landscapes: list[Landscape]) -> str:
    last = landscapes[-1]
    steps = f"step {last.step}" if len(landscapes) == 1 else f"{len(landscapes)} records, steps " \
        f"{landscapes[0].step} to {last.step}"
    return f"{path.name}: {steps}"
