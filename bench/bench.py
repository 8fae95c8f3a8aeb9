#!/usr/bin/env python3
"""Benchmark of tellon.erode: step-loop cost per phase and per thread count, the call boundary
against a NumPy floor, the plain first implementation beside it, memory.

    python bench/bench.py                  # 128² to 1024²: 1, 2, 4, 8 and all threads, phases,
                                           # boundary, the plain implementation (985d2fd), memory
    python bench/bench.py --sizes 256,512 --threads 1,all --plain none   # a quicker look
    python bench/bench.py --compare REV    # builds REV in a temporary folder, both side by side
    python bench/bench.py --compare REV --with REV2   # both built from git, nothing installed used

Every measurement runs in its own interpreter: OMP_NUM_THREADS is read by the OpenMP runtime at
start, and peak resident memory is a per-process figure.  The landscape is generated once in this
process and handed to the children through a pickle, so every version and thread count sees the
same input lists.  Phase times come from the step loop itself (TELLON_PHASE_TIMES), which records
them without changing any result; versions without that switch show none.
"""
from __future__ import annotations

import argparse
import gc
import importlib.util
import json
import os
import pathlib
import pickle
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve()
REPO = HERE.parent.parent

# size -> (steps S of the timed call, repeats)
# S is chosen so that the steps take about as long as the call around them.
PLAN = {64: (40, 5), 128: (40, 5), 256: (30, 3), 512: (15, 3), 1024: (6, 2)}
PLAIN = "985d2fd"  # the first complete version: every cell one after another, on one thread
PHASES = ("river", "creep", "slides", "water_flow", "hydraulic", "lateral", "regolith", "vegetation")
# Phases that older builds time on their own, and the phase that does their work now.
FOLDED_PHASES = {"soil_formation": "vegetation"}
# Process rates: every process active, delta_t small enough for the water not to slosh.
RATES = (0.1, 3.0, 0.2, 0.5, 0.1, 0.1, 0.3, 1.0, 1.0)
SOURCE_HEIGHT = 0.5
LIST_INPUTS = range(14, 28)


# -- landscape ---------------------------------------------------------------------------------

def _fractal(rng, n, exponent):
    import numpy as np

    k = np.hypot(np.fft.fftfreq(n)[:, None], np.fft.rfftfreq(n)[None, :])
    k[0, 0] = np.inf
    spectrum = (rng.standard_normal(k.shape) + 1j * rng.standard_normal(k.shape)) * k ** -exponent
    field = np.fft.irfft2(spectrum, s=(n, n))
    return (field - field.mean()) / max(field.std(), 1e-12)


