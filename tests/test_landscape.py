"""The companion package: conversions to and from erode, storage, generator, demo."""
import contextlib
import gc
import io
import os
import re
import subprocess
import sys

import numpy as np
import pytest

from tellon_landscape import (
    ARGUMENT_NAMES, Landscape, Rates, erode_arguments, from_result, generate, load, run, save,
)
from tellon_landscape.erode_lists import state_from_result
from tellon_landscape.errors import InvalidInputError, LandscapeHandedOverError, TellonLandscapeError
from tellon_landscape.progress import ProgressBar
from tellon_landscape.source_grid import SourceGrid
from tellon_landscape.summary import river_path, river_reaches_drain
from tellon_landscape.random_stream import call_with_stream, starting_stream

SX, SY, LAYERS = 4, 3, 2


def cell_code(x, y, k=0):
    """A value that names its cell and component, so misplaced entries show."""
    return 100.0 * x + 10.0 * y + k + 0.5


@pytest.fixture
def state():
    """A 4 x 3 state whose every entry names its position; water dry in one cell."""
    def field(*trailing):
        shape = (SX, SY, *trailing)
        index = np.indices(shape)
        extra = index[2] if trailing else 0
        return 100.0 * index[0] + 10.0 * index[1] + extra + 0.5
    arrays = {name: field() for name in
              ("height", "water", "previous_water", "velocity_x", "velocity_y", "wetness", "vegetation")}
    arrays["water"][1, 2] = 0.0
    return Landscape(bedrock=field(LAYERS), bedrock_types=[2, 0], topsoil=field(5), subsoil=field(5),
                     sediment=field(5), regolith=field(2), flow=field(4), river=True, source_height=0.75,
                     step=7, **arrays)


def layout_erode(*args):
    """Stands in for erode with steps = 0, built from the documented layout alone:
    returns the state it was given, dry cells marked -1, and textures whose
    pixel of cell (x, y) holds (x, y, texture number, 1)."""
    a = dict(zip(ARGUMENT_NAMES, args))
    sx, sy = a["size_x"], a["size_y"]
    print("tellon version = 23")
    for step in range(a["steps"]):
        sys.stdout.write("step no. ")  # print may hand a line over in pieces
        sys.stdout.write(str(step))
        sys.stdout.write("\n")
    water = [[w if w > 0 else -1.0 for w in column] for column in a["_water"]]

    def texture(number):
        flat = [0.0] * (4 * sx * sy)
        for x in range(sx):
            for y in range(sy):
                flat[4 * (y * sx + x):4 * (y * sx + x) + 4] = [x, y, number, 1.0]
        return flat

    return (a["_heightmap"], water, a["_previous_water"], a["_sediment"], a["_flow"], a["_regolith"],
            a["_topsoil"], a["_subsoil"], a["_bedrock"], a["_bedrock_types"], a["_wet"], a["_vegetation"],
            texture(0), texture(1), texture(2), tuple(texture(3 + k) for k in range(4)),
            tuple(texture(7 + k) for k in range(3)), texture(10), texture(11))


def assert_same_state(got, want, skip=()):
    for name, array in want.arrays():
        if name not in skip:
            assert getattr(got, name).dtype == array.dtype, name
            assert getattr(got, name).tobytes() == array.tobytes(), name
    assert (got.river, got.source_height, got.step) == (want.river, want.source_height, want.step)


# Conversions

def test_arguments_follow_erode_layout(state):
    args = dict(zip(ARGUMENT_NAMES, erode_arguments(state, Rates(), 5)))
    assert len(args) == 28
    assert args["steps"] == 5 and args["size_x"] == SX and args["size_y"] == SY
    assert (args["is_river"], args["source_height"]) == (True, 0.75)
    assert args["delta_t"] == Rates().delta_t and args["soilification_speed"] == Rates().soilification_speed
    lists = [name for name in ARGUMENT_NAMES if name.startswith("_")]
    assert all(type(args[name]) is list for name in lists)
    assert args["_bedrock_types"] == [2, 0] and type(args["_bedrock_types"][0]) is int
    for x in range(SX):
        for y in range(SY):
            flat = x + SX * y
            assert args["_heightmap"][x][y] == args["_velocity_y"][x][y] == cell_code(x, y)
            assert list(args["_flow"][x][y]) == [cell_code(x, y, k) for k in range(4)]
            for name, width in (("_sediment", 5), ("_topsoil", 5), ("_regolith", 2), ("_bedrock", LAYERS)):
                assert list(args[name][flat]) == [cell_code(x, y, k) for k in range(width)], name


