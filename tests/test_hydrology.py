"""Water and sediment leaving real terrain at open edges and outlets, the sea, forcing maps,
budgets that close, and the drainage diagnostics on analytic and fractal terrain."""
import csv
import json
import re
import subprocess
import sys

import numpy as np
import pytest
import rasterio

from tellon_landscape import Rates, diagnostics, from_heightmap, generate, load, read_heightmap, save
from tellon_landscape.budget import run_budget
from tellon_landscape.reference import ReferenceSimulation
from tellon_landscape.errors import InvalidInputError
from tellon_landscape.exports.maps import FileView
from tellon_landscape.actions import with_edge_outlets
from tellon_landscape.source_grid import SourceGrid
from tellon_landscape.forcing import file_cells, hydrology_actions, outlet_cells, read_map
from terrain_files import CRS, UTM_75, fractal_heights, write_geotiff

TOLERANCE = 1e-9


@pytest.fixture(scope="module")
def fractal_dem(tmp_path_factory):
    """A 34 x 40 fractal DEM of 75 m cells in UTM, written by rasterio."""
    path = tmp_path_factory.mktemp("dem") / "dem.tif"
    write_geotiff(path, fractal_heights(34, 40, seed=4), transform=UTM_75)
    return path


def landscape(path, **building):
    return from_heightmap(read_heightmap(path), pad_width=4, **building)


@pytest.mark.companion_only
@pytest.mark.parametrize("edges, pad, ring", [("open", 4, 4), ("open", 0, 1), ("closed", 4, None),
                                              ("wrap", 0, None)])
def test_open_edges_let_out_the_pad_ring_or_the_border_row_and_column(edges, pad, ring):
    land = from_heightmap(np.zeros((10, 12)), edges=edges, **({} if edges == "wrap" else {"pad_width": pad}))
    mask = land.edge_outlets()
    if ring is None:
        assert mask is None
        return
    assert mask.shape == (12 + 2 * pad, 10 + 2 * pad)
    inner = np.ones_like(mask)
    inner[ring:-ring, ring:-ring] = False
    np.testing.assert_array_equal(mask, inner)


@pytest.mark.companion_only
@pytest.mark.parametrize("given, kept", [
    ("closed", "closed"),
    ({"south": "open", "north": "closed", "east": "closed", "west": "closed"}, "north=closed,east=closed,south=open,west=closed"),
    ("closed,south=open", "north=closed,east=closed,south=open,west=closed"),
    ("closed, closed, open, closed", "north=closed,east=closed,south=open,west=closed"),
    ("north=closed", "north=closed,east=open,south=open,west=open"),
    ({"north": "open"}, "open"),
])
def test_edges_may_differ_per_side_and_are_kept_in_one_spelling(given, kept):
    land = from_heightmap(np.zeros((10, 12)), edges=given, pad_width=3)
    assert land.source_grid.edges == kept
    assert SourceGrid.from_text(land.source_grid.to_text()) == land.source_grid


@pytest.mark.companion_only
@pytest.mark.parametrize("given, words", [
    ("up=open", "edges: 'up' is not a side"),
    ("wrap,south=open", "edges: wrap takes all four sides alike"),
    ("south=sea", "edges: expected 'open', 'closed', 'wrap', or open or closed per side, got 'sea'"),
    ("open,closed", "edges: one word for all sides, four for north, east, south and west"),
    (3, "edges: expected text or a mapping of sides, got int"),
])
def test_edges_that_cannot_be_taken_are_named(given, words):
    with pytest.raises(InvalidInputError, match=re.escape(words)):
        from_heightmap(np.zeros((10, 12)), edges=given)


@pytest.mark.companion_only
def test_only_the_open_sides_pad_strips_are_outlets():
    land = from_heightmap(np.zeros((10, 12)), edges="closed,south=open,east=open", pad_width=3)
    mask = land.edge_outlets()   # [x, y]: x east, y south
    expected = np.zeros((18, 16), dtype=bool)
    expected[:, -3:] = True     # south
    expected[-3:, :] = True     # east
    np.testing.assert_array_equal(mask, expected)


