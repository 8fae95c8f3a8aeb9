"""``tellon-landscape sweep``: many runs of one landscape on a Dask cluster."""

from __future__ import annotations

import argparse
import sys
import warnings
from pathlib import Path
from typing import Any

from .. import load
from ..errors import InvalidInputError, MissingExtraError, SweepError, require_extra
from ..interrupts import deferred
from ..exports.maps import FileView
from ..rates import Rates
from ..state import Landscape
from . import options
from .options import INTERRUPTED
from .erode import landscape_on_file
from .forcing_options import actions_from, add_hydrology_options
from .running import prepare_output_folder, results_folder

FORMATS = {"zarr": "sweep.zarr", "netcdf": "sweep.nc"}
MAX_SEED = 2**32 - 2
MAX_MEMBERS = 100_000


def add_parser(subparsers: Any) -> None:
    parser = subparsers.add_parser(
        "sweep", help="run one landscape with many rates and seeds on a Dask cluster",
        description="Run every combination of the given rates and seeds from one landscape, "
        "one member per task on a Dask cluster (by default a local one, a worker process per "
        "group of cores), and write all members into one dataset with a member dimension.",
        epilog="Every rate option takes one value or several separated by commas "
        "(--erosion-constant 1,2,4); the members are all combinations of the rates and seeds.",
    )
    parser.add_argument("input", type=Path, metavar="INPUT",
                        help="landscape file (.npz), or a terrain file as the erode command "
                        "reads it, with its defaults (for other terrain options, make a "
                        "landscape.npz with erode INPUT --steps 0 and sweep that)")
    options.add_steps(parser, None)
    parser.add_argument("--seeds", type=seed_list, default=None, metavar="LIST",
                        help="random seeds, as 0-7 or 1,5,9 (default: the landscape's own "
                        "random stream for every member)")
    parser.add_argument("--record-every", type=options.whole_number(1, options.MAX_STEPS),
                        default=None, metavar="K",
                        help="keep each member's state every K steps (default: the final state only)")
    options.add_out(parser, "tellon-sweep", "the members' dataset and the summary table")
    parser.add_argument("--format", choices=sorted(FORMATS), default="zarr",
                        help="dataset format: zarr writes sweep.zarr, netcdf sweep.nc (default %(default)s)")
    parser.add_argument("--scheduler", type=scheduler_address, default=None, metavar="ADDRESS",
                        help="run on the Dask cluster of this scheduler (default: start a local one)")
    options.add_progress(parser)
    forcing = parser.add_argument_group("water and forcing", "every member alike, in the file's "
                                        "height units (cell sides for a landscape not made from a file)")
    forcing.add_argument("--water", type=options.rate_value, default=0.0, metavar="D",
                         help="water depth added to every cell at the start (default %(default)s)")
    add_hydrology_options(forcing)
    parser.add_argument("--threads", type=options.whole_number(1, options.MAX_THREADS), default=None,
                        metavar="N",
                        help="threads of each member's run (default: its share of the cores on a "
                        "local cluster, erode's own team on a cluster of yours)")
    options.add_rates(parser, rate_values, "X[,X...]")
    parser.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    from ..sweep import SweepInterrupted, SweepMemberWarning, sweep

    require_extra("cluster", "sweep")
    grid = {rate.name: _as_list(getattr(args, rate.name)) for rate in Rates.describe()}
    for value in grid["delta_t"]:
        options.check_delta_t(value)
    prepare_output_folder(args.out, args.overwrite)
    if args.schedule is not None:
        raise InvalidInputError("--schedule: a sweep's members take the same forcing all run; run the "
                                "schedule with erode or resume")
    start = starting_landscape(args)
    actions = actions_from(args, start)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", SweepMemberWarning)
        try:
            members = sweep(start, grid, args.seeds, args.steps, record_every=args.record_every,
                            actions=actions, threads=args.threads, client=args.scheduler,
                            progress=args.progress)  # fmt: skip
        except SweepInterrupted as stop:
            return _keep_interrupted(stop, args)
        except SweepError as error:
            raise SweepError(options.as_options(str(error))) from None
    try:
        path = write_members(members, args)
    except KeyboardInterrupt:  # came while they were written, which went on
        total = members.sizes["member"]
        print(f"interrupted: {total} of {total} members finished, written to {args.out / FORMATS[args.format]}",
              file=sys.stderr)
        return INTERRUPTED
    print(summary_table(members))
    print(f"{members.sizes['member']} members written to {path}")
    for warning in caught:
        print(f"tellon-landscape: {warning.message}", file=sys.stderr)
    return 1 if caught else 0


