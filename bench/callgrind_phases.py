"""Instructions per phase of the step loop, counted by callgrind: a figure that does not depend on
the machine's load, for before/after comparisons on a shared machine.

    python bench/callgrind_phases.py                        # 256², 3 steps, one thread, best lanes
    python bench/callgrind_phases.py --size 512 --steps 2 --simd none
    python bench/callgrind_phases.py --python OTHER/.venv/bin/python   # another build beside it

A child interpreter (under valgrind's callgrind, one OpenMP thread) makes a
``Simulation(generate(size, seed=1))`` with rain on every cell and advances ``--steps`` steps; the
counts are the inclusive instructions of each phase's function divided by the cells and steps.  Needs valgrind.
"""

from __future__ import annotations

import argparse
import os
import re
import subprocess
import sys
import tempfile

CHILD = """
import sys
import numpy as np
from tellon_landscape import generate
from tellon_landscape.engine import Actions, Simulation
size, steps = int(sys.argv[1]), int(sys.argv[2])
land = generate(size, seed=1)
simulation = Simulation(land, threads=1, actions=Actions(rain=np.full((size, size), 0.01)))
simulation.advance(steps)
"""

# Phase -> the function whose inclusive instructions are the phase's.
PHASES = {
    "creep": "tellon::downhill_creep(",
    "slides": "tellon::gravitational_erosion(",
    "water_flow": "tellon::water_flow(",
    "hydraulic": "tellon::hydraulic_erosion(",
    "lateral": "tellon::lateral_erosion(",
    "regolith": "tellon::regolith_and_sediment(",
    "vegetation": "tellon::wetness_and_vegetation(",
}


def phase_instructions(python: str, size: int, steps: int, simd: str | None) -> dict[str, int]:
    env = dict(os.environ, OMP_NUM_THREADS="1")
    if simd:
        env["TELLON_SIMD"] = simd
    with tempfile.TemporaryDirectory() as folder:
        out = os.path.join(folder, "callgrind.out")
        subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                        python, "-c", CHILD, str(size), str(steps)],
                       env=env, check=True, capture_output=True)  # fmt: skip
        table = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", out],
                               check=True, capture_output=True, text=True).stdout  # fmt: skip
    counts: dict[str, int] = {}
    for line in table.splitlines():
        match = re.match(r"\s*([\d,]+)\s+\([^)]*\)\s+\S*?:?(.*)", line) or re.match(r"\s*([\d,]+)\s+(.*)", line)
        if not match:
            continue
        number, name = int(match.group(1).replace(",", "")), match.group(2)
        for phase, function in PHASES.items():
            if function in name and phase not in counts:
                counts[phase] = number
    return counts


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--size", type=int, default=256)
    parser.add_argument("--steps", type=int, default=3)
    parser.add_argument("--simd", choices=["none", "sse2", "avx2"], help="TELLON_SIMD of the child")
    parser.add_argument("--python", action="append", default=[],
                        help="an interpreter with another build (repeatable); this one is always first")  # fmt: skip
    args = parser.parse_args()
    pythons = [sys.executable, *args.python]
    figures = [phase_instructions(p, args.size, args.steps, args.simd) for p in pythons]
    per = args.size * args.size * args.steps
    print(f"instructions per cell-step, {args.size}², {args.steps} steps, one thread, TELLON_SIMD={args.simd or 'best'}")
    print(f"  {'phase':11}" + "".join(f"{'build ' + str(k + 1):>12}" for k in range(len(pythons))))
    for phase in PHASES:
        print(f"  {phase:11}" + "".join(f"{f.get(phase, 0) / per:12.1f}" for f in figures))
    totals = [sum(f.values()) / per for f in figures]
    print(f"  {'all phases':11}" + "".join(f"{t:12.1f}" for t in totals))
    for k, python in enumerate(pythons):
        print(f"  build {k + 1}: {python}")


if __name__ == "__main__":
    main()