def test_result_converts_back_to_the_same_state(state):
    new, textures = from_result(layout_erode(*erode_arguments(state, Rates(), 0)), state)
    assert_same_state(new, state, skip={"dry_mark"})
    assert new.dry_mark[1, 2] == -1.0 and new.water[1, 2] == 0.0
    assert np.count_nonzero(new.dry_mark) == 1
    y, x = np.indices((SY, SX))
    for number, (name, texture) in enumerate(textures.items()):
        assert texture.shape == (SY, SX, 4), name
        assert (texture[..., 0] == x).all() and (texture[..., 1] == y).all(), name
        assert (texture[..., 2] == number).all() and (texture[..., 3] == 1).all(), name


def test_run_counts_steps_and_keeps_velocities(state, capsys):
    before = state.copy()
    drawn = io.StringIO()
    bar = ProgressBar(total=10, stream=drawn, enabled=True)
    first = run(state, Rates(), 4, progress=bar, erode=layout_erode)
    assert bar.done == 4
    second = run(first.state, Rates(), 6, progress=bar, erode=layout_erode)
    bar.close()
    assert bar.done == 10 and re.search(r"\b10/10 \[.*steps/s\]", drawn.getvalue())
    assert second.state.step == state.step + 10
    assert second.messages == ["tellon version = 23"]
    assert "step no." not in capsys.readouterr().out
    assert second.state.velocity_x.tobytes() == state.velocity_x.tobytes()
    assert_same_state(state, before)

    run(state, Rates(), 2, raw_output=True, erode=layout_erode)
    assert capsys.readouterr().out.splitlines()[-2:] == ["step no. 0", "step no. 1"]


@pytest.mark.parametrize("collecting", [True, False])
def test_run_gives_the_garbage_collector_back_as_it_was(state, collecting):
    def failing_erode(*args):
        raise RuntimeError("erode failed")

    was = gc.isenabled()
    try:
        gc.enable() if collecting else gc.disable()
        run(state, Rates(), 2, erode=layout_erode)
        assert gc.isenabled() == collecting
        with pytest.raises(RuntimeError, match="erode failed"):
            run(state, Rates(), 2, erode=failing_erode)
        assert gc.isenabled() == collecting
    finally:
        gc.enable() if was else gc.disable()


def test_real_erode_without_steps_returns_the_state_it_was_given():
    """erode of 0 steps marks the dry cells and changes nothing else; a run of 0 steps changes nothing."""
    tellon = pytest.importorskip("tellon")
    start = generate(16, seed=3)
    start.water[5:9, 2:6] = 0.3
    with contextlib.redirect_stdout(io.StringIO()):
        marked, _ = from_result(tellon.erode(*erode_arguments(start, Rates(), 0)), start)
    assert_same_state(marked, start, skip={"dry_mark"})
    dry = start.water == 0
    assert (marked.dry_mark[dry] < 0).all() and (marked.dry_mark[~dry] == 0).all()
    for erode in (None, tellon.erode):
        assert_same_state(run(marked, Rates(), 0, erode=erode).state, marked)


def test_real_erode_leaves_the_state_it_ran_from_untouched():
    """erode reads the rows of the state's arrays in place; what it changes are its own copies."""
    pytest.importorskip("tellon")
    start = generate(16, seed=3)
    kept = start.copy()
    result = run(start, Rates(), 5)
    assert result.state.height.tobytes() != start.height.tobytes()
    assert_same_state(start, kept)


