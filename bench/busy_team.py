"""A set thread count on a busy machine, against one thread.

    python bench/busy_team.py                     # 257², 150 steps, teams 1 and all cores, 1 load per core
    python bench/busy_team.py --size 257 --steps 60 --threads 1,4,all --load 1.0
    python bench/busy_team.py --policy passive,active   # the OpenMP wait policy set each way

Every figure is one child interpreter running ``Simulation(generate(size, seed=1),
threads=T).advance(steps)`` and printing its wall time, while ``--load`` busy processes per core
(plain spinning Python loops, started first and stopped last) keep the machine busy.  Each child
gets ``OMP_WAIT_POLICY`` as ``--policy`` says (``unset`` leaves the variable out, so the
runtime's default of spinning a while before it sleeps is what is measured; ``spincount=N``
sets GNU OpenMP's ``GOMP_SPINCOUNT`` instead).  The teams take
turns within each round so that a change of the machine's other load meets all of them alike;
the load average is printed beside every round.
"""

from __future__ import annotations

import argparse
import multiprocessing
import os
import statistics
import subprocess
import sys
import time

CHILD = """
import sys, time
from tellon_landscape import generate
from tellon_landscape.engine import Simulation
size, steps, threads = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
simulation = Simulation(generate(size, seed=1), threads=threads)
simulation.advance(1)
start = time.perf_counter()
simulation.advance(steps)
print(time.perf_counter() - start)
"""


def _spin(stop: multiprocessing.Event) -> None:
    while not stop.is_set():
        for _ in range(100_000):
            pass


def _team(text: str, cores: int) -> int:
    return cores if text == "all" else int(text)


def _seconds(size: int, steps: int, threads: int, policy: str) -> float:
    env = dict(os.environ)
    env.pop("OMP_WAIT_POLICY", None)
    env.pop("GOMP_SPINCOUNT", None)
    if policy.startswith("spincount="):
        env["GOMP_SPINCOUNT"] = policy.split("=", 1)[1]
    elif policy != "unset":
        env["OMP_WAIT_POLICY"] = policy
    out = subprocess.run([sys.executable, "-c", CHILD, str(size), str(steps), str(threads)], env=env,
                         check=True, capture_output=True, text=True).stdout  # fmt: skip
    return float(out.split()[-1])


def _load_average() -> str:
    with open("/proc/loadavg") as file:
        return " ".join(file.read().split()[:3])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--size", type=int, default=257)
    parser.add_argument("--steps", type=int, default=150)
    parser.add_argument("--threads", default="1,all", help="teams to compare, 'all' for every core")
    parser.add_argument("--policy", default="unset,passive", help="OMP_WAIT_POLICY values ('unset': none; 'spincount=N': GOMP_SPINCOUNT=N instead)")
    parser.add_argument("--load", type=float, default=1.0, help="busy processes per core, started first")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()

    cores = len(os.sched_getaffinity(0))
    teams = [_team(t, cores) for t in args.threads.split(",")]
    policies = args.policy.split(",")
    stop = multiprocessing.Event()
    spinners = [multiprocessing.Process(target=_spin, args=(stop,), daemon=True)
                for _ in range(round(args.load * cores))]  # fmt: skip
    for spinner in spinners:
        spinner.start()
    times: dict[tuple[str, int], list[float]] = {(p, t): [] for p in policies for t in teams}
    try:
        time.sleep(1.0)
        for number in range(args.rounds):
            for key in times:
                times[key].append(_seconds(args.size, args.steps, key[1], key[0]))
            print(f"round {number + 1}: load average {_load_average()}", flush=True)
    finally:
        stop.set()
        for spinner in spinners:
            spinner.join()

    print(f"{args.size}², {args.steps} steps, {len(spinners)} busy processes on {cores} cores; "
          f"median wall seconds of {args.rounds} rounds (min-max)")  # fmt: skip
    for policy in policies:
        one = statistics.median(times[(policy, teams[0])])
        for team in teams:
            runs = times[(policy, team)]
            median = statistics.median(runs)
            print(f"  {policy:16} threads={team:3}: {median:7.2f} s ({min(runs):.2f}-{max(runs):.2f}), "
                  f"{median / one:5.2f}x threads={teams[0]}")  # fmt: skip


if __name__ == "__main__":
    main()