def test_water_leaves_through_the_open_side_alone():
    basin = np.add.outer(np.linspace(0.0, 6.0, 16) ** 2 / 6.0, np.zeros(14))  # a slope rising to the south
    held, budgets = {}, {}
    for edges in ("closed", "closed,north=open", "closed,south=open"):
        land = from_heightmap(basin, cell_size=10.0, edges=edges, pad_width=3, soil_depth=0.0, vegetation=0.0)
        simulation = simulate(land, 40, Rates(erosion_constant=0.0), rain=0.2)
        end = simulation.landscape()
        held[edges] = float(end.source_grid.crop(end.water).sum())
        budgets[edges] = run_budget(land, end, simulation.totals, simulation.actions)
    assert budgets["closed"].outlet_water == 0
    # the water runs north, downhill: an open north drains the file's cells, an open south far less
    # (the rain falls on the file's cells alone, and some of it runs into a closed pad too)
    assert held["closed,north=open"] < 0.7 * held["closed"]
    assert held["closed,south=open"] > 1.4 * held["closed,north=open"]
    for budget in budgets.values():
        assert abs(budget.water_error()) <= TOLERANCE * budget.rain


@pytest.mark.companion_only
def test_outlets_are_points_in_the_files_coordinates_or_masks_in_its_orientation(fractal_dem):
    land = landscape(fractal_dem, edges="closed")
    x, y = UTM_75 @ (12.5, 30.5)   # the centre of column 12, row 30
    mask = outlet_cells(land, [(x, y)])
    assert np.argwhere(mask).tolist() == [[12 + 4, 30 + 4]]
    file_mask = np.zeros((34, 40), dtype=bool)
    file_mask[30, 12] = True
    np.testing.assert_array_equal(outlet_cells(land, file_mask), mask)
    with pytest.raises(InvalidInputError, match=r"outlets: point .* lies outside the file's 40 x 34 cells"):
        outlet_cells(land, [(x - 10_000.0, y)])
    with pytest.raises(InvalidInputError, match=r"outlets: a mask needs the shape \(34, 40\) = \(rows, columns\)"):
        outlet_cells(land, np.zeros((40, 34), dtype=bool))


@pytest.mark.companion_only
@pytest.mark.parametrize("given, words", [
    (dict(rain=-0.1), "rain: expected finite depths >= 0 per step"),
    (dict(evaporation=np.full((34, 40), np.nan)), "evaporation: expected finite depths >= 0"),
    (dict(uplift=np.zeros((40, 34))), r"uplift: a map needs the shape \(34, 40\)"),
    (dict(sea_level="high"), "sea_level: expected a number"),
    (dict(base_level=True), "base_level: needs outlet cells"),
])
def test_wrong_hydrology_arguments_are_named(fractal_dem, given, words):
    land = landscape(fractal_dem, edges="closed")
    with pytest.raises(InvalidInputError, match=words):
        hydrology_actions(land, **given)


@pytest.mark.companion_only
def test_amounts_are_converted_from_the_files_units_and_maps_mirrored_into_the_pad(fractal_dem):
    land = landscape(fractal_dem, vertical_scale=2.0)
    rain = np.linspace(0.0, 1.0, 34 * 40).reshape(34, 40)
    actions = hydrology_actions(land, rain=rain, sea_level=300.0, evaporation=0.75)
    np.testing.assert_allclose(actions.rain[4:-4, 4:-4], rain.T / 75.0 * 2.0)
    np.testing.assert_allclose(actions.evaporation[4:-4, 4:-4], 0.75 / 75.0 * 2.0)
    assert actions.outlets.sum() == land.size_x * land.size_y - 34 * 40
    # the forcing and the sea act on the file's cells only; the pad is all outlet, never sea
    pad = actions.outlets
    assert (actions.rain[pad] == 0).all() and (actions.evaporation[pad] == 0).all()
    assert np.isnan(actions.sea_level[pad]).all()
    np.testing.assert_allclose(actions.sea_level[~pad], 300.0 / 75.0 * 2.0)
    on_pad = hydrology_actions(land, rain=rain, on_pad=True)
    np.testing.assert_allclose(on_pad.rain[3, 4:-4], rain.T[1] / 75.0 * 2.0)   # the pad mirrors the map


