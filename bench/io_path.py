"""The terrain I/O path against the model: read a 1024 x 1024 GeoTIFF DEM, build
the landscape, write every export, and compare with one erode step of the
same size on all cores.  Goal: the whole I/O path costs at most 3 steps.

    python bench/io_path.py [--size 1024] [--repeats 3]
"""

from __future__ import annotations

import argparse
import tempfile
import time
import warnings
from collections.abc import Callable
from pathlib import Path
from typing import Any

import numpy as np
import rasterio
from affine import Affine

from tellon_landscape import export, from_heightmap, read_heightmap, run
from tellon_landscape.generate import fractal_noise

GOAL_STEPS = 3.0


def write_dem(path: Path, size: int) -> None:
    """Hills in metres on 30 m cells in UTM, with a hole of nodata."""
    rng = np.random.default_rng(1)
    heights = (600.0 + 120.0 * fractal_noise(rng, size, size)).astype(np.float32)
    heights[size // 3 : size // 3 + 20, size // 2 : size // 2 + 40] = -9999.0
    with rasterio.open(path, "w", driver="GTiff", width=size, height=size, count=1, dtype="float32",
                       crs="EPSG:32633", transform=Affine(30.0, 0, 500_000.0, 0, -30.0, 5_200_000.0),
                       nodata=-9999.0) as target:
        target.write(heights, 1)


def best(repeats: int, task: Callable[[], Any]) -> tuple[float, Any]:
    """Shortest wall time of ``repeats`` runs of ``task``, and the result of that run."""
    runs = []
    for _ in range(repeats):
        start = time.perf_counter()
        result = task()
        runs.append((time.perf_counter() - start, result))
    return min(runs, key=lambda timed: timed[0])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=1024)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    size, repeats = args.size, args.repeats
    warnings.simplefilter("ignore")  # the nodata-filled warning, once per repeat
    with tempfile.TemporaryDirectory() as folder:
        dem = Path(folder) / "dem.tif"
        write_dem(dem, size)
        read_s, heightmap = best(repeats, lambda: read_heightmap(dem))
        rows = []
        lands = {}
        for edges in ("open", "wrap"):
            build_s, land = best(repeats, lambda: from_heightmap(heightmap, edges=edges))
            after = run(land, steps=1).state
            export_s, written = best(repeats, lambda: export(after, Path(folder) / edges, start=land))
            rows.append((edges, land.size_x, build_s, export_s, len(written)))
            lands[edges] = land
        step_land = lands["wrap"]  # the DEM itself, size x size cells
        run(step_land, steps=1)  # warm-up: thread teams, page faults
        run_s, _ = best(repeats, lambda: run(step_land, steps=1))
        three_s, _ = best(repeats, lambda: run(step_land, steps=3))
        marginal_s = (three_s - run_s) / 2

    print(f"terrain I/O path at {size} x {size} (best of {repeats}):")
    print(f"  read_heightmap (GeoTIFF, float32, nodata hole)   {read_s:7.3f} s")
    for edges, grid, build_s, export_s, count in rows:
        total = read_s + build_s + export_s
        print(f"  edges={edges:6s} (grid {grid} x {grid})  from_heightmap {build_s:6.3f} s, "
              f"export of {count} files {export_s:6.3f} s, total {total:6.3f} s "
              f"= {total / run_s:4.2f} steps")
    print(f"one erode step at {size} x {size}, all cores: {run_s:7.3f} s for a call of run(steps=1); "
          f"each further step of a call {marginal_s:.3f} s")
    worst = max(read_s + build_s + export_s for _, _, build_s, export_s, _ in rows)
    verdict = "met" if worst <= GOAL_STEPS * run_s else "missed"
    print(f"goal: I/O path at most {GOAL_STEPS:g} steps -> {worst / run_s:.2f} one-step calls, {verdict} "
          f"({worst / marginal_s:.1f} further steps of a long call)")


if __name__ == "__main__":
    main()
