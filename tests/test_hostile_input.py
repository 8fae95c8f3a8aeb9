"""Hostile and careless input on the command line: every one stops in one line, exit status 2,
before any work and with bounded memory; a full disk is named as such."""
import os
import re
import shutil
import subprocess
import sys

import numpy as np
import pytest
from PIL import Image

from tellon_landscape import generate, save
from tellon_landscape.cli.running import exit_status

from terrain_files import dem_heights, write_geotiff, write_sparse_tif

# The command line in a child that reports its own peak resident memory (kB) on stdout: VmHWM,
# as getrusage's peak carries over that of the test process the child was forked from.
MEASURED_CLI = """
import sys
from tellon_landscape.cli.main import main
status = main(sys.argv[1:])
print(next(line.split()[1] for line in open("/proc/self/status") if line.startswith("VmHWM:")))
sys.exit(status)
"""
PEAK_KB = 400_000
"""Importing the package and its libraries takes about 100 MB; reading the huge files took 2.7 to 3.6 GB."""


def measured_cli(*args, cwd):
    return subprocess.run([sys.executable, "-c", MEASURED_CLI, *map(str, args)], cwd=cwd,
                          capture_output=True, text=True, timeout=120)


def _truncated_tif(path):
    write_geotiff(path, dem_heights(64, 64))
    path.write_bytes(path.read_bytes()[:9000])


def _bad_asc(path):
    path.write_text("ncols 4\nnrows 4\nxllcorner 0\nyllcorner 0\ncellsize 1\n1 2 3\n4 x 6\n")


def _asc(path, rows, cellsize="1"):
    """An ASCII grid of 4 columns whose heights are the lines ``rows``."""
    count = rows.count("\n") + 1
    path.write_text(f"ncols 4\nnrows {count}\nxllcorner 0\nyllcorner 0\ncellsize {cellsize}\n{rows}\n")


def _vrt(path, source):
    """A text file that GDAL would read as a virtual raster of the bytes of ``source``."""
    path.write_text(f"""<VRTDataset rasterXSize="4096" rasterYSize="4096">
  <VRTRasterBand dataType="Float32" band="1"><SimpleSource>
    <SourceFilename relativeToVRT="0">{source}</SourceFilename><SourceBand>1</SourceBand>
  </SimpleSource></VRTRasterBand></VRTDataset>""")


def _fifo(path):
    os.mkfifo(path)
    return path


def _huge_png(path):
    Image.new("L", (8192, 4096)).save(path)


