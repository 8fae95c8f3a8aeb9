"""Grids large enough for the threaded sweeps give the same result, bit for bit, with one worker
thread as with several, and the same as the plain sequential sweeps gave (stored digests)."""
import functools
import hashlib
import math
import os
import pathlib
import subprocess
import sys

import pytest

HERE = pathlib.Path(__file__).resolve()

# name -> (size_x, size_y, steps, river): grids large enough for two or more threads of a team,
# with every side above 64 so that the block wavefront runs; odd_river, with odd sides, is large
# enough for four threads.
CASES = {
    "wide_river": (256, 144, 3, True),
    "tall_dry": (130, 300, 2, False),
    "odd_river": (257, 263, 2, True),
}
# sha256 of repr(result) from the plain sequential implementation.
DIGESTS = {
    "wide_river": "c0baa1f234059a5dce2ecea83960580dc8db793f363ecc6fd6d832ac01461764",
    "tall_dry": "db12ec4446869adeb9b63a9358dec500506dd2b5de9a3a3b1d13621417be6e15",
    "odd_river": "fb1c3767dac125818dd75f868c68f8660c27a8e1d342b73043aff47da9ddd49a",
}
# (name, threads): the several-thread runs compared with one thread.
RUNS = [("wide_river", 4), ("tall_dry", 4), ("odd_river", 3), ("odd_river", 4)]


def noise(x, y, seed):
    """A deterministic value in [0, 1) from integer hashing."""
    h = (x * 374761393 + y * 668265263 + seed * 2147483647) & 0xFFFFFFFF
    h = ((h ^ (h >> 13)) * 1274126177) & 0xFFFFFFFF
    return (h ^ (h >> 16)) / 4294967296.0


def landscape(size_x, size_y, steps, river):
    cells = size_x * size_y
    grid = lambda f: [[f(x, y) for y in range(size_y)] for x in range(size_x)]
    at = lambda i: (i % size_x, i // size_x)
    height = lambda x, y: 6 * math.sin(x / 9) * math.cos(y / 11) + 4 * (noise(x // 8, y // 8, 1) > 0.8) + noise(x, y, 2)
    return dict(
        steps=steps, delta_t=0.2, erosion_constant=2.0, max_penetration_depth=0.1, inertial_erosion_constant=0.5,
        downhill_creep_constant=0.3, vegetation_spread_speed=0.5, vegetation_base=0.1, organification_speed=1.0,
        soilification_speed=1.0, is_river=river, source_height=2.0, size_x=size_x, size_y=size_y,
        _heightmap=grid(height), _water=grid(lambda x, y: 0.4 * noise(x, y, 3) if noise(x, y, 4) < 0.4 else 0.0),
        _previous_water=grid(lambda x, y: 0.0),
        _sediment=[[0.01 * noise(*at(i), k) for k in range(5)] for i in range(cells)],
        _flow=grid(lambda x, y: [0.05 * noise(x, y, 10 + d) for d in range(4)]),
        _regolith=[[0.01, 0.01] for _ in range(cells)],
        _topsoil=[[0.2 * noise(*at(i), 20 + k) for k in range(5)] if noise(*at(i), 30) < 0.85 else [0.0] * 5
                  for i in range(cells)],
        _subsoil=[[0.5 * noise(*at(i), 40 + k) for k in range(5)] if noise(*at(i), 50) < 0.85 else [0.0] * 5
                  for i in range(cells)],
        _bedrock=[[2 * noise(*at(i), 60), 3.0, 5.0] for i in range(cells)], _bedrock_types=[1, 0, 2],
        _velocity_x=grid(lambda x, y: noise(x, y, 70) - 0.5), _velocity_y=grid(lambda x, y: noise(x, y, 71) - 0.5),
        _wet=grid(lambda x, y: 1.2 * noise(x, y, 80)), _vegetation=grid(lambda x, y: noise(x, y, 81)))


def digest(name):
    import contextlib
    import io

    import tellon

    with contextlib.redirect_stdout(io.StringIO()):
        result = tellon.erode(**landscape(*CASES[name]))
    return hashlib.sha256(repr(result).encode()).hexdigest()


@functools.lru_cache(maxsize=None)
def digest_in_fresh_process(name, threads):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    out = subprocess.run([sys.executable, str(HERE), name], env=env, capture_output=True, text=True, check=True)
    return out.stdout.strip()


@pytest.mark.parametrize("name, threads", RUNS)
def test_threaded_sweeps_match_the_sequential_result(name, threads):
    one = digest_in_fresh_process(name, 1)
    many = digest_in_fresh_process(name, threads)
    assert one == many
    assert one == DIGESTS[name]



# What GNU OpenMP's runtime took from the environment as the native modules loaded: how long a
# waiting thread spins before it sleeps.
@pytest.mark.parametrize("policy, spin_count", [(None, "0"), ("active", "30000000000"), ("passive", "0")])
def test_teams_of_the_companion_sleep_while_they_wait_unless_the_user_set_a_policy(policy, spin_count):
    env = {k: v for k, v in os.environ.items() if k not in ("OMP_WAIT_POLICY", "GOMP_SPINCOUNT")}
    env["OMP_DISPLAY_ENV"] = "verbose"
    if policy:
        env["OMP_WAIT_POLICY"] = policy
    script = "import tellon_landscape, tellon; tellon_landscape.generate(8, seed=1)"
    shown = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, check=True).stderr
    assert f"GOMP_SPINCOUNT = '{spin_count}'" in shown

if __name__ == "__main__":
    print(digest(sys.argv[1]))
