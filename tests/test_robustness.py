"""Nothing a caller does may crash erode, leak, or touch the caller's objects: the caller's state
after every kind of call, callbacks that misbehave, repeated calls, and calls from several threads."""
import builtins
import contextlib
import gc
import io
import os
import pathlib
import subprocess
import sys
import threading
import tracemalloc

import pytest

import tellon
from conftest import make_args
from test_robust_support import CallerState, assert_well_formed, call

UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


class Boom(Exception):
    """Raised by the caller's own code inside a call."""


class FloatRaises:
    def __init__(self, error):
        self.error = error

    def __float__(self):
        raise self.error


class TruthRaises:
    def __init__(self, error):
        self.error = error

    def __bool__(self):
        raise self.error


class StdoutFailsAt(io.TextIOBase):
    """Standard output that drops what it is given and raises when erode prints a given line."""

    def __init__(self, line, error):
        super().__init__()
        self.line, self.error = line, error

    def write(self, text):
        if text == self.line:
            raise self.error
        return len(text)


def landscape(size_x=4, size_y=3, steps=2, **overrides):
    """A small wet landscape with soil, every process switched on and the river running."""
    args = make_args(size_x, size_y, steps=steps, is_river=True, source_height=0.8, delta_t=0.5,
                     erosion_constant=0.3, max_penetration_depth=0.2, inertial_erosion_constant=0.3,
                     downhill_creep_constant=0.2, vegetation_spread_speed=0.4, vegetation_base=0.1,
                     organification_speed=0.5, soilification_speed=0.5)
    for x in range(size_x):
        for y in range(size_y):
            args["_heightmap"][x][y] = 0.1 * ((3 * x + 5 * y) % 4)
            args["_water"][x][y] = 0.05 * ((x + y) % 3)
            args["_vegetation"][x][y] = 0.3
    for i in range(size_x * size_y):
        args["_topsoil"][i] = [0.1, 0.1, 0.05, 0.05, 0.2]
        args["_subsoil"][i] = [0.2, 0.1, 0.1, 0.1, 0.1]
    args.update(overrides)
    return args


def failing(edit):
    """A landscape with one thing wrong, done by edit(args)."""
    def build():
        args = landscape()
        edit(args)
        return args
    return build


def print_fails_at(line):
    """A landscape and the stdout that fails on `line`, with the error it raises."""
    error = Boom(line)
    return landscape(), StdoutFailsAt(line, error), error


def call_printing_to(args, stdout):
    try:
        with contextlib.redirect_stdout(stdout):
            return tellon.erode(**args), None
    except Exception as exc:  # noqa: BLE001
        exc.__traceback__ = None
        return None, exc


# Ways a call ends: (name, build() -> args, expected exception type or None).
PATHS = [
    ("result", landscape, None),
    ("result after no steps", lambda: landscape(steps=0), None),
    ("unknown keyword", failing(lambda a: a.update(_rain=[])), TypeError),
    ("steps negative", failing(lambda a: a.update(steps=-1)), OverflowError),
    ("list of the wrong type", failing(lambda a: a.update(_water=tuple(a["_water"]))), TypeError),
    ("flat heightmap", failing(lambda a: a.update(_heightmap=[0.0] * 12)), ValueError),
    ("flow one direction short", failing(lambda a: a["_flow"][3][2].pop()), ValueError),
    ("sediment entry short", failing(lambda a: a["_sediment"][11].pop()), IndexError),
    ("bedrock type 3", failing(lambda a: a["_bedrock_types"].__setitem__(2, 3)), ValueError),
    ("None in a topsoil entry", failing(lambda a: a["_topsoil"][7].__setitem__(0, None)), TypeError),
]


@pytest.mark.parametrize("build, error_type", [p[1:] for p in PATHS], ids=[p[0] for p in PATHS])
def test_caller_objects_are_untouched(build, error_type):
    args = build()
    with CallerState(args) as state:
        result, error = call(args)
        assert type(error) is (error_type or type(None)), error
        if result is not None:
            assert_well_formed(result, args)
            assert result[9] is args["_bedrock_types"]
            del result
        del error
        state.assert_unchanged()


def test_caller_objects_are_untouched_when_print_fails():
    args, stdout, boom = print_fails_at("step no. 1")
    with CallerState(args) as state:
        result, error = call_printing_to(args, stdout)
        assert result is None and error is boom
        del error
        state.assert_unchanged()


@pytest.mark.parametrize("where", ["_water", "_bedrock", "_regolith", "is_river"])
def test_exceptions_from_the_callers_objects_propagate_unchanged(where):
    boom = Boom(where)
    args = landscape()
    if where == "_water":
        args["_water"][2][1] = FloatRaises(boom)
    elif where == "_bedrock":
        args["_bedrock"][5][2] = FloatRaises(boom)
    elif where == "_regolith":
        args["_regolith"][11] = (0.0, FloatRaises(boom))
    else:
        args["is_river"] = TruthRaises(boom)
    result, error = call(args)
    assert result is None and error is boom


