"""TELLON_PHASE_TIMES makes every call of erode append its per-phase times to a file, and timing
changes nothing in the result."""
import json
import os
import pathlib
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve()
PHASES = {"river", "creep", "slides", "water_flow", "hydraulic", "lateral", "regolith", "vegetation",
          "soil_formation"}


def digest_in_fresh_process(env):
    out = subprocess.run([sys.executable, str(HERE.parent / "test_simd.py"), "rows_of_13"],
                         env=dict(os.environ, **env), capture_output=True, text=True, check=True)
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


def test_unwritable_phase_times_file_is_ignored(tmp_path):
    missing = tmp_path / "no such folder" / "phases.jsonl"
    assert digest_in_fresh_process({"TELLON_PHASE_TIMES": str(missing)}) == digest_in_fresh_process({})
