"""The engine beside the path through erode, in one run.

    python bench/engine.py                       # 256², 512², 1024²; 10 steps; memory up to 1024²
    python bench/engine.py --sizes 256 --steps 20 --big 0
    python bench/engine.py --big 4096            # also 4096² x 10 steps on the engine
    python bench/engine.py --memory-only --memory-sizes 1024 2048 --memory-paths run recorded

Printed side by side, for each grid (``generate(size, seed=1)``, default rates):

- steps: the path through erode, ``run(state, steps=S, erode=tellon.erode)``
  (one erode call: lists in, lists out), against ``run(state, steps=S)`` on the
  engine, ``Simulation(state)`` + ``advance(S)`` + ``landscape()``, and
  ``advance(S)`` alone, the step loop itself;
- fixed costs: what a run adds to its steps, on the engine: making the
  ``Simulation`` (the grids allocated and the arrays copied in) and reading
  ``landscape()`` back, beside copying the landscape's arrays with NumPy
  (the floor of any copy of them), ``get`` of a field the state lends as a
  view and of one it copies, and one step;
- actions: rain, uplift and outlets every step against none, on the engine
  (``advance(S)``): with amounts of 0 (the cost of the actions themselves)
  and with real ones (rain wets every cell, so every process then works on
  every cell); and through erode (``ReferenceSimulation``: one erode call per
  step with the actions in NumPy between calls);
- threads: four seeded simulations of one thread each, in four threads of one
  process against one after the other (results compared bit for bit);
- memory: peak resident memory per cell of a fresh process that generates the
  landscape and runs one step, through erode (``run(steps=1, erode=tellon.erode)``)
  and through the engine (``Simulation`` + ``advance(1)`` + ``landscape()``), the whole
  process and above what the process held before the step; for ``run(steps=1)``, for it handed
  its landscape (``consume=True``) and for it recording into a NetCDF file (``--memory-paths
  recorded``), also at each stage of the run (the
  grids made, the steps, the result made), the engine's grids and the peak of Python's own
  allocations (tracemalloc);
- big: a 4096² landscape (``--big``) made by the engine from a flat grid and
  advanced 10 steps, its time and peak memory per cell.

Times are medians of ``--rounds`` rounds (3), the paths of a figure taking turns in every round. Thread counts are the default rule (``threads=None``) unless said otherwise;
the machine's load changes the figures, so compare within one run.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import tempfile
import statistics
import sys
import threading
import time
import tracemalloc
from collections.abc import Callable
from typing import Any

import numpy as np
import tellon

from tellon_landscape import Landscape, Rates, generate, run
from tellon_landscape.actions import Actions
from tellon_landscape.driver import Hook
from tellon_landscape.engine import Simulation
from tellon_landscape.reference import ReferenceSimulation


ROUNDS = 3


def alternating(works: dict[str, Callable[[], Any]]) -> dict[str, float]:
    """The median wall time of each work over ROUNDS rounds, the works taking turns in every round, so
    that a change of the machine's load meets all of them alike."""
    times: dict[str, list[float]] = {name: [] for name in works}
    for _ in range(ROUNDS):
        for name, work in works.items():
            start = time.perf_counter()
            work()
            times[name].append(time.perf_counter() - start)
    return {name: statistics.median(values) for name, values in times.items()}


def through_engine(land: Landscape, steps: int) -> Landscape:
    simulation = Simulation(land)
    simulation.advance(steps)
    return simulation.landscape()


def steps_figures(land: Landscape, steps: int) -> dict[str, float]:
    simulation = Simulation(land)
    return alternating({
        "through erode": lambda: run(land, steps=steps, erode=tellon.erode),
        "run(steps=S)": lambda: run(land, steps=steps),
        "engine + landscape()": lambda: through_engine(land, steps),
        "advance(S) alone": lambda: simulation.advance(steps),
    })


def fixed_figures(land: Landscape) -> dict[str, float]:
    simulation = Simulation(land)
    arrays = [array for _, array in land.arrays()]
    return alternating({
        "NumPy copy of the arrays": lambda: [array.copy() for array in arrays],
        "Simulation(state)": lambda: Simulation(land),
        "landscape()": simulation.landscape,
        "get('height'): a view": lambda: simulation.get("height"),
        "get('water'): a copy": lambda: simulation.get("water"),
        "one step": lambda: simulation.advance(1),
    })


