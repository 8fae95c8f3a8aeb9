"""Shared builders for erode's 28 arguments on small grids."""
import contextlib
import io
import os

import pytest

import tellon
from tellon_landscape.erode_lists import ARGUMENT_NAMES
from tellon_landscape.fields import RESULT_INDEX

PARAMETERS = ARGUMENT_NAMES


def result_items(*names):
    """Positions of the named items (tellon_landscape.fields.RESULT_ITEMS) in erode's result."""
    return tuple(RESULT_INDEX[name] for name in names)


# The sanitizer run preloads AddressSanitizer, which reserves more address space than any limit leaves.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")

# Every rate 0: nothing moves unless a test switches a process on.
ZERO_RATES = dict(delta_t=1.0, erosion_constant=0.0, max_penetration_depth=0.0, inertial_erosion_constant=0.0,
                  downhill_creep_constant=0.0, vegetation_spread_speed=0.0, vegetation_base=0.0,
                  organification_speed=0.0, soilification_speed=0.0, is_river=False, source_height=0.0)


def make_args(size_x, size_y, steps=1, **overrides):
    """Keyword arguments of erode for a flat, dry, soil-less grid with three bedrock layers of 10.

    Per-cell values may be overridden by whole lists (for example ``_heightmap=[[...]]``) or, through
    ``cell=`` helpers in the tests, by editing the returned lists in place.
    """
    grid = lambda value: [[value] * size_y for _ in range(size_x)]
    cells = size_x * size_y
    args = dict(ZERO_RATES, steps=steps, size_x=size_x, size_y=size_y,
                _heightmap=grid(0.0), _water=grid(0.0), _previous_water=grid(0.0),
                _sediment=[[0.0] * 5 for _ in range(cells)],
                _flow=[[[0.0] * 4 for _ in range(size_y)] for _ in range(size_x)],
                _regolith=[[0.0, 0.0] for _ in range(cells)],
                _topsoil=[[0.0] * 5 for _ in range(cells)], _subsoil=[[0.0] * 5 for _ in range(cells)],
                _bedrock=[[10.0, 10.0, 10.0] for _ in range(cells)], _bedrock_types=[0, 1, 2],
                _velocity_x=grid(0.0), _velocity_y=grid(0.0), _wet=grid(0.0), _vegetation=grid(0.0))
    args.update(overrides)
    return args


def flat(size_x, x, y):
    """Index of cell (x, y) in a flat per-cell list."""
    return x + size_x * y


def run(args):
    """Calls erode with keyword arguments, returning (result, printed lines)."""
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        result = tellon.erode(**args)
    return result, out.getvalue().splitlines()


def pytest_xdist_auto_num_workers(config):
    """``-n auto``: one worker per processor this process may run on (``taskset``, a container's cpuset),
    where pytest-xdist would count every core of the machine."""
    return len(os.sched_getaffinity(0))


@pytest.fixture
def quiet():
    """erode with its printing captured: quiet(args) -> result."""
    return lambda args: run(args)[0]