@pytest.mark.companion_only
def test_forcing_maps_are_read_and_checked_against_the_terrains_grid(fractal_dem, tmp_path):
    land = landscape(fractal_dem)
    good = np.full((34, 40), 0.25, dtype=np.float32)
    write_geotiff(tmp_path / "rain.tif", good, transform=UTM_75)
    np.testing.assert_array_equal(read_map(tmp_path / "rain.tif", land, "--rain"), good)
    cases = {
        "small.tif": (dict(heights=good[:-1]), r"--rain .*small.tif: 40 x 33 cells, the terrain has 40 x 34"),
        "moved.tif": (dict(heights=good, transform=UTM_75 @ UTM_75.translation(1, 0)),
                      "do not lie on the terrain's cells"),
        "crs.tif": (dict(heights=good, crs="EPSG:32634", transform=UTM_75), "is not the terrain's"),
        "negative.tif": (dict(heights=good - 1.0, transform=UTM_75), "1360 cells are not finite values >= 0"),
        "holes.tif": (dict(heights=np.where(np.eye(34, 40) > 0, -9999.0, good).astype(np.float32),
                           nodata=-9999.0, transform=UTM_75), "34 cells are not finite values >= 0"),
    }
    for name, (written, words) in cases.items():
        write_geotiff(tmp_path / name, **written)
        with pytest.raises(InvalidInputError, match=words):
            read_map(tmp_path / name, land, "--rain")


# --- runs through erode ----------------------------------------------------------------------

def simulate(land, steps, rates=None, **given):
    actions = hydrology_actions(land, **given)
    simulation = ReferenceSimulation(land, rates or Rates(), seed=3, actions=actions)
    simulation.advance(steps)
    return simulation


def test_a_tilted_plane_under_steady_rain_reaches_a_steady_state_where_rain_in_is_water_out():
    plane = np.add.outer(np.linspace(30.0, 10.0, 16), np.zeros(18))   # falls to the south
    land = from_heightmap(plane, cell_size=10.0, pad_width=2, soil_depth=0.0, vegetation=0.0)
    simulation = ReferenceSimulation(land, Rates(erosion_constant=0.0), seed=1,
                                     actions=hydrology_actions(land, rain=0.01))
    inside = file_cells(land)
    simulation.advance(150)
    before, held_before = dict(simulation.totals), simulation.landscape().water[inside].sum()
    simulation.advance(200)
    rain = simulation.totals["rain"] - before["rain"]
    out = simulation.totals["outlet_water"] - before["outlet_water"]
    held = simulation.landscape().water[inside].sum()
    assert rain == pytest.approx(200 * 0.01 / 10.0 * inside.sum())   # on the file's cells only
    assert out == pytest.approx(rain, rel=0.01)
    assert held == pytest.approx(held_before, rel=0.05)   # the store no longer grows
    assert 0 < held < rain / 10


def test_closed_edges_keep_all_the_water_that_open_edges_let_go(fractal_dem):
    results = {}
    for edges in ("open", "closed"):
        land = landscape(fractal_dem, edges=edges)
        simulation = simulate(land, 60, rain=0.5)
        results[edges] = run_budget(land, simulation.landscape(), simulation.totals, simulation.actions)
    closed = results["closed"]
    assert closed.outlet_water == 0 and closed.border_water > 0   # what flows into the pad has left the file
    assert closed.water_end + closed.border_water == pytest.approx(closed.rain, rel=1e-12)
    assert results["open"].outlet_water > 0.3 * results["open"].rain


def test_budgets_close_on_a_fractal_dem_over_200_steps_with_rain_outlets_sea_level_and_uplift(fractal_dem):
    land = landscape(fractal_dem)
    watershed = UTM_75 @ (20.5, 33.5)   # a point on the southern border row
    uplift = np.linspace(0.0, 0.02, 34 * 40).reshape(34, 40)
    rates = Rates(erosion_constant=3.0)
    simulation = simulate(land, 200, rates, rain=0.4, uplift=uplift, evaporation=0.05, outlets=[watershed],
                          sea_level=330.0)
    end = simulation.landscape()
    budget = run_budget(land, end, simulation.totals, simulation.actions)
    assert budget.water_error() <= TOLERANCE and budget.material_error() <= TOLERANCE, budget.table()
    assert budget.sea_water > 0 and budget.evaporation > 0 and budget.outlet_water > 0
    assert budget.eroded > 0 and budget.outlet_sediment + budget.outlet_regolith > 0
    # cells below the sea hold water up to it after every step's top-up and flow
    sea = end.height < 330.0 / 75.0
    assert sea.any()
    assert budget.unit == "metre"
    table = budget.table()
    assert "residual (relative" in table and "cubic metre" in table