def forcing(land: Landscape, scale: float = 1.0) -> Actions:
    """Rain and uplift (a grid) on every cell and outlets along the last row; with scale 0, the same
    work of the actions without their effect on the landscape."""
    outlets = np.zeros(land.height.shape, bool)
    outlets[:, -1] = True
    return Actions.checked(land, rain=0.001 * scale, uplift=np.full(land.height.shape, 1e-4 * scale),
                           outlets=outlets)


def actions_figures(land: Landscape, steps: int, through_erode: bool) -> dict[str, float]:
    """The engine without actions, with actions of no effect (what the actions themselves cost), with
    rain that wets every cell (and so makes every process work on every cell), and through erode."""
    plain, idle, forced = (Simulation(land, actions=actions) for actions in
                           (None, forcing(land, 0.0), forcing(land)))
    works = {"engine, none": lambda: plain.advance(steps), "amounts 0": lambda: idle.advance(steps),
             "rain+uplift+outlets": lambda: forced.advance(steps)}
    if through_erode:
        erode_forced = ReferenceSimulation(land, actions=forcing(land))
        works["erode, rain+uplift+outlets"] = lambda: erode_forced.advance(steps)
    return alternating(works)


def threads_figures(size: int, steps: int) -> tuple[dict[str, float], bool]:
    land = generate(size, seed=1)
    sequential = [Simulation(land, seed=seed, threads=1) for seed in range(4)]
    parallel = [Simulation(land, seed=seed, threads=1) for seed in range(4)]

    def in_threads() -> None:
        workers = [threading.Thread(target=s.advance, args=(steps,)) for s in parallel]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()

    figures = alternating({"sequential": lambda: [s.advance(steps) for s in sequential],
                           "four threads": in_threads})
    same = all(
        all(np.array_equal(a.get(name), b.get(name), equal_nan=True) for name in ("height", "water", "vegetation"))
        and a.landscape().random_stream == b.landscape().random_stream
        for a, b in zip(sequential, parallel)
    )
    return figures, same


def peak_kib() -> int:
    """The process's peak resident memory since the last reset_peak, in KiB."""
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))


def resident_kib() -> int:
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))


def reset_peak() -> None:
    """Starts the peak over from the memory resident now (Linux: clear_refs 5)."""
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")


class MemoryStages(Hook):
    """Resident memory at the stages of a run, in KiB: with the engine's grids made (``start``), the
    peak while the steps run (``advanced``, the workspace's buffers included), and with the result's
    landscape made (``finish``)."""

    def __init__(self) -> None:
        self.kib: dict[str, int] = {}

    def start(self, stepper: Any) -> None:
        self.kib["grids made"] = resident_kib()
        self.kib["engine's grids"] = _native_state_bytes(stepper) // 1024

    def advanced(self, stepper: Any) -> None:
        self.kib["peak of the steps"] = peak_kib()

    def finish(self, stepper: Any, result: Any) -> None:
        self.kib["result made"] = resident_kib()


def _native_state_bytes(stepper: Any) -> int:
    return int(getattr(stepper, "nbytes", 0))


