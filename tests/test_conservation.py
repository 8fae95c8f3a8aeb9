"""Material bookkeeping over multi-step runs: whatever a process takes out of a soil column it takes out
of that cell's surface height, whatever it puts in it adds there, and between the columns, the
sediment and the regolith nothing is made or lost."""
import random

import pytest

from conftest import make_args, result_items, run

HEIGHTMAP, SEDIMENT, REGOLITH, TOPSOIL, SUBSOIL, BEDROCK = result_items(
    "heightmap", "sediment", "regolith", "topsoil", "subsoil", "bedrock")


def rugged(size, steps, seed, wet, **rates):
    """A size x size landscape of hills and drops of up to 12 (rock falls beyond 4), with soil of
    varied mixtures on most cells; when `wet`, water stands on every third cell."""
    rng = random.Random(seed)
    args = make_args(size, size, steps=steps, **rates)
    for x in range(size):
        for y in range(size):
            i = x + size * y
            args["_heightmap"][x][y] = rng.uniform(0.0, 12.0) if rng.random() < 0.3 else rng.uniform(0.0, 2.0)
            if rng.random() < 0.8:
                args["_topsoil"][i] = [rng.uniform(0.0, 0.4) for _ in range(5)]
                args["_subsoil"][i] = [rng.uniform(0.0, 0.8) for _ in range(5)]
            args["_bedrock"][i] = [rng.uniform(0.5, 3.0) for _ in range(3)]
            args["_vegetation"][x][y] = rng.uniform(0.0, 0.6)
            if wet and (x + 2 * y) % 3 == 0:
                args["_water"][x][y] = rng.uniform(0.1, 1.0)
                args["_sediment"][i] = [rng.uniform(0.0, 0.05) for _ in range(5)]
                args["_regolith"][i] = [rng.uniform(0.0, 0.05), rng.uniform(0.0, 0.05)]
    return args


def columns_in(topsoil, subsoil, bedrock):
    return [sum(t) + sum(s) + sum(b) for t, s, b in zip(topsoil, subsoil, bedrock)]


def surface_in(heightmap, size):
    """The height map in the row order of the per-cell lists."""
    return [heightmap[i % size][i // size] for i in range(size * size)]


def check_every_column_change_shows_in_its_surface(args, result, size):
    before = columns_in(args["_topsoil"], args["_subsoil"], args["_bedrock"])
    after = columns_in(result[TOPSOIL], result[SUBSOIL], result[BEDROCK])
    surface_before = surface_in(args["_heightmap"], size)
    surface_after = surface_in(result[HEIGHTMAP], size)
    for i in range(size * size):
        assert surface_after[i] - surface_before[i] == pytest.approx(after[i] - before[i], abs=1e-9), i
    return before, after, surface_before, surface_after


def test_creep_and_slides_move_material_between_columns_without_making_or_losing_any():
    size = 8
    args = rugged(size, steps=10, seed=3, wet=False, downhill_creep_constant=0.5, delta_t=0.5)
    result, _ = run(args)
    before, after, surface_before, surface_after = check_every_column_change_shows_in_its_surface(args, result, size)
    assert sum(after) == pytest.approx(sum(before), abs=1e-9)
    assert sum(surface_after) == pytest.approx(sum(surface_before), abs=1e-9)
    moved = sum(abs(a - b) for a, b in zip(surface_after, surface_before))
    assert moved > 10.0
    # Rock fell: some bedrock now lies as loose soil elsewhere.
    assert sum(map(sum, result[BEDROCK])) < sum(map(sum, args["_bedrock"])) - 1.0


def test_every_phase_together_keeps_the_books_of_columns_sediment_and_regolith():
    size = 10
    rates = dict(delta_t=0.1, erosion_constant=2.0, max_penetration_depth=0.3, inertial_erosion_constant=1.0,
                 downhill_creep_constant=0.2, vegetation_spread_speed=0.5, vegetation_base=0.05,
                 organification_speed=2.0, soilification_speed=2.0)
    args = rugged(size, steps=20, seed=11, wet=True, **rates)
    result, _ = run(args)
    before, after, _, _ = check_every_column_change_shows_in_its_surface(args, result, size)
    carried_before = sum(map(sum, args["_sediment"])) + sum(map(sum, args["_regolith"]))
    carried_after = sum(map(sum, result[SEDIMENT])) + sum(map(sum, result[REGOLITH]))
    assert sum(after) + carried_after == pytest.approx(sum(before) + carried_before, abs=1e-9)
    # The water did work: material changed hands between the ground and the water.
    assert abs(carried_after - carried_before) > 1e-3
