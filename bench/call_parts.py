#!/usr/bin/env python3
"""The parts of one tellon.erode call on bench.py's landscape: the work buffers made, the steps, and
the conversion of the stepped state into the result lists beyond what a 0-step call converts.

    python bench/call_parts.py --sizes 512,1024 --threads 1,all
    python bench/call_parts.py --sizes 512 --threads 15 --site /tmp/site-of-another-build

Each figure is the median of the repeats in a fresh interpreter (OMP_NUM_THREADS is read at start),
in ms per call; the load average is printed beside it.  "rest" is the stepped call less the 0-step
call, the steps' phases and the workspace: mostly the result lists of a stepped state that the 0-step
state's lists do not cost.  For paired whole-process figures, run the child line it prints under a
benchmark runner, once per build:

    python bench/call_parts.py --write-land 1024 /tmp/land-1024.pickle
    python bench/call_parts.py --child /tmp/land-1024.pickle 6 1
"""
from __future__ import annotations

import argparse
import gc
import json
import os
import pathlib
import pickle
import resource
import statistics
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve()
sys.path.insert(0, str(HERE.parent))

import bench  # noqa: E402  (the landscape, the plan of steps and the quiet call are bench.py's)


def write_land(n, path, seed=1):
    args, _ = bench.landscape(n, seed)
    with open(path, "wb") as f:
        pickle.dump(args, f, protocol=pickle.HIGHEST_PROTOCOL)


def child(land, steps, repeats):
    """Times 0-step and stepped calls; returns their seconds and the step loop's own records."""
    import tellon

    with open(land, "rb") as f:
        args = pickle.load(f)
    stepped = list(args)
    stepped[0] = steps
    phase_file = pathlib.Path(os.environ["TELLON_PHASE_TIMES"])
    out = dict(module=tellon.__file__, t0=[], ts=[], phases=[], workspace=[], faults_ts=[], system_ts=[])
    bench._quiet_call(tellon.erode, args)  # as in bench.py: the first call pays for fresh memory
    for _ in range(repeats):
        for key, call in (("t0", args), ("ts", stepped)):
            gc.collect()
            before = resource.getrusage(resource.RUSAGE_SELF)
            seconds, result = bench._quiet_call(tellon.erode, call)
            after = resource.getrusage(resource.RUSAGE_SELF)
            out[key].append(seconds)
            del result
        out["faults_ts"].append(after.ru_minflt - before.ru_minflt)
        out["system_ts"].append(after.ru_stime - before.ru_stime)
        record = json.loads(phase_file.read_text().splitlines()[-1])
        out["phases"].append(sum(record["seconds"].values()))
        out["workspace"].append(record.get("workspace", float("nan")))
    return out


def run_child(land, steps, repeats, threads, site):
    with tempfile.TemporaryDirectory(prefix="tellon-call-parts-") as tmp:
        env = dict(os.environ, OMP_NUM_THREADS=str(threads), TELLON_PHASE_TIMES=str(pathlib.Path(tmp) / "phases"))
        if site:
            env["PYTHONPATH"] = os.pathsep.join(filter(None, [site, os.environ.get("PYTHONPATH")]))
        done = subprocess.run([sys.executable, str(HERE), "--child", str(land), str(steps), str(repeats)],
                              env=env, capture_output=True, text=True)
    if done.returncode:
        sys.exit(f"child failed:\n{done.stderr[-4000:]}")
    return json.loads(done.stdout.splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", default="512,1024", help="comma-separated grid sizes (default %(default)s)")
    parser.add_argument("--threads", default="1,all", help="OpenMP thread counts (default %(default)s)")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--site", help="a folder holding another build of tellon to time instead")
    parser.add_argument("--write-land", nargs=2, metavar=("SIZE", "FILE"), help="write bench.py's landscape")
    parser.add_argument("--child", nargs=3, metavar=("LAND", "STEPS", "REPEATS"), help=argparse.SUPPRESS)
    a = parser.parse_args()
    if a.write_land:
        write_land(int(a.write_land[0]), a.write_land[1])
        return
    if a.child:
        print(json.dumps(child(a.child[0], int(a.child[1]), int(a.child[2]))))
        return

    cores = len(os.sched_getaffinity(0))
    threads = [cores if t == "all" else int(t) for t in a.threads.split(",")]
    print("grid  threads  steps  0-step call  stepped call  workspace  phases  rest (ms, medians)  load")
    with tempfile.TemporaryDirectory(prefix="tellon-call-parts-") as tmp:
        for n in (int(s) for s in a.sizes.split(",")):
            land = pathlib.Path(tmp) / f"land-{n}.pickle"
            write_land(n, land)
            steps = bench.PLAN.get(n, (6, 2))[0]
            for t in threads:
                load = bench.load_average().split()[0]
                f = run_child(land, steps, a.repeats, t, a.site)
                med = {key: statistics.median(f[key]) * 1e3 for key in ("t0", "ts", "workspace", "phases")}
                rest = med["ts"] - med["t0"] - med["workspace"] - med["phases"]
                print(f"{n}²  {t:>7}  {steps:>5}  {med['t0']:11.1f}  {med['ts']:12.1f}  {med['workspace']:9.1f}  "
                      f"{med['phases']:6.1f}  {rest:6.1f}  {load}", flush=True)


if __name__ == "__main__":
    main()
