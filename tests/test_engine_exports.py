"""Engine exports of any grid: square 2**n + 1 maps that keep the terrain and its height range, tiles, masks."""
import json
import subprocess
import sys
import warnings

import numpy as np
import pytest
from PIL import Image

from terrain_files import dem_heights, write_geotiff, write_png
from tellon_landscape import export, from_heightmap, generate, read_heightmap, save
from tellon_landscape.errors import InvalidInputError

pytestmark = pytest.mark.companion_only

LOW, HIGH = 236.0, 1076.0


def _terrain(tmp_path, shape, writer):
    """A landscape read from a file that Pillow (16-bit PNG) or rasterio (GeoTIFF) wrote."""
    heights = dem_heights(*shape).astype(np.float64)
    heights = LOW + (heights - heights.min()) * (HIGH - LOW) / max(np.ptp(heights), 1e-9)
    if writer == "pillow":
        path = tmp_path / "dem.png"
        write_png(path, np.rint((heights - LOW) / (HIGH - LOW) * 65535).astype(np.uint16))
        source = read_heightmap(path, height_range=(LOW, HIGH))
    else:
        path = tmp_path / "dem.tif"
        write_geotiff(path, heights.astype(np.float32))
        source = read_heightmap(path)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return from_heightmap(source, cell_size=75.0), source.data


def _bilinear(values, shape):
    """``values`` sampled at ``shape`` vertices spanning them corner on corner, by interpolation along each axis."""
    rows = np.linspace(0, values.shape[0] - 1, shape[0])
    columns = np.linspace(0, values.shape[1] - 1, shape[1])
    along = np.array([np.interp(columns, np.arange(values.shape[1]), row) for row in values])
    return np.array([np.interp(rows, np.arange(values.shape[0]), column) for column in along.T]).T


