"""Terrain files into landscapes: readers, Heightmap orientation, from_heightmap's column and edges."""
import warnings

import numpy as np
import pytest
import rasterio
from PIL import Image

from terrain_files import (
    CRS, NODATA, TRANSFORM, dem_heights, write_ascii, write_geotiff, write_huge_sparse_tif, write_png, write_raw,
    write_rgb_png, write_tif_with_nan,
)
from tellon_landscape import Heightmap, Landscape, from_heightmap, load, read_heightmap, save
from tellon_landscape.errors import (
    HeightmapFileError, InvalidHeightsError, InvalidInputError, UnsupportedHeightmapError,
)

RAMP16 = (np.arange(12 * 20, dtype=np.uint16).reshape(12, 20) * 271 + 7).astype(np.uint16)
RAMP8 = (np.arange(12 * 20).reshape(12, 20) % 256).astype(np.uint8)


def _tif(path, values):
    write_geotiff(path, values)


def _asc(path, values):
    write_ascii(path, values)


def _png(path, values):
    write_png(path, values)


def _r16(path, values):
    write_raw(path, values, "<u2")


def _r32(path, values):
    write_raw(path, values, "<f4")


def _npy(path, values):
    np.save(path, values)


@pytest.mark.parametrize("suffix, write, values", [
    (".tif", _tif, dem_heights()),
    (".asc", _asc, dem_heights()),
    (".png", _png, RAMP16),
    (".png", _png, RAMP8),
    (".r16", _r16, RAMP16),
    (".raw", _r16, RAMP16[:, :12]),
    (".r32", _r32, dem_heights(16, 16)),
    (".npy", _npy, dem_heights().astype(np.float64) / 3),
], ids=["geotiff", "ascii", "png16", "png8", "r16", "raw", "r32", "npy"])
def test_reads_every_format_value_for_value(tmp_path, suffix, write, values):
    path = tmp_path / f"terrain{suffix}"
    write(path, values)
    size = (values.shape[1], values.shape[0]) if suffix == ".r16" else None
    integers = suffix in (".png", ".r16", ".raw")
    with pytest.warns(UserWarning, match="no height range given") if integers else warnings.catch_warnings():
        heightmap = read_heightmap(path, size=size)
    assert heightmap.data.dtype == np.float64
    np.testing.assert_array_equal(heightmap.data, values.astype(np.float64))


@pytest.mark.parametrize("write", [_tif, _asc], ids=["geotiff", "ascii"])
def test_rasters_keep_georeference_cell_size_and_nodata(tmp_path, write):
    heights = dem_heights()
    heights[3:5, 7:10] = NODATA
    path = tmp_path / ("dem.tif" if write is _tif else "dem.asc")
    if write is _tif:
        write_geotiff(path, heights, nodata=NODATA)
    else:
        write_ascii(path, heights, nodata=NODATA)
    heightmap = read_heightmap(path)
    assert rasterio.crs.CRS.from_wkt(heightmap.crs) == rasterio.crs.CRS.from_string(CRS)
    assert heightmap.transform == tuple(TRANSFORM)[:6]
    assert heightmap.cell_size == 30.0
    assert heightmap.nodata_value == NODATA
    expected = np.zeros(heights.shape, bool)
    expected[3:5, 7:10] = True
    np.testing.assert_array_equal(heightmap.nodata, expected)


def test_height_range_maps_zero_to_max_onto_low_to_high(tmp_path):
    values = np.array([[0, 65535], [32768, 1]], dtype=np.uint16)
    write_png(tmp_path / "h.png", values)
    heights = read_heightmap(tmp_path / "h.png", height_range=(-100.0, 555.35)).data
    np.testing.assert_allclose(heights, -100.0 + values * (655.35 / 65535), rtol=0, atol=1e-12)
    assert heights[0, 0] == -100.0 and heights[0, 1] == pytest.approx(555.35, abs=1e-12)


def test_raw_size_gives_columns_and_rows(tmp_path):
    write_raw(tmp_path / "wide.r32", RAMP16.astype(np.float32), "<f4")
    heightmap = read_heightmap(tmp_path / "wide.r32", size=(20, 12))
    assert heightmap.data.shape == (12, 20)
    np.testing.assert_array_equal(heightmap.data, RAMP16)


def test_grid_is_the_transpose_of_the_file_rows_north_to_south():
    data = np.arange(6.0).reshape(2, 3)  # 2 rows, 3 columns
    heightmap = Heightmap(data)
    grid = heightmap.to_grid()
    assert grid.shape == (3, 2)
    assert grid[2, 0] == data[0, 2]  # x = column (east), y = row (south)
    np.testing.assert_array_equal(Heightmap.from_grid(grid), data)


