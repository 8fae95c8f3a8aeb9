"""TELLON_PHASE_TIMES makes every call of erode, and every advance of the engine, append its per-phase
times to a file, and timing changes nothing in the result. The team it records follows the rule of the
thread count: a count set for OpenMP is used as it is."""
import json
import os
import pathlib
import subprocess
import sys

import pytest

HERE = pathlib.Path(__file__).resolve()
PHASES = {"river", "creep", "slides", "water_flow", "hydraulic", "lateral", "regolith", "vegetation"}


# Sets the thread count through the OpenMP runtime the module has loaded, as threadpoolctl does,
# then runs test_simd.py's case.
THROUGH_THE_API = """
import ctypes, runpy, sys
import tellon
runtime = next(line.split()[-1] for line in open("/proc/self/maps") if "libgomp" in line or "libomp" in line)
ctypes.CDLL(runtime).omp_set_num_threads(int(sys.argv[2]))
sys.argv = [sys.argv[1], "rows_of_13"]
runpy.run_path(sys.argv[0], run_name="__main__")
"""


def digest_in_fresh_process(env, api_threads=None):
    environment = {k: v for k, v in os.environ.items() if k != "OMP_NUM_THREADS"}
    script = str(HERE.parent / "test_simd.py")
    command = [sys.executable, script, "rows_of_13"]
    if api_threads is not None:
        command = [sys.executable, "-c", THROUGH_THE_API, script, str(api_threads)]
    out = subprocess.run(command, env=dict(environment, **env), capture_output=True, text=True, check=True)
    return out.stdout.strip()


def test_phase_times_are_appended_without_changing_the_result(tmp_path):
    times = tmp_path / "phases.jsonl"
    plain = digest_in_fresh_process({})
    assert digest_in_fresh_process({"TELLON_PHASE_TIMES": str(times)}) == plain
    assert digest_in_fresh_process({"TELLON_PHASE_TIMES": str(times)}) == plain
    lines = [json.loads(line) for line in times.read_text().splitlines()]
    assert len(lines) == 2
    for line in lines:
        assert (line["size_x"], line["size_y"], line["steps"], line["threads"]) == (9, 13, 3, 1)
        assert set(line["seconds"]) == PHASES
        assert all(seconds >= 0.0 for seconds in line["seconds"].values())
        assert line["seconds"]["creep"] > 0.0
        assert line["workspace"] >= 0.0  # the seconds the call took to make its work buffers


def test_unwritable_phase_times_file_is_ignored(tmp_path):
    missing = tmp_path / "no such folder" / "phases.jsonl"
    assert digest_in_fresh_process({"TELLON_PHASE_TIMES": str(missing)}) == digest_in_fresh_process({})


@pytest.mark.parametrize("threads", [2, 5])
@pytest.mark.parametrize("set_by", ["OMP_NUM_THREADS", "omp_set_num_threads"])
def test_a_thread_count_set_for_openmp_is_the_team_of_every_step(tmp_path, set_by, threads):
    # 9 x 13 cells: without a set count the work is too small for more than one thread.
    if set_by == "omp_set_num_threads" and threads == len(os.sched_getaffinity(0)):
        threads += 1  # one thread per processor is the runtime's default, which counts as no count set
    times = tmp_path / "phases.jsonl"
    env = {"TELLON_PHASE_TIMES": str(times)}
    if set_by == "OMP_NUM_THREADS":
        digest = digest_in_fresh_process(dict(env, OMP_NUM_THREADS=str(threads)))
    else:
        digest = digest_in_fresh_process(env, api_threads=threads)
    assert digest == digest_in_fresh_process({})
    assert json.loads(times.read_text())["threads"] == threads


ADVANCE_ON_THE_ENGINE = """
from tellon_landscape import generate
from tellon_landscape.engine import Simulation
simulation = Simulation(generate(9, 13, seed=1), seed=1, threads=2)
simulation.advance(3)
simulation.advance(2)
"""


def test_every_advance_of_the_engine_appends_its_phase_times(tmp_path):
    times = tmp_path / "phases.jsonl"
    environment = {k: v for k, v in os.environ.items() if k != "OMP_NUM_THREADS"}
    subprocess.run([sys.executable, "-c", ADVANCE_ON_THE_ENGINE], env=dict(environment, TELLON_PHASE_TIMES=str(times)),
                   check=True)
    lines = [json.loads(line) for line in times.read_text().splitlines()]
    assert [(line["size_x"], line["size_y"], line["steps"], line["threads"]) for line in lines] == [(9, 13, 3, 2),
                                                                                                    (9, 13, 2, 2)]
    assert all(set(line["seconds"]) == PHASES and line["seconds"]["creep"] > 0.0 for line in lines)
    assert [line["workspace"] for line in lines] == [0.0, 0.0]  # only erode times the making of them