HOSTILE = [
    ("folder.tif", lambda p: p.mkdir(), [], "folder.tif: is a folder, not a file"),
    ("dangling.tif", lambda p: p.symlink_to("nowhere.tif"), [],
     "dangling.tif: is a symbolic link to nowhere.tif, which does not exist"),
    ("zero.tif", lambda p: p.symlink_to("/dev/zero"), [],
     "zero.tif: is not a regular file but a device, pipe or socket"),
    ("bad.asc", _bad_asc, [], r"bad.asc: row 2, column 1: 'x' is not a number"),
    ("nan.asc", lambda p: _asc(p, "1 nan 3 4"), [], r"nan.asc: row 1, column 2: 'nan' is not a number"),
    ("inf.asc", lambda p: _asc(p, "1 2 3 4\n5 6 7 -inf"), [], r"inf.asc: row 2, column 4: '-inf' is not a number"),
    ("words.asc", lambda p: _asc(p, "1 2 3 4\n5 6 7 8\na b c d"), [],
     r"words.asc: row 3, column 1: 'a' is not a number"),
    ("negative.asc", lambda p: _asc(p, "1 2 3 4", cellsize="-30"), [],
     r"negative.asc: cellsize is '-30', expected a number > 0"),
    ("zero.asc", lambda p: _asc(p, "1 2 3 4", cellsize="0"), [], r"zero.asc: cellsize is '0', expected a number > 0"),
    ("vrt.tif", lambda p: _vrt(p, "/dev/zero"), [], r"vrt.tif: cannot be read as a GeoTIFF \(.+\)"),
    ("fifo.tif", lambda p: _vrt(p, _fifo(p.with_name("pipe"))), [], r"fifo.tif: cannot be read as a GeoTIFF \(.+\)"),
    ("\udcff.tif", lambda p: p.write_bytes(b"II*\0"), [],
     r"\\xff.tif: the name is not UTF-8 text, which the file libraries need; rename it"),
    ("cut.tif", _truncated_tif, [], r"cut.tif: damaged or cut short, its heights cannot be read \(.+\)"),
    ("complex.tif", lambda p: write_geotiff(p, dem_heights(8, 8).astype(np.complex64)), [],
     r"complex.tif: band 1 holds complex numbers \(complex64\); a heightmap holds real ones"),
    ("heights.npy", lambda p: np.save(p, dem_heights(8, 8)), ["--band", "2"],
     "heights.npy: band 2: a .npy file holds one band; bands apply to GeoTIFF and ASCII grid rasters"),
    ("huge.tif", lambda p: write_sparse_tif(p, 16000, 16000, "float32"), [],
     r"huge.tif: 16000 x 16000 = 256000000 cells, more than the limit of 16777216 "
     r"\(--max-cells\)"),
    ("huge.png", _huge_png, [],
     r"huge.png: 8192 x 4096 = 33554432 cells, more than the limit of 16777216 "
     r"\(--max-cells\)"),
    ("vast.tif", lambda p: write_sparse_tif(p, 30000, 30000), ["--max-cells", str(2**30 - 1)],
     r"vast.tif: 30000 x 30000 cells \(\d+(\.\d+)? kB on disk\) read into a landscape would take "
     r"about 471 GB, more than the \d+(\.\d+)? [MG]B of memory available"),
    ("dem.tif", lambda p: write_geotiff(p, dem_heights()), ["--cell-size", "1e-300"],
     r"dem.tif: a cell size of 1e-300 and a vertical scale of 1 turn heights of 800 into 8e\+302 "
     r"cell sides; the model takes magnitudes from 1e-100 to 1e\+100, so give another cell size or "
     r"vertical scale"),
    ("dem.tif", lambda p: write_geotiff(p, dem_heights()), ["--vertical-scale", "1e-300"],
     r"dem.tif: a cell size of 30 and a vertical scale of 1e-300 turn heights of 800 into "
     r"2.66667e-299 cell sides; .*"),
]


@pytest.mark.companion_only
@pytest.mark.parametrize("name, make, extra, message", HOSTILE,
                         ids=[f"{case[0]}{''.join(case[2][:1])}".encode("ascii", "backslashreplace").decode()
                              for case in HOSTILE])
def test_hostile_terrain_files_stop_in_one_line_with_bounded_memory(tmp_path, name, make, extra,
                                                                   message):
    make(tmp_path / name)
    before = set(tmp_path.iterdir())
    done = measured_cli("erode", name, "--steps", 5, "--out", "out", *extra, cwd=tmp_path)
    assert done.returncode == 2
    assert re.fullmatch(f"tellon-landscape: {message}\n", done.stderr), done.stderr
    assert int(done.stdout) < PEAK_KB
    assert set(tmp_path.iterdir()) == before


@pytest.mark.companion_only
@pytest.mark.parametrize("args, message", [
    (["sweep", "land.npz", "--steps", "1", "--scheduler", "not a url"],
     "argument --scheduler: expected a scheduler address such as tcp://HOST:8786, got 'not a url' "
     "(missing port number in address 'not a url') (see tellon-landscape sweep --help)"),
    (["render", "."], ".: is a folder, not a file"),
    (["resume", "big.npz", "--steps", "1"],
     "big.npz: entry 'height' holds NaN, infinity or values beyond 1e+100, out of the model's range"),
    (["erode", "dem.tif", "--steps", "1", "--rain", "1e200"],
     "--rain: a cell size of 30 and a vertical scale of 1 turn a depth of 1e+200 into 3.33333e+198 "
     "cell sides; the model takes magnitudes from 1e-100 to 1e+100, so give another cell size or "
     "vertical scale"),
    (["erode", "dem.tif", "--steps", "1", "--max-cells", "0"],
     "argument --max-cells: expected a whole number from 1 to 1073741823, got 0 "
     "(see tellon-landscape erode --help)"),
    (["view", "nan.npz", "--out", "page.html"],
     "nan.npz: entry 'height' holds NaN, infinity or values beyond 1e+100, out of the model's range"),
    (["export", "nan.npz"],
     "nan.npz: entry 'height' holds NaN, infinity or values beyond 1e+100, out of the model's range"),
    (["render", "land.npz", "--start", "inf.npz"],
     "--start inf.npz: entry 'water' holds NaN, infinity or values beyond 1e+100, out of the model's range"),
    (["view", "land\udcff.npz"], "land\\xff.npz: the name is not UTF-8 text, which the file libraries need; rename it"),
], ids=["scheduler", "folder", "out-of-range", "rain", "max-cells", "view-nan", "export-nan", "render-inf",
        "not-utf8"])