@pytest.mark.parametrize("name, make, options, error, words", [
    ("terrain.xyz", lambda p: p.write_text("1 2 3"), {}, UnsupportedHeightmapError, "unknown heightmap type"),
    ("missing.tif", None, {}, HeightmapFileError, "no such file"),
    ("broken.tif", lambda p: p.write_bytes(b"II*\0garbage"), {}, HeightmapFileError, "cannot be read"),
    ("broken.png", lambda p: p.write_bytes(b"\x89PNG\r\n\x1a\nnot"), {}, HeightmapFileError, "cannot be read"),
    ("odd.r16", lambda p: p.write_bytes(b"\0" * 7), {}, UnsupportedHeightmapError, "whole number"),
    ("odd.r16", lambda p: write_raw(p, np.zeros(10), "<u2"), {}, UnsupportedHeightmapError, "not a square"),
    ("odd.r32", lambda p: write_raw(p, np.zeros(12), "<f4"), {"size": (5, 2)}, UnsupportedHeightmapError,
     "not 5 x 2"),
    ("colour.png", write_rgb_png, {}, UnsupportedHeightmapError, "a colour image .mode RGB."),
    ("nan.tif", write_tif_with_nan, {}, InvalidHeightsError, "1 cells hold NaN"),
    ("huge.tif", write_huge_sparse_tif, {}, InvalidHeightsError, "too large"),
    ("one.tif", lambda p: write_geotiff(p, dem_heights(4, 4)), {"band": 2}, UnsupportedHeightmapError,
     "no band 2"),
    ("cube.npy", lambda p: np.save(p, np.zeros((2, 2, 2))), {}, UnsupportedHeightmapError, "2-D array"),
    ("float.tif", lambda p: write_geotiff(p, dem_heights(4, 4)), {"height_range": (0, 1)}, InvalidInputError,
     "8- and 16-bit"),
], ids=lambda v: v if isinstance(v, str) and "." in v else None)
def test_bad_files_raise_a_named_error_naming_the_file(tmp_path, name, make, options, error, words):
    path = tmp_path / name
    if make is not None:
        make(path)
    with pytest.raises(error, match=words) as caught:
        read_heightmap(path, **options)
    assert str(caught.value).startswith(str(path))


def test_heights_enter_in_cell_units_with_the_vertical_scale():
    heights = dem_heights().astype(np.float64)
    land = from_heightmap(Heightmap(heights, cell_size=30.0), vertical_scale=2.0)
    inner = land.source_grid.crop(land.height)
    np.testing.assert_allclose(inner, heights.T / 30.0 * 2.0, rtol=1e-15)
    np.testing.assert_allclose(land.source_grid.to_file_units(inner), heights.T, rtol=1e-15)


def test_cell_size_argument_overrides_the_file(tmp_path):
    write_geotiff(tmp_path / "dem.tif", dem_heights())
    land = from_heightmap(read_heightmap(tmp_path / "dem.tif"), cell_size=10.0, edges="wrap")
    assert land.source_grid.cell_size == 10.0
    np.testing.assert_allclose(land.height, dem_heights().T / 10.0, rtol=1e-7)


def _steps_at_the_wrap(height, axis):
    """Step from the last row (column) to the first, and the larger of the steps beside it."""
    steps = np.abs(np.diff(np.roll(height, 1, axis=axis), axis=axis))
    beside = np.maximum(np.take(steps, 1, axis=axis), np.take(steps, -1, axis=axis))
    return np.take(steps, 0, axis=axis), beside