def as_plain_lists(value):
    """An argument with every NumPy row turned into lists of Python floats."""
    if isinstance(value, np.ndarray):
        return value.tolist()
    if isinstance(value, list):
        return [as_plain_lists(item) for item in value]
    return value


def test_rows_give_the_same_bits_as_lists_of_floats():
    pytest.importorskip("tellon")
    import tellon
    start = generate(20, seed=6)
    through_run = run(start, Rates(), 6, seed=2)
    plain = [as_plain_lists(a) for a in erode_arguments(start, Rates(), 6)]
    with contextlib.redirect_stdout(io.StringIO()):
        result, stream = call_with_stream(starting_stream(None, 2), lambda: tellon.erode(*plain))
    state, textures = from_result(result, start)
    state.random_stream = stream
    assert through_run.state.water.any()
    state.step = through_run.state.step
    assert_same_state(through_run.state, state)
    for (name, got), (_, want) in zip(through_run.textures.items(), textures.items()):
        assert got.tobytes() == want.tobytes(), name


def test_chunked_runs_match_one_long_call():
    """The state carried between calls, random stream included, is all erode needs to go on."""
    pytest.importorskip("tellon")
    start = generate(24, seed=4)
    whole = run(start, Rates(), 12).state
    chunked = start
    for steps in (5, 7):
        chunked = run(chunked, Rates(), steps).state
    assert whole.water.any()
    assert_same_state(chunked, whole)


# Storage

def test_npz_round_trip_is_bit_exact(state, tmp_path):
    state.height[0, 0] = -0.0
    state.water[2, 1] = np.nan
    state.flow[3, 2, 1] = np.nextafter(1.0, 2.0)
    path = tmp_path / "land.npz"
    save(path, state)
    assert_same_state(load(path), state)


# Generator

def test_generator_is_reproducible():
    a, b = generate(24, 20, seed=11), generate(24, 20, seed=11)
    assert_same_state(a, b)
    assert generate(24, 20, seed=12).height.tobytes() != a.height.tobytes()


def test_generated_columns_add_up_and_keep_rock():
    land = generate(48, seed=5)
    base = land.height - land.bedrock.sum(axis=2) - land.soil_depth()
    assert np.ptp(base) < 1e-9
    assert ((land.bedrock > 0).any(axis=2)).all()
    assert set(land.bedrock_types[np.unique(land.exposed_layer())].tolist()) == {0, 1, 2}
    assert land.river and land.water.sum() == 0
    steep = np.hypot(*np.gradient(land.height)) > 0.6
    assert land.soil_depth()[steep].mean() < 0.5 * land.soil_depth()[~steep].mean()


@pytest.mark.parametrize("size", [16, 48, 192])
def test_generated_valley_falls_from_the_source_through_the_drain_rows(size):
    """No ramp at the drain rows and no pond on the way: the lowest cell of each
    row falls from the source's row to the last row; the head wall above the
    source climbs back to a crest higher than the source."""
    for seed in range(3):
        land = generate(size, seed=seed)
        lowest = land.height.min(axis=0)
        source_row = size // 16
        assert (np.diff(lowest[source_row:]) < 0).all(), seed
        assert lowest[:source_row].max(initial=lowest[source_row]) >= lowest[source_row], seed


RIVER_RUN = """
import sys
from tellon_landscape import generate, run
from tellon_landscape.summary import river_reaches_drain
land = run(generate(192, seed=int(sys.argv[1])), steps=400).state
print(river_reaches_drain(land))
"""


def test_demo_river_reaches_the_drain_for_seeds_0_to_9():
    """The demo's default landscape (192 x 192, 400 steps) for ten seeds, run side by side."""
    pytest.importorskip("tellon")
    environment = dict(os.environ, OMP_NUM_THREADS="1")
    runs = [subprocess.Popen([sys.executable, "-c", RIVER_RUN, str(seed)], stdout=subprocess.PIPE, text=True,
                             env=environment) for seed in range(10)]
    outcome = {seed: process.communicate(timeout=300)[0].strip() for seed, process in enumerate(runs)}
    assert outcome == {seed: "True" for seed in range(10)}