def _own_landscape(n, rng):
    """Fractal hills around a valley along y on six strata; soil thins on slopes."""
    import numpy as np

    x = np.arange(n, dtype=np.float64)[:, None]
    y = np.arange(n, dtype=np.float64)[None, :]
    d = np.minimum(np.abs(x - n // 2), n - np.abs(x - n // 2))
    surface = 0.15 * n * (1 - np.cos(np.pi * d / (n / 2))) / 2 - 0.6 * np.exp(-(d / 4) ** 2)
    surface = surface + 0.03 * n * (1 - y / n) + 0.25 * n / 16 * _fractal(rng, n, 1.8)
    surface = surface - surface.min() + 10.0
    gx, gy = np.gradient(surface)
    depth = 2.0 * np.clip(1 - np.hypot(gx, gy) / 0.6, 0, 1)
    top = np.minimum(0.35 * depth, 0.6)
    topsoil = top[..., None] * np.array([0.25, 0.15, 0.10, 0.10, 0.40])
    subsoil = (depth - top)[..., None] * np.array([0.10, 0.15, 0.30, 0.35, 0.10])
    rock_top = surface - depth
    types = [0, 1, 0, 2, 1, 2]
    lo, hi = rock_top.min(), rock_top.max()
    bounds = np.linspace(hi, lo - 0.2 * (hi - lo), len(types))
    layers = [np.clip(np.minimum(rock_top, u) - np.maximum(l, lo - 10), 0, None)
              for u, l in zip(bounds[:-1], bounds[1:])]
    layers.append(np.minimum(rock_top, bounds[-1]) - (lo - 10))
    vegetation = np.where(depth > 0.3, np.clip(0.4 + 0.4 * _fractal(rng, n, 2.0), 0, 1), 0.0)
    return dict(height=surface, bedrock=np.stack(layers, axis=2), types=types,
                topsoil=topsoil, subsoil=subsoil, vegetation=vegetation)


def landscape(n, seed):
    """The 28 arguments (0 steps) and a description of the landscape."""
    import numpy as np

    # The bench's own, not the companion's generator: every version of the module sees the same landscape.
    f = _own_landscape(n, np.random.default_rng(seed))
    source = "bench's own generator"
    rng = np.random.default_rng(seed + 1000)
    height = f["height"].copy()
    bedrock = f["bedrock"].copy()
    topsoil, subsoil, vegetation = f["topsoil"].copy(), f["subsoil"].copy(), f["vegetation"].copy()

    # A plateau of the top stratum standing 6 above the land: bare cliffs on its rim, rock fall.
    plateau = np.zeros((n, n), bool)
    plateau[n // 8: n // 8 + max(n // 6, 3), n // 4: n // 2] = True
    bedrock[..., 0] += np.where(plateau, 6.0, 0.0)
    height += np.where(plateau, 6.0, 0.0)
    inner = plateau.copy()
    for axis in (0, 1):
        for shift in (1, -1):
            inner &= np.roll(plateau, shift, axis=axis)
    rim = plateau & ~inner
    depth = topsoil.sum(axis=2) + subsoil.sum(axis=2)
    height -= np.where(rim, depth, 0.0)
    topsoil[rim] = 0.0
    subsoil[rim] = 0.0
    vegetation[rim] = 0.0

    # Standing water: the valley channel and patches of puddles, as after rain.
    centre = np.minimum(np.abs(np.arange(n) - n // 2), n - np.abs(np.arange(n) - n // 2))[:, None]
    blocks = np.kron(rng.random((n // 8 + 1, n // 8 + 1)) < 0.4, np.ones((8, 8), bool))[:n, :n]
    wet_cells = blocks | np.broadcast_to(centre <= 2, (n, n))
    water = np.where(wet_cells, 0.02 + 0.2 * rng.random((n, n)), 0.0)
    sediment = np.where(wet_cells[..., None], 0.002 * rng.random((n, n, 5)), 0.0)
    regolith = np.where(wet_cells[..., None], 0.01 * rng.random((n, n, 2)), 0.0)
    wet = np.where(wet_cells, 0.5 * rng.random((n, n)), 0.0)
    zeros = np.zeros((n, n))

    def row_order(a):
        return a.transpose(1, 0, 2).reshape(-1, a.shape[2]).tolist()

    args = [0, *RATES, True, SOURCE_HEIGHT, n, n,
            height.tolist(), water.tolist(), water.tolist(), row_order(sediment),
            np.zeros((n, n, 4)).tolist(), row_order(regolith), row_order(topsoil), row_order(subsoil),
            row_order(bedrock), list(f["types"]), zeros.tolist(), zeros.tolist(), wet.tolist(),
            vegetation.tolist()]
    soil = topsoil.sum(axis=2) + subsoil.sum(axis=2)
    drop = max(float((height - np.roll(height, s, axis=a)).max()) for a in (0, 1) for s in (1, -1))
    about = (f"{source}, seed {seed}: wet {wet_cells.mean():.0%}, bare {(soil <= 0).mean():.1%}, "
             f"plants {(vegetation > 0).mean():.0%}, {bedrock.shape[2]} strata, "
             f"largest drop to a neighbour {drop:.1f}, river on")
    return args, about


def one_cell_arguments():
    """A 1 x 1 grid: the baseline process (a grid without cells cannot pass the 3-D flow input)."""
    g = [[0.0]]
    return [0, *RATES, False, SOURCE_HEIGHT, 1, 1, [[10.0]], g, g, [[0.0] * 5], [[[0.0] * 4]], [[0.0, 0.0]],
            [[0.0] * 5], [[0.0] * 5], [[10.0]], [0], g, g, g, g]


# -- child processes ---------------------------------------------------------------------------

class _Sink:
    """Cheap stand-in for sys.stdout while erode prints its step lines."""

    def write(self, text):
        return len(text)

    def flush(self):
        pass


def _quiet_call(erode, args):
    saved, sys.stdout = sys.stdout, _Sink()
    try:
        start = time.perf_counter()
        result = erode(*args)
        return time.perf_counter() - start, result
    finally:
        sys.stdout = saved


def _count_floats(value):
    if isinstance(value, float):
        return 1
    return sum(_count_floats(v) for v in value)


def child_timing(land, steps, repeats):
    import numpy as np
    import tellon

    with open(land, "rb") as f:
        args = pickle.load(f)
    cells = args[12] * args[13]
    inputs = []
    for i in LIST_INPUTS:
        try:
            np.array(args[i], dtype=np.float64)
            inputs.append(args[i])
        except ValueError:  # ragged
            pass
    stepped = list(args)
    stepped[0] = steps

    _, result = _quiet_call(tellon.erode, args)
    items = [item for i, item in enumerate(result) if i != 9]
    floats = _count_floats(items)
    shaped = []
    for item in items:
        try:
            shaped.append(np.array(item, dtype=np.float64))
        except ValueError:
            shaped.append(np.array(_flatten(item), dtype=np.float64))
    assert sum(a.size for a in shaped) == floats
    del result, items

    out = dict(module=tellon.__file__, cells=cells, steps=steps, floats=floats,
               inputs=len(inputs), t0=[], ts=[], floor_in=[], floor_out=[], phases=[], load=[])
    phase_file = pathlib.Path(os.environ["TELLON_PHASE_TIMES"]) if "TELLON_PHASE_TIMES" in os.environ else None
    for _ in range(repeats):
        gc.collect()
        t, result = _quiet_call(tellon.erode, args)
        out["t0"].append(t)
        del result
        gc.collect()
        out["load"].append(float(load_average().split()[0]))
        t, result = _quiet_call(tellon.erode, stepped)
        out["ts"].append(t)
        del result
        if phase_file and phase_file.exists():
            out["phases"].append(json.loads(phase_file.read_text().splitlines()[-1]))
        gc.collect()
        start = time.perf_counter()
        arrays = [np.array(a, dtype=np.float64) for a in inputs]
        out["floor_in"].append(time.perf_counter() - start)
        del arrays
        gc.collect()
        start = time.perf_counter()
        lists = [a.tolist() for a in shaped]
        out["floor_out"].append(time.perf_counter() - start)
        del lists
    return out


def _flatten(value):
    if isinstance(value, float):
        return [value]
    return [f for v in value for f in _flatten(v)]


def _status_kb(field):
    """VmRSS (resident now) or VmHWM (peak) of this process, in kB.  ru_maxrss would do for the
    peak, but Linux carries it over from the forking parent across exec."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} in /proc/self/status")


def child_memory(land):
    import numpy  # noqa: F401  (loaded before the first figure, as erode needs it)
    import tellon

    held_before = _status_kb("VmRSS")
    if land == "baseline":
        args = one_cell_arguments()
    else:
        with open(land, "rb") as f:
            args = pickle.load(f)
    args = list(args)
    args[0] = 1
    gc.collect()
    held = _status_kb("VmRSS")
    _, result = _quiet_call(tellon.erode, args)
    peak = _status_kb("VmHWM")
    return dict(module=tellon.__file__, cells=args[12] * args[13], inputs_kb=held - held_before,
                held_kb=held, peak_kb=peak)


def run_child(kind, version, threads, tmp, *extra):
    out = pathlib.Path(tmp) / f"out-{os.getpid()}-{time.monotonic_ns()}.json"
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), TELLON_PHASE_TIMES=str(out.with_suffix(".phases")))
    if version["path"]:
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [version["path"], os.environ.get("PYTHONPATH")]))
    cmd = [sys.executable, str(HERE), "--child", kind, "--out", str(out), *map(str, extra)]
    done = subprocess.run(cmd, env=env, capture_output=True, text=True)
    if done.returncode:
        sys.exit(f"child {' '.join(cmd)} failed:\n{done.stderr[-4000:]}")
    data = json.loads(out.read_text())
    out.unlink()
    out.with_suffix(".phases").unlink(missing_ok=True)
    return data


# -- versions ----------------------------------------------------------------------------------

def build_revision(rev, tmp):
    sha = subprocess.run(["git", "-C", str(REPO), "rev-parse", "--short", rev], check=True,
                         capture_output=True, text=True).stdout.strip()
    src = pathlib.Path(tempfile.mkdtemp(prefix=f"src-{sha}-", dir=tmp))
    site = src.with_name(src.name.replace("src-", "site-"))
    print(f"building {rev} ({sha}) in {src} ...", file=sys.stderr, flush=True)
    archive = subprocess.Popen(["git", "-C", str(REPO), "archive", sha], stdout=subprocess.PIPE)
    subprocess.run(["tar", "-x", "-C", str(src)], stdin=archive.stdout, check=True)
    if archive.wait():
        sys.exit(f"git archive {sha} failed")
    # Without the build backend at hand, pip fetches it into an isolated build environment.
    isolation = ["--no-build-isolation"] if importlib.util.find_spec("scikit_build_core") else []
    done = subprocess.run([sys.executable, "-m", "pip", "install", "-q", *isolation, "--no-deps",
                           "--target", str(site), str(src)], capture_output=True, text=True)
    if done.returncode:
        sys.exit(f"building {rev} failed:\n{done.stdout[-3000:]}{done.stderr[-3000:]}")
    return dict(label=sha if rev == sha else f"{rev} ({sha})", path=str(site))


# -- report ------------------------------------------------------------------------------------

def table(title, header, rows):
    cells = [header] + [[str(c) for c in row] for row in rows]
    widths = [max(len(r[i]) for r in cells) for i in range(len(header))]
    line = lambda r: "  ".join(c.rjust(w) if i else c.ljust(w) for i, (c, w) in enumerate(zip(r, widths)))
    print(f"\n{title}")
    print(line(header))
    print("  ".join("-" * w for w in widths))
    for r in cells[1:]:
        print(line(r))


def folded_phases(seconds):
    """A build's phase seconds by the phases of this one."""
    seconds = dict(seconds)
    for old, now in FOLDED_PHASES.items():
        if old in seconds:
            seconds[now] += seconds.pop(old)
    return seconds


def figures(t):
    """Step cost (ns per cell and step), call figures (ms) and phase costs from one child's timings."""
    n, s = t["cells"], t["steps"]
    med, lo = statistics.median, min
    floor = [a + b for a, b in zip(t["floor_in"], t["floor_out"])]
    seconds = [folded_phases(p["seconds"]) for p in t.get("phases", [])]
    phases = {name: med(p[name] for p in seconds) / (n * s) * 1e9 for name in PHASES} if seconds else {}
    return dict(
        step_med=(med(t["ts"]) - med(t["t0"])) / (n * s) * 1e9,
        step_min=(lo(t["ts"]) - lo(t["t0"])) / (n * s) * 1e9,
        call_med=med(t["t0"]) * 1e3, call_min=lo(t["t0"]) * 1e3,
        floor_med=med(floor) * 1e3, floor_min=lo(floor) * 1e3,
        in_med=med(t["floor_in"]) * 1e3, out_med=med(t["floor_out"]) * 1e3,
        phases=phases, teams=sorted({p["threads"] for p in t.get("phases", [])}),
        load=med(t["load"]) if t.get("load") else None,
    )


def fmt(v, digits=1):
    return f"{v:.{digits}f}"


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


class Report:
    """The tables of one run: figures keyed by (size, threads, version label)."""

    def __init__(self, f, sizes, threads, labels, plain, cores):
        self.f, self.sizes, self.threads, self.labels, self.plain, self.cores = f, sizes, threads, labels, plain, cores

    def thread_label(self, t):
        return f"all ({t})" if t == self.cores else str(t)

    def step(self, n, t, lab):
        return self.f[n, t, lab]["step_med"]

    def team(self, n, t, lab):
        """The teams the step loop ran on, as the phase times record them (the last step's)."""
        teams = self.f[n, t, lab]["teams"]
        return f" [{','.join(map(str, teams))}]" if teams else ""

    def load_table(self):
        for lab in self.labels + ([self.plain] if self.plain else []):
            threads = [1] if lab == self.plain else self.threads
            rows = [[f"{n}²"] + [fmt(self.f[n, t, lab]["load"] or 0.0, 1) for t in threads] for n in self.sizes]
            table(f"Load average (1 minute) before the timed calls of each figure above, median, {lab}",
                  ["grid"] + [self.thread_label(t) for t in threads], rows)

    def scaling(self):
        one, many = self.threads[0], self.threads[-1]
        for lab in self.labels:
            header = ["grid"] + [self.thread_label(t) for t in self.threads] + [f"{self.thread_label(many)} / {one}"]
            rows = []
            if self.plain:
                header += [f"plain / {one}", f"plain / {self.thread_label(many)}"]
            for n in self.sizes:
                row = [f"{n}²"] + [fmt(self.step(n, t, lab)) + self.team(n, t, lab) for t in self.threads]
                row.append(fmt(self.step(n, one, lab) / self.step(n, many, lab), 2) + "x")
                if self.plain:
                    plain = self.step(n, 1, self.plain)
                    row += [fmt(plain / self.step(n, one, lab), 2) + "x", fmt(plain / self.step(n, many, lab), 2) + "x"]
                rows.append(row)
            title = (f"Step loop, {lab}: median ns per cell and step ((S steps - 0 steps) / (cells * S)) by OpenMP "
                     "threads; [n] = the team the step loop ran on")
            table(title, header, rows)
        if self.plain:
            table(f"Plain implementation {self.plain}, one thread: ns per cell and step, median (min)",
                  ["grid", "median", "min"],
                  [[f"{n}²", fmt(self.step(n, 1, self.plain)), fmt(self.f[n, 1, self.plain]["step_min"])]
                   for n in self.sizes])

    def phases(self):
        for lab in self.labels:
            for n in self.sizes:
                threads = [t for t in self.threads if self.f[n, t, lab]["phases"]]
                if not threads:
                    continue
                rows = [[name] + [fmt(self.f[n, t, lab]["phases"][name]) for t in threads] for name in PHASES]
                rows.append(["sum"] + [fmt(sum(self.f[n, t, lab]["phases"].values())) for t in threads])
                if self.plain and self.f[n, 1, self.plain]["phases"]:
                    plain = self.f[n, 1, self.plain]["phases"]
                    for row, name in zip(rows, PHASES):
                        row.append(fmt(plain[name]))
                    rows[-1].append(fmt(sum(plain.values())))
                header = ["phase"] + [f"{self.thread_label(t)}{self.team(n, t, lab)}" for t in threads]
                if self.plain and self.f[n, 1, self.plain]["phases"]:
                    header.append("plain, 1")
                table(f"Phases at {n}², {lab}: median ns per cell and step by OpenMP threads [team], as the step "
                      "loop records them", header, rows)

    def boundary(self):
        t = self.threads[0]
        header = ["grid", "floor (in + out)"]
        for lab in self.labels + ([self.plain] if self.plain else []):
            header += [f"{lab} 0-step call", "x floor"]
        rows = []
        for n in self.sizes:
            base = self.f[n, t, self.labels[-1]]
            row = [f"{n}²", f"{fmt(base['floor_med'])} ({fmt(base['in_med'])} + {fmt(base['out_med'])})"]
            for lab in self.labels + ([self.plain] if self.plain else []):
                g = self.f[n, t, lab]
                row += [fmt(g["call_med"]), fmt(g["call_med"] / g["floor_med"], 2)]
            rows.append(row)
        table("Call boundary: a call with 0 steps against the NumPy floor, median ms (one thread)", header, rows)

    def targets(self):
        lab = self.labels[-1]
        one, many = self.threads[0], self.threads[-1]
        rows = []

        def target(what, n, value, goal, better):
            """value(n) against the goal, for sizes that were measured."""
            if n in self.sizes:
                v = value(n)
                met = v <= goal if better == "<=" else v >= goal
                rows.append([what, fmt(v, 1 if better == "<=" and goal > 2 else 2), f"{better} {goal}",
                             "yes" if met else "no"])

        if many == self.cores:
            all_cores = lambda n: self.step(n, many, lab)
            for n, goal in ((256, 50), (512, 25), (1024, 20)):
                target(f"{n}² all cores, ns", n, all_cores, goal, "<=")
            if one == 1:
                target("256² all cores, times one thread", 256, lambda n: self.step(n, 1, lab) / all_cores(n), 5, ">=")
        if one == 1 and self.plain:
            times_plain = lambda n: self.step(n, 1, self.plain) / self.step(n, one, lab)
            for n, goal in ((256, 5), (512, 4)):
                target(f"{n}² one thread, times the plain one", n, times_plain, goal, ">=")
        for n in self.sizes:
            target(f"{n}² boundary / floor", n, lambda n: self.f[n, one, lab]["call_med"] / self.f[n, one, lab]["floor_med"],
                   1.0, "<=")
        if rows:
            table(f"Targets, {lab}", ["figure", "measured", "target", "met"], rows)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", default="128,256,512,1024", help="comma-separated grid sizes (default %(default)s)")
    parser.add_argument("--repeats", type=int, help="repeats per measurement instead of the plan's")
    parser.add_argument("--compare", metavar="REV", help="build REV and show it beside the installed version")
    parser.add_argument("--with", dest="other", metavar="REV2",
                        help="with --compare: build REV2 as well and use it instead of the installed version")
    parser.add_argument("--plain", default=PLAIN, metavar="REV",
                        help="the plain implementation timed on one thread beside the others, or 'none' "
                             "(default %(default)s)")
    parser.add_argument("--threads", default="1,2,4,8,all", help="OpenMP thread counts (default %(default)s)")
    parser.add_argument("--no-memory", action="store_true", help="skip the peak-memory runs")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--out", help=argparse.SUPPRESS)
    parser.add_argument("rest", nargs="*", help=argparse.SUPPRESS)
    a = parser.parse_args()

    if a.child:
        if a.child == "timing":
            data = child_timing(a.rest[0], int(a.rest[1]), int(a.rest[2]))
        else:
            data = child_memory(a.rest[0])
        pathlib.Path(a.out).write_text(json.dumps(data))
        return

    started = time.monotonic()
    load_before = load_average()
    sizes = [int(s) for s in a.sizes.split(",")]
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    threads = [cores if t == "all" else int(t) for t in a.threads.split(",")]

    tmp = tempfile.mkdtemp(prefix="tellon-bench-")
    try:
        versions = [dict(label="installed", path=None)]
        if a.other and not a.compare:
            parser.error("--with needs --compare")
        if a.compare:
            if a.other:
                versions = [build_revision(a.other, tmp)]
            versions.insert(0, build_revision(a.compare, tmp))
            if versions[0]["label"] == versions[-1]["label"]:
                versions[0]["label"] += " [1]"
        plain = None if a.plain == "none" else build_revision(a.plain, tmp)
        if plain:
            plain["label"] = f"plain {plain['label']}"
        lands, abouts = {}, {}
        for n in sizes:
            args, abouts[n] = landscape(n, a.seed)
            lands[n] = pathlib.Path(tmp) / f"land-{n}.pickle"
            with open(lands[n], "wb") as f:
                pickle.dump(args, f, protocol=pickle.HIGHEST_PROTOCOL)
            del args
        print(f"tellon benchmark: python {sys.version.split()[0]}, {cores} cores available, sizes "
              f"{', '.join(f'{n}²' for n in sizes)}, load average at the start {load_before}")
        for n in sizes:
            print(f"landscape {n}²: {abouts[n]}", flush=True)

        timings = {}
        for n in sizes:
            steps, repeats = PLAN.get(n, (min(50, max(1, 1_000_000 // (n * n))), 3))
            repeats = a.repeats or repeats
            runs = [(t, v) for t in threads for v in versions] + ([(1, plain)] if plain else [])
            for t, v in runs:
                print(f"  timing {n}² with {t} thread(s), {v['label']}, {repeats} x (0 and {steps} steps)",
                      file=sys.stderr, flush=True)
                timings[n, t, v["label"]] = run_child("timing", v, t, tmp, lands[n], steps, repeats)
        memory = {}
        if not a.no_memory:
            for v in versions:
                memory["baseline", v["label"]] = run_child("memory", v, cores, tmp, "baseline")
                for n in sizes:
                    print(f"  memory {n}², {v['label']}", file=sys.stderr, flush=True)
                    memory[n, v["label"]] = run_child("memory", v, cores, tmp, lands[n])

        for v in versions + ([plain] if plain else []):
            any_t = next(t for (n, th, lab), t in timings.items() if lab == v["label"])
            print(f"{v['label']}: {any_t['module']}")
        labels = [v["label"] for v in versions]
        report = Report({key: figures(t) for key, t in timings.items()}, sizes, threads, labels,
                        plain and plain["label"], cores)
        report.scaling()
        report.load_table()
        report.phases()
        report.boundary()
        if memory:
            rows = []
            for n in sizes:
                for lab in labels:
                    m, base = memory[n, lab], memory["baseline", lab]
                    per_cell = lambda kb: fmt(kb * 1024 / m["cells"], 0)
                    rows.append([f"{n}²", lab, fmt(m["peak_kb"] / 1024), per_cell(m["peak_kb"] - base["peak_kb"]),
                                 per_cell(m["inputs_kb"]), per_cell(max(0, m["peak_kb"] - m["held_kb"]))])
            base_mb = ", ".join(f"{lab} {memory['baseline', lab]['peak_kb'] / 1024:.1f} MB" for lab in labels)
            table(f"Peak resident memory of a process that loads the inputs and makes a 1-step call "
                  f"(VmHWM; baseline: the same with a 1 x 1 grid, {base_mb})",
                  ["grid", "version", "peak MB", "B/cell above baseline", "B/cell input lists",
                   "B/cell added by the call"], rows)
        report.targets()
        floats = {n: timings[n, threads[0], labels[0]]["floats"] for n in sizes}
        print(f"\nfloor = np.array(float64) of the {timings[sizes[0], threads[0], labels[0]]['inputs']} list inputs + "
              f"tolist() of arrays shaped like the result items ({', '.join(f'{n}²: {floats[n]:,} floats' for n in sizes)}); "
              f"load average at the end {load_average()}; {time.monotonic() - started:.0f} s in all")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
