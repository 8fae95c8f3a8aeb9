"""Figures drawn from real landscapes: colour bars with units, legends, scales, titles."""
import numpy as np
import pytest
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.colors import CenteredNorm
from matplotlib.figure import Figure
from PIL import Image

from tellon_landscape import Rates, from_heightmap, generate, read_heightmap, run
from tellon_landscape import figures

pytest.importorskip("tellon")
pytestmark = pytest.mark.companion_mostly


@pytest.fixture(scope="module")
def before_after():
    start = generate(32, seed=2)
    return start, run(start, Rates(), 30, seed=1).state


def colour_bar_labels(figure):
    return [ax.get_ylabel() for ax in figure.axes if ax.get_label() == "<colorbar>"]


@pytest.mark.parametrize("name, label", [
    ("height", "height (cell sides)"),
    ("water", "water depth (cell sides); grey: dry"),
    ("vegetation", "plant cover (share of the cell)"),
    ("soil", "soil depth (cell sides)"),
])
def test_maps_carry_a_colour_bar_in_units_and_a_scale_bar(before_after, name, label):
    figure = getattr(figures, f"{name}_figure")(before_after[1])
    assert isinstance(figure, Figure)
    assert colour_bar_labels(figure) == [label]
    ax = figure.axes[0]
    assert (ax.get_xlabel(), ax.get_ylabel()) == ("x (cells)", "y (cells)")
    scale_bars = [artist for artist in ax.artists if "SizeBar" in type(artist).__name__]
    assert len(scale_bars) == 1 and scale_bars[0].txt_label.get_text() == "5 cells"


def test_height_map_puts_row_y_down_and_column_x_across(before_after):
    land = before_after[1].copy()
    land.height[:] = 10.0
    land.height[3, 20] = 30.0   # one peak at x = 3, y = 20
    image = figures.height_figure(land).axes[0].images[0].get_array()
    assert image.shape[:2] == (land.size_y, land.size_x)
    peak = np.unravel_index(np.argmax(np.asarray(image)[..., :3].sum(axis=2)), image.shape[:2])
    assert peak == (20, 3)


def test_change_map_is_centred_on_zero_with_erosion_and_deposition(before_after):
    start, end = before_after
    figure = figures.change_figure(start, end)
    bar = next(ax for ax in figure.axes if ax.get_label() == "<colorbar>")
    assert "eroded (-) / deposited (+)" in bar.get_ylabel()
    low, high = bar.get_ylim()
    assert low == pytest.approx(-high) and high > 0
    assert figure.axes[0].get_title() == "height change, steps 0 to 30"


def test_rock_map_has_a_legend_of_the_types(before_after):
    land = before_after[1].copy()
    land.bedrock[:4] = 0.0   # columns without rock left
    legend = figures.rock_figure(land).axes[0].get_legend()
    texts = [text.get_text() for text in legend.get_texts()]
    assert [t.split(":")[0] for t in texts[:3]] == ["type 0", "type 1", "type 2"]
    assert "no rock left" in texts


def test_overview_title_states_size_steps_rates_and_seed(before_after):
    start, end = before_after
    figure = figures.overview_figure(start, end, Rates(erosion_constant=4.5), seed=7)
    title = figure.get_suptitle()
    assert title.startswith("32 x 32 cells, steps 0 to 30 (30 steps), seed 7\n")
    assert "erosion_constant 4.5" in title and "soilification_speed 1" in title
    assert len(colour_bar_labels(figure)) == 5   # height, change, water, plants, soil; rock has a legend
    without_start = figures.overview_figure(None, end)
    assert without_start.get_suptitle() == "32 x 32 cells, step 30"
    assert len(colour_bar_labels(without_start)) == 4


def test_timelapse_shows_the_start_then_the_change_from_it(before_after):
    start, end = before_after
    frames = [figures.HeightFrame.of(start), figures.HeightFrame.of(end), figures.HeightFrame.of(end)]
    sheet = figures.timelapse_figure(frames)
    assert [ax.get_title() for ax in sheet.axes[:3]] == [
        "surface height, step 0", "step 30: change since step 0", "step 30: change since step 0"]
    assert colour_bar_labels(sheet)[0] == "height (cell sides)"
    assert "eroded (-) / deposited (+) (cell sides)" in colour_bar_labels(sheet)[1]
    pictures = [np.asarray(picture) for picture in figures.timelapse_frames(frames)]
    assert len(pictures) == 3 and pictures[0].shape == pictures[1].shape
    # the first frame has no change yet; later ones show where the run eroded and deposited
    changed = np.abs(pictures[1].astype(int) - pictures[0].astype(int)).sum(axis=2) > 30
    assert changed.mean() > 0.05
    assert pictures[1].tobytes() == pictures[2].tobytes()