def test_river_path_follows_wet_cells_across_the_wrap():
    land = generate(16, seed=0)
    source = (8, 1)
    land.water[8, [1, 0, 15]] = 0.2   # source, then up across the wrap into the drain row 15
    land.water[3, 5] = 0.2            # wet but apart
    path = river_path(land)
    assert {tuple(cell) for cell in np.argwhere(path)} == {(8, 1), (8, 0), (8, 15)}
    assert river_reaches_drain(land) is False   # the row above the drain, 14, stays dry
    land.water[8, 14] = 0.2
    assert river_reaches_drain(land) is True
    land.water[source] = 0.0   # a source emptied by the step's flow is refilled by the next
    assert river_reaches_drain(land) is True
    land.river = False
    assert not river_path(land).any()


# Validation

@pytest.mark.parametrize("change, message", [
    (dict(water=np.zeros((SY, SX))), r"water: expected shape \(4, 3\) = \(size_x, size_y\), got \(3, 4\)"),
    (dict(sediment=np.zeros((SX, SY, 4))),
     r"sediment: expected shape \(4, 3, 5\) = \(size_x, size_y, 5 soil components\), got \(4, 3, 4\)"),
    (dict(flow=np.zeros((SX, SY))), r"flow: expected shape \(4, 3, 4\) = \(size_x, size_y, 4 directions\)"),
    (dict(bedrock_types=[0, 1, 2]),
     r"bedrock: expected shape \(4, 3, 3\) = \(size_x, size_y, n_layers\), got \(4, 3, 2\)"),
    (dict(bedrock_types=[0, 3]), r"bedrock_types: layer 1 has type 3; types are 0, 1 or 2"),
    (dict(height=np.zeros(SX)), r"height: expected a 2-D array of shape \(size_x, size_y\)"),
    (dict(vegetation=[["lush"] * SY] * SX), r"vegetation: expected a rectangular array of numbers"),
])
def test_validation_names_the_array_and_the_shape(change, message):
    arguments = dict(height=np.zeros((SX, SY)), bedrock=np.ones((SX, SY, 2)), bedrock_types=[0, 1])
    arguments.update(change)
    with pytest.raises(InvalidInputError, match=message):
        Landscape(**arguments)


@pytest.mark.companion_only
@pytest.mark.parametrize("call, message", [
    (lambda: generate(3), r"generate: sizes must be at least 4, got 3 x 3"),
    (lambda: Landscape(np.zeros((3, 3)), np.ones((3, 3, 1)), [0], source_grid=SourceGrid(pad=2)), r"source_grid: a pad of 2 cells"),
    (lambda: SourceGrid.from_text(np.array("[1, 2]")), r"not a source grid \(JSON list, not an object\)"),
    (lambda: SourceGrid.from_text(np.array('{"edges": "bent"}')), r"not a source grid: edges is 'bent'"),
    (lambda: SourceGrid.from_text(np.array('{"edges": "wrap", "transform": [1, 0, 0]}')),
     r"not a source grid: transform is \[1, 0, 0\], expected 6 finite coefficients"),
    (lambda: state_from_result((0,) * 12, generate(8)), r"erode result: expected 19 items, got 12"),
])
def test_user_errors_are_the_companions_own_and_value_errors(call, message):
    with pytest.raises(TellonLandscapeError, match=message) as caught:
        call()
    assert isinstance(caught.value, ValueError)


@pytest.mark.companion_only
def test_a_landscape_kept_in_part_holds_copies_of_its_arrays_and_refuses_the_others(state):
    part = state.keeping(["height", "sediment"])
    assert part.height.tobytes() == state.height.tobytes() and part.sediment.tobytes() == state.sediment.tobytes()
    assert not np.shares_memory(part.height, state.height)
    assert (part.step, part.size_x, part.size_y, part.source_grid) == (state.step, SX, SY, state.source_grid)
    for use in (lambda: part.water, lambda: part.copy()):
        with pytest.raises(LandscapeHandedOverError, match=r"only height, sediment were kept"):
            use()
