"""Saving and loading landscape files, side by side with NumPy's own npz functions
(every entry deflated, no temporary file, no checks).  Goal: a checked, atomic
save no slower than np.savez_compressed, a checked load no slower than np.load.

    python bench/storage.py [--sizes 512 1024] [--repeats 3]
"""

from __future__ import annotations

import argparse
import os
import statistics
import tempfile
import time
from collections.abc import Callable
from pathlib import Path

import numpy as np

from tellon_landscape import generate, load, run, save


def median_seconds(repeats: int, task: Callable[[], object]) -> float:
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        task()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def numpy_load(path: Path) -> None:
    with np.load(path) as stored:
        for name in stored.files:
            stored[name]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[512, 1024])
    parser.add_argument("--repeats", type=int, default=3)
    options = parser.parse_args()
    print(f"{'grid':>6} | {'save':>7} {'savez_compressed':>17} | {'load':>6} {'np.load':>8} | "
          f"{'file MB':>8} {'npz MB':>7}")
    with tempfile.TemporaryDirectory() as folder:
        ours, theirs = Path(folder) / "land.npz", Path(folder) / "numpy.npz"
        for size in options.sizes:
            land = run(generate(size, seed=1), steps=1).state
            contents = dict(land.arrays(), river=land.river, source_height=land.source_height,
                            step=land.step)
            saving = median_seconds(options.repeats, lambda: save(ours, land))
            compressing = median_seconds(options.repeats, lambda: np.savez_compressed(theirs, **contents))
            loading = median_seconds(options.repeats, lambda: load(ours))
            numpy_loading = median_seconds(options.repeats, lambda: numpy_load(theirs))
            print(f"{size:>5}² | {saving:6.2f}s {compressing:16.2f}s | {loading:5.2f}s {numpy_loading:7.2f}s | "
                  f"{os.path.getsize(ours) / 1e6:8.1f} {os.path.getsize(theirs) / 1e6:7.1f}")


if __name__ == "__main__":
    main()