def test_bad_command_lines_stop_in_one_line(tmp_path, args, message):
    land = generate(8, seed=1)
    save(tmp_path / "land.npz", land)
    save(tmp_path / "land\udcff.npz", land)
    nan, inf = generate(8, seed=1), generate(8, seed=1)
    nan.height[2, 3], inf.water[1, 1] = np.nan, np.inf
    save(tmp_path / "nan.npz", nan)
    save(tmp_path / "inf.npz", inf)
    land.height *= 1e101
    save(tmp_path / "big.npz", land)
    write_geotiff(tmp_path / "dem.tif", dem_heights())
    before = set(tmp_path.iterdir())
    done = measured_cli(*args, cwd=tmp_path)
    assert (done.returncode, done.stderr) == (2, f"tellon-landscape: {message}\n")
    assert set(tmp_path.iterdir()) == before


@pytest.mark.companion_only
def test_results_that_are_not_finite_give_a_warning_and_status_1(tmp_path, capsys):
    land = generate(8, seed=1)
    assert exit_status(land, tmp_path) == 0
    land.height[2, 3] = np.inf
    land.water[:2] = np.nan
    assert exit_status(land, tmp_path) == 1
    assert capsys.readouterr().err == (
        f"tellon-landscape: warning: the run went out of the model's range; the results in {tmp_path} "
        f"hold NaN or infinity in height (1 values), water (16 values)\n")


def _namespace_with_a_small_disk():
    """A command prefix that runs its command in a private mount namespace, where it may mount a
    file system of its own: as root directly, otherwise as root of a new user namespace."""
    for prefix in (["unshare", "--mount"], ["unshare", "--user", "--map-root-user", "--mount"]):
        if shutil.which(prefix[0]) and subprocess.run(
                [*prefix, "mount", "-t", "tmpfs", "-o", "size=16k", "tmpfs", "/mnt"],
                capture_output=True).returncode == 0:
            return prefix
    pytest.skip("no mount namespace to mount a small file system in")


FULL_DISK = """
mount -t tmpfs -o size=16k tmpfs "$1" || exit 99
shift
"$@"
status=$?
ls -A "$FULL"
exit $status
"""


@pytest.mark.companion_only
@pytest.mark.parametrize("formats", ["tif", "asc", "r32", "maps"])
def test_an_export_onto_a_full_disk_says_so_in_one_line_and_keeps_nothing(tmp_path, formats):
    prefix = _namespace_with_a_small_disk()
    save(tmp_path / "land.npz", generate(96, seed=1))
    full = tmp_path / "full"
    full.mkdir()
    command = [sys.executable, "-m", "tellon_landscape", "export", tmp_path / "land.npz",
               "--formats", formats, "--out", full / "maps"]
    done = subprocess.run([*prefix, "sh", "-c", FULL_DISK, "sh", full, *map(str, command)],
                          capture_output=True, text=True, timeout=120, env={**os.environ, "FULL": str(full)})
    assert done.returncode == 2
    assert done.stderr == f"tellon-landscape: --out {full / 'maps'}: the disk is full; nothing of this run was kept\n"
    assert done.stdout == ""  # the file system was left empty
