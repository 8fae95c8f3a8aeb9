"""``tellon-landscape erode`` and ``export`` run as the user runs them, in a subprocess."""
import json
import subprocess
import sys

import numpy as np
import pytest
import rasterio
from PIL import Image

from tellon_landscape import from_heightmap, load, read_heightmap, run

from terrain_files import (
    CRS, NODATA, TRANSFORM, dem_heights, write_geotiff, write_png, write_raw, write_rgb_png, write_tif_with_nan,
    write_huge_sparse_tif,
)

pytestmark = pytest.mark.companion_mostly


def cli(*args, cwd):
    return subprocess.run([sys.executable, "-m", "tellon_landscape", *map(str, args)], cwd=cwd,
                          capture_output=True, text=True, timeout=120)


@pytest.fixture
def dem(tmp_path):
    heights = dem_heights()
    heights[3:5, 7:10] = NODATA
    write_geotiff(tmp_path / "dem.tif", heights, nodata=NODATA)
    return tmp_path / "dem.tif"


def test_erode_writes_georeferenced_exports_and_a_landscape_to_export_again(tmp_path, dem):
    done = cli("erode", dem, "--steps", 6, "--chunks", 2, "--rain", 0.3, "--export", "tif,maps,weights",
               "--out", "out", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert "6 cells without data filled" in done.stderr and "Traceback" not in done.stderr
    assert "32 x 24 cells of 30 metre" in done.stdout and "6 steps" in done.stdout
    out = tmp_path / "out"
    with rasterio.open(out / "heightmap.tif") as eroded, rasterio.open(dem) as source:
        assert (eroded.crs, eroded.transform, eroded.shape) == (source.crs, source.transform, source.shape)
        assert eroded.nodata == NODATA
        np.testing.assert_array_equal(eroded.read_masks(1), source.read_masks(1))
    for name in ("erosion.tif", "water_depth.tif"):
        with rasterio.open(out / name) as values:
            assert values.read(1, masked=True).max() > 0, name
    sidecar = json.loads((out / "export.json").read_text())
    assert sidecar["step"] == 6 and sidecar["cell_size"] == 30.0 and sidecar["units"] == "metre"

    again = cli("export", out / "landscape.npz", "--formats", "tif", "--out", "again", cwd=tmp_path)
    assert again.returncode == 0, again.stderr
    with rasterio.open(out / "heightmap.tif") as first, rasterio.open(tmp_path / "again" / "heightmap.tif") as second:
        np.testing.assert_array_equal(first.read(1), second.read(1))
        assert second.crs == rasterio.crs.CRS.from_string(CRS) and second.transform == TRANSFORM


@pytest.mark.parametrize("every", [[], ["--every", 3]])
def test_erode_with_rain_gives_the_steps_of_one_run(tmp_path, dem, every):
    """Rain falls every step; the old --every is taken and ignored with a warning."""
    done = cli("erode", dem, "--steps", 7, "--chunks", 2, "--rain", 0.3, *every,
               "--export", "tif", "--out", "out", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert ("warning: --every is no longer needed and is ignored" in done.stderr) == bool(every)
    with pytest.warns(UserWarning, match="without data filled"):
        start = from_heightmap(read_heightmap(dem))
    rain = start.source_grid.to_cell_units(0.3)
    want = run(start, steps=7, rain=rain).state
    got = load(tmp_path / "out" / "landscape.npz")
    for name, array in want.arrays():
        np.testing.assert_array_equal(getattr(got, name), array, err_msg=name)


def test_erode_a_wrapping_png_into_an_engine_tile(tmp_path):
    rows, columns = np.mgrid[0:16, 0:16]
    tile = 30000 + 8000 * np.sin(2 * np.pi * columns / 16) * np.cos(2 * np.pi * rows / 16)
    Image.fromarray(tile.astype(np.uint16)).save(tmp_path / "tile.png")
    done = cli("erode", "tile.png", "--steps", 2, "--edges", "wrap", "--height-range", 0, 200,
               "--export", "png,weights,normals", "--engine-size", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    out = tmp_path / "tile-eroded"
    for name in ("heightmap.png", "weights.png", "normals.png"):
        image = np.asarray(Image.open(out / name))
        assert image.shape[:2] == (17, 17)
        np.testing.assert_array_equal(image[-1], image[0])


def _odd_raw(path):
    write_raw(path, np.zeros(10), "<u2")


def _bad_tif(path):
    path.write_bytes(b"II*\0 not a tiff")


@pytest.mark.parametrize("name, make, extra, words", [
    ("terrain.obj", lambda p: p.write_text("v 0 0 0"), [], "unknown heightmap type '.obj'"),
    ("missing.tif", None, [], "no such file"),
    ("broken.tif", _bad_tif, [], "cannot be read as a GeoTIFF"),
    ("odd.r16", _odd_raw, [], "holds 10 heights, which is not a square"),
    ("odd.r16", _odd_raw, ["--raw-size", "3", "3"], "holds 10 heights, not 3 x 3"),
    ("colour.png", write_rgb_png, [], "is a colour image (mode RGB)"),
    ("nan.tif", write_tif_with_nan, [], "1 cells hold NaN or infinity outside the nodata mask"),
    ("huge.tif", write_huge_sparse_tif, [], "too large; erode takes grids of fewer than 2**30 cells"),
], ids=["unknown", "missing", "unreadable", "raw-not-square", "raw-size", "rgb", "nan", "too-large"])
def test_bad_input_stops_with_one_line_naming_the_file(tmp_path, name, make, extra, words):
    if make is not None:
        make(tmp_path / name)
    before = set(tmp_path.iterdir())
    done = cli("erode", name, "--steps", 5, "--out", "out", *extra, cwd=tmp_path)
    assert done.returncode == 2
    assert done.stdout == ""
    lines = done.stderr.splitlines()
    assert len(lines) == 1, done.stderr
    assert lines[0].startswith(f"tellon-landscape: {name}: ") and words in lines[0]
    assert set(tmp_path.iterdir()) == before  # nothing written, not even the folder


def test_an_unwritable_out_stops_before_reading(tmp_path, dem):
    (tmp_path / "taken").write_text("a file, not a folder")
    done = cli("erode", dem, "--steps", 5, "--out", "taken/out", cwd=tmp_path)
    assert done.returncode == 2 and "Traceback" not in done.stderr
    assert done.stderr.startswith("tellon-landscape: --out taken/out: ") and len(done.stderr.splitlines()) == 1


def test_export_takes_the_georeference_of_a_reference_file(tmp_path, dem):
    from tellon_landscape import from_heightmap, save

    save(tmp_path / "bare.npz", from_heightmap(dem_heights()))  # built from an array: no georeference
    done = cli("export", "bare.npz", "--reference", dem, "--formats", "tif", "--out", "out", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    with rasterio.open(tmp_path / "out" / "heightmap.tif") as exported:
        assert exported.crs == rasterio.crs.CRS.from_string(CRS) and exported.transform == TRANSFORM


@pytest.mark.parametrize("args, words", [
    (["erode", "dem.tif", "--steps", "5", "--export", "tif,stl"], "expected names out of"),
    (["erode", "dem.tif", "--steps", "5", "--rain", "1", "--every", "0"],
     "argument --every: expected a whole number from 1"),
    (["export", "nowhere.npz"], "nowhere.npz"),
])
def test_bad_options_and_landscape_files_are_one_line(tmp_path, dem, args, words):
    done = cli(*args, cwd=tmp_path)
    assert done.returncode == 2 and len(done.stderr.splitlines()) == 1 and words in done.stderr


@pytest.mark.parametrize("extra, words", [
    (["--raw-size", "4", "4"], "dem.tif: --raw-size COLUMNS ROWS applies to RAW files only"),
    (["--pad-width", "999"], "dem.tif: --pad-width must be a whole number from 0 to 11"),
])
def test_errors_of_the_terrain_options_name_the_options(tmp_path, dem, extra, words):
    done = cli("erode", dem, "--steps", 1, "--out", "out", *extra, cwd=tmp_path)
    assert done.returncode == 2 and len(done.stderr.splitlines()) == 1
    assert words in done.stderr


def test_the_output_folder_gets_the_usual_permissions(tmp_path, dem):
    done = subprocess.run(["sh", "-c", f"umask 027 && {sys.executable} -m tellon_landscape erode {dem} "
                           "--steps 1 --export tif --out out"], cwd=tmp_path, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "out").stat().st_mode & 0o777 == 0o750


@pytest.fixture
def png16(tmp_path):
    """A 16-bit PNG of a terrain editor: values 0 to 65535 of a height range it exports apart."""
    rows, columns = np.mgrid[0:20, 0:24]
    write_png(tmp_path / "editor.png", (20000 + 900 * rows + 150 * columns).astype(np.uint16))
    write_raw(tmp_path / "editor.r16", (20000 + 900 * rows[:, :20] + 150 * columns[:, :20]), "<u2")
    return tmp_path / "editor.png"


@pytest.mark.parametrize("name", ["editor.png", "editor.r16"])
def test_a_png_or_raw_without_a_height_range_is_refused_in_one_line(tmp_path, png16, name):
    done = cli("erode", name, "--steps", 2, "--out", "out", cwd=tmp_path)
    assert done.returncode == 2 and done.stdout == ""
    assert len(done.stderr.splitlines()) == 1, done.stderr
    assert f"{name}: holds the values 0 to 65535, not heights; give --height-range" in done.stderr
    assert "--raw-heights" in done.stderr and not (tmp_path / "out").exists()
    taken = cli("erode", name, "--steps", 2, "--raw-heights", "--export", "tif", "--out", "out", cwd=tmp_path)
    assert taken.returncode == 0 and "height range" not in taken.stderr, taken.stderr


def test_cell_size_on_a_png_places_its_heightmap_on_a_grid_in_metres(tmp_path, png16):
    done = cli("erode", png16, "--steps", 2, "--height-range", 0, 500, "--cell-size", 75, "--rain", 0.01,
               "--export", "tif", "--out", "out", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert "24 x 20 cells of 75 metre" in done.stdout
    with rasterio.open(tmp_path / "out" / "heightmap.tif") as eroded:
        assert eroded.res == (75.0, 75.0) and eroded.bounds == (0.0, 0.0, 24 * 75.0, 20 * 75.0)
        assert 'UNIT["metre",1' in eroded.crs.to_wkt()


@pytest.mark.parametrize("extra, dry", [([], True), (["--rain", 0.1], False), (["--water", 0.5], False),
                                        (["--sea-level", 700], False)])
def test_a_run_where_no_water_can_flow_says_so_in_one_line(tmp_path, dem, extra, dry):
    done = cli("erode", dem, "--steps", 1, *extra, "--export", "tif", "--out", "out", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    lines = [line for line in done.stderr.splitlines() if "no water flows" in line]
    assert len(lines) == int(dry) and all("give --rain R" in line for line in lines)
