"""Instructions per phase of the step loop, counted by callgrind: a figure that does not depend on
the machine's load, for before/after comparisons on a shared machine.

    python bench/callgrind_phases.py                        # 256², 3 steps, one thread, best lanes
    python bench/callgrind_phases.py --size 512 --steps 2 --simd none
    python bench/callgrind_phases.py --python OTHER/.venv/bin/python   # another build beside it
    python bench/callgrind_phases.py --cache    # also last-level cache misses (reads + writes)

A child interpreter (under valgrind's callgrind, one OpenMP thread) makes a
``Simulation(generate(size, seed=1))`` with rain on every cell and advances ``--steps`` steps; the
counts are the inclusive instructions of each phase's function divided by the cells and steps;
with ``--cache`` callgrind's cache model (a last-level cache of ``--ll-mb`` MB) also counts each
phase's last-level misses, the memory traffic that instruction counts do not show.  Needs valgrind.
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


def phase_counts(python: str, size: int, steps: int, simd: str | None, cache_mb: int | None) -> dict[str, list[int]]:
    """Each phase's inclusive instructions, and with ``cache`` its last-level read and write misses."""
    env = dict(os.environ, OMP_NUM_THREADS="1")
    if simd:
        env["TELLON_SIMD"] = simd
    with tempfile.TemporaryDirectory() as folder:
        out = os.path.join(folder, "callgrind.out")
        subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                        *(["--cache-sim=yes", f"--LL={cache_mb << 20},16,64"] if cache_mb else []),
                        python, "-c", CHILD, str(size), str(steps)],
                       env=env, check=True, capture_output=True)  # fmt: skip
        events = "Ir,DLmr,DLmw" if cache_mb else "Ir"
        table = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", f"--show={events}", out],
                               check=True, capture_output=True, text=True).stdout  # fmt: skip
    counts: dict[str, list[int]] = {}
    for line in table.splitlines():
        # The counts stand before the name, "." for none.
        numbers = re.findall(r"([\d,]+|\.)(?: \([^)]*\))?\s+", line[: line.find("tellon::")] if "tellon::" in line else "")
        for phase, function in PHASES.items():
            if function in line and phase not in counts and numbers:
                counts[phase] = [0 if n == "." else int(n.replace(",", "")) for n in numbers]
    return counts


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--size", type=int, default=256)
    parser.add_argument("--steps", type=int, default=3)
    parser.add_argument("--simd", choices=["none", "sse2", "avx2"], help="TELLON_SIMD of the child")
    parser.add_argument("--cache", action="store_true", help="also count last-level cache misses")
    parser.add_argument("--ll-mb", type=int, default=8, help="size of the modelled last-level cache, MB")
    parser.add_argument("--python", action="append", default=[],
                        help="an interpreter with another build (repeatable); this one is always first")  # fmt: skip
    args = parser.parse_args()
    pythons = [sys.executable, *args.python]
    figures = [phase_counts(p, args.size, args.steps, args.simd, args.ll_mb if args.cache else None) for p in pythons]
    per = args.size * args.size * args.steps
    kinds = ["instructions"] + ([f"{args.ll_mb} MB LL misses"] if args.cache else [])
    print(f"{' and '.join(kinds)} per cell-step, {args.size}², {args.steps} steps, one thread, "
          f"TELLON_SIMD={args.simd or 'best'}")  # fmt: skip
    print(f"  {'phase':11}" + "".join(f"{kind + ' ' + str(k + 1):>16}" for k in range(len(pythons)) for kind in kinds))
    for phase in [*PHASES, "all phases"]:
        row = []
        for f in figures:
            counts = [sum(c[i] for c in f.values()) for i in range(3 if args.cache else 1)] if phase == "all phases" \
                else f.get(phase, [0, 0, 0])  # fmt: skip
            row.append(f"{counts[0] / per:16.1f}")
            if args.cache:
                row.append(f"{(counts[1] + counts[2]) / per:16.3f}")
        print(f"  {phase:11}" + "".join(row))
    for k, python in enumerate(pythons):
        print(f"  build {k + 1}: {python}")


if __name__ == "__main__":
    main()
