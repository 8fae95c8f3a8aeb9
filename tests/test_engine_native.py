"""The engine: a landscape advanced in native memory gives, bit for bit, what erode gives on the same
state, at any thread count, on every SIMD path, in parts or at once, with its own random stream."""
import json
import os
import pathlib
import signal
import subprocess
import sys
import threading
import weakref

import numpy as np
import pytest
import tellon
from tellon_landscape import Landscape, Rates, generate, run
from tellon_landscape._engine import Simulation as NativeSimulation
from tellon_landscape._engine import from_erode_arguments, state_lists
from tellon_landscape.actions import Actions
from tellon_landscape.engine import Simulation, check_native_lists
from tellon_landscape.erode_lists import ARGUMENT_NAMES, erode_arguments
from tellon_landscape.errors import InvalidInputError, LandscapeHandedOverError
from tellon_landscape.fields import TOTALS
from tellon_landscape.random_stream import RandomStream, call_with_stream
from tellon_landscape.reference import ReferenceSimulation
from tellon_landscape.timeseries import MemorySeries
from tellon_landscape.state import CELL_FIELDS

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from conftest import UNDER_ASAN  # noqa: E402
from test_golden import first_difference  # noqa: E402

GOLDEN = sorted((HERE / "data" / "golden").glob("*.json"))
BUSY = Rates(delta_t=0.05, erosion_constant=4.0, downhill_creep_constant=0.4, vegetation_spread_speed=0.4)


def strip(size_x, size_y):
    """A wet, sloping strip of one row or one column, the river on: every neighbour is the cell itself
    or its one other neighbour across the wrapped edges."""
    base = generate(16, seed=5)
    cut = (slice(0, size_x), slice(0, size_y))
    return Landscape(height=base.height[cut], bedrock=base.bedrock[cut], bedrock_types=base.bedrock_types,
                     topsoil=base.topsoil[cut], subsoil=base.subsoil[cut], vegetation=base.vegetation[cut],
                     water=np.full((size_x, size_y), 0.2), river=True, source_height=0.4)


def wet(size, seed):
    """A generated landscape without the river, under water in patches."""
    land = generate(size, seed=seed, river=False)
    land.water = np.where(land.vegetation > 0.5, 0.3, 0.0)
    return land


def cut(land, size_x, size_y):
    part = (slice(0, size_x), slice(0, size_y))
    arrays = {name: getattr(land, name)[part] for name in CELL_FIELDS}
    return Landscape(**arrays, bedrock_types=land.bedrock_types, river=land.river, source_height=land.source_height)


LANDSCAPES = {
    "river_24": lambda: generate(24, seed=3),
    "wet_20x13": lambda: cut(wet(20, 4), 20, 13),
    "row_1x9": lambda: strip(1, 9),
    "column_9x1": lambda: strip(9, 1),
}


def differences(got, want):
    """Names of the arrays (and the random stream and step) in which two states differ, bit for bit."""
    names = [name for name, array in want.arrays()
             if np.asarray(getattr(got, name)).tobytes() != np.asarray(array).tobytes()]
    if got.random_stream != want.random_stream:
        names.append("random_stream")
    if got.step != want.step:
        names.append("step")
    return names


def texture_differences(got, want):
    return [name for name, array in want.items() if getattr(got, name).tobytes() != array.tobytes()]


@pytest.mark.parametrize("threads", [1, 3, 4, 15])
@pytest.mark.parametrize("name", sorted(LANDSCAPES))
def test_advance_equals_erode_on_every_array(name, threads):
    land = LANDSCAPES[name]()
    want = run(land, BUSY, steps=4, seed=7)
    simulation = Simulation(land, BUSY, seed=7, threads=threads)
    simulation.advance(4)
    assert differences(simulation.landscape(), want.state) == []
    assert texture_differences(simulation.textures(), want.textures) == []
    assert simulation.step == land.step + 4


def test_advance_in_parts_equals_advance_at_once_also_through_a_landscape():
    land = generate(20, seed=2)
    whole = Simulation(land, BUSY)
    whole.advance(5)
    parts = Simulation(land, BUSY, threads=2)
    parts.advance(2)
    parts.advance(0)
    parts.load(parts.landscape())
    parts.advance(1)
    parts.release_workspace()
    parts.advance(2)
    assert differences(parts.landscape(), whole.landscape()) == []
    assert parts.totals == whole.totals


