"""Complete calls of erode against results computed independently, compared bit for bit."""
import contextlib
import ctypes
import io
import json
import math
import pathlib

import pytest

import tellon

GOLDEN = sorted((pathlib.Path(__file__).parent / "data" / "golden").glob("*.json"))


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


@pytest.mark.parametrize("case", GOLDEN, ids=[p.stem for p in GOLDEN])
def test_whole_call_matches_bit_for_bit(case):
    data = json.loads(case.read_text())
    ctypes.CDLL(None).srand(1)
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        result = tellon.erode(**data["args"])
    lines = out.getvalue().splitlines()
    assert lines[:-1] == data["stdout"]
    assert lines[-1].startswith("The cycle took ")
    assert isinstance(result, tuple) and len(result) == 19
    assert first_difference(list(result), data["result"]) is None
    assert result[9] is data["args"]["_bedrock_types"]
