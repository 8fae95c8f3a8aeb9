"""The kernels compute several cells at once (AVX2 four, SSE2 two) and one cell at a time (around
the wrapped edges, and everywhere with TELLON_SIMD=none) with the same code: every path gives the
same result, bit for bit, and the one that the plain cell-by-cell code gave (stored digests), on
grids whose rows have cells in lanes and cells around the wrapped edges, with the branches of the
soil arithmetic that lanes must take one by one."""
import hashlib
import os
import pathlib
import subprocess
import sys

import pytest

HERE = pathlib.Path(__file__).resolve()
sys.path.insert(0, str(HERE.parent))
from test_parallel import noise  # noqa: E402

# name -> (size_x, size_y, ground): rows of 6 (one block of four lanes between the two wrapped
# cells), 13 and 31 (blocks and left-over cells: two of them go in two lanes after the blocks of
# four, one goes alone), 5 (too short for four lanes), one wide grid; terraces
# one unit high under soil whose talus slope is exactly 1 (a slope equal to the talus slides); and
# a cell whose soil amounts are NaN, neither bare nor able to slide.
GRIDS = {"rows_of_6": (7, 6, "noisy"), "rows_of_13": (9, 13, "noisy"), "rows_of_31": (3, 31, "noisy"),
         "rows_of_5": (6, 5, "noisy"), "wide": (40, 37, "noisy"), "terraces": (12, 14, "terraces"),
         "nan_soil": (8, 10, "nan_soil")}

# sha256 of repr(result) from the plain cell-by-cell code.
DIGESTS = {
    "nan_soil": "649f52f608603fde3ffedbdb2e9861bf3233c94a4b5417fdf2312636250a5ed9",
    "rows_of_13": "9d8378351a1ac53824460d9c2ac307da6ba18bb415913697cf18e94ac731439c",
    "rows_of_31": "24d06f457cd09930d88046e4e0efaccd094821dfb3b8314f15102ea9244c4bde",
    "rows_of_5": "8b0425d417c3b86acb51e9e487d8e5506214b9b7d20804253f039ed42d4dfbb6",
    "rows_of_6": "9535a89e473dd40a69aa9044350ef7a683f82d49fc7b34bd5f77337055298e5c",
    "terraces": "657f9077ee1e2647452f2b9f0b55903f117c79af0410fbb4d23dbf18da6fcaa4",
    "wide": "fdee9daed888936d3efd3895b95172b8e9d4c9ece5966fdaad09427040603116",
}


def landscape(size_x, size_y, ground):
    """Steep noisy ground with thick topsoil (deposits move part of it into the subsoil), cells
    without soil on the high spots (rock falls), cells with subsoil alone, negative zeros, and plants;
    or the terraces or the NaN cell of GRIDS."""
    cells = size_x * size_y
    at = lambda i: (i % size_x, i // size_x)
    grid = lambda f: [[f(x, y) for y in range(size_y)] for x in range(size_x)]
    height = lambda x, y: 9.0 * noise(x, y, 1) + (12.0 if noise(x, y, 2) > 0.8 else 0.0)
    if ground == "terraces":
        return terraces(size_x, size_y, landscape(size_x, size_y, "noisy"))

    def topsoil(i):
        x, y = at(i)
        if noise(x, y, 2) > 0.8:
            return [0.0] * 5
        if noise(x, y, 3) < 0.15:
            return [-0.0, 0.1, -0.0, 0.2, 0.3]
        if noise(x, y, 3) > 0.9:
            return [0.0] * 5  # the subsoil creeps and slides
        return [0.4 * noise(x, y, 10 + k) for k in range(4)] + [0.3 + noise(x, y, 15)]

    def subsoil(i):
        x, y = at(i)
        return [0.0] * 5 if noise(x, y, 2) > 0.8 else [0.3 * noise(x, y, 20 + k) for k in range(5)]

    args = dict(
        steps=3, delta_t=0.5, erosion_constant=1.0, max_penetration_depth=0.1, inertial_erosion_constant=0.5,
        downhill_creep_constant=2.0, vegetation_spread_speed=0.5, vegetation_base=0.1, organification_speed=1.0,
        soilification_speed=1.0, is_river=False, source_height=0.0, size_x=size_x, size_y=size_y,
        _heightmap=grid(height), _water=grid(lambda x, y: 0.3 * noise(x, y, 4) if noise(x, y, 5) < 0.3 else 0.0),
        _previous_water=grid(lambda x, y: 0.0), _sediment=[[0.0] * 5 for _ in range(cells)],
        _flow=grid(lambda x, y: [0.0] * 4), _regolith=[[0.0, 0.0] for _ in range(cells)],
        _topsoil=[topsoil(i) for i in range(cells)], _subsoil=[subsoil(i) for i in range(cells)],
        _bedrock=[[0.0 if noise(*at(i), 6) < 0.3 else 1.0, 2.0, 50.0] for i in range(cells)],
        _bedrock_types=[0, 1, 2], _velocity_x=grid(lambda x, y: 0.0), _velocity_y=grid(lambda x, y: 0.0),
        _wet=grid(lambda x, y: 0.0), _vegetation=grid(lambda x, y: noise(x, y, 7)))
    if ground == "nan_soil":
        args["_topsoil"][3 + size_x * 4] = [float("nan")] * 5
        args["_subsoil"][3 + size_x * 4] = [float("nan")] * 5
    return args


def terraces(size_x, size_y, args):
    """Steps of exactly 1 along x, soil of rock class 2 alone (talus slope 1) and no plants."""
    cells = size_x * size_y
    args.update(steps=1, _heightmap=[[float(x % 4) for _ in range(size_y)] for x in range(size_x)],
                _topsoil=[[0.0, 0.0, 0.5, 0.0, 0.0] for _ in range(cells)],
                _subsoil=[[0.0, 0.0, 0.5, 0.0, 0.0] for _ in range(cells)],
                _water=[[0.0] * size_y for _ in range(size_x)], _vegetation=[[0.0] * size_y for _ in range(size_x)])
    return args


def digest(name):
    import contextlib
    import io

    import tellon

    with contextlib.redirect_stdout(io.StringIO()):
        result = tellon.erode(**landscape(*GRIDS[name]))
    return hashlib.sha256(repr(result).encode()).hexdigest()


def digest_with(name, simd):
    env = dict(os.environ, TELLON_SIMD=simd, OMP_NUM_THREADS="1")
    out = subprocess.run([sys.executable, str(HERE), name], env=env, capture_output=True, text=True, check=True)
    return out.stdout.strip()


def has_avx2():
    with open("/proc/cpuinfo") as f:
        return " avx2" in f.read()


@pytest.mark.parametrize("name", sorted(GRIDS))
def test_every_lane_width_gives_the_cell_by_cell_result(name):
    assert digest_with(name, "none") == DIGESTS[name]
    assert digest_with(name, "sse2") == DIGESTS[name]
    if has_avx2():
        assert digest_with(name, "avx2") == DIGESTS[name]


if __name__ == "__main__":
    print(digest(sys.argv[1]))