def some_actions(land, which):
    """Actions on `land`: numbers, grids, a held base level on part of the grid, outlets and a sea."""
    shape = land.height.shape
    cells = np.arange(land.height.size, dtype=np.float64).reshape(shape)
    level = np.full(shape, np.nan)
    level[:, -2:] = land.height[:, -2:] - 0.05
    edge = np.zeros(shape, bool)
    edge[0, :] = edge[:, 0] = True
    every = dict(rain=0.003 + 0.001 * np.sin(cells), uplift=0.002, base_level=level,
                 evaporation=0.0015 * (1 + np.cos(cells)), outlets=edge,
                 sea_level=float(np.quantile(land.height, 0.2)),
                 sea_map=np.where(cells % 3 == 0, np.nan, float(np.quantile(land.height, 0.3))))
    chosen = every if which == "all" else {name: every[name] for name in which.split("+")}
    if "sea_map" in chosen:
        chosen["sea_level"] = chosen.pop("sea_map")
    return Actions.checked(land, **chosen)


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("which", ["rain", "uplift+outlets", "base_level+evaporation", "sea_level", "sea_map", "all"])
def test_actions_inside_the_step_loop_equal_actions_between_erode_calls(which, threads):
    land = generate(20, seed=8)
    land.water = np.where(land.vegetation > 0.6, 0.2, 0.0)
    actions = some_actions(land, which)
    reference = ReferenceSimulation(land, BUSY, seed=2, actions=actions)
    simulation = Simulation(land, BUSY, seed=2, threads=threads, actions=actions)
    for steps in (2, 1):
        reference.advance(steps)
        simulation.advance(steps)
    assert differences(simulation.landscape(), reference.landscape()) == []
    assert texture_differences(simulation.textures(), reference.textures()) == \
        ["velocity"]  # erode returns no velocities: each call of the reference starts from the first ones
    river = {key: value for key, value in simulation.totals.items() if key.startswith("river_")}
    assert {**reference.totals, **river} == simulation.totals
    assert all(value != 0.0 for key, value in simulation.totals.items() if key in which or which == "all")


def test_actions_changed_between_advances_act_from_the_next_step():
    land = generate(16, seed=3)
    reference = ReferenceSimulation(land, BUSY)
    simulation = Simulation(land, BUSY, threads=2)
    for actions in (some_actions(land, "rain"), None, some_actions(land, "all")):
        reference.actions = simulation.actions = actions if actions is not None else Actions()
        reference.advance(2)
        simulation.advance(2)
    assert differences(simulation.landscape(), reference.landscape()) == []
    assert {key: simulation.totals[key] for key in reference.totals} == reference.totals


def test_the_state_held_stays_unmarked_and_load_writes_a_landscape_back():
    land = generate(16, seed=4)
    simulation = Simulation(land)
    simulation.advance(2)
    first = simulation.landscape()
    assert (first.dry_mark < 0).any()
    simulation.textures()
    assert differences(simulation.landscape(), first) == []  # neither reading marks the state held
    start = land.copy()
    start.random_stream = RandomStream.seeded(0)  # where a landscape without a stream starts
    simulation.load(start)
    assert differences(simulation.landscape(), start) == ["dry_mark"]  # start has no marks
    simulation.advance(2)
    assert differences(simulation.landscape(), first) == []


VIEWED = ["height", "wetness", "vegetation", "flow", "previous_water", "sediment", "regolith", "topsoil", "subsoil",
          "bedrock"]
# The velocities a simulation reports are those of the state loaded, which it holds itself.
REPORTED_VELOCITIES = ["velocity_x", "velocity_y"]


def address(array):
    return array.__array_interface__["data"][0]


@pytest.mark.parametrize("name", VIEWED + REPORTED_VELOCITIES)
def test_get_hands_out_the_state_itself_read_only_and_following_every_step(name):
    land = generate(16, seed=4)
    simulation = Simulation(land, BUSY, threads=2)
    view = simulation.get(name)
    assert address(simulation.get(name)) == address(view)
    assert view.dtype == np.float64 and view.shape == getattr(land, name).shape
    assert not view.flags.writeable
    with pytest.raises(ValueError):
        view[0, 0] = 1.0
    with pytest.raises(ValueError):
        view.flags.writeable = True
    # One step, then three: a field kept in two grids that change places would show the old one.
    for steps in (1, 3):
        simulation.advance(steps)
        assert view.tobytes() == getattr(simulation.landscape(), name).tobytes()
        assert address(simulation.get(name)) == address(view)
    simulation.load(land)
    assert view.tobytes() == getattr(land, name).tobytes()


