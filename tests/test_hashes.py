"""Whole calls of erode on fixed landscapes, every result item hashed bit for bit.

Each case runs in a fresh interpreter so that the C library's random sequence starts from its
default seed.  The landscapes are built here from integer hashing and plain arithmetic, so they do
not depend on NumPy's or Python's random modules.  The stored hashes were taken from the plain
implementation; any change of a single bit in any item is a fault.

    python tests/test_hashes.py --regenerate     # rewrite tests/data/hashes.json
    python tests/test_hashes.py --case NAME      # print one case's hashes (used by the test)
"""
import contextlib
import hashlib
import json
import os
import pathlib
import struct
import subprocess
import sys

import pytest

from tellon_landscape.fields import RESULT_ITEMS

HERE = pathlib.Path(__file__).resolve()
HASHES = HERE.parent / "data" / "hashes.json"

# Rates with every process switched on; delta_t kept small enough for water flow not to slosh.
RATES = dict(delta_t=0.1, erosion_constant=3.0, max_penetration_depth=0.2, inertial_erosion_constant=0.5,
             downhill_creep_constant=0.1, vegetation_spread_speed=0.1, vegetation_base=0.3,
             organification_speed=1.0, soilification_speed=1.0, source_height=0.5)
# Stronger rates and a longer step, so soil formation and creep move a lot in few steps.
STRONG = dict(RATES, delta_t=0.3, erosion_constant=6.0, downhill_creep_constant=0.8,
              vegetation_spread_speed=0.6, organification_speed=4.0, soilification_speed=4.0,
              source_height=1.5)

# name -> (size_x, size_y, steps, river, seed, rates, variant)
CASES = {
    "s17x13": (17, 13, 5, False, 1, RATES, "lists"),
    "s17x13_river": (17, 13, 5, True, 2, RATES, "lists"),
    "s32x32": (32, 32, 4, False, 3, STRONG, "lists"),
    "s32x32_river": (32, 32, 4, True, 4, RATES, "lists"),
    "s64x48": (64, 48, 3, False, 5, RATES, "lists"),
    "s64x48_river": (64, 48, 3, True, 6, STRONG, "lists"),
    "s16x9_river_ragged": (16, 9, 6, True, 7, STRONG, "ragged"),
    "s5x1_river": (5, 1, 4, True, 8, RATES, "lists"),
    # The same landscape as s17x13_river, handed in with tuples, ints and NumPy float64 rows:
    # it must give the same result bit for bit.
    "s17x13_river_mixed_types": (17, 13, 5, True, 2, RATES, "mixed"),
    # ... and as lists of NumPy rows alone, some of them strided views, as callers holding arrays give them.
    "s17x13_river_numpy_rows": (17, 13, 5, True, 2, RATES, "numpy_rows"),
    # Two calls in one process: the second continues the random sequence of the first.
    "s32x32_river_second_call": (32, 32, 4, True, 4, RATES, "second_call"),
}
SAME_AS = {"s17x13_river_mixed_types": "s17x13_river", "s17x13_river_numpy_rows": "s17x13_river"}


# -- deterministic landscapes ----------------------------------------------------------------------

def _hash32(*keys):
    """A well-mixed 32-bit integer from small integer keys."""
    h = 0x9E3779B9
    for k in keys:
        h = (h ^ (k & 0xFFFFFFFF)) * 0x85EBCA6B & 0xFFFFFFFF
        h ^= h >> 16
        h = h * 0xC2B2AE35 & 0xFFFFFFFF
        h ^= h >> 13
    h = h * 0x27D4EB2F & 0xFFFFFFFF
    return h ^ (h >> 15)


def _unit(*keys):
    """A float in [0, 1), exact multiple of 2**-32."""
    return _hash32(*keys) / 4294967296.0


def _value_noise(x, y, period, seed):
    """Bilinear value noise on a lattice of the given period, in [0, 1)."""
    gx, gy = x // period, y // period
    fx, fy = (x % period) / period, (y % period) / period
    a, b = _unit(seed, gx, gy), _unit(seed, gx + 1, gy)
    c, d = _unit(seed, gx, gy + 1), _unit(seed, gx + 1, gy + 1)
    return (a * (1 - fx) + b * fx) * (1 - fy) + (c * (1 - fx) + d * fx) * fy