def _r32(folder):
    side = int(np.sqrt((folder / "heightmap.r32").stat().st_size // 4))
    return np.fromfile(folder / "heightmap.r32", "<f4").reshape(side, side).astype(np.float64)


@pytest.mark.parametrize("writer", ["pillow", "rasterio"])
@pytest.mark.parametrize("shape, side", [((344, 403), 513), ((192, 192), 257), ((256, 256), 257),
                                         ((1, 300), 513), ((300, 1), 513), ((257, 257), 257), ((65, 33), 65)])
@pytest.mark.parametrize("method, error", [("bilinear", 1e-4), ("cubic", 5e-3)])
def test_any_grid_becomes_a_square_engine_map_with_its_terrain_and_height_range(tmp_path, writer, shape, side,
                                                                               method, error):
    land, heights = _terrain(tmp_path, shape, writer)
    export(land, tmp_path / "out", formats=["r32", "png", "weights", "normals", "masks"], engine_size=True,
           resampling=method)
    tile = _r32(tmp_path / "out")
    assert tile.shape == (side, side)
    assert (tile.min(), tile.max()) == pytest.approx((heights.min(), heights.max()), rel=1e-6)
    source = heights if shape[0] > 1 else np.repeat(heights, 2, axis=0)  # a single row spans one cell
    source = source if shape[1] > 1 else np.repeat(source, 2, axis=1)
    expected = _bilinear(source, tile.shape)
    differs = np.abs(tile - expected) > error * (HIGH - LOW)
    assert differs.sum() <= 2, "only the vertices that take the lowest and highest height may move"
    for axis, length in enumerate(shape):
        if length > 1:  # no row or column repeats its neighbour
            assert (np.abs(np.diff(tile, axis=axis)).max(axis=1 - axis) > 0).all()
    sidecar = json.loads((tmp_path / "out" / "export.json").read_text())["engine"]
    exact = shape == (side, side)
    assert sidecar["resampling"] == (None if exact else method)
    spacing = [75.0 * (max(shape[1], 2) - 1) / (side - 1), 75.0 * (max(shape[0], 2) - 1) / (side - 1)]
    assert sidecar["spacing"] == pytest.approx(spacing)
    for name in ("heightmap.png", "weights.png", "normals.png", "mask_slope.png", "mask_flow.png"):
        assert Image.open(tmp_path / "out" / name).size == (side, side), name


@pytest.mark.parametrize("method", ["bilinear", "cubic"])
def test_pad_mirrors_the_shorter_side_and_keeps_the_terrain_in_its_part(tmp_path, method):
    land, heights = _terrain(tmp_path, (344, 403), "rasterio")
    export(land, tmp_path / "out", formats=["r32"], engine_size=True, fit="pad", resampling=method)
    tile = _r32(tmp_path / "out")
    sidecar = json.loads((tmp_path / "out" / "export.json").read_text())["engine"]
    assert tile.shape == (513, 513) and sidecar["fit"] == "pad"
    assert sidecar["terrain_part"] == {"columns": [0, 512], "rows": [0, 436]}  # 343 / 402 * 512 = 436.9
    assert sidecar["spacing"] == pytest.approx([75.0 * 402 / 512] * 2)
    mirrored = np.concatenate([heights, heights[::-1][: 403 - 344]]).astype(np.float64)
    expected = _bilinear(mirrored, tile.shape)
    error = 1e-4 if method == "bilinear" else 5e-3
    assert (np.abs(tile - expected) > error * (HIGH - LOW)).sum() <= 2
    assert (tile.min(), tile.max()) == pytest.approx((heights.min(), heights.max()), rel=1e-6)


def test_a_wrapping_grid_that_is_not_a_power_of_two_is_resampled_into_a_seamless_tile(tmp_path):
    land = generate(48, seed=2)  # wraps, like the demo's 192 x 192
    export(land, tmp_path, formats=["r32", "normals", "weights"], engine_size=True, resampling="cubic")
    tile = _r32(tmp_path)
    assert tile.shape == (65, 65)
    for image in (tile, np.asarray(Image.open(tmp_path / "normals.png")), np.asarray(Image.open(tmp_path / "weights.png"))):
        np.testing.assert_array_equal(image[-1], image[0])
        np.testing.assert_array_equal(image[:, -1], image[:, 0])
    assert (np.abs(np.diff(tile, axis=0)).max(axis=1) > 0).all()
    assert tile.max() == pytest.approx(land.height.max(), rel=1e-6) and tile.min() == pytest.approx(land.height.min(), rel=1e-6)


def test_engine_size_picks_the_side_and_the_sidecar_has_what_the_engines_import_needs(tmp_path):
    land, heights = _terrain(tmp_path, (40, 60), "rasterio")
    export(land, tmp_path / "out", formats=["r16", "r32", "png"], engine_size=129, raw_south_first=True)
    sidecar = json.loads((tmp_path / "out" / "export.json").read_text())
    engine = sidecar["engine"]
    low, high = engine["height_range"]
    assert engine["size"] == [129, 129] and engine["raw_row_order"] == "south to north"
    span = high - low
    east, south = 75.0 * 59 / 128, 75.0 * 39 / 128
    assert engine["terrain_size"] == pytest.approx([128 * east, span, 128 * south])
    assert engine["unreal"]["scale_cm"] == pytest.approx([east * 100, south * 100, span * 100 / 512])
    # Unreal puts the value 32768 at the actor's Z and 0 at Z - 256 * scale: the lowest point at its height.
    z = engine["unreal"]["location_cm"][2]
    assert z - 256 * engine["unreal"]["scale_cm"][2] == pytest.approx(low * 100)
    assert engine["unity"] == {"heightmap_resolution": 129, "terrain_size": engine["terrain_size"],
                               "position": [0.0, low, 0.0], "raw_depth": 16, "raw_byte_order": "Windows",
                               "flip_vertically": False}
    png = np.asarray(Image.open(tmp_path / "out" / "heightmap.png"))
    r16 = np.fromfile(tmp_path / "out" / "heightmap.r16", "<u2").reshape(129, 129)
    r32 = np.fromfile(tmp_path / "out" / "heightmap.r32", "<f4").reshape(129, 129)
    np.testing.assert_array_equal(r16, png[::-1])  # RAW rows from the south
    assert r32[-1, 0] == pytest.approx(float(heights[0, 0]), rel=1e-6)


@pytest.mark.parametrize("engine, side, layout", [
    ("unity", 513, None),
    ("godot", 513, None),
    ("unreal", 505, {"components": 4, "sections_per_component": 2, "quads_per_section": 63}),
])
def test_each_engine_gets_its_own_sizes_and_import_settings(tmp_path, engine, side, layout):
    land, _ = _terrain(tmp_path, (344, 403), "rasterio")
    export(land, tmp_path / "out", formats=["png", "weights"], engine=engine)  # the engine alone asks for its sizes
    sidecar = json.loads((tmp_path / "out" / "export.json").read_text())["engine"]
    assert sidecar["target"] == engine and sidecar["size"] == [side, side]
    assert Image.open(tmp_path / "out" / "heightmap.png").size == (side, side)
    assert Image.open(tmp_path / "out" / "weights.png").size == (side, side)
    assert sidecar["unreal"]["layout"] == layout
    assert sidecar["godot"]["resolution"] == side and sidecar["unity"]["heightmap_resolution"] == side


def test_an_unreal_size_becomes_a_seamless_tile_of_a_wrapping_landscape_as_it_is(tmp_path):
    land = generate(252, seed=1)  # wraps; 252 quads = 2 components of 2 sections of 63
    export(land, tmp_path / "out", formats=["r32"], engine="unreal", engine_size=253)
    sidecar = json.loads((tmp_path / "out" / "export.json").read_text())["engine"]
    assert sidecar["resampling"] is None and sidecar["unreal"]["layout"]["components"] == 2
    tile = np.fromfile(tmp_path / "out" / "heightmap.r32", "<f4").reshape(253, 253)
    np.testing.assert_array_equal(tile[-1], tile[0])


def test_tiles_share_their_edges_and_are_placed(tmp_path):
    land, heights = _terrain(tmp_path, (100, 70), "rasterio")
    written = export(land, tmp_path / "out", formats=["png", "r32", "weights"], tiles=3)
    folder = tmp_path / "out" / "tiles"
    placement = json.loads((folder / "tiles.json").read_text())
    assert placement["tiles"] == [3, 3] and placement["tile_size"] == [65, 65]  # 3 * 64 + 1 >= 100
    tiles = {(x, y): np.fromfile(folder / f"heightmap_x{x}_y{y}.r32", "<f4").reshape(65, 65)
             for x in range(3) for y in range(3)}
    np.testing.assert_array_equal(tiles[0, 0][:, -1], tiles[1, 0][:, 0])  # east neighbour
    np.testing.assert_array_equal(tiles[0, 0][-1], tiles[0, 1][0])  # south neighbour
    assert tiles[0, 0][0, 0] == pytest.approx(float(heights[0, 0]), rel=1e-6)
    assert tiles[2, 2][-1, -1] == pytest.approx(float(heights[-1, -1]), rel=1e-6)
    pngs = [np.asarray(Image.open(folder / f"heightmap_x{x}_y{y}.png")) for x in range(3) for y in range(3)]
    assert min(p.min() for p in pngs) == 0 and max(p.max() for p in pngs) == 65535  # one range for all
    np.testing.assert_array_equal(pngs[0][:, -1], pngs[3][:, 0])
    spacing = json.loads((tmp_path / "out" / "export.json").read_text())["engine"]["spacing"]
    tile = next(t for t in placement["placement"] if (t["x"], t["y"]) == (1, 2))
    assert tile["north_west_corner"] == pytest.approx([64 * spacing[0], 128 * spacing[1]])
    assert sorted(tile["files"]) == ["heightmap_x1_y2.png", "heightmap_x1_y2.r32", "weights_x1_y2.png"]
    assert len([p for p in written if p.parent == folder]) == 9 * 3 + 1
    assert not (tmp_path / "out" / "heightmap.png").exists()


def test_weight_map_blends_softly_and_masks_are_greyscale(tmp_path):
    land, _ = _terrain(tmp_path, (60, 80), "rasterio")
    start = land.copy()
    land.height[20:30, 20:30] += 0.01
    export(land, tmp_path / "out", start=start, formats=["weights", "masks"], mask_bits=8)
    weights = np.asarray(Image.open(tmp_path / "out" / "weights.png")).astype(int)
    assert (weights.sum(axis=2) == 255).all()
    assert weights[..., 1].mean() > 25  # soil shows, not a few bytes of 255
    assert len(np.unique(weights[..., 0])) > 20  # a blend, not a switch
    sidecar = json.loads((tmp_path / "out" / "export.json").read_text())["files"]
    assert set(sidecar["weights.png"]["channels"]) == {"R", "G", "B", "A"}
    for name in ("flow", "wetness", "slope", "deposition", "erosion"):
        image = Image.open(tmp_path / "out" / f"mask_{name}.png")
        assert image.mode == "L" and image.size == (80, 60), name
        assert "white" in sidecar[f"mask_{name}.png"]
    assert np.asarray(Image.open(tmp_path / "out" / "mask_deposition.png")).max() == 255
    assert np.asarray(Image.open(tmp_path / "out" / "mask_slope.png")).max() > 0
    export(land, tmp_path / "sixteen", formats=["masks"])
    assert Image.open(tmp_path / "sixteen" / "mask_slope.png").mode == "I;16"


def test_a_mask_of_what_did_not_happen_is_black_and_says_so(tmp_path):
    land, _ = _terrain(tmp_path, (20, 30), "rasterio")
    start = land.copy()
    land.height[land.size_x // 2, land.size_y // 2] -= 0.01  # erosion only, of 0.01 cell sides of 75 m
    export(land, tmp_path / "out", start=start, formats=["masks"])
    sidecar = json.loads((tmp_path / "out" / "export.json").read_text())["files"]
    assert sidecar["mask_deposition.png"] == {"bits": 16, "meaning": "deposition, metre: none in this run (all black)",
                                              "white": None}
    assert np.asarray(Image.open(tmp_path / "out" / "mask_deposition.png")).max() == 0
    assert sidecar["mask_erosion.png"]["white"] == pytest.approx(0.75)


@pytest.mark.parametrize("options, words", [
    ({"engine_size": 100}, "engine_size: expected True, False or 2\\*\\*n \\+ 1"),
    ({"engine_size": 2**14 + 1}, "engine_size"),
    ({"resampling": "nearest"}, "resampling: expected one of bilinear, cubic"),
    ({"fit": "crop"}, "fit: expected one of resample, pad"),
    ({"tiles": 0}, "tiles: expected a whole number from 1 to 64"),
    ({"mask_bits": 12}, "mask_bits: expected one of 8, 16"),
    ({"mesh_triangles": 1}, "mesh_triangles: expected a whole number >= 2"),
    ({"engine_size": 505}, "engine_size: expected True, False or 2\\*\\*n \\+ 1"),
    ({"engine": "unreal", "engine_size": 513}, "engine_size: expected True, False or a side unreal takes"),
    ({"engine": "cryengine"}, "engine: expected one of any, unity, unreal, godot"),
])
def test_bad_engine_options_are_refused_before_writing(tmp_path, options, words):
    with pytest.raises(InvalidInputError, match=words):
        export(from_heightmap(dem_heights(8, 8)), tmp_path / "out", **options)
    assert not (tmp_path / "out").exists()


def cli(*args, cwd):
    return subprocess.run([sys.executable, "-m", "tellon_landscape", *map(str, args)], cwd=cwd,
                          capture_output=True, text=True, timeout=120)


def test_export_command_takes_the_engine_options(tmp_path):
    land, _ = _terrain(tmp_path, (40, 50), "pillow")
    save(tmp_path / "land.npz", land)
    done = cli("export", "land.npz", "--formats", "r16,png,masks", "--engine-size", 33, "--resampling", "cubic",
               "--fit", "pad", "--tiles", 2, "--raw-south-first", "--mask-bits", 8, "--out", "out", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    engine = json.loads((tmp_path / "out" / "export.json").read_text())["engine"]
    assert (engine["size"], engine["resampling"], engine["fit"], engine["tiles"]) == ([65, 65], "cubic", "pad", 2)
    assert engine["raw_row_order"] == "south to north" and engine["unity"]["heightmap_resolution"] == 33
    assert Image.open(tmp_path / "out" / "tiles" / "mask_slope_x1_y1.png").mode == "L"
    assert (tmp_path / "out" / "tiles" / "heightmap_x1_y0.r16").stat().st_size == 33 * 33 * 2


def test_erode_refuses_a_size_its_engine_does_not_take_before_the_run(tmp_path):
    write_geotiff(tmp_path / "dem.tif", dem_heights(16, 20))
    done = cli("erode", "dem.tif", "--steps", 1, "--engine", "unreal", "--engine-size", 513, "--out", "out",
               cwd=tmp_path)
    assert done.returncode == 2 and len(done.stderr.splitlines()) == 1, done.stderr
    assert "--engine-size: expected True, False or a side unreal takes" in done.stderr
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("option, value, words", [
    ("--engine-size", 100, "--engine-size: expected 2^n+1"),
    ("--resampling", "nearest", "--resampling: invalid choice"),
    ("--tiles", 0, "--tiles: expected a whole number from 1 to 64"),
    ("--engine", "cryengine", "--engine: invalid choice"),
])
def test_export_command_refuses_bad_engine_options_in_one_line(tmp_path, option, value, words):
    save(tmp_path / "land.npz", from_heightmap(dem_heights(8, 8)))
    done = cli("export", "land.npz", option, value, "--out", "out", cwd=tmp_path)
    assert done.returncode == 2 and words in done.stderr and len(done.stderr.splitlines()) == 1
    assert not (tmp_path / "out").exists()
