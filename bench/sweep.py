"""Members per minute of a sweep on the local Dask cluster against the same
members run one after another in one process with all threads each, and the
sweep's layout (members as threads of a few worker processes) against one
worker process per member.

    python bench/sweep.py                          # 128² and 256², one member per core
    python bench/sweep.py --sizes 128 --members 8 --steps 60 --rounds 3

For each grid size, alternating round by round:

- one after another: ``run`` for each member in this process, on the
  engine's default team (every core it finds worth using);
- sweep: ``tellon_landscape.sweep`` with no client, which starts a local
  cluster in its layout (``sweep.Layout``: up to four members as threads of
  each worker process, each member's run on its share of the cores), runs
  one member per task and gathers the Dataset;
- processes: the same sweep on a local cluster of one single-threaded worker
  process per member running at once, each member's run on the same share
  of the cores.

The sweep times include starting and closing the cluster, which is what a
user waits for.  The members share one generated landscape and differ by
random seed.  The script prints the medians side by side with the members
per minute, and the machine's load average before and after, since other
work on the machine takes cores from all of them.
"""

from __future__ import annotations

import argparse
import os
import statistics
import time

from tellon_landscape import Rates, generate, run, sweep
from tellon_landscape.sweep import Layout, local_cluster

DEFAULT_STEPS = {128: 400, 256: 100}


def one_after_another(land, seeds, steps):
    for seed in seeds:
        run(land, Rates(), steps, seed=seed)


def in_the_sweeps_layout(land, seeds, steps):
    sweep(land, seeds=seeds, steps=steps, progress=False)


def one_process_per_member(land, seeds, steps):
    layout = Layout.for_members(len(seeds))
    running = layout.workers * layout.members_per_worker
    alone = Layout(workers=running, members_per_worker=1, threads=layout.threads)
    with local_cluster(alone) as cluster:
        sweep(land, seeds=seeds, steps=steps, threads=alone.threads, client=cluster.scheduler_address,
              progress=False)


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
    print(f"{cores} cores available; load average before: {load()}; layout of {args.members} members: "
          f"{Layout.for_members(args.members)}")
    ways = {"one after another": one_after_another, "sweep (its layout)": in_the_sweeps_layout,
            "sweep (a process per member)": one_process_per_member}
    print(f"{'grid':>6} {'members':>7} {'steps':>5} | " + " | ".join(f"{name:>28}" for name in ways))
    for size in args.sizes:
        steps = args.steps or DEFAULT_STEPS.get(size, 40)
        land = generate(size, seed=1)
        seeds = list(range(args.members))
        timings: dict[str, list[float]] = {name: [] for name in ways}
        for _ in range(args.rounds):
            for name, way in ways.items():
                timings[name].append(timed(way, land, seeds, steps))
        medians = {name: statistics.median(times) for name, times in timings.items()}
        print(f"{size:>5}² {args.members:>7} {steps:>5} | " + " | ".join(
            f"{seconds:8.1f} s {per_minute(args.members, seconds):8.1f}/min" for seconds in medians.values()))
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