def test_a_view_keeps_the_state_alive_and_the_other_fields_are_copies():
    land = generate(12, seed=2)
    simulation = Simulation(land, BUSY)
    simulation.advance(2)
    want = simulation.landscape()
    height = simulation.get("height")
    bedrock = simulation.get("bedrock", writable=True)
    water = simulation.get("water")
    water[...] = 7.0
    assert simulation.get("water").tobytes() == want.water.tobytes()
    del simulation
    assert height.tobytes() == want.height.tobytes()
    bedrock[...] = 2.5  # the memory is still the state's, which the view keeps
    assert (bedrock == 2.5).all() and height.tobytes() == want.height.tobytes()


def wet_moving(size=20):
    """A landscape with water, sediment and regolith on the move, under rain: every field a step reads."""
    land = wet(size, 6)
    land.sediment[..., 0] = 0.01
    land.regolith[..., 1] = 0.02
    return land, Actions.checked(land, rain=0.01)


def changed(array):
    """A change of every value of `array` (a few of them set apart), as a caller would write it."""
    return array * 1.0625 + np.where(np.arange(array.size).reshape(array.shape) % 7 == 0, 0.125, 0.0)


@pytest.mark.parametrize("name", ["height", "bedrock", "sediment", "regolith"])
def test_a_change_written_into_a_writable_view_is_the_change_load_makes(name):
    land, rain = wet_moving()
    written, loaded = (Simulation(land, BUSY, threads=3, actions=rain) for _ in range(2))
    view = written.get(name, writable=True)
    # After one step the water grids are back in their home after a swap with the workspace's.
    for simulation in (written, loaded):
        simulation.advance(1)
    view[...] = changed(view)
    state = loaded.landscape()
    setattr(state, name, changed(getattr(state, name)))
    loaded.load(state)
    assert written.get(name).tobytes() == loaded.get(name).tobytes()
    for simulation in (written, loaded):
        simulation.advance(3)
    assert differences(written.landscape(), loaded.landscape()) == []
    assert written.totals == loaded.totals
    # load() sets the velocities back to those of the landscape loaded; a write leaves them be.
    assert [n for n in texture_differences(written.textures(), loaded.textures()) if n != "velocity"] == []


@pytest.mark.parametrize("name", ["wetness", "vegetation", "flow", "previous_water", "water", "topsoil", "velocity_x"])
def test_only_the_fields_a_step_reads_as_they_lie_are_lent_for_writing(name):
    simulation = Simulation(generate(8, seed=1), BUSY)
    with pytest.raises(InvalidInputError, match=f"{name}.*cannot be written in place"):
        simulation.get(name, writable=True)
    view = simulation._native.view(name)
    if view is not None:
        with pytest.raises(ValueError, match=f"{name}: the state lends this field read-only"):
            simulation._native.view(name, True)


def test_a_landscape_lent_the_state_holds_its_memory_and_the_simulation_stops_there():
    land, rain = wet_moving(16)
    simulation = Simulation(land, BUSY, threads=2, actions=rain)
    simulation.advance(3)
    copied, textures = simulation.landscape(), simulation.textures()
    lent = simulation.landscape(lend=True)
    assert differences(lent, copied) == []
    for name in VIEWED:
        array = getattr(lent, name)
        assert address(array) == address(simulation.get(name)) and array.flags.writeable, name
    assert texture_differences(simulation.textures(), textures) == []
    with pytest.raises(RuntimeError, match="lent its grids to a landscape"):
        simulation.advance(1)
    with pytest.raises(RuntimeError, match="lent its grids to a landscape"):
        simulation.load(land)
    lent.height[0, 0] = 99.0  # the landscape's now: the simulation shows it
    assert simulation.get("height")[0, 0] == 99.0
    del simulation
    assert lent.height[0, 0] == 99.0 and differences(lent, copied) == ["height"]


ENGINE_UNDER_LIMIT = """
import resource
from tellon_landscape import generate, run
from tellon_landscape.errors import GridTooLargeError

land = generate(256, seed=1)
with open("/proc/self/status") as status:
    vm_size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (vm_size + 16 * 2**20, resource.RLIM_INFINITY))
try:
    run(land, steps=1)
    print("ran")
except GridTooLargeError as error:
    print(error)
"""


@pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer reserves more address space than any limit leaves")
def test_an_engine_larger_than_the_memory_left_is_refused_before_its_grids_are_made():
    """256 x 256 cells of six layers take about 30 MB of grids and work buffers; with 16 MB left the run
    is refused in a sentence instead of failing (or being killed) half-way through."""
    done = subprocess.run([sys.executable, "-c", ENGINE_UNDER_LIMIT], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("state: the engine's grids and work buffers for 65536 cells of 6 layers would "
                                  "take about 29.9 MB, more than the ")


def test_the_state_run_returns_is_the_engines_memory_and_equals_a_copy():
    land, rain = wet_moving(16)
    result = run(land, BUSY, steps=3, actions=rain, threads=2)
    simulation = Simulation(land, BUSY, threads=2, actions=rain)
    simulation.advance(3)
    assert differences(result.state, simulation.landscape()) == []
    assert texture_differences(result.textures, simulation.textures()) == []
    for name in VIEWED:
        base = getattr(result.state, name).base
        assert isinstance(base, NativeSimulation), name


def handed_over_refuses_every_use(land):
    for use in (lambda: land.height, lambda: land.copy(), lambda: setattr(land, "height", None),
                lambda: run(land, steps=1), lambda: dict(land.arrays())):
        with pytest.raises(LandscapeHandedOverError, match="handed over to a run"):
            use()


# How a run is made: on the engine, on the engine recording a series, and through erode.
CONSUMING_RUNS = {
    "engine": {},
    "recorded": {"store": "memory", "record_every": 2},
    "erode": {"erode": tellon.erode},
}


@pytest.mark.parametrize("path", sorted(CONSUMING_RUNS))
def test_a_run_handed_its_landscape_gives_what_a_run_on_it_gives_and_the_landscape_is_gone(path):
    land, rain = wet_moving(16)
    options = dict(CONSUMING_RUNS[path])
    if options.get("store") == "memory":
        options["store"] = MemorySeries()
    kept = run(land, BUSY, steps=3, actions=rain, threads=2, **options)
    options["store"] = MemorySeries() if "store" in options else None
    taken = run(land, BUSY, steps=3, actions=rain, threads=2, consume=True, **options)
    assert differences(taken.state, kept.state) == []
    assert texture_differences(taken.textures, kept.textures) == []
    handed_over_refuses_every_use(land)


def test_a_simulation_handed_a_landscape_frees_each_field_as_it_reads_it_and_keeps_the_velocities():
    land, rain = wet_moving(16)
    copied = Simulation(land, BUSY, threads=3, actions=rain)
    fields = {name: weakref.ref(getattr(land, name)) for name in CELL_FIELDS}
    taken = Simulation(land, BUSY, threads=3, actions=rain, consume=True)
    alive = sorted(name for name, ref in fields.items() if ref() is not None)
    assert alive == ["velocity_x", "velocity_y"]
    assert all(taken.get(name).base is fields[name]() for name in alive)
    handed_over_refuses_every_use(land)
    copied.advance(2)
    taken.advance(2)
    assert differences(taken.landscape(), copied.landscape()) == []


@pytest.mark.parametrize("arguments, error", [
    (dict(rates="fast"), InvalidInputError),
    (dict(seed=-1), InvalidInputError),
    (dict(actions=Actions(rain=np.ones((3, 3)))), InvalidInputError),
])
def test_a_landscape_whose_run_is_refused_stays_as_it_was(arguments, error):
    land, _ = wet_moving(16)
    before = land.copy()
    with pytest.raises(error):
        Simulation(land, consume=True, **arguments)
    with pytest.raises(error):
        run(land, consume=True, **arguments)
    assert differences(land, before) == []


@pytest.mark.parametrize("case", GOLDEN, ids=[p.stem for p in GOLDEN])
def test_golden_cases_through_the_engine(case):
    """erode's own argument sets (cells of different layer counts among them), read as erode reads them."""
    data = json.loads(case.read_text())
    args = data["args"]
    simulation = from_erode_arguments(RandomStream.seeded(0).state, **args)  # the sequence of srand(1)
    simulation.advance(args["steps"], None)
    assert first_difference(list(simulation.result()), data["result"]) is None


SIMD_SCRIPT = """
import sys
sys.path.insert(0, sys.argv[1])
from test_engine_native import LANDSCAPES, BUSY, differences, texture_differences
from tellon_landscape import run
from tellon_landscape.engine import Simulation
for name, make in sorted(LANDSCAPES.items()):
    land = make()
    want = run(land, BUSY, steps=3, seed=1)
    simulation = Simulation(land, BUSY, seed=1, threads=3)
    simulation.advance(3)
    print(name, differences(simulation.landscape(), want.state), texture_differences(simulation.textures(), want.textures))
"""


@pytest.mark.parametrize("simd", ["none", "sse2", "avx2"])
def test_advance_equals_erode_on_every_simd_path(simd):
    env = dict(os.environ, TELLON_SIMD=simd)
    out = subprocess.run([sys.executable, "-c", SIMD_SCRIPT, str(HERE)], env=env, capture_output=True, text=True,
                         check=True)
    assert out.stdout.splitlines() == [f"{name} [] []" for name in sorted(LANDSCAPES)]


def seeded_runs(seeds, in_threads, disturb=False):
    """The states of one simulation per seed after 4 steps, run in threads of their own or one after the
    other; with `disturb`, raw erode calls draw from the process's generator meanwhile."""
    land = generate(24, seed=9)
    simulations = [Simulation(land, BUSY, seed=seed, threads=1) for seed in seeds]
    stop = threading.Event()

    def raw_erode_calls():
        arguments = erode_arguments(land, BUSY, 1)
        while not stop.is_set():
            tellon.erode(*arguments)

    disturber = threading.Thread(target=raw_erode_calls) if disturb else None
    if disturber:
        disturber.start()
    try:
        if in_threads:
            threads = [threading.Thread(target=s.advance, args=(4,)) for s in simulations]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
        else:
            for s in simulations:
                s.advance(4)
    finally:
        stop.set()
        if disturber:
            disturber.join()
    return [s.landscape() for s in simulations]


def test_seeded_simulations_in_threads_equal_sequential_ones_whatever_erode_does_meanwhile(capsys):
    seeds = [1, 2, 3, 4]
    sequential = seeded_runs(seeds, in_threads=False)
    assert len({s.random_stream for s in sequential}) == 4  # the seeds do draw differently
    for states in (seeded_runs(seeds, in_threads=True), seeded_runs(seeds, in_threads=True, disturb=True)):
        assert [differences(got, want) for got, want in zip(states, sequential)] == [[]] * 4
    reference = run(generate(24, seed=9), BUSY, steps=4, seed=3).state
    assert differences(sequential[2], reference) == []


def test_the_engine_leaves_the_process_generator_alone():
    land = generate(16, seed=1)
    before = RandomStream.seeded(11)
    _, after = call_with_stream(before, lambda: Simulation(land, seed=5).advance(3))
    assert after == before


INTERRUPT_SCRIPT = """
import sys
sys.path.insert(0, sys.argv[1])
from test_engine_native import BUSY, differences
from tellon_landscape import generate
from tellon_landscape.engine import Simulation
land = generate(48, seed=2)
simulation = Simulation(land, BUSY, threads=2)
print("advancing", flush=True)
try:
    simulation.advance(1_000_000)
except KeyboardInterrupt:
    done = simulation.step
    again = Simulation(land, BUSY, threads=1)
    again.advance(done)
    print("interrupted", done > 0, differences(simulation.landscape(), again.landscape()), flush=True)
"""


def test_ctrl_c_stops_advance_at_the_last_whole_step():
    # A suite started in the background hands its children SIGINT ignored; the child must have it back.
    child = subprocess.Popen([sys.executable, "-u", "-c", INTERRUPT_SCRIPT, str(HERE)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True,
                             preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        assert child.stdout.readline() == "advancing\n", child.stderr.read()
        import time

        time.sleep(0.3)
        child.send_signal(signal.SIGINT)
        outcome, _ = child.communicate(timeout=60)
    finally:
        child.kill()
        child.wait()
    assert outcome.strip() == "interrupted True []"


def native_arrays(land, **changes):
    arrays = {name: getattr(land, name) for name in CELL_FIELDS if name != "dry_mark"}
    arrays["bedrock_types"] = land.bedrock_types.tolist()
    arrays.update(changes)
    return arrays


def erode_error(land, **changes):
    """What erode raises on the arguments of `land` with some replaced."""
    arguments = dict(zip(ARGUMENT_NAMES, erode_arguments(land, BUSY, 1)))
    arguments.update(changes)
    with pytest.raises(Exception) as raised:
        tellon.erode(**arguments)
    return type(raised.value), str(raised.value)


def native_error(make):
    with pytest.raises(Exception) as raised:
        make()
    return type(raised.value), str(raised.value)


def test_bad_inputs_raise_what_erode_raises():
    land = generate(8, seed=1)
    stream = RandomStream.seeded(0).state
    rates = [*BUSY.erode_values(), land.river, land.source_height]
    # A rate that is no number, a layer type out of range, a grid too large for the model.
    assert native_error(lambda: NativeSimulation([*rates[:2], "fast", *rates[3:]], native_arrays(land), stream)) == \
        erode_error(land, erosion_constant="fast")
    assert native_error(lambda: NativeSimulation(rates, native_arrays(land, bedrock_types=[0, 1, 2, 3, 4, 9]),
                                                 stream)) == erode_error(land, _bedrock_types=[0, 1, 2, 3, 4, 9])
    huge = np.broadcast_to(0.0, (2**15, 2**15))
    size_error = erode_error(land, size_x=2**15, size_y=2**15)
    assert native_error(lambda: NativeSimulation(rates, native_arrays(land, height=huge), stream)) == size_error
    simulation = NativeSimulation(rates, native_arrays(land), stream)
    assert native_error(lambda: simulation.advance(-1, None)) == erode_error(land, steps=-1)


@pytest.mark.parametrize("change, error", [
    (dict(water=np.zeros((8, 7))), "water: expected shape (8, 8), got (8, 7)"),
    (dict(bedrock=np.zeros((8, 8, 5))), "bedrock: expected shape (8, 8, 6), got (8, 8, 5)"),
    (dict(height=np.zeros(8)), "height: expected a 2-D array"),
])
def test_native_arrays_of_the_wrong_shape_are_refused(change, error):
    land = generate(8, seed=1)
    rates = [*BUSY.erode_values(), land.river, land.source_height]
    with pytest.raises(ValueError, match=error.replace("(", r"\(").replace(")", r"\)")):
        NativeSimulation(rates, native_arrays(land, **change), RandomStream.seeded(0).state)


def test_bad_streams_loads_and_names_are_refused():
    land = generate(8, seed=1)
    rates = [*BUSY.erode_values(), land.river, land.source_height]
    broken = (5 * 40 + 3).to_bytes(4, sys.byteorder) + bytes(124)  # a rear position outside the table
    with pytest.raises(ValueError, match="random_state: first word 203"):
        NativeSimulation(rates, native_arrays(land), broken)
    simulation = Simulation(land)
    with pytest.raises(InvalidInputError, match="load: the landscape has 12 x 12 cells"):
        simulation.load(generate(12, seed=1))
    with pytest.raises(InvalidInputError, match="name: 'heights' is not an array of a Landscape"):
        simulation.get("heights")
    with pytest.raises(InvalidInputError, match="threads: expected an integer from 1 to [0-9]+, got 0"):
        Simulation(land, threads=0)
    assert tuple(simulation.totals) == TOTALS


@pytest.mark.parametrize("change, words", [
    (lambda lists: lists["fields"].pop("wetness"), r"fields \{.*\} instead of \{.*'wetness': -1"),
    (lambda lists: lists["fields"].update(bedrock=5), r"fields \{.*'bedrock': 5.*\} instead of"),
    (lambda lists: lists.update(totals=(*lists["totals"][1:], "rain")), r"totals \('evaporation',"),
])
def test_a_native_engine_whose_lists_are_not_the_tables_is_refused(change, words):
    lists = state_lists()
    check_native_lists(lists)
    change(lists)
    with pytest.raises(ImportError, match=words):
        check_native_lists(lists)


def test_totals_count_the_river_source_and_drain():
    land = generate(16, seed=6)
    simulation = Simulation(land)
    simulation.advance(1)
    source = land.source_height - land.water[8, 1]
    drained = land.water[:, 15:].sum()  # nothing reaches the drain before the river acts in the first step
    totals = simulation.totals
    assert totals["river_source"] == source
    assert totals["river_water"] == pytest.approx(drained)
    assert {key for key, value in totals.items() if value} <= {"river_source", "river_water", "river_regolith",
                                                               "river_sediment"}


def test_a_simulation_advancing_in_one_thread_is_not_touched_from_another():
    simulation = Simulation(generate(32, seed=1), BUSY, threads=1)
    worker = threading.Thread(target=simulation.advance, args=(400,))
    worker.start()
    refused = []
    while worker.is_alive() and not refused:
        try:
            simulation.get("height")
        except RuntimeError as error:
            refused.append(str(error))
    worker.join()
    assert refused == ["the simulation is advancing in another thread"]
    assert simulation.step == 400