@pytest.mark.parametrize("line", ["tellon version = 23", "starting erosion...", "step no. 0", "step no. 1", "done"])
def test_exception_from_print_propagates_unchanged(line):
    args, stdout, boom = print_fails_at(line)
    result, error = call_printing_to(args, stdout)
    assert result is None and error is boom


class ClearsWhenRead:
    """A number whose conversion empties the list it came from."""

    def __init__(self, home):
        self.home = home

    def __float__(self):
        self.home.clear()
        return 0.0


@pytest.mark.parametrize("where", ["row of _water", "_water", "bedrock entry", "_bedrock_types", "soil entry"])
def test_number_that_empties_its_list_while_being_read(where):
    # The lists shrink under erode's feet: it must notice, not read freed or missing items.
    args = landscape()
    if where == "row of _water":
        args["_water"][1][0] = ClearsWhenRead(args["_water"][1])
    elif where == "_water":
        args["_water"][1][0] = ClearsWhenRead(args["_water"])
    elif where == "bedrock entry":
        args["_bedrock"][4][0] = ClearsWhenRead(args["_bedrock"][4])
    elif where == "_bedrock_types":
        args["_bedrock"][0][0] = ClearsWhenRead(args["_bedrock_types"])
    else:
        args["_subsoil"][3][4] = ClearsWhenRead(args["_subsoil"][3])
    result, error = call(args)
    assert result is None and type(error) is IndexError and str(error)


def test_calls_from_inside_a_call():
    # A conversion and a print that call erode themselves while the outer call is running.
    inner = []

    def inner_call():
        args = landscape(steps=1)
        inner.append((args, call(args)))

    class Reentrant:
        def __float__(self):
            inner_call()
            return 0.25

    class ReentrantStdout(io.StringIO):
        def write(self, text):
            if text == "step no. 1":
                inner_call()
            return super().write(text)

    args = landscape()
    args["_water"][3][2] = Reentrant()
    result, error = call_printing_to(args, ReentrantStdout())
    assert error is None
    assert_well_formed(result, args)
    assert len(inner) == 2
    for inner_args, (inner_result, inner_error) in inner:
        assert inner_error is None
        assert_well_formed(inner_result, inner_args)


def test_print_that_waits_for_a_call_on_another_thread():
    # The print of a step starts erode on a second thread and waits for it: the running call must
    # not hold anything the second call needs while Python code runs.
    inner = []

    class WaitingStdout(io.StringIO):
        def write(self, text):
            if text == "step no. 1":
                worker = threading.Thread(target=lambda: inner.append(call(landscape(steps=2))))
                worker.start()
                worker.join(timeout=120)
                assert not worker.is_alive(), "the call on the other thread is blocked"
            return super().write(text)

    args = landscape()
    result, error = call_printing_to(args, WaitingStdout())
    assert error is None
    assert_well_formed(result, args)
    (inner_result, inner_error), = inner
    assert inner_error is None


def test_print_that_rebinds_builtins_print_during_the_call():
    # The replacement drops the last reference to itself on its first line; later lines must not
    # call a freed function.
    original = builtins.print
    lines = []

    def install():
        def once(*text, **options):
            builtins.print = original
            lines.append(text)

        builtins.print = once

    install()
    args = make_args(3, 3, steps=3)
    try:
        result, error = call(args)
    finally:
        builtins.print = original
    assert error is None
    assert_well_formed(result, args)
    assert lines[0] == ("tellon version = 23",)


@pytest.mark.parametrize("size_x, size_y", [(3, 0), (0, 3), (0, 0)])
def test_grid_without_cells(size_x, size_y):
    # Lists of a larger grid give the arrays the right number of dimensions.
    args = make_args(3, 3, is_river=True)
    args.update(size_x=size_x, size_y=size_y)
    result, error = call(args)
    assert error is None
    assert_well_formed(result, args)


@pytest.mark.parametrize("size_x, size_y", [(2**15, 2**15 - 1), (2, 2**29 - 1), (1, 2**30 - 1), (2**30 - 1, 1)])
def test_grid_far_larger_than_its_lists_is_a_shape_error(size_x, size_y):
    # Rejected on the lists' shape, before grids of a billion cells are made.
    args = make_args(2, 2)
    args.update(size_x=size_x, size_y=size_y)
    _, error = call(args)
    assert type(error) is ValueError
    assert str(error).startswith("_heightmap has shape (2, 2) but must be at least")


MEMORY_SCRIPT = """
import contextlib, io, resource, sys
sys.path.insert(0, sys.argv[1])
from conftest import make_args
import tellon

def vm_size():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))

# 2**28 cells whose heightmap rows are one shared list: a small input asking for gigabytes of grids.
side = 2**14
big = make_args(1, 1)
big.update(size_x=side, size_y=side, _heightmap=[[0.0] * side] * side)
small = make_args(3, 3)
resource.setrlimit(resource.RLIMIT_AS, (vm_size() + 2**29, resource.RLIM_INFINITY))
with contextlib.redirect_stdout(io.StringIO()):
    try:
        tellon.erode(**big)
        outcome = "no error"
    except MemoryError as exc:
        outcome = "MemoryError: " + str(exc)
    outcome += " / then %d items" % len(tellon.erode(**small))
print(outcome)
"""


@pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer reserves more address space than any limit leaves")
def test_call_larger_than_memory_raises_memory_error_and_the_next_call_works():
    tests = str(pathlib.Path(__file__).parent)
    run = subprocess.run([sys.executable, "-c", MEMORY_SCRIPT, tests], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "MemoryError: not enough memory for the grids of this landscape / then 19 items"


# ---- repeated calls ----------------------------------------------------------------------------------

def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def repeat_print_failure():
    args, stdout, boom = print_fails_at("step no. 1")
    return args, lambda: call_printing_to(args, stdout)


LEAK_PATHS = {
    "result": lambda: landscape(32, 32, steps=1),
    "argument error": lambda: landscape(32, 32, steps=-1),
    "shape error": lambda: landscape(32, 32, _flow=[[[0.0] * 3] * 32] * 32),
    "index error": lambda: landscape(32, 32, _bedrock_types=[0, 1]),
    "print fails at step 1": None,
}


@pytest.mark.parametrize("path", LEAK_PATHS)
def test_repeated_calls_keep_memory_flat(path):
    if LEAK_PATHS[path] is None:
        args, once = repeat_print_failure()
    else:
        args = LEAK_PATHS[path]()
        once = lambda: call(args)  # noqa: E731

    def growth(measure, calls=300):
        # A 32 x 32 grid: a lost landscape, texture or array per call comes to megabytes over the run.
        gc.collect()
        before = measure()
        for _ in range(calls):
            once()
        gc.collect()
        return measure() - before

    for _ in range(100):  # the allocator and the interpreter's caches settle first
        once()
    assert growth(lambda: len(gc.get_objects())) <= 20, "live Python objects grew"
    if not UNDER_ASAN:  # AddressSanitizer holds freed memory in quarantine
        assert growth(resident_bytes) <= 4 * 1024 * 1024, "resident memory grew"
    tracemalloc.start()
    try:
        once()
        assert growth(lambda: tracemalloc.get_traced_memory()[0]) <= 64 * 1024, "Python-level allocations grew"
    finally:
        tracemalloc.stop()


# ---- threads ------------------------------------------------------------------------------------------

def quiet_landscape(size, river):
    """A landscape whose result does not depend on the shared random generator: slopes stay below
    every angle of repose and plants do not spread, so the random draws change nothing."""
    args = landscape(size, size + 3, steps=3, is_river=river, vegetation_spread_speed=0.0)
    for x in range(size):
        for y in range(size + 3):
            args["_heightmap"][x][y] = 0.02 * ((x * 7 + y * 3) % 5)
    return args


def test_threads_calling_at_once_get_the_results_of_calls_one_at_a_time():
    # The largest is big enough for the phases to run on thread teams of their own.
    cases = [quiet_landscape(size, river) for size in (8, 13, 21, 64) for river in (False, True)]
    with contextlib.redirect_stdout(io.StringIO()):
        alone = [tellon.erode(**args) for args in cases]
        together = [[] for _ in cases]
        errors = []

        def worker(i):
            try:
                for _ in range(3):
                    together[i].append(tellon.erode(**cases[i]))
            except Exception as exc:  # noqa: BLE001
                errors.append(exc)

        threads = [threading.Thread(target=worker, args=(i,)) for i in range(len(cases))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    assert not errors
    for args, want, got in zip(cases, alone, together):
        assert len(got) == 3
        for result in got:
            assert_well_formed(result, args)
            assert result == want


OUTLET_SCRIPT = """
import contextlib, hashlib, io, sys
import numpy as np
sys.path.insert(0, sys.argv[1])
from conftest import make_args
import tellon

# One row outside the outlet strip and one inside it, wide enough for the strip to be cleared
# by a team of threads.
size_x, size_y = 2**17, 2
args = make_args(size_x, size_y, steps=2, is_river=True, source_height=1.0, delta_t=0.5)
for x in range(size_x):
    args["_water"][x] = [0.25 + 0.001 * (x % 7), 0.5]
    args["_heightmap"][x] = [0.01 * (x % 3), 0.0]
with contextlib.redirect_stdout(io.StringIO()):
    result = tellon.erode(**args)
digest = hashlib.sha256()
for item in result:
    digest.update(np.asarray(item, dtype=np.float64).tobytes())
print(digest.hexdigest())
"""


def test_outlet_loop_result_does_not_depend_on_the_number_of_threads():
    tests = str(pathlib.Path(__file__).parent)

    def digest(threads):
        env = dict(os.environ, OMP_NUM_THREADS=str(threads))
        run = subprocess.run([sys.executable, "-c", OUTLET_SCRIPT, tests], env=env, capture_output=True, text=True)
        assert run.returncode == 0, run.stderr
        return run.stdout.strip()

    assert digest(1) == digest(8)