def starting_landscape(args: argparse.Namespace) -> Landscape:
    """The landscape of ``INPUT`` with the starting water of ``--water`` (file units)."""
    if args.input.suffix.lower() != ".npz":
        return landscape_on_file(args.input, water=args.water)
    start = load(args.input)
    start.water += FileView.of(start).grid.to_cell_units(args.water)
    return start


def write_members(members: Any, args: argparse.Namespace) -> Path:
    """The dataset and the summary table into ``--out``, replacing it whole
    with ``--overwrite``; the dataset's path."""
    from .. import cf, netcdf

    name = FORMATS[args.format]
    # Ctrl-C while the members are written is answered once they are, so that no finished run is lost
    with deferred(), results_folder(args.out, args.overwrite) as work:
        if args.format == "zarr":
            cf.with_zarr_crs(members).to_zarr(work / name, zarr_format=2)
        else:
            netcdf.write_dataset(members, work / name)
        (work / "summary.txt").write_text(summary_table(members) + "\n")
    path: Path = args.out / name
    return path


def _keep_interrupted(stop: Any, args: argparse.Namespace) -> int:
    """After Ctrl-C: write the members that finished, say so in one line."""
    if stop.members is None:
        print(f"interrupted before any member finished; nothing written to {args.out}", file=sys.stderr)
        return INTERRUPTED
    path = write_members(stop.members, args)
    total, finished = stop.members.sizes["member"], stop.members.attrs["finished_members"]
    print(f"interrupted: {finished} of {total} members finished, written to {path} "
          f"(the other {total - finished} marked missing)", file=sys.stderr)  # fmt: skip
    return INTERRUPTED


def summary_table(members: Any) -> str:
    """One line per member: the swept values, then what the run moved, in
    the units of the dataset (the file's); NaN for members that did not finish."""
    swept = [name for name in members.coords if members[name].dims == ("member",) and name != "member"]
    volume = members["eroded_volume"].attrs["units"]
    columns = ["member", *swept, f"eroded ({volume})", f"deposited ({volume})", "wet %", "plants %"]
    rows = [columns]
    for index in range(members.sizes["member"]):
        one = members.isel(member=index)
        rows.append([
            str(index),
            *(f"{one[name].item():g}" for name in swept),
            f"{one['eroded_volume'].item():.4g}",
            f"{one['deposited_volume'].item():.4g}",
            f"{100 * one['wet_share'].item():.1f}",
            f"{100 * one['vegetation_cover_end'].item():.1f}",
        ])  # fmt: skip
    widths = [max(len(row[i]) for row in rows) for i in range(len(columns))]
    return "\n".join("  ".join(cell.rjust(w) for cell, w in zip(row, widths)) for row in rows)


def rate_values(text: str) -> list[float]:
    """An argparse type: one rate value or several, separated by commas."""
    return [options.rate_value(part.strip()) for part in text.split(",")]


def scheduler_address(text: str) -> str:
    """An argparse type: the address of a Dask scheduler, [PROTOCOL://]HOST:PORT."""
    try:
        addressing = require_extra("cluster", "a sweep on a scheduler", "distributed.comm.addressing")
    except MissingExtraError as error:
        raise argparse.ArgumentTypeError(str(error)) from None
    try:
        addressing.get_address_host_port(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(
            f"expected a scheduler address such as tcp://HOST:8786, got {text!r} ({error})") from None
    return text


def seed_list(text: str) -> list[int]:
    """An argparse type: seeds as ``0-7``, ``1,5,9`` or both (``0-3,10``)."""
    seed = options.whole_number(0, MAX_SEED)
    seeds: list[int] = []
    for part in text.split(","):
        low, _, high = part.strip().partition("-")
        first = seed(low)
        last = seed(high) if high else first
        if last < first:
            raise argparse.ArgumentTypeError(f"expected a range from low to high, got {part!r}")
        if len(seeds) + last - first >= MAX_MEMBERS:
            raise argparse.ArgumentTypeError(f"expected at most {MAX_MEMBERS} seeds, got {text}")
        seeds.extend(range(first, last + 1))
    return seeds


def _as_list(value: float | list[float]) -> list[float]:
    return value if isinstance(value, list) else [value]
