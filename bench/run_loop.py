"""The run loop on the native engine, side by side with the path through ``tellon.erode``.

    python bench/run_loop.py                    # 256² and 512², 20 steps, 3 rounds
    python bench/run_loop.py --sizes 256 1024 --steps 10 --rounds 5 --erode-up-to 256

For each grid, in one process and alternating round by round (medians):

- loop: ``Simulation(land).advance(S)``, the engine's step loop alone;
- run: ``run(land, steps=S)``, which adds making the simulation and reading
  the landscape back;
- forced: the same run with rain, uplift and outlets (the last row) every step;
- zarr / netcdf: the unforced run recording every 10 steps into a new store.

Each of run, forced, zarr and netcdf is also timed through ``erode=tellon.erode``
(one call for the unforced run, one per step when forced, one per record),
which is what every run did before the engine, for grids up to
``--erode-up-to`` (those calls convert the whole state in and out each time).
"""

from __future__ import annotations

import argparse
import contextlib
import io
import os
import shutil
import statistics
import tempfile
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

import numpy as np
import tellon

from tellon_landscape import Actions, Landscape, Rates, generate, run
from tellon_landscape.engine import Simulation


def seconds(work: Callable[[], Any]) -> float:
    start = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()):
        work()
    return time.perf_counter() - start


def advance_only(land: Landscape, steps: int) -> float:
    simulation = Simulation(land, Rates())
    start = time.perf_counter()
    simulation.advance(steps)
    return time.perf_counter() - start


def cases(land: Landscape, steps: int, folder: Path, through_erode: bool) -> dict[str, Callable[[], float]]:
    outlets = np.zeros((land.size_x, land.size_y), bool)
    outlets[:, -1] = True
    forcing = Actions.checked(land, rain=0.0005, uplift=0.0002, outlets=outlets)
    counter = iter(range(10**9))

    def recorded(suffix: str, **options: Any) -> float:
        path = folder / f"series{next(counter)}{suffix}"
        taken = seconds(lambda: run(land, steps=steps, record_every=10, store=path, **options))
        shutil.rmtree(path) if path.is_dir() else path.unlink()
        return taken

    timed: dict[str, Callable[[], float]] = {
        "loop": lambda: advance_only(land, steps),
        "run": lambda: seconds(lambda: run(land, steps=steps)),
        "forced": lambda: seconds(lambda: run(land, steps=steps, actions=forcing)),
        "zarr": lambda: recorded(".zarr"),
        "netcdf": lambda: recorded(".nc"),
    }
    if through_erode:
        erode = dict(erode=tellon.erode)
        timed.update({
            "run erode": lambda: seconds(lambda: run(land, steps=steps, **erode)),
            "forced erode": lambda: seconds(lambda: run(land, steps=steps, actions=forcing, **erode)),
            "zarr erode": lambda: recorded(".zarr", **erode),
            "netcdf erode": lambda: recorded(".nc", **erode),
        })
    return timed


def measure(size: int, steps: int, rounds: int, through_erode: bool) -> dict[str, float]:
    land = generate(size, seed=1)
    with tempfile.TemporaryDirectory() as folder:
        timed = cases(land, steps, Path(folder), through_erode)
        taken: dict[str, list[float]] = {name: [] for name in timed}
        for _ in range(rounds):
            for name, case in timed.items():
                taken[name].append(case())
    return {name: statistics.median(values) for name, values in taken.items()}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[256, 512])
    parser.add_argument("--steps", type=int, default=20)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--erode-up-to", type=int, default=256, metavar="SIZE")
    options = parser.parse_args()
    print(f"{options.steps} steps, medians of {options.rounds}, {os.cpu_count()} cores, "
          f"OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'unset')}")
    print(f"{'grid':>6} {'path':>7} | {'loop':>7} {'run':>7} {'forced':>7} {'zarr':>7} {'netcdf':>7} | "
          f"{'run/loop':>8} {'forced/run':>10} {'zarr/run':>8} {'nc/run':>6}")
    for size in options.sizes:
        m = measure(size, options.steps, options.rounds, size <= options.erode_up_to)
        for path, suffix in (("engine", ""), ("erode", " erode")):
            if f"run{suffix}" not in m:
                continue
            run_time = m[f"run{suffix}"]
            loop = f"{m['loop']:6.2f}s" if not suffix else f"{'':>7}"
            ratio = f"{run_time / m['loop']:8.2f}" if not suffix else f"{'':>8}"
            print(f"{size:>5}² {path:>7} | {loop} {run_time:6.2f}s {m['forced' + suffix]:6.2f}s "
                  f"{m['zarr' + suffix]:6.2f}s {m['netcdf' + suffix]:6.2f}s | {ratio} "
                  f"{m['forced' + suffix] / run_time:10.2f} {m['zarr' + suffix] / run_time:8.2f} "
                  f"{m['netcdf' + suffix] / run_time:6.2f}")


if __name__ == "__main__":
    main()
