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
from conftest import UNDER_ASAN, make_args
from test_robust_support import CallerState, assert_well_formed, call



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


class NotThere(LookupError):
    """The caller's own lookup error: not an IndexError or KeyError, so erode has nothing to add to it."""


class RowRaises:
    def __init__(self, error):
        self.error = error

    def __getitem__(self, index):
        raise self.error


def test_lookup_error_of_the_callers_own_propagates_unchanged():
    boom = NotThere("no such row")
    args = landscape()
    args["_velocity_x"][2] = RowRaises(boom)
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


class Half(float):
    """A float subclass: its conversion warns, naming the converted object's type, after __float__ returns."""


class RemovesItself:
    """A number that takes itself out of its list when read, so that only erode still holds it."""

    def __init__(self, home):
        self.home = home

    def __float__(self):
        self.home.remove(self)
        return Half(0.5)


# Where a self-removing number sits: (name, place(args) -> None).
SELF_REMOVING = {
    "row of _water": lambda a: a["_water"][2].__setitem__(1, RemovesItself(a["_water"][2])),
    "row of _velocity_y": lambda a: a["_velocity_y"][0].__setitem__(0, RemovesItself(a["_velocity_y"][0])),
    "soil entry": lambda a: a["_topsoil"][5].__setitem__(4, RemovesItself(a["_topsoil"][5])),
    "sediment entry": lambda a: a["_sediment"][0].__setitem__(2, RemovesItself(a["_sediment"][0])),
    "regolith entry": lambda a: a["_regolith"][7].__setitem__(0, RemovesItself(a["_regolith"][7])),
    "bedrock entry": lambda a: a["_bedrock"][3].__setitem__(1, RemovesItself(a["_bedrock"][3])),
}


def call_with_self_removing(where):
    args = landscape()
    SELF_REMOVING[where](args)
    with pytest.warns(DeprecationWarning, match="RemovesItself"):
        result, error = call(args)
    # The entry is one number short once it has been read: the call fails if erode still needs it.
    assert error is None or type(error) is IndexError, error
    return "result" if error is None else "IndexError"


@pytest.mark.parametrize("where", SELF_REMOVING)
def test_number_that_removes_itself_from_its_list(where):
    call_with_self_removing(where)


SELF_REMOVING_SCRIPT = """
import sys
sys.path.insert(0, sys.argv[1])
import pytest
from test_robustness import SELF_REMOVING, call_with_self_removing
print(" ".join(call_with_self_removing(where) for where in SELF_REMOVING))
"""


def test_number_that_removes_itself_under_the_debug_allocator():
    # The debug allocator overwrites freed memory: reading the number after its last reference is gone
    # crashes or shows garbage.
    done = run_script(SELF_REMOVING_SCRIPT, PYTHONMALLOC="debug")
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["IndexError", "IndexError", "result", "result", "IndexError", "IndexError"]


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
from conftest import UNDER_ASAN, make_args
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


# AddressSanitizer holds freed memory in quarantine, so resident memory says nothing under it, and the
# counts of Python's objects and allocations are the plain build's: the plain run checks them all.
@pytest.mark.skipif(UNDER_ASAN, reason="resident memory is the sanitizer's there")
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
from conftest import UNDER_ASAN, make_args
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


# ---- fork, thread creation, interrupts ------------------------------------------------------------------

def run_script(script, *arguments, timeout=300, **env):
    """Runs a script of this module's in a fresh interpreter with the tests folder on its path."""
    tests = str(pathlib.Path(__file__).parent)
    return subprocess.run([sys.executable, "-c", script, tests, *arguments], capture_output=True, text=True,
                          env=dict(os.environ, **env), timeout=timeout)


FORK_SCRIPT = """
import contextlib, hashlib, io, multiprocessing, os, select, sys, threading
import numpy as np
sys.path.insert(0, sys.argv[1])
from test_robustness import quiet_landscape
import tellon

how, when, child_runs = sys.argv[2], sys.argv[3], sys.argv[4]
# Large enough for thread teams; the result does not depend on the shared random sequence.
args = quiet_landscape(200, river=True)
HANG = 60

def digest():
    with contextlib.redirect_stdout(io.StringIO()):
        result = tellon.erode(**args)
    hashed = hashlib.sha256()
    for item in result:
        hashed.update(np.asarray(item, dtype=np.float64).tobytes())
    return hashed.hexdigest()

def threads():
    return len(os.listdir("/proc/self/task"))

def engine_digest():
    from tellon_landscape import generate, run
    return hashlib.sha256(run(generate(200, seed=3), steps=3, seed=5, threads=4).state.height).hexdigest()

child_digest = digest if child_runs == "erode" else engine_digest

def in_child(send):
    send.send(child_digest())
    send.close()

def forked_digest():
    receive, send = multiprocessing.Pipe(duplex=False)
    if how == "multiprocessing":
        child = multiprocessing.get_context("fork").Process(target=in_child, args=(send,))
        child.start()
        send.close()
        ready = receive.poll(HANG)
        if not ready:
            child.kill()
        child.join()
    else:
        pid = os.fork()
        if pid == 0:
            try:
                in_child(send)
            finally:
                os._exit(0)
        send.close()
        ready = receive.poll(HANG)
        if not ready:
            os.kill(pid, 9)
        os.waitpid(pid, 0)
    return receive.recv() if ready else "the child hung"

before = threads()
want = digest()
made_a_team = threads() > before
if when == "after a threaded call":
    got = [forked_digest()]
else:
    inside = threading.Event()
    done = threading.Event()

    class StepSignal(io.StringIO):
        def write(self, text):
            if text.startswith("step no. 1"):
                inside.set()
            return len(text)

    def keep_eroding():
        big = quiet_landscape(256, river=True)
        big["steps"] = 40
        while not done.is_set():
            with contextlib.redirect_stdout(StepSignal()):
                tellon.erode(**big)

    worker = threading.Thread(target=keep_eroding)
    worker.start()
    inside.wait(HANG)
    got = [forked_digest() for _ in range(3)]
    done.set()
    worker.join()
if child_runs != "erode":
    want = engine_digest()
print("team" if made_a_team else "no-team", *(g == want or g for g in got))
"""