def landscape(sx, sy, steps, river, seed, rates, variant="lists"):
    """Keyword arguments of erode for a hilly valley with a rock cliff, soil, plants and puddles."""
    layers = 4
    types = [0, 1, 0, 2]
    height = [[0.0] * sy for _ in range(sx)]
    cells = [None] * (sx * sy)
    cliff_x = sx // 4
    for x in range(sx):
        for y in range(sy):
            hills = 6.0 * _value_noise(x, y, 8, seed) + 2.0 * _value_noise(x, y, 3, seed + 100)
            valley = 0.4 * abs(x - sx // 2) + 0.05 * (sy - y)
            # A rock cliff face about 6 high running along y, and a single rock spire.
            cliff = 6.0 if x < cliff_x else 0.0
            spire = 7.0 if (x, y) == (sx - 2, sy // 3) else 0.0
            rock_top = 10.0 + hills + valley + cliff + spire
            u = _unit(seed, x, y, 1)
            if cliff and x == cliff_x - 1 or spire or u < 0.08:
                top_depth = sub_depth = 0.0        # bare rock: rock fall where steep enough
            elif u < 0.14:
                top_depth, sub_depth = 0.0, 0.3 + u  # subsoil only
            else:
                top_depth = 0.05 + 0.6 * _unit(seed, x, y, 2)
                sub_depth = 0.2 + 1.5 * _unit(seed, x, y, 3)
            soil = []
            for depth, k in ((top_depth, 10), (sub_depth, 20)):
                w = [_unit(seed, x, y, k + i) + 0.05 for i in range(5)]
                total = sum(w)
                soil.append([depth * wi / total for wi in w])
            # Layer 0 on top; the last, thick one is the basement.  A few worn-out layers.
            bedrock = [0.5 + 2.0 * _unit(seed, x, y, 30 + i) for i in range(layers - 1)]
            bedrock.append(40.0 + rock_top)
            worn = _unit(seed, x, y, 40)
            if worn < 0.1:
                bedrock[0] = 0.0
            elif worn < 0.15:
                bedrock[0], bedrock[1] = -0.25, 0.0
            if variant == "ragged" and _unit(seed, x, y, 41) < 0.3:
                bedrock = bedrock[:1] + bedrock[-1:]  # two layers only
            height[x][y] = rock_top + top_depth + sub_depth
            wet_cell = _unit(seed, x, y, 50) < 0.35 or abs(x - sx // 2) <= 1
            water = 0.02 + 0.3 * _unit(seed, x, y, 51) if wet_cell else 0.0
            if _unit(seed, x, y, 52) < 0.03:
                water = -0.1  # negative input water is raised to 0
            cells[x + sx * y] = dict(
                topsoil=soil[0], subsoil=soil[1], bedrock=bedrock, water=water,
                previous=water * _unit(seed, x, y, 53),
                sediment=[0.01 * _unit(seed, x, y, 60 + i) for i in range(5)] if wet_cell else [0.0] * 5,
                regolith=[0.02 * _unit(seed, x, y, 70), 0.03 * _unit(seed, x, y, 71)] if wet_cell else [0.0, 0.0],
                flow=[0.05 * _unit(seed, x, y, 80 + i) for i in range(4)] if wet_cell else [0.0] * 4,
                vx=2.0 * _unit(seed, x, y, 90) - 1.0, vy=2.0 * _unit(seed, x, y, 91) - 1.0,
                wet=1.5 * _unit(seed, x, y, 92),
                vegetation=_unit(seed, x, y, 93) if top_depth + sub_depth > 0 else 0.0)

    def grid(key):
        return [[cells[x + sx * y][key] for y in range(sy)] for x in range(sx)]

    args = dict(rates, steps=steps, is_river=river, size_x=sx, size_y=sy, _heightmap=height,
                _water=grid("water"), _previous_water=grid("previous"),
                _sediment=[c["sediment"] for c in cells], _flow=grid("flow"),
                _regolith=[c["regolith"] for c in cells], _topsoil=[c["topsoil"] for c in cells],
                _subsoil=[c["subsoil"] for c in cells], _bedrock=[c["bedrock"] for c in cells],
                _bedrock_types=list(types), _velocity_x=grid("vx"), _velocity_y=grid("vy"),
                _wet=grid("wet"), _vegetation=grid("vegetation"))
    if variant == "mixed":
        args = _mixed_types(args)
    if variant == "numpy_rows":
        args = _numpy_rows(args)
    return args


def _mixed_types(args):
    """The same values through other accepted types: tuples, exact ints, NumPy float64 rows."""
    import numpy as np

    def as_int_if_whole(v):
        return int(v) if v == int(v) else v

    out = dict(args)
    out["_water"] = [np.array(row, dtype=np.float64) for row in args["_water"]]
    out["_velocity_x"] = [tuple(row) for row in args["_velocity_x"]]
    out["_previous_water"] = [[as_int_if_whole(v) for v in row] for row in args["_previous_water"]]
    out["_topsoil"] = [np.array(s, dtype=np.float64) for s in args["_topsoil"]]
    out["_subsoil"] = [tuple(as_int_if_whole(v) for v in s) for s in args["_subsoil"]]
    out["_sediment"] = [tuple(s) for s in args["_sediment"]]
    out["_regolith"] = [np.array(r, dtype=np.float64) for r in args["_regolith"]]
    out["_bedrock"] = [np.array(b, dtype=np.float64) if i % 2 else tuple(b)
                       for i, b in enumerate(args["_bedrock"])]
    out["_bedrock_types"] = [float(t) for t in args["_bedrock_types"]]
    out["_heightmap"] = [np.array(row, dtype=np.float64) for row in args["_heightmap"]]
    out["_flow"] = [[tuple(f) for f in row] for row in args["_flow"]]
    out["_wet"] = [[as_int_if_whole(v) for v in row] for row in args["_wet"]]
    out["delta_t"] = np.float64(args["delta_t"])
    out["size_x"] = float(args["size_x"])
    return out


def _numpy_rows(args):
    """Every list input as a list of NumPy float64 rows: views of C-ordered arrays, of Fortran-ordered
    ones (rows with a stride) and of a transposed copy, as the companion hands its state over."""
    import numpy as np

    out = dict(args)
    for name in ("_heightmap", "_water", "_previous_water", "_velocity_x", "_vegetation"):
        out[name] = list(np.array(args[name], dtype=np.float64))
    out["_wet"] = list(np.asfortranarray(args["_wet"], dtype=np.float64))
    out["_velocity_y"] = list(np.array(args["_velocity_y"], dtype=np.float64).T.copy().T)
    out["_flow"] = list(np.asfortranarray(args["_flow"], dtype=np.float64))
    for name in ("_sediment", "_regolith", "_topsoil", "_subsoil", "_bedrock"):
        out[name] = list(np.array(args[name], dtype=np.float64))
    return out


# -- hashing ---------------------------------------------------------------------------------------

def _feed(h, value):
    """Feed value's exact bits and its nesting into h; types are told apart."""
    kind = type(value)
    if kind is float:
        h.update(b"f" + struct.pack("<d", value))
    elif kind is list or kind is tuple:
        h.update(b"[" if kind is list else b"(")
        h.update(struct.pack("<q", len(value)))
        for v in value:
            _feed(h, v)
        h.update(b"]")
    else:
        h.update(b"o" + kind.__name__.encode() + b":" + repr(value).encode() + b";")


def item_hash(value):
    h = hashlib.sha256()
    _feed(h, value)
    return h.hexdigest()


class _Sink:
    def write(self, text):
        return len(text)

    def flush(self):
        pass


def run_case(name):
    """Run one case in this process: {item name: hash}, plus the printed step lines."""
    import tellon

    sx, sy, steps, river, seed, rates, variant = CASES[name]
    args = landscape(sx, sy, steps, river, seed, rates, variant)
    lines = []

    class Lines(_Sink):
        def write(self, text):
            lines.append(text)
            return len(text)

    calls = 2 if variant == "second_call" else 1
    for _ in range(calls):
        del lines[:]
        with contextlib.redirect_stdout(Lines()):
            result = tellon.erode(**args)
    assert type(result) is tuple and len(result) == 19
    assert result[9] is args["_bedrock_types"]
    hashes = {item: item_hash(value) for item, value in zip(RESULT_ITEMS, result)}
    printed = "".join(lines).splitlines()
    # The timing line holds wall-clock seconds; everything before it is fixed.
    assert printed[-1].startswith("The cycle took ")
    hashes["stdout"] = item_hash(printed[:-1])
    return hashes


def run_case_in_fresh_process(name, threads=None):
    env = dict(os.environ)
    if threads is not None:
        env["OMP_NUM_THREADS"] = str(threads)
    done = subprocess.run([sys.executable, str(HERE), "--case", name], env=env,
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


# -- tests -----------------------------------------------------------------------------------------

def _without_types(hashes):
    # Item 9 is the caller's own _bedrock_types object, so it differs with the input types.
    return {k: v for k, v in hashes.items() if k != "bedrock_types"}


def _stored():
    return json.loads(HASHES.read_text())


def _thread_counts():
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1
    return sorted({1, max(2, min(cores, 8))})


@pytest.mark.parametrize("threads", _thread_counts())
@pytest.mark.parametrize("name", list(CASES))
def test_every_item_matches_stored_hash(name, threads):
    want = _stored()[name]
    got = run_case_in_fresh_process(name, threads)
    wrong = [item for item in want if got.get(item) != want[item]]
    assert not wrong, f"{name} with {threads} thread(s): items differ: {wrong}"


def test_stored_hashes_cover_every_case_and_item():
    stored = _stored()
    assert sorted(stored) == sorted(CASES)
    for name, hashes in stored.items():
        assert sorted(hashes) == sorted(RESULT_ITEMS + ("stdout",)), name
    for name, twin in SAME_AS.items():
        assert _without_types(stored[name]) == _without_types(stored[twin])


def test_second_call_differs_from_first():
    # The second call draws different random numbers, so slides and plant cover come out otherwise.
    stored = _stored()
    first, second = stored["s32x32_river"], stored["s32x32_river_second_call"]
    assert first["vegetation"] != second["vegetation"]


@pytest.mark.parametrize("name", [n for n in CASES if CASES[n][6] != "mixed"])
def test_landscape_exercises_every_process(name):
    sx, sy, steps, river, seed, rates, variant = CASES[name]
    a = landscape(sx, sy, steps, river, seed, rates, variant)
    assert all(a[k] > 0 for k in RATES)
    soil = [sum(t) + sum(s) for t, s in zip(a["_topsoil"], a["_subsoil"])]
    assert any(v > 0 for v in soil) and any(v == 0 for v in soil)
    assert any(sum(t) == 0 < sum(s) for t, s in zip(a["_topsoil"], a["_subsoil"]))
    assert any(v > 0 for row in a["_water"] for v in row)
    assert any(v > 0 for row in a["_vegetation"] for v in row)
    assert any(b[0] <= 0 for b in a["_bedrock"])
    h = a["_heightmap"]
    # A bare cell standing at least 4 above a neighbour: rock fall of type-0 rock.
    steep_bare = any(
        soil[x + sx * y] == 0 and any(h[x][y] - h[(x + dx) % sx][(y + dy) % sy] >= 4.0 * (2 ** 0.5 if dx and dy else 1)
                                      for dx in (-1, 0, 1) for dy in (-1, 0, 1) if dx or dy)
        for x in range(sx) for y in range(sy))
    assert steep_bare or sy == 1


def test_hash_tells_apart_bits_types_and_nesting():
    assert item_hash([0.0]) != item_hash([-0.0])
    assert item_hash([1.0]) != item_hash([1.0000000000000002])
    assert item_hash([[1.0, 2.0]]) != item_hash([[1.0], [2.0]])
    assert item_hash([1.0]) != item_hash((1.0,))
    assert item_hash([1.0]) != item_hash([1])


def _regenerate():
    stored = {}
    for name in CASES:
        stored[name] = run_case_in_fresh_process(name)
        print(name, stored[name]["heightmap"][:16])
    for name, twin in SAME_AS.items():
        if _without_types(stored[name]) != _without_types(stored[twin]):
            raise SystemExit(f"{name} differs from {twin}; not writing hashes")
    HASHES.parent.mkdir(parents=True, exist_ok=True)
    HASHES.write_text(json.dumps(stored, indent=1, sort_keys=True) + "\n")
    print("wrote", HASHES)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--case"]:
        print(json.dumps(run_case(sys.argv[2])))
    elif sys.argv[1:] == ["--regenerate"]:
        _regenerate()
    else:
        raise SystemExit(__doc__)