def test_a_fixed_base_level_holds_the_outlets_surface_and_its_volume_is_booked(fractal_dem):
    land = landscape(fractal_dem)
    simulation = simulate(land, 40, Rates(erosion_constant=4.0), rain=0.4, uplift=0.05, base_level=True)
    end = simulation.landscape()
    ring = land.edge_outlets()
    # held at the start height at the start of each step; the step's own processes move it after
    assert simulation.totals["base_level"] < 0     # the uplift of the ring is taken off again
    budget = run_budget(land, end, simulation.totals, simulation.actions)
    assert budget.material_error() <= TOLERANCE, budget.table()
    assert np.abs(end.height[ring] - land.height[ring]).max() < np.abs(end.height - land.height)[~ring].max()


# --- diagnostics -------------------------------------------------------------------------------

@pytest.mark.companion_only
def test_drainage_area_of_a_v_shaped_valley_is_its_width_times_the_length_above():
    rows, columns, cell = 14, 11, 10.0
    r, c = np.mgrid[0:rows, 0:columns]
    valley = 500.0 - 1.0 * r + 5.0 * np.abs(c - 5)   # axis in column 5, falling to the south
    land = from_heightmap(valley, cell_size=cell, edges="wrap")
    routing = diagnostics.drainage(FileView.of(land))
    # the border cells are the outlets; inner cells on the sides drain across to the axis,
    # the axis gathers the whole inner width of every row above it
    inner = columns - 2
    for row in range(1, rows - 1):
        assert routing.area[row, 5] == pytest.approx(inner * row * cell**2)
        assert routing.area[row, 1:5].tolist() == pytest.approx([k * cell**2 for k in (1, 2, 3, 4)])
    main = routing.main_channel()
    rows_along, columns_along = np.divmod(main, columns)
    assert (rows_along[0], columns_along[0]) == (rows - 1, 5)   # the outlet on the southern border
    assert columns_along[: rows - 1].tolist() == [5] * (rows - 1)
    assert routing.channels(3 * inner * cell**2)[:, 5].sum() == rows - 3


@pytest.mark.companion_only
def test_hypsometry_of_a_plane_is_the_diagonal_and_discharge_needs_water(fractal_dem):
    plane = np.add.outer(np.linspace(100.0, 0.0, 101), np.zeros(5))
    view = FileView.of(from_heightmap(plane, edges="wrap"))
    relative, above = diagnostics.hypsometry(view)
    np.testing.assert_allclose(above, 1.0 - relative, atol=0.011)
    assert diagnostics.hypsometric_integral(view) == pytest.approx(0.5)
    land = landscape(fractal_dem)
    land.flow[:] = 0.25
    land.water[:] = 0.0
    land.water[10, 10] = 0.5
    flow = diagnostics.discharge(FileView.of(land))
    assert np.count_nonzero(flow) == 1 and flow[6, 6] == pytest.approx(1.0 * 75.0**3)


def test_the_hydrology_export_is_georeferenced_with_profile_and_curve_tables(fractal_dem, tmp_path):
    from tellon_landscape import export

    land = landscape(fractal_dem)
    end = simulate(land, 20, rain=0.4).landscape()
    written = {path.name for path in export(end, tmp_path / "out", start=land, formats=["hydrology"])}
    assert {"drainage_area.tif", "discharge.tif", "channels.tif", "profile.csv", "hypsometry.csv"} <= written
    with rasterio.open(fractal_dem) as source, rasterio.open(tmp_path / "out" / "drainage_area.tif") as area:
        assert (area.crs, area.transform, area.shape) == (source.crs, source.transform, source.shape)
        assert area.read(1).max() > 100 * 75.0**2
    with rasterio.open(tmp_path / "out" / "channels.tif") as terrain, \
            rasterio.open(tmp_path / "out" / "model_channels.tif") as model:
        terrain_cells, model_cells = terrain.read(1).astype(bool), model.read(1).astype(bool)
    assert terrain_cells.sum() == model_cells.sum() > 0  # equal-size sets
    sidecar = json.loads((tmp_path / "out" / "export.json").read_text())["files"]["model_channels.tif"]
    jaccard = (terrain_cells & model_cells).sum() / (terrain_cells | model_cells).sum()
    assert sidecar["agreement_with_channels"] == pytest.approx(jaccard)
    with (tmp_path / "out" / "profile.csv").open() as table:
        rows = list(csv.DictReader(table))
    assert float(rows[0]["distance"]) == 0 and float(rows[-1]["distance"]) > 10 * 75.0
    assert {"elevation_before", "elevation_after"} <= set(rows[0])