@pytest.mark.parametrize("child_runs", ["erode", "the engine"])
@pytest.mark.parametrize("when", ["after a threaded call", "while another thread is in erode"])
@pytest.mark.parametrize("how", ["multiprocessing", "os.fork"])
def test_forked_child_completes_its_call(how, when, child_runs):
    # The runtime's worker threads are not copied into a child; the child must neither wait for them
    # nor for a turn that a thread it does not have was holding, whichever module ran the parent's team.
    done = run_script(FORK_SCRIPT, how, when, child_runs)
    assert done.returncode == 0, done.stderr
    team, *results = done.stdout.split()
    assert results and all(r == "True" for r in results), done.stdout
    if team == "no-team":
        pytest.skip("the machine was too busy for a thread team: nothing was left behind by the fork")


@pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer reserves more address space than any limit leaves")
def test_threads_that_cannot_be_created_leave_the_call_on_fewer_threads():
    # Workers of a gigabyte of stack each cannot fit under the limit: the outlet strip, wide enough for
    # a team, is then cleared on the calling thread alone, with the same result.
    limited = OUTLET_SCRIPT.replace("with contextlib.redirect_stdout", """import resource
def vm_size():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (vm_size() + 768 * 2**20, resource.RLIM_INFINITY))
with contextlib.redirect_stdout""", 1)
    alone = run_script(OUTLET_SCRIPT, OMP_NUM_THREADS="1")
    squeezed = run_script(limited, OMP_STACKSIZE="1G")
    assert alone.returncode == 0 and squeezed.returncode == 0, squeezed.stderr
    assert squeezed.stdout == alone.stdout


def test_memory_error_of_the_interpreter_gets_a_message():
    class NoMemory:
        def __float__(self):
            raise MemoryError

    args = landscape()
    args["_water"][1][2] = NoMemory()
    _, error = call(args)
    assert type(error) is MemoryError
    assert str(error) == "not enough memory for the grids of this landscape"


INTERRUPT_SCRIPT = """
import contextlib, io, sys
sys.path.insert(0, sys.argv[1])
from conftest import UNDER_ASAN, make_args
import tellon

# Tuples for soil entries: every cell is read through the interpreter, the slowest way in.
side = int(sys.argv[2])
args = make_args(side, side, steps=0)
for name in ("_sediment", "_topsoil", "_subsoil"):
    args[name] = [tuple(entry) for entry in args[name]]

class Announce(io.StringIO):
    def write(self, text):
        if text == "starting erosion...":
            sys.__stdout__.write("reading\\n")
            sys.__stdout__.flush()
        return len(text)

try:
    with contextlib.redirect_stdout(Announce()):
        tellon.erode(**args)
    print("finished")
except KeyboardInterrupt:
    print("interrupted")
"""


def test_ctrl_c_interrupts_the_reading_of_a_large_input():
    import signal
    import time

    tests = str(pathlib.Path(__file__).parent)
    # Under AddressSanitizer every Python float of a 1024 x 1024 input costs several times its size (the
    # child peaks near 3.7 GB, beside the other workers' children); 512 x 512 still reads for over a second.
    side = "512" if UNDER_ASAN else "1024"
    # A suite started in the background hands its children SIGINT ignored; the child must have it back.
    child = subprocess.Popen([sys.executable, "-u", "-c", INTERRUPT_SCRIPT, tests, side], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True,
                             preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        if child.stdout.readline() != "reading\n":
            pytest.fail(f"the child ended before reading (exit status {child.wait()}): {child.stderr.read()}")
        time.sleep(0.2)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        outcome = child.stdout.readline().strip()
        delay = time.monotonic() - sent
    finally:
        child.kill()
        child.wait()
    assert outcome == "interrupted"
    # Reading the rest of the grid cell by cell takes seconds; a check every few rows answers
    # in milliseconds. The bound leaves room for a loaded machine.
    assert delay < 1.0, f"KeyboardInterrupt came {delay:.2f} s after SIGINT"
