"""The BMI model: the CSDMS conformance suite, and the same numbers as the engine's own run."""
import re
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
import rasterio

from tellon_landscape import run
from tellon_landscape.bmi import Tellon
from tellon_landscape.cli.erode import landscape_on_file
from tellon_landscape.engine import Simulation
from tellon_landscape.errors import InvalidInputError, TellonLandscapeError
from tellon_landscape.forcing import hydrology_actions
from tellon_landscape.rates import Rates
from terrain_files import UTM_75, fractal_heights, write_geotiff

ROWS, COLUMNS = 10, 14
RATES = Rates(delta_t=0.05, erosion_constant=2.0)


@pytest.fixture
def folder(tmp_path):
    write_geotiff(tmp_path / "dem.tif", fractal_heights(ROWS, COLUMNS, seed=5), transform=UTM_75)
    rain = np.linspace(0.0, 0.2, ROWS * COLUMNS, dtype=np.float32).reshape(ROWS, COLUMNS)
    write_geotiff(tmp_path / "rain.tif", rain, transform=UTM_75)
    (tmp_path / "tellon.yaml").write_text(
        "input: dem.tif\nsteps: 6\nrain: rain.tif\nuplift: 0.01\nsea-level: 330\nedges: open\n"
        "pad-width: 2\ndelta-t: 0.05\nerosion_constant: 2.0\nthreads: 2\n"
    )
    return tmp_path


def _model(folder):
    model = Tellon()
    model.initialize(str(folder / "tellon.yaml"))
    return model


def _get(model, name):
    return model.get_value(name, np.empty(model.get_grid_size(model.get_var_grid(name))))


def _start(folder):
    return landscape_on_file(folder / "dem.tif", edges="open", pad_width=2)


def _file_rain(folder):
    with rasterio.open(folder / "rain.tif") as source:
        return source.read(1).astype(np.float64)


def _grid_rows(values):
    """A file-shaped array (rows north to south) as the BMI grid's flat node values."""
    return np.ascontiguousarray(values[::-1]).reshape(-1)


def test_bmi_tester_passes_on_a_geotiff(folder):
    stage = folder / "stage"
    stage.mkdir()
    for name in ("dem.tif", "rain.tif", "tellon.yaml"):
        shutil.copy(folder / name, stage / name)
    tester = Path(sys.executable).with_name("bmi-test")
    done = subprocess.run([str(tester), "tellon_landscape.bmi:Tellon", "--root-dir", str(stage),
                           "--config-file", str(stage / "tellon.yaml")], capture_output=True, text=True,
                          cwd=folder, timeout=600)
    assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-2000:]


def test_the_grid_is_the_files_cells_from_the_south_west(folder):
    model = _model(folder)
    assert model.get_grid_type(0) == "uniform_rectilinear" and model.get_grid_rank(0) == 2
    assert model.get_grid_shape(0, np.empty(2, int)).tolist() == [ROWS, COLUMNS]
    assert model.get_grid_spacing(0, np.empty(2)).tolist() == [75.0, 75.0]
    x0, y0 = UTM_75 * (0.5, ROWS - 0.5)
    assert model.get_grid_origin(0, np.empty(2)).tolist() == [y0, x0]
    assert model.get_grid_y(0, np.empty(ROWS))[-1] == (UTM_75 * (0.5, 0.5))[1]
    heights = fractal_heights(ROWS, COLUMNS, seed=5).astype(np.float64)
    np.testing.assert_allclose(_get(model, "topographic__elevation"), _grid_rows(heights), rtol=1e-15)
    assert model.get_var_units("topographic__elevation") == "m" and model.get_var_location("rain") == "node"
    np.testing.assert_array_equal(_get(model, "rain"), _grid_rows(_file_rain(folder)))


def test_updates_give_the_engines_run_bit_for_bit(folder):
    model = _model(folder)
    model.update()
    model.update_until(model.get_end_time())
    assert model.get_current_time() == 6 * 0.05 == model.get_end_time()
    start = _start(folder)
    actions = hydrology_actions(start, rain=_file_rain(folder), uplift=0.01, sea_level=330.0)
    want = run(start, RATES, steps=6, actions=actions, threads=2).state
    np.testing.assert_array_equal(_get(model, "topographic__elevation"),
                                  _grid_rows(start.source_grid.to_file_units(want.height[2:-2, 2:-2].T)))
    np.testing.assert_array_equal(_get(model, "surface_water__depth"),
                                  _grid_rows(start.source_grid.to_file_units(want.water[2:-2, 2:-2].T)))


