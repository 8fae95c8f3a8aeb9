"""Exports: round trips through every format, maps in the file's units, weight and normal maps, engine tiles."""
import json
import warnings

import numpy as np
import pytest
import rasterio
from PIL import Image

from terrain_files import CRS, NODATA, TRANSFORM, dem_heights, write_ascii, write_geotiff, write_png, write_raw
from tellon_landscape import Heightmap, export, from_heightmap, generate, read_heightmap, run
from tellon_landscape.errors import ExportError, InvalidInputError
from tellon_landscape.exports import maps

ROWS, COLUMNS = 24, 32


@pytest.fixture
def dem():
    """Float32 heights in metres with a hole of nodata."""
    heights = dem_heights(ROWS, COLUMNS)
    heights[3:5, 7:10] = NODATA
    return heights


def _land(path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return from_heightmap(read_heightmap(path))


def _write_input(tmp_path, kind, heights):
    path = tmp_path / f"in.{kind}"
    if kind == "tif":
        write_geotiff(path, heights, nodata=NODATA)
    elif kind == "asc":
        write_ascii(path, heights, nodata=NODATA)
    elif kind == "r32":
        write_raw(path, heights, "<f4")
    else:
        np.save(path, heights)
    return path


def _read(path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", rasterio.errors.NotGeoreferencedWarning)
        source = rasterio.open(path)
    with source:
        return source.read(1), source.crs, source.transform, source.nodata


@pytest.mark.parametrize("kind", ["tif", "asc", "r32", "npy"])
@pytest.mark.parametrize("written", ["heightmap.tif", "heightmap.asc", "heightmap.r32"])
def test_exact_formats_round_trip_exactly(tmp_path, dem, kind, written):
    georeferenced = kind in ("tif", "asc")
    heights = dem if georeferenced else dem_heights(ROWS, ROWS)  # RAW and npy: square, no nodata
    path = _write_input(tmp_path, kind, heights)
    export(_land(path), tmp_path / "out", formats=[written.split(".")[1]])
    if written.endswith(".r32"):
        back = np.fromfile(tmp_path / "out" / written, "<f4").reshape(heights.shape)
        np.testing.assert_array_equal(np.where(heights == NODATA, back, heights), back)
        return
    values, crs, transform, nodata = _read(tmp_path / "out" / written)
    assert values.dtype == np.float32
    np.testing.assert_array_equal(values, heights)  # the hole comes back as the file's nodata
    if georeferenced:
        assert crs == rasterio.crs.CRS.from_string(CRS) and transform == TRANSFORM
        assert nodata == NODATA


def test_sixteen_bit_exports_are_within_one_step(tmp_path, dem):
    write_geotiff(tmp_path / "dem.tif", dem, nodata=NODATA)
    land = _land(tmp_path / "dem.tif")
    export(land, tmp_path / "out", formats=["tif", "png", "r16"])
    exact = read_heightmap(tmp_path / "out" / "heightmap.tif").data
    sidecar = json.loads((tmp_path / "out" / "export.json").read_text())
    step = sidecar["engine"]["height_per_step"]
    assert sidecar["engine"]["height_range"] == sidecar["files"]["heightmap.png"]["range"]
    from_png = read_heightmap(tmp_path / "out" / "heightmap.png").data  # range from the PNG text
    from_r16 = read_heightmap(tmp_path / "out" / "heightmap.r16", size=(COLUMNS, ROWS),
                              height_range=sidecar["files"]["heightmap.r16"]["range"]).data
    filled = np.where(dem == NODATA, np.nan, exact)
    for back in (from_png, from_r16):
        assert np.nanmax(np.abs(back - filled)) <= step / 2 + 1e-9
    assert Image.open(tmp_path / "out" / "heightmap.png").mode == "I;16"


def test_a_sixteen_bit_png_comes_back_value_for_value(tmp_path):
    values = (np.arange(ROWS * COLUMNS).reshape(ROWS, COLUMNS) * 87 % 65536).astype(np.uint16)
    values[0, 0], values[-1, -1] = 0, 65535
    write_png(tmp_path / "terrain.png", values)
    land = from_heightmap(read_heightmap(tmp_path / "terrain.png", height_range=(10.0, 1500.0)),
                          cell_size=2.0)
    export(land, tmp_path / "out", formats=["png", "r16"])
    np.testing.assert_array_equal(np.asarray(Image.open(tmp_path / "out" / "heightmap.png")), values)
    np.testing.assert_array_equal(np.fromfile(tmp_path / "out" / "heightmap.r16", "<u2"), values.ravel())


def test_every_export_has_the_shape_of_the_input(tmp_path, dem):
    write_geotiff(tmp_path / "dem.tif", dem, nodata=NODATA)
    land = _land(tmp_path / "dem.tif")
    assert land.source_grid.pad > 0
    written = export(run(land, steps=2).state, tmp_path / "out", start=land)
    names = {path.name for path in written}
    assert {"erosion.tif", "deposition.tif", "height_change.tif", "water_depth.png", "rock_type.tif",
            "weights.png", "normals.png", "heightmap.asc", "heightmap.prj", "export.json"} <= names
    for path in written:
        if path.suffix in (".tif", ".png", ".asc"):
            with Image.open(path) if path.suffix == ".png" else rasterio.open(path) as image:
                assert (image.width, image.height) == (COLUMNS, ROWS), path.name
    assert not [p for p in (tmp_path / "out").iterdir() if p.name.startswith(".")]


@pytest.mark.parametrize("cell_size, vertical_scale", [(30.0, 1.0), (30.0, 4.0), (0.5, 0.25)])
def test_height_change_maps_are_in_the_file_units(tmp_path, cell_size, vertical_scale):
    heights = dem_heights(8, 10).astype(np.float64)
    start = from_heightmap(Heightmap(heights, cell_size=cell_size), vertical_scale=vertical_scale)
    end = start.copy()
    p = start.source_grid.pad
    end.height[p + 2, p + 1] -= 0.25  # cell units: column 2, row 1 eroded
    end.height[p + 7, p + 5] += 0.125
    export(end, tmp_path, start=start, formats=["maps"])
    metres = cell_size / vertical_scale
    erosion, deposition, change = (_read(tmp_path / f"{name}.tif")[0]
                                   for name in ("erosion", "deposition", "height_change"))
    assert erosion[1, 2] == pytest.approx(0.25 * metres) and erosion.sum() == pytest.approx(0.25 * metres)
    assert deposition[5, 7] == pytest.approx(0.125 * metres) and deposition.sum() == pytest.approx(0.125 * metres)
    np.testing.assert_allclose(change, deposition - erosion, atol=1e-6 * metres)
    assert (erosion >= 0).all() and (deposition >= 0).all()


def test_weight_map_channels_add_up_to_255(tmp_path):
    land = run(generate(48, seed=3), steps=30).state
    land.water[:5] = 1.0  # some deep water, besides the river's
    land.vegetation[10:14] = 0.0
    land.topsoil[20:24] = 0.0
    land.subsoil[20:24] = 0.0
    export(land, tmp_path, formats=["weights"])
    weights = np.asarray(Image.open(tmp_path / "weights.png"))
    assert weights.shape == (48, 48, 4)
    assert (weights.astype(int).sum(axis=2) == 255).all()
    assert (weights[:, :5, 3] == 255).all()  # rows of the image are y: x = 0..4 are its columns
    assert (weights[:, 20:24, :3].sum(axis=2) == weights[:, 20:24, 0] + weights[:, 20:24, 2]).all()
    for channel in range(4):
        assert weights[..., channel].max() > 0, channel


@pytest.mark.parametrize("shares, expected", [
    ([0.25, 0.25, 0.25, 0.25], [64, 64, 64, 63]),  # three bytes missing, equal remainders: first channels
    ([0.1, 0.2, 0.3, 0.4], [26, 51, 76, 102]),
    ([1 / 3, 1 / 3, 1 / 3, 0.0], [85, 85, 85, 0]),
    ([0.0, 0.0, 0.0, 1.0], [0, 0, 0, 255]),
    ([0.999, 0.001, 0.0, 0.0], [255, 0, 0, 0]),
])
def test_weights_round_to_the_nearest_bytes_that_add_up(shares, expected):
    assert maps.weight_bytes(np.array([[shares]])).tolist() == [[expected]]


@pytest.mark.parametrize("rise_east, rise_south, red, green", [
    (0.5, 0.0, "<", "="), (-0.5, 0.0, ">", "="), (0.0, -0.5, "=", "<"), (0.0, 0.5, "=", ">"),
    (0.25, 0.25, "<", ">"),
])
def test_normal_map_of_a_tilted_plane_is_constant_and_faces_downhill(tmp_path, rise_east, rise_south,
                                                                     red, green):
    rows, columns = np.mgrid[0:12, 0:16]
    plane = 100.0 + 10.0 * (rise_east * columns + rise_south * rows)  # 10 m cells: slope rise_*
    land = from_heightmap(Heightmap(plane, cell_size=10.0))
    export(land, tmp_path, formats=["normals"])
    normals = np.asarray(Image.open(tmp_path / "normals.png")).astype(int)
    assert normals.shape == (12, 16, 3)
    assert (normals == normals[0, 0]).all()
    compare = {"<": lambda v: v < 127, "=": lambda v: v in (127, 128), ">": lambda v: v > 128}
    r, g, b = normals[0, 0]
    assert compare[red](r) and compare[green](g) and b > 128
    expected = np.array([-rise_east, rise_south, 1.0]) / np.sqrt(rise_east**2 + rise_south**2 + 1)
    np.testing.assert_allclose(normals[0, 0] / 127.5 - 1, expected, atol=1 / 127.5)


def test_a_wrapping_landscape_becomes_a_seamless_engine_tile(tmp_path):
    land = generate(32, seed=5)
    written = export(land, tmp_path, formats=["png", "r16", "r32", "weights", "normals", "tif"],
                     engine_size=True)
    tile = {path.name: path for path in written}
    heights = np.fromfile(tile["heightmap.r32"], "<f4").reshape(33, 33)
    png = np.asarray(Image.open(tile["heightmap.png"]))
    r16 = np.fromfile(tile["heightmap.r16"], "<u2").reshape(33, 33)
    weights = np.asarray(Image.open(tile["weights.png"]))
    normals = np.asarray(Image.open(tile["normals.png"]))
    for image in (heights, png, r16, weights, normals):
        assert image.shape[:2] == (33, 33)
        np.testing.assert_array_equal(image[-1], image[0])
        np.testing.assert_array_equal(image[:, -1], image[:, 0])
    np.testing.assert_array_equal(heights[:32, :32], land.height.T.astype(np.float32))
    # The border normals see the neighbours across the wrap: a shifted copy has the same normals.
    export(_rolled(land, 7), tmp_path / "rolled", formats=["normals"])
    rolled = np.asarray(Image.open(tmp_path / "rolled" / "normals.png"))
    np.testing.assert_array_equal(rolled, np.roll(normals[:32, :32], (7, 7), axis=(0, 1)))
    assert _read(tile["heightmap.tif"])[0].shape == (32, 32)  # the GIS file keeps the grid
    sidecar = json.loads(tile["export.json"].read_text())
    assert sidecar["engine"]["size"] == [33, 33]
    assert sidecar["engine"]["terrain_size"][0] == 32.0


def _rolled(land, shift):
    moved = land.copy()
    for name, array in land.arrays():
        if name != "bedrock_types":
            setattr(moved, name, np.roll(array, (shift, shift), axis=(0, 1)))
    return moved


def test_a_hand_made_heightmap_takes_an_affine_and_an_epsg_code(tmp_path):
    land = from_heightmap(Heightmap(dem_heights(), crs=CRS, transform=TRANSFORM, cell_size=30.0))
    export(land, tmp_path, formats=["tif"])
    _, crs, transform, _ = _read(tmp_path / "heightmap.tif")
    assert crs == rasterio.crs.CRS.from_string(CRS) and transform == TRANSFORM


def test_reference_gives_the_georeference(tmp_path):
    heights = dem_heights()
    write_geotiff(tmp_path / "ref.tif", heights)
    land = from_heightmap(heights)  # a bare array: no georeference of its own
    export(land, tmp_path / "out", reference=tmp_path / "ref.tif", formats=["tif"])
    _, crs, transform, _ = _read(tmp_path / "out" / "heightmap.tif")
    assert crs == rasterio.crs.CRS.from_string(CRS) and transform == TRANSFORM


@pytest.mark.parametrize("options, error, words", [
    ({"formats": ["tif", "obj"]}, InvalidInputError, "unknown obj"),
    ({"start": "small"}, InvalidInputError, "cannot be the start"),
    ({"reference": Heightmap(np.zeros((3, 3)))}, InvalidInputError, "3 x 3 cells"),
])
def test_export_rejects_bad_arguments_before_writing(tmp_path, options, error, words):
    land = from_heightmap(dem_heights())
    if options.get("start") == "small":
        options = {"start": from_heightmap(dem_heights(8, 8))}
    with pytest.raises(error, match=words):
        export(land, tmp_path / "out", **options)
    assert not (tmp_path / "out").exists()


def test_an_unwritable_folder_is_an_export_error(tmp_path):
    (tmp_path / "file").write_text("")
    with pytest.raises(ExportError, match="cannot make the export folder"):
        export(generate(8), tmp_path / "file" / "out")


def test_a_failed_export_leaves_no_half_written_file(tmp_path):
    (tmp_path / "heightmap.r32").mkdir()  # renaming onto a folder fails
    with pytest.raises(ExportError, match="export stopped"):
        export(generate(8), tmp_path, formats=["tif", "r32", "png"])
    left = sorted(p.name for p in tmp_path.iterdir())
    assert left == ["heightmap.png", "heightmap.r32", "heightmap.tif"]  # whole files only
    assert not any((tmp_path / "heightmap.r32").iterdir())


@pytest.mark.companion_only
def test_a_nodata_declaration_is_kept_when_no_cell_needed_filling(tmp_path):
    path = tmp_path / "full.tif"
    write_geotiff(path, dem_heights(ROWS, COLUMNS), nodata=NODATA)   # declared, no cell uses it
    export(_land(path), tmp_path / "out", formats=["tif", "maps"])
    for name in ("heightmap.tif", "soil_depth.tif"):
        values, _, _, nodata = _read(tmp_path / "out" / name)
        assert nodata == NODATA and (values != NODATA).all(), name