# --- the command line ----------------------------------------------------------------------------

def cli(*args, cwd):
    return subprocess.run([sys.executable, "-m", "tellon_landscape", *map(str, args)], cwd=cwd,
                          capture_output=True, text=True, timeout=300)


def test_erode_lets_a_dems_rain_out_prints_a_closing_budget_and_equals_the_python_run(fractal_dem, tmp_path):
    from tellon_landscape import run

    rain = np.full((34, 40), 0.5, dtype=np.float32)
    rain[:, :20] = 0.25   # a precipitation map: the west half gets half as much
    write_geotiff(tmp_path / "rain.tif", rain, transform=UTM_75)
    x, y = UTM_75 @ (20.5, 20.5)
    done = cli("erode", fractal_dem, "--pad-width", 4, "--steps", 30, "--chunks", 2, "--rain", "rain.tif",
               "--sea-level", 330, "--outlet", x, y, "--export", "tif,hydrology", "--out", "out", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert re.search(r"of the water there and come in, \d+\.\d % left", done.stdout), done.stdout
    errors = [float(value) for value in re.findall(r"relative (\S+)\)", done.stdout)]
    assert len(errors) == 2 and max(errors) <= TOLERANCE, done.stdout
    assert (tmp_path / "out" / "drainage_area.tif").exists() and (tmp_path / "out" / "profile.csv").exists()
    start = landscape(fractal_dem)
    actions = hydrology_actions(start, rain=rain, sea_level=330.0, outlets=[(x, y)])
    want = run(start, steps=30, actions=actions).state
    got = load(tmp_path / "out" / "landscape.npz")
    for name, array in want.arrays():
        np.testing.assert_array_equal(getattr(got, name), array, err_msg=name)


def test_erode_writes_both_channel_networks_by_default_and_says_how_far_they_agree(fractal_dem, tmp_path):
    done = cli("erode", fractal_dem, "--steps", 6, "--rain", 0.3, "--out", "out", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    for name in ("drainage_area.tif", "channels.tif", "model_channels.tif"):
        assert (tmp_path / "out" / name).exists(), name
    sidecar = json.loads((tmp_path / "out" / "export.json").read_text())["files"]["model_channels.tif"]
    percent = re.search(r"channels: the terrain's drainage \(D8\) and the model's discharge agree on (\d+) % of "
                        r"their \d+ cells each", done.stdout)
    assert percent and int(percent[1]) == round(100 * sidecar["agreement_with_channels"]), done.stdout


def test_erode_takes_edges_per_side_and_says_which(fractal_dem, tmp_path):
    done = cli("erode", fractal_dem, "--steps", 2, "--rain", 0.1, "--edges", "closed,south=open", "--export", "tif",
               "--out", "out", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert "edges north closed, east closed, south open, west closed" in done.stdout, done.stdout
    sidecar = json.loads((tmp_path / "out" / "export.json").read_text())
    assert sidecar["edges"] == "north=closed,east=closed,south=open,west=closed"


@pytest.mark.parametrize("extra, words", [
    (["--rain", "small.tif"], r"--rain small.tif: 40 x 33 cells, the terrain has 40 x 34"),
    (["--uplift", "missing.tif"], r"--uplift missing.tif: cannot be read as a raster"),
    (["--outlet", "0", "0"], r"--outlet: point \(0, 0\) lies outside the file's 40 x 34 cells"),
    (["--edges", "closed", "--base-level"], r"--base-level: needs outlet cells"),
    (["--sea-level", "high"], r"argument --sea-level: expected a number, got 'high'"),
    (["--edges", "south=sea"], r"argument --edges: expected 'open', 'closed', 'wrap', or open or closed per side"),
])
def test_erode_names_the_hydrology_option_that_is_wrong(fractal_dem, tmp_path, extra, words):
    write_geotiff(tmp_path / "small.tif", np.zeros((33, 40), np.float32), transform=UTM_75)
    done = cli("erode", fractal_dem, "--steps", 2, "--out", "out", *extra, cwd=tmp_path)
    assert done.returncode == 2 and len(done.stderr.splitlines()) == 1, done.stderr
    assert re.search(words, done.stderr), done.stderr
    assert not (tmp_path / "out").exists()


# --- budgets of the file's own cells ---------------------------------------------------------------

@pytest.mark.parametrize("extra, cells, region", [
    ([], 34 * 40, "the file's cells"),
    (["--forcing-on-pad"], 42 * 48, "the whole grid"),
])
def test_erode_books_the_rain_on_the_files_cells_in_budget_json(fractal_dem, tmp_path, extra, cells, region):
    done = cli("erode", fractal_dem, "--pad-width", 4, "--steps", 12, "--rain", 0.05, *extra,
               "--export", "tif", "--out", "out", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    budget = json.loads((tmp_path / "out" / "budget.json").read_text())
    water, material = budget["water"], budget["material"]
    assert (budget["region"], budget["units"]) == (region, "cubic metre")
    assert water["rain"] == pytest.approx(0.05 * cells * 75.0**2 * 12, rel=1e-12)
    assert max(water["relative_residual"], material["relative_residual"]) <= TOLERANCE
    # what left the file's cells is water that fell on them: none of the pad's own rain
    assert water["outlet_water"] + water["border_water"] <= water["rain"]
    assert sum(budget["water_shares"].values()) == pytest.approx(1.0)
    assert f"budget of {region}" in done.stdout


@pytest.mark.parametrize("edges, given", [
    ("open", dict(outlets=[UTM_75 @ (20.5, 30.5)])),
    ("closed", dict(outlets=[UTM_75 @ (20.5, 30.5)], base_level=True)),
    ("wrap", dict(outlets=[UTM_75 @ (20.5, 30.5)], evaporation=0.05)),
], ids=["open edges", "closed edges and a base level", "wrap"])
def test_a_sea_and_outlets_never_fight_and_less_leaves_than_came(fractal_dem, edges, given):
    """A sea reaching into the pad and over an outlet: before, the pad's sea was drained and filled
    again every step, and six times the rain was booked as leaving."""
    land = from_heightmap(read_heightmap(fractal_dem), edges=edges,
                          **({} if edges == "wrap" else {"pad_width": 4}))
    level = 330.0
    actions = hydrology_actions(land, rain=0.4, sea_level=level, **given)
    outlets = with_edge_outlets(land, actions).outlets
    below = land.height < level / 75.0
    assert below[outlets].any() and (below & ~outlets).any()   # the sea reaches outlet cells
    sea = np.broadcast_to(actions.sea_level, below.shape)
    assert np.isnan(sea[outlets]).all()
    simulation = ReferenceSimulation(land, Rates(erosion_constant=3.0), seed=3, actions=actions)
    simulation.advance(40)
    budget = run_budget(land, simulation.landscape(), simulation.totals, actions)
    assert budget.region == "the file's cells"
    assert budget.sea_cells == np.count_nonzero((below & ~outlets)[file_cells(land)])
    assert budget.water_error() <= TOLERANCE and budget.material_error() <= TOLERANCE, budget.table()
    shares = budget.shares()
    assert all(0.0 <= share <= 1.0 for share in shares.values()) and sum(shares.values()) == pytest.approx(1.0)
    assert budget.water_left <= budget.water_start + budget.water_in


FORCING = ["--rain", 0.2, "--evaporation", 0.01, "--sea-level", 330, "--outlet", *(UTM_75 @ (20.5, 30.5))]


@pytest.fixture(scope="module")
def first_part(fractal_dem, tmp_path_factory):
    """Eight steps of erode with rain, evaporation, a sea and an outlet, and the same run in one of twelve."""
    folder = tmp_path_factory.mktemp("parts")
    for name, steps in (("first", 8), ("whole", 12)):
        done = cli("erode", fractal_dem, "--pad-width", 4, "--steps", steps, *FORCING, "--export", "tif",
                   "--out", name, cwd=folder)
        assert done.returncode == 0, done.stderr
    return folder


@pytest.mark.parametrize("options, says", [
    ([], "going on with the forcing first/landscape.npz carries: rain 0.2 metre a step, evaporation "
         "0.01 metre a step, sea level 330 metre, 657 outlet cells (the open edges' among them)"),
    (FORCING, "forcing from the options: rain 0.2 metre a step"),
], ids=["carried", "options"])
def test_resume_goes_on_with_the_forcing_bit_for_bit(first_part, options, says):
    out = f"resumed-{len(options)}"
    done = cli("resume", "first/landscape.npz", "--steps", 4, *options, "--out", out, cwd=first_part)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[0].startswith(says), done.stdout
    want, got = load(first_part / "whole" / "landscape.npz"), load(first_part / out / "landscape.npz")
    for name, array in want.arrays():
        np.testing.assert_array_equal(getattr(got, name), array, err_msg=name)
    whole = json.loads((first_part / "whole" / "budget.json").read_text())["water"]
    first = json.loads((first_part / "first" / "budget.json").read_text())["water"]
    rest = json.loads((first_part / out / "budget.json").read_text())["water"]
    assert rest["water_start"] == first["water_end"] and rest["water_end"] == pytest.approx(whole["water_end"])
    for term in ("rain", "sea_water", "evaporation", "outlet_water"):
        assert first[term] + rest[term] == pytest.approx(whole[term], rel=1e-12), term
    summary = (first_part / out / "summary.txt").read_text()
    assert "landscape 40 x 34 cells of 75 metre" in summary and "cell volumes" not in summary


def test_resume_of_a_landscape_without_forcing_says_so(tmp_path):
    save(tmp_path / "plain.npz", generate(16, seed=2))
    done = cli("resume", "plain.npz", "--steps", 1, "--out", "out", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("no forcing: plain.npz carries none")


def test_a_stretch_of_a_recorded_run_has_a_budget_of_its_own_that_closes(fractal_dem, tmp_path):
    from tellon_landscape import run, timeseries

    land = landscape(fractal_dem)
    actions = hydrology_actions(land, rain=0.3, sea_level=330.0, uplift=0.01)
    result = run(land, Rates(erosion_constant=3.0), steps=12, actions=actions, record_every=4,
                 store=tmp_path / "run.zarr")
    with timeseries.open_series(tmp_path / "run.zarr") as series:
        assert series["budget_rain"].attrs["units"] == "metre3"
        middle = timeseries.stretch_budget(series, 1, 2, actions)
        parts = [timeseries.stretch_budget(series, i, i + 1, actions) for i in range(3)]
        whole = timeseries.stretch_budget(series, 0, 3, actions)
    assert middle.rain == pytest.approx(0.3 * 34 * 40 * 75.0**2 * 4, rel=1e-12)
    assert middle.water_error() <= TOLERANCE and middle.material_error() <= TOLERANCE, middle.table()
    assert middle.water_start == pytest.approx(parts[0].water_end) and middle.water_end > 0
    assert sum(part.sea_water for part in parts) == pytest.approx(whole.sea_water, rel=1e-12)
    ran = run_budget(land, result.state, result.totals, actions)
    for term in ("rain", "sea_water", "outlet_water", "water_end", "eroded", "border_material"):
        assert getattr(whole, term) == pytest.approx(getattr(ran, term), rel=1e-12), term


def test_erode_records_its_series_with_the_budget_so_far(fractal_dem, tmp_path):
    from tellon_landscape import timeseries

    done = cli("erode", fractal_dem, "--pad-width", 4, "--steps", 9, "--rain", 0.1, "--record-every", 4,
               "--export", "tif", "--out", "out", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert "time series of 4 records written to out/series.zarr" in done.stdout
    budget = json.loads((tmp_path / "out" / "budget.json").read_text())
    with timeseries.open_series(tmp_path / "out" / "series.zarr") as series:
        assert series["step"].values.tolist() == [0, 4, 8, 9]
        assert float(series["budget_rain"][-1]) == pytest.approx(budget["water"]["rain"], rel=1e-12)
        state = timeseries.state_at(series)
    np.testing.assert_array_equal(state.height, load(tmp_path / "out" / "landscape.npz").height)
