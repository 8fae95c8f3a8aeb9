"""Members per minute of a sweep on the local Dask cluster against the same
members run one after another in one process with all threads each.

    python bench/sweep.py                          # 128² and 256², one member per core
    python bench/sweep.py --sizes 128 --members 8 --steps 60 --rounds 3

For each grid size, alternating round by round:

- one after another: ``run`` for each member in this process, erode's
  thread teams free to use every core (the default);
- sweep: ``tellon_landscape.sweep`` with no client, which starts a local
  cluster of single-threaded worker processes, one per group of cores,
  runs one member per task and gathers the Dataset; the time includes
  starting and closing the cluster, which is what a user waits for (and
  which is timed on its own in a third column).

The members share one generated landscape and differ by random seed.  The
script prints the medians side by side with the members per minute, and the
machine's load average before and after, since other work on the machine
takes cores from both.
"""

from __future__ import annotations

import argparse
import os
import statistics
import time

from distributed import Client

from tellon_landscape import Rates, generate, run, sweep
from tellon_landscape.sweep import local_cluster

DEFAULT_STEPS = {128: 400, 256: 100}


def one_after_another(land, seeds, steps):
    for seed in seeds:
        run(land, Rates(), steps, seed=seed)


def on_the_cluster(land, seeds, steps):
    sweep(land, seeds=seeds, steps=steps, progress=False)


def cluster_alone(members):
    with local_cluster(members) as cluster, Client(cluster):
        pass


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[128, 256])
    parser.add_argument("--members", type=int, default=len(os.sched_getaffinity(0)),
                        help="members per sweep (default: one per available core)")
    parser.add_argument("--steps", type=int, default=None,
                        help="steps per member (default: 400 at 128², 100 at 256²)")
    parser.add_argument("--rounds", type=int, default=2)
    args = parser.parse_args()

    cores = len(os.sched_getaffinity(0))
    print(f"{cores} cores available; load average before: {load()}")
    print(f"{'grid':>6} {'members':>7} {'steps':>5} | {'one after another':>24} | "
          f"{'sweep (local cluster)':>24} | ratio | cluster start and close")
    for size in args.sizes:
        steps = args.steps or DEFAULT_STEPS.get(size, 40)
        land = generate(size, seed=1)
        seeds = list(range(args.members))
        timings: dict[str, list[float]] = {"sequential": [], "sweep": [], "cluster": []}
        for _ in range(args.rounds):
            timings["sequential"].append(timed(one_after_another, land, seeds, steps))
            timings["sweep"].append(timed(on_the_cluster, land, seeds, steps))
            timings["cluster"].append(timed(cluster_alone, args.members))
        sequential, swept, cluster = (statistics.median(timings[k]) for k in ("sequential", "sweep", "cluster"))
        print(f"{size:>5}² {args.members:>7} {steps:>5} | {sequential:7.1f} s {per_minute(args.members, sequential):7.1f}/min "
              f"| {swept:7.1f} s {per_minute(args.members, swept):7.1f}/min | {sequential / swept:5.2f}x "
              f"| {cluster:.1f} s of the sweep's")
    print(f"load average after: {load()}")


def timed(work, *arguments) -> float:
    start = time.perf_counter()
    work(*arguments)
    return time.perf_counter() - start


def per_minute(members: int, seconds: float) -> float:
    return 60.0 * members / seconds


def load() -> str:
    return " ".join(f"{value:.1f}" for value in os.getloadavg()) + " (1, 5, 15 min)"


if __name__ == "__main__":
    main()