def test_a_forcing_set_between_updates_acts_from_the_next_step(folder):
    model = _model(folder)
    model.update_until(2 * 0.05)
    model.set_value("rain", np.full(ROWS * COLUMNS, 0.5))
    model.set_value("sea_level", np.array([-1e3]))
    model.update_until(5 * 0.05)
    start = _start(folder)
    simulation = Simulation(start, RATES, threads=2,
                            actions=hydrology_actions(start, rain=_file_rain(folder), uplift=0.01, sea_level=330.0))
    simulation.advance(2)
    simulation.actions = hydrology_actions(start, rain=0.5, uplift=0.01, sea_level=-1e3)
    simulation.advance(3)
    want = simulation.landscape()
    np.testing.assert_array_equal(_get(model, "topographic__elevation"),
                                  _grid_rows(start.source_grid.to_file_units(want.height[2:-2, 2:-2].T)))
    assert _get(model, "sea_level").tolist() == [-1e3]


def test_a_height_set_between_updates_moves_the_rock_with_the_surface(folder):
    model = _model(folder)
    model.update()
    soil = _get(model, "soil__depth")
    raised = _get(model, "topographic__elevation") + 100.0
    model.set_value("topographic__elevation", raised)
    np.testing.assert_allclose(_get(model, "topographic__elevation"), raised, rtol=1e-15)
    np.testing.assert_array_equal(_get(model, "soil__depth"), soil)
    model.set_value_at_indices("topographic__elevation", np.array([0]), raised[:1] - 1.0)
    assert _get(model, "topographic__elevation")[0] == pytest.approx(raised[0] - 1.0, rel=1e-15)


@pytest.mark.parametrize("config, words", [
    ("steps: 3\n", r"expected a mapping of settings with at least input"),
    ("input: dem.tif\nsteps: 3\nrainfall: 0.1\n", r"rainfall: not a setting of the model"),
    ("input: dem.tif\nsteps: 3\ndelta-t: .nan\n", r"delta-t: expected a finite number >= 0, got nan"),
    ("input: dem.tif\nsteps: 3\nthreads: 0\n", r"threads: expected an integer from 1 to \d+, got 0"),
    ("input: dem.tif\nsteps: 3\nedges: sideways\n", r"edges: expected 'open', 'closed', 'wrap', or open or closed per side, got 'sideways'"),
    ("input: dem.tif\nsteps: 3\nuplift: missing.tif\n", r"uplift .*missing.tif: cannot be read as a raster"),
    ("input: dem.tif\nsteps: 3\nout: results\n", r"out: not a setting of the model"),
    ("input: [dem.tif\n", r"not a YAML file"),
])
def test_a_bad_configuration_is_refused_naming_the_file_and_key(folder, config, words):
    path = folder / "bad.yaml"
    path.write_text(config)
    with pytest.raises(TellonLandscapeError, match=rf"^{re.escape(str(path))}: .*{words}"):
        Tellon().initialize(str(path))


def test_names_and_grids_outside_the_model_are_refused(folder):
    model = _model(folder)
    with pytest.raises(InvalidInputError, match=r"name: 'elevation' is not a variable"):
        model.get_var_units("elevation")
    with pytest.raises(InvalidInputError, match=r"name: 'soil__depth' is not an input"):
        model.set_value("soil__depth", np.zeros(ROWS * COLUMNS))
    with pytest.raises(InvalidInputError, match=r"src: rain takes 140 values, got 3"):
        model.set_value("rain", np.zeros(3))
    with pytest.raises(InvalidInputError, match=r"rain: expected finite depths >= 0 per step"):
        model.set_value("rain", np.full(ROWS * COLUMNS, -1.0))
    with pytest.raises(InvalidInputError, match=r"grid: expected 0 \(the cells\) or 1"):
        model.get_grid_rank(7)
    model.finalize()
    with pytest.raises(InvalidInputError, match=r"not initialized"):
        model.update()
