"""Cost of time-series records: appending one record, resuming from the last,
and the store's size per record, for Zarr and NetCDF, on a generated
landscape and on a DEM with a mirrored pad.  Only the store is timed (the
states are made once, beforehand), so the figures are what recording adds to
a run's calls of erode.  Each store is timed as a run writes it (every
record on the disk before the run goes on) and with ``durable=False`` (no
waits for the disk).

    python bench/series.py [--sizes 256 512] [--records 5]
"""

from __future__ import annotations

import argparse
import os
import statistics
import tempfile
import time
import warnings
from pathlib import Path

import numpy as np
import rasterio
from affine import Affine

from tellon_landscape import Rates, from_heightmap, generate, read_heightmap, run, timeseries


def dem(folder: Path, rows: int, columns: int) -> Path:
    """A GeoTIFF in UTM metres of 75 m cells: a tilted plane with hills."""
    r, c = np.mgrid[0:rows, 0:columns]
    heights = 900.0 - 0.8 * r + 0.3 * c + 60.0 * np.sin(r / 17.0) * np.cos(c / 23.0)
    path = folder / f"dem{rows}x{columns}.tif"
    with rasterio.open(path, "w", driver="GTiff", width=columns, height=rows, count=1, dtype="float32",
                       crs="EPSG:32633", transform=Affine(75.0, 0, 500_000.0, 0, -75.0, 5_200_000.0)) as out:
        out.write(heights.astype(np.float32), 1)
    return path


def size_of(path: Path) -> int:
    if path.is_file():
        return path.stat().st_size
    return sum(entry.stat().st_size for entry in path.rglob("*") if entry.is_file())


def measure(label: str, land: object, folder: Path, records: int) -> None:
    states = [land]
    for _ in range(records - 1):
        states.append(run(states[-1], Rates(), 1).state)  # type: ignore[arg-type]
    for name, durable in [(name, durable) for name in ("series.zarr", "series.nc") for durable in (True, False)]:
        store = folder / f"{label}-{durable}-{name}"
        recorder = timeseries.Recorder(store, durable=durable)
        recorder.open(states[0], Rates())  # type: ignore[arg-type]
        appends = []
        for state in states:
            start = time.perf_counter()
            recorder.append(state)  # type: ignore[arg-type]
            appends.append(time.perf_counter() - start)
        start = time.perf_counter()
        timeseries.resume(store)
        resuming = time.perf_counter() - start
        kind = name[7:] + ("" if durable else ", no fsync")
        print(f"{label:>22} {kind:>14} | first {appends[0]:6.3f} s  then {statistics.median(appends[1:]):6.3f} s"
              f" | resume {resuming:6.3f} s | {size_of(store) / records / 1e6:7.2f} MB per record")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[256, 512])
    parser.add_argument("--records", type=int, default=5)
    options = parser.parse_args()
    print(f"threads: OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'unset')}, {os.cpu_count()} cores")
    print(f"{'landscape':>22} {'format':>14} | {'append a record':^33} | {'':^15} | size")
    with tempfile.TemporaryDirectory() as name:
        folder = Path(name)
        for size in options.sizes:
            measure(f"generated {size}²", generate(size, seed=1), folder, options.records)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            land = from_heightmap(read_heightmap(dem(folder, 344, 403)), pad_width=50)
        measure("DEM 403x344, pad 50", land, folder, options.records)


if __name__ == "__main__":
    main()