@pytest.mark.parametrize("shape, pad", [((24, 32), None), ((24, 32), 11), ((40, 9), 4), ((128, 100), None)])
def test_mirror_edges_meet_across_the_wrap_without_a_cliff(shape, pad):
    heights = dem_heights(*shape).astype(np.float64)
    land = from_heightmap(heights, pad_width=pad)
    p = land.source_grid.pad
    assert land.height.shape == (shape[1] + 2 * p, shape[0] + 2 * p)
    np.testing.assert_array_equal(land.source_grid.crop(land.height), heights.T)
    for axis in (0, 1):
        across, beside = _steps_at_the_wrap(land.height, axis)
        cliff = np.abs(np.take(heights.T, 0, axis=axis) - np.take(heights.T, -1, axis=axis)).max()
        assert (across <= 1.25 * beside).all()  # the last row runs on into the first
        assert across.max() < cliff / 3
    # The cells next to each edge mirror the terrain inside it.
    for k in range(1, max(p // 4, 1) + 1):
        np.testing.assert_array_equal(land.height[p - k, p:-p], land.height[p + k, p:-p])
        np.testing.assert_array_equal(land.height[-p - 1 + k, p:-p], land.height[-p - 1 - k, p:-p])
        np.testing.assert_array_equal(land.height[p:-p, p - k], land.height[p:-p, p + k])


def test_wrap_takes_the_array_as_it_is():
    heights = dem_heights()
    land = from_heightmap(heights, edges="wrap")
    assert land.source_grid.pad == 0 and land.source_grid.wraps
    np.testing.assert_array_equal(land.height, heights.T.astype(np.float64))


@pytest.mark.parametrize("strata", [None, [(1, 30.0), (0, 60.0), (2, 900.0)], [(2, 1.0)]])
def test_column_bookkeeping_soil_over_strata_over_one_datum(strata):
    heights = dem_heights().astype(np.float64)
    land = from_heightmap(Heightmap(heights, cell_size=30.0), strata=strata, soil_depth=1.5)
    rock_top = land.height - land.soil_depth()
    datum = rock_top - land.bedrock.sum(axis=2)
    np.testing.assert_allclose(datum, datum.flat[0], rtol=0, atol=1e-9)
    assert land.bedrock.min() >= 0
    assert land.bedrock[..., -1].min() > 0  # every column keeps rock in its lowest stratum
    assert (rock_top - datum).min() >= 2.0
    assert land.soil_depth().max() == pytest.approx(1.5 / 30.0)
    assert (land.topsoil.sum(axis=2) <= 0.6 + 1e-12).all()
    assert set(land.bedrock_types.tolist()) <= {0, 1, 2}


def test_strata_follow_elevation():
    # Rock surface from 0 to 100 m along x; 40 m of type 1 over type 0.
    heights = np.tile(np.arange(0.0, 101.0, 10.0), (3, 1))
    land = from_heightmap(heights, edges="wrap", soil_depth=0.0, strata=[(1, 40.0), (0, 10.0)])
    assert land.bedrock_types.tolist() == [1, 0]
    top_layer = land.exposed_layer()[:, 0]
    np.testing.assert_array_equal(top_layer, [1] * 7 + [0] * 4)  # above 60 m the upper stratum shows
    np.testing.assert_allclose(land.bedrock[10, 0], [40.0, 2.0 + 60.0])


def test_array_arguments_take_the_heightmap_orientation():
    heights = dem_heights(6, 9)
    cover = np.zeros(heights.shape)
    cover[0, 8] = 0.75  # north-east corner
    water = np.zeros(heights.shape)
    water[5, 0] = 3.0  # south-west corner, in metres
    land = from_heightmap(Heightmap(heights, cell_size=2.0), edges="wrap", vegetation=cover, water=water)
    assert land.vegetation[8, 0] == 0.75 and land.vegetation.sum() == 0.75
    assert land.water[0, 5] == 1.5 and land.water.sum() == 1.5


def test_nodata_is_filled_from_the_nearest_cells_with_a_counting_warning(tmp_path):
    heights = np.full((9, 9), 50.0, np.float32)
    heights[:, 5:] = 70.0
    heights[3:6, 1:3] = NODATA
    write_geotiff(tmp_path / "hole.tif", heights, nodata=NODATA)
    with pytest.warns(UserWarning, match="6 cells without data filled"):
        land = from_heightmap(read_heightmap(tmp_path / "hole.tif"), cell_size=1.0, edges="wrap")
    assert (land.height[1:3, 3:6] == 50.0).all()  # the hole sits inside the 50 m plateau
    assert land.nodata.sum() == 6 and land.nodata[1, 3]


@pytest.mark.parametrize("heightmap, options, words", [
    (np.full((4, 4), np.inf), {}, "16 cells hold NaN or infinity"),
    (Heightmap(np.ones((3, 3)), nodata=np.ones((3, 3), bool)), {}, "no cell has a height"),
    (np.ones((4, 4)), {"edges": "torus"}, "edges"),
    (np.ones((4, 4)), {"cell_size": 0.0}, "cell_size must be a number > 0"),
    (np.ones((4, 4)), {"vertical_scale": -1.0}, "vertical_scale"),
    (np.ones((9, 9)), {"pad_width": 5}, "pad_width must be a whole number from 0 to 4"),
    (np.ones((4, 4)), {"edges": "wrap", "pad_width": 2}, "pad_width applies"),
    (np.ones((4, 4)), {"strata": [(3, 1.0)]}, "rock type"),
    (np.ones((4, 4)), {"strata": [(0, -1.0)]}, "thickness > 0"),
    (np.ones((4, 4)), {"vegetation": 1.5}, "vegetation must be at most 1"),
    (np.ones((4, 4)), {"water": np.ones((3, 4))}, "heightmap's shape"),
    (np.ones((4, 4)), {"soil_depth": -1.0}, "soil_depth must be finite and >= 0"),
    (Heightmap(np.ones((4, 4)), crs="EPSG:4326"), {}, "degrees"),
])
def test_from_heightmap_rejects_what_cannot_become_a_landscape(heightmap, options, words):
    with pytest.raises(InvalidInputError, match=words):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            from_heightmap(heightmap, **options)


def test_save_and_load_keep_the_source_grid(tmp_path):
    heights = dem_heights()
    heights[2, 3] = NODATA
    write_geotiff(tmp_path / "dem.tif", heights, nodata=NODATA)
    with pytest.warns(UserWarning):
        land = from_heightmap(read_heightmap(tmp_path / "dem.tif"), vertical_scale=1.5)
    save(tmp_path / "land.npz", land)
    back = load(tmp_path / "land.npz")
    assert back.source_grid == land.source_grid
    assert back.source_grid.transform == tuple(TRANSFORM)[:6]
    np.testing.assert_array_equal(back.nodata, land.nodata)


def test_generated_and_hand_built_landscapes_have_no_source_grid(tmp_path):
    land = Landscape(height=np.ones((3, 3)), bedrock=np.ones((3, 3, 1)), bedrock_types=[0])
    save(tmp_path / "plain.npz", land)
    back = load(tmp_path / "plain.npz")
    assert back.source_grid is None and back.nodata is None
