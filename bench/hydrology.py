"""Water on a real-sized DEM with closed edges (nothing leaves, as every run
did before open edges) and with open edges (the default), side by side: the
share of the rain that leaves, the deepest lake, the wet share, and both
budgets; then the time of the drainage maps' flow routing, on that DEM and on 1280 x 1280 cells.

    python bench/hydrology.py [--steps 100] [--rain 0.05] [--threads N]

The DEM is fractal terrain of 403 x 344 cells of 75 m in UTM zone 33N,
written as a GeoTIFF by rasterio (tests/terrain_files.py makes it).
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

from tellon_landscape import Rates, from_heightmap, read_heightmap
from tellon_landscape.budget import run_budget
from tellon_landscape.diagnostics import drainage
from tellon_landscape.engine import Simulation
from tellon_landscape.exports.maps import FileView
from tellon_landscape.forcing import hydrology_actions

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from terrain_files import UTM_75, fractal_heights, write_geotiff  # noqa: E402

ROWS, COLUMNS = 344, 403
BIG = 1280
WET = 1e-3


def measure(path: Path, edges: str, steps: int, rain: float, threads: int | None) -> dict[str, object]:
    start = from_heightmap(read_heightmap(path), edges=edges)
    actions = hydrology_actions(start, rain=rain)
    simulation = Simulation(start, Rates(), seed=1, threads=threads, actions=actions)
    clock = time.perf_counter()
    simulation.advance(steps)
    seconds = time.perf_counter() - clock
    end = simulation.landscape()
    view = FileView.of(end)
    budget = run_budget(start, end, simulation.totals, actions)
    return {
        "seconds": seconds,
        "share out": budget.water_left / budget.rain,
        "share held": budget.water_end / budget.rain,
        "deepest lake (m)": float(view.in_file_units(end.water).max()),
        "wet share": float(np.mean(view.cells(end.water) > WET)),
        "budget": budget,
        "end": end,
    }


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=100)
    parser.add_argument("--rain", type=float, default=0.05, help="metres of rain per step")
    parser.add_argument("--threads", type=int, default=None)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "dem.tif"
        write_geotiff(path, fractal_heights(ROWS, COLUMNS, seed=7, relief=900.0), transform=UTM_75)
        results = {edges: measure(path, edges, args.steps, args.rain, args.threads) for edges in ("closed", "open")}
    print(f"{COLUMNS} x {ROWS} cells of 75 m, {args.steps} steps of {args.rain} m rain, "
          f"threads {args.threads or 'default'}")
    print(f"  {'':<20}{'closed edges':>16}{'open edges':>16}")
    for name in ("seconds", "share out", "share held", "deepest lake (m)", "wet share"):
        closed, opened = (float(results[edges][name]) for edges in ("closed", "open"))  # type: ignore[arg-type]
        print(f"  {name:<20}{closed:>16.4g}{opened:>16.4g}")
    for edges in ("closed", "open"):
        print(f"\n{edges} edges:\n{results[edges]['budget'].table()}")  # type: ignore[union-attr]
    print()
    time_drainage(f"{COLUMNS} x {ROWS}, the eroded DEM", FileView.of(results["open"]["end"]))  # type: ignore[arg-type]
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "big.tif"
        write_geotiff(path, fractal_heights(BIG, BIG, seed=7, relief=900.0), transform=UTM_75)
        time_drainage(f"{BIG} x {BIG}, fractal terrain", FileView.of(from_heightmap(read_heightmap(path))))


def time_drainage(what: str, view: FileView, repeats: int = 3) -> None:
    """The fastest of ``repeats`` flow routings of the drainage maps."""
    seconds = []
    for _ in range(repeats):
        clock = time.perf_counter()
        drainage(view)
        seconds.append(time.perf_counter() - clock)
    print(f"flow routing of the drainage maps ({what}): {min(seconds):.2f} s (fastest of {repeats}), "
          f"load {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
