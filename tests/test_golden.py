"""Complete calls of erode against results computed independently, compared bit for bit."""
import contextlib
import ctypes
import io
import json
import math
import os
import pathlib
import subprocess
import sys

import pytest

import tellon

HERE = pathlib.Path(__file__).resolve()
GOLDEN = sorted((HERE.parent / "data" / "golden").glob("*.json"))
# Grids of one to three rows: on a team of threads each thread gets a row or none, and the rows
# around every row wrap onto the same row or onto the one other row.
NARROW = ["one_cell", "column_river", "row_bare_cliffs", "tiny_large_dt_river"]


def first_difference(got, want, path="result"):
    """The first place where got and want differ, bit for bit; None when they are identical."""
    if isinstance(want, float):
        if not isinstance(got, float):
            return f"{path}: {got!r} is not a float"
        same = got == want and math.copysign(1.0, got) == math.copysign(1.0, want)
        return None if same or (math.isnan(got) and math.isnan(want)) else f"{path}: {got!r} != {want!r}"
    if isinstance(want, list):
        if not isinstance(got, (list, tuple)) or len(got) != len(want):
            return f"{path}: {type(got).__name__} of length {len(got)} != list of length {len(want)}"
        for i, (g, w) in enumerate(zip(got, want)):
            difference = first_difference(g, w, f"{path}[{i}]")
            if difference:
                return difference
        return None
    return None if got == want else f"{path}: {got!r} != {want!r}"


def difference_from_golden(case):
    """What differs between a call on the case's arguments and its stored result; None if nothing."""
    data = json.loads(case.read_text())
    ctypes.CDLL(None).srand(1)
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        result = tellon.erode(**data["args"])
    lines = out.getvalue().splitlines()
    if lines[:-1] != data["stdout"] or not lines[-1].startswith("The cycle took "):
        return f"printed lines differ: {lines}"
    if not (isinstance(result, tuple) and len(result) == 19):
        return f"result is not a 19-item tuple: {type(result).__name__}"
    if result[9] is not data["args"]["_bedrock_types"]:
        return "item 9 is not the caller's _bedrock_types"
    return first_difference(list(result), data["result"])


@pytest.mark.parametrize("case", GOLDEN, ids=[p.stem for p in GOLDEN])
def test_whole_call_matches_bit_for_bit(case):
    assert difference_from_golden(case) is None


@pytest.mark.parametrize("threads", [3, 8])
@pytest.mark.parametrize("name", NARROW)
def test_narrow_grid_on_a_team_of_threads_matches_bit_for_bit(name, threads):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    done = subprocess.run([sys.executable, str(HERE), name], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "None"


if __name__ == "__main__":
    print(difference_from_golden(HERE.parent / "data" / "golden" / f"{sys.argv[1]}.json"))