def memory_child(path: str, size: int, steps: int) -> None:
    """Runs in a fresh process: prints the peak memory before and after `steps` steps; for the path
    ``run``, also the stages of the run (MemoryStages) and the peak of what Python allocated
    (tracemalloc: NumPy's arrays and every Python object, not the engine's grids)."""
    if path == "big":
        land = flat_landscape(size)
    else:
        land = generate(size, seed=1)
    reset_peak()
    before = resident_kib()
    start = time.perf_counter()
    stages: dict[str, int] = {}
    if path == "erode":
        result = run(land, steps=steps, erode=tellon.erode)
        del result
    elif path in ("run", "consumed", "recorded"):
        hook = MemoryStages()
        folder = tempfile.TemporaryDirectory()
        store = {"store": os.path.join(folder.name, "series.nc")} if path == "recorded" else {}
        tracemalloc.start()
        result = run(land, steps=steps, hooks=[hook], consume=path == "consumed", **store)
        stages = dict(hook.kib, **{"Python peak": tracemalloc.get_traced_memory()[1] // 1024})
        tracemalloc.stop()
        del result
    else:
        simulation = Simulation(land)
        simulation.advance(steps)
        if path != "big":
            state = simulation.landscape()
            del state
    print(json.dumps({"before": before, "after": peak_kib(), "seconds": time.perf_counter() - start,
                      "stages": stages}))


def flat_landscape(size: int) -> Landscape:
    """A gently tilted plain with soil and three layers, cheap to make at any size."""
    x = np.arange(size, dtype=np.float64)[:, None]
    y = np.arange(size, dtype=np.float64)[None, :]
    height = 50.0 + 0.01 * x + 0.02 * y + 0.5 * np.sin(x / 7.0) * np.cos(y / 11.0)
    bedrock = np.empty((size, size, 3))
    bedrock[..., 0] = bedrock[..., 1] = 10.0
    bedrock[..., 2] = height - 21.0
    topsoil = np.zeros((size, size, 5))
    topsoil[..., 4] = 0.5
    return Landscape(height=height + 0.5, bedrock=bedrock, bedrock_types=[0, 1, 2], topsoil=topsoil,
                     vegetation=np.full((size, size), 0.3), water=np.full((size, size), 0.01))


def memory_in_child(path: str, size: int, steps: int) -> dict[str, float]:
    out = subprocess.run([sys.executable, __file__, "--memory-child", path, str(size), str(steps)],
                         capture_output=True, text=True, check=True)
    return json.loads(out.stdout)  # type: ignore[no-any-return]


def per_cell(figures: dict[str, float], size: int) -> tuple[float, float]:
    cells = size * size
    return 1024 * figures["after"] / cells, 1024 * (figures["after"] - figures["before"]) / cells


def stages_line(figures: dict[str, Any], size: int) -> str:
    """The stages of a run in bytes per cell: resident memory at each (the whole process), the engine's
    grids and the peak of Python's allocations."""
    return ", ".join(f"{name} {1024 * kib / size**2:.0f}" for name, kib in figures["stages"].items()) + " B/cell"


def table(title: str, figures: dict[str, float]) -> None:
    first = next(iter(figures.values()))
    cells = "   ".join(f"{name} {value:8.3f} s ({value / first:5.2f}x)" for name, value in figures.items())
    print(f"{title:>18}: {cells}")


def main() -> None:
    global ROUNDS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[256, 512, 1024])
    parser.add_argument("--steps", type=int, default=10)
    parser.add_argument("--memory-sizes", type=int, nargs="+", default=[512, 1024])
    parser.add_argument("--memory-paths", nargs="+", choices=["erode", "engine", "run", "consumed", "recorded"],
                        default=["erode", "engine", "run", "consumed"],
                        help="what the memory figures run: erode's lists (about 4.3 kB a cell), the engine, run(), "
                             "run(consume=True), run() recording its start and end into a NetCDF file")
    parser.add_argument("--memory-only", action="store_true", help="only the memory figures (and --big)")
    parser.add_argument("--rounds", type=int, default=ROUNDS, help="median of this many runs of each figure")
    parser.add_argument("--big", type=int, default=0, help="side of the big grid (0: none)")
    parser.add_argument("--memory-child", nargs=3, help=argparse.SUPPRESS)
    options = parser.parse_args()
    ROUNDS = options.rounds
    if options.memory_child:
        path, size, steps = options.memory_child
        memory_child(path, int(size), int(steps))
        return
    print(f"{os.cpu_count()} processors, OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'unset')}, "
          f"S = {options.steps} steps, medians of {ROUNDS} runs")
    for size in [] if options.memory_only else options.sizes:
        land = generate(size, seed=1)
        print(f"{size}²")
        table("steps", steps_figures(land, options.steps))
        table("fixed costs", fixed_figures(land))
        table("actions", actions_figures(land, options.steps, through_erode=size <= 512))
    if not options.memory_only:
        figures, same = threads_figures(256, options.steps)
        table("4 runs at 256²", figures)
        print(f"{'':>18}  results equal to the sequential ones: {same}")
    for size in options.memory_sizes:
        for path in options.memory_paths:
            figures = memory_in_child(path, size, 1)
            whole, added = per_cell(figures, size)
            print(f"{f'memory {size}²':>18}: {path:>8}  peak {whole:7.0f} B/cell, {added:7.0f} B/cell above "
                  "the landscape")
            if figures["stages"]:
                print(f"{'':>18}  {stages_line(figures, size)}")
    if options.big:
        figures = memory_in_child("big", options.big, 10)
        whole, added = per_cell(figures, options.big)
        print(f"{f'{options.big}² x 10':>18}: engine {figures['seconds']:.1f} s, peak {whole:.0f} B/cell, "
              f"{added:.0f} B/cell above the landscape")


if __name__ == "__main__":
    main()