@pytest.mark.parametrize("name", ["soil", "water", "change"])
def test_skewed_maps_end_their_scale_at_a_robust_top_and_mark_the_cells_beyond(before_after, name):
    start, end = before_after
    land = end.copy()
    land.water[:] = np.where(land.water > 1e-3, land.water, 0.05)
    land.topsoil[5, 7, 0] += 40.0   # one cell far deeper, higher, wetter than all others
    land.height[5, 7] += 40.0
    land.water[5, 7] = 40.0
    figure = figures.change_figure(start, land) if name == "change" else getattr(figures, f"{name}_figure")(land)
    bar = next(ax for ax in figure.axes if ax.get_label() == "<colorbar>")
    assert bar.get_ylim()[1] < 20.0
    assert "magenta: beyond the top" in bar.get_ylabel() or "beyond the ends" in bar.get_ylabel()
    pixel = np.asarray(figure.axes[0].images[0].get_array())[7, 5, :3]
    assert pixel[0] > 0.5 and pixel[1] < 0.35 and pixel[2] > 0.5   # magenta, through the hillshade


def test_figures_are_written_without_a_display(before_after, tmp_path):
    start, end = before_after
    written = figures.write_figures(tmp_path, end, start, Rates(), seed=2)
    names = sorted(path.name for path in written)
    assert names == ["change.png", "height.png", "overview.png", "rock.png", "soil.png", "vegetation.png",
                     "water.png"]
    with Image.open(tmp_path / "overview.png") as image:
        assert image.format == "PNG" and image.size[0] > 1000


@pytest.fixture(scope="module")
def padded_dem(tmp_path_factory):
    """A landscape from a 12 x 20 GeoTIFF on 30 m cells, with 4 cells of mirrored pad around it."""
    from terrain_files import TRANSFORM, dem_heights, write_geotiff

    path = tmp_path_factory.mktemp("dem") / "dem.tif"
    write_geotiff(path, dem_heights(rows=12, columns=20))
    land = from_heightmap(read_heightmap(path), edges="closed", pad_width=4)
    assert (land.size_x, land.size_y) == (28, 20)
    return land, TRANSFORM


@pytest.mark.parametrize("draw", [
    lambda land: figures.height_figure(land),
    lambda land: figures.water_figure(land),
    lambda land: figures.rock_figure(land),
    lambda land: figures.change_figure(land, land),
    lambda land: figures.overview_figure(land, land),
    lambda land: figures.timelapse_figure([figures.HeightFrame.of(land)] * 2),
])
def test_a_padded_landscape_is_drawn_on_its_file_grid_and_coordinates(padded_dem, draw):
    land, transform = padded_dem
    for ax in (ax for ax in draw(land).axes if ax.images):
        assert ax.images[0].get_array().shape[:2] == (12, 20)
        assert ax.images[0].get_extent() == pytest.approx(
            [transform.c, transform.c + 20 * 30, transform.f - 12 * 30, transform.f])
        assert (ax.get_xlabel(), ax.get_ylabel()) == ("easting (metre)", "northing (metre)")
        bars = [artist for artist in ax.artists if "SizeBar" in type(artist).__name__]
        assert [bar.txt_label.get_text() for bar in bars] == ["100 metre"]


@pytest.fixture(scope="module")
def utm_dem(tmp_path_factory):
    """A landscape from a 172 x 201 GeoTIFF on 75 m cells in UTM: coordinates of six and seven digits."""
    from terrain_files import UTM_75, fractal_heights, write_geotiff

    path = tmp_path_factory.mktemp("utm") / "dem.tif"
    write_geotiff(path, fractal_heights(172, 201, seed=3), transform=UTM_75)
    return from_heightmap(read_heightmap(path), edges="closed")


def test_coordinate_labels_of_the_overview_never_run_into_each_other(utm_dem):
    figure = figures.overview_figure(utm_dem, utm_dem)
    renderer = FigureCanvasAgg(figure).get_renderer()
    figure.draw(renderer)
    for ax in (ax for ax in figure.axes if ax.images):
        for axis in (ax.xaxis, ax.yaxis):
            boxes = [label.get_window_extent(renderer) for label in axis.get_ticklabels() if label.get_text()]
            assert len(boxes) >= 2
            assert not any(a.overlaps(b) for a, b in zip(boxes, boxes[1:])), [l.get_text() for l in axis.get_ticklabels()]


def test_the_scale_bar_sits_on_a_dark_box_that_shows_on_light_maps(utm_dem):
    ax = figures.change_figure(utm_dem, utm_dem).axes[0]  # no change: the map is white
    bar, = [artist for artist in ax.artists if "SizeBar" in type(artist).__name__]
    red, green, blue, alpha = bar.patch.get_facecolor()
    assert bar.patch.get_visible() and max(red, green, blue) < 0.2 and alpha >= 0.4
