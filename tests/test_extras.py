"""A light install: each part whose extra is not installed refuses in one line naming the `pip install`
that adds it, before any work, and the core works without any extra."""
import subprocess
import sys
import tomllib
from pathlib import Path

import pytest

from terrain_files import dem_heights, write_geotiff
from tellon_landscape import generate, save
from tellon_landscape.errors import EXTRAS, require_extra

pytest.importorskip("tellon")
PYPROJECT = tomllib.loads((Path(__file__).parent.parent / "pyproject.toml").read_text())

# A child in which the modules named in its first argument cannot be imported, as where their extra is
# not installed; it runs the command line or, with "-c", the code after it.
WITHOUT = """
import sys
for name in sys.argv[1].split(","):
    sys.modules[name] = None
if sys.argv[2] == "-c":
    exec(sys.argv[3])
else:
    from tellon_landscape.cli import main
    sys.exit(main(sys.argv[2:]))
"""
EVERY_EXTRA = [module for modules in EXTRAS.values() for module in modules]


def without(modules, *arguments, cwd):
    return subprocess.run([sys.executable, "-c", WITHOUT, ",".join(modules), *map(str, arguments)], cwd=cwd,
                          capture_output=True, text=True, timeout=300)


@pytest.fixture
def files(tmp_path):
    save(tmp_path / "land.npz", generate(12, seed=3))
    write_geotiff(tmp_path / "dem.tif", dem_heights(12, 12))
    return tmp_path


@pytest.mark.companion_only
@pytest.mark.parametrize("modules, arguments, message, written", [
    (["plotly"], ["view", "land.npz", "--out", "page.html"],
     "the 3-D preview: plotly not installed; pip install 'tellon[view]' adds it", "page.html"),
    (["trimesh"], ["export", "land.npz", "--formats", "tif,mesh", "--out", "maps"],
     "the mesh export: trimesh not installed; pip install 'tellon[mesh]' adds it", "maps"),
    (["trimesh"], ["erode", "dem.tif", "--steps", "1", "--export", "mesh", "--out", "eroded"],
     "the mesh export: trimesh not installed; pip install 'tellon[mesh]' adds it", "eroded"),
    (["richdem"], ["export", "land.npz", "--formats", "hydrology", "--out", "maps"],
     "the hydrology export: richdem not installed; pip install 'tellon[hydrology]' adds it", "maps"),
    (["distributed"], ["sweep", "land.npz", "--seeds", "0-1", "--steps", "1", "--out", "swept"],
     "sweep: distributed not installed; pip install 'tellon[cluster]' adds it", "swept"),
    (["distributed"], ["sweep", "land.npz", "--seeds", "0", "--scheduler", "tcp://127.0.0.1:1", "--out", "swept"],
     "argument --scheduler: a sweep on a scheduler: distributed not installed; pip install 'tellon[cluster]' adds it"
     " (see tellon-landscape sweep --help)", "swept"),
], ids=["view", "export-mesh", "erode-mesh", "export-hydrology", "sweep", "sweep-scheduler"])
def test_a_part_whose_extra_is_missing_is_refused_in_one_line_before_any_work(files, modules, arguments, message,
                                                                              written):
    done = without(modules, *arguments, cwd=files)
    assert (done.returncode, done.stderr, done.stdout) == (2, f"tellon-landscape: {message}\n", "")
    assert not (files / written).exists() and not list(files.glob(".*partial*"))


API = """
from tellon_landscape.errors import MissingExtraError, TellonLandscapeError
try:
    {}
except MissingExtraError as error:
    print(isinstance(error, ImportError), isinstance(error, TellonLandscapeError), error)
"""


@pytest.mark.companion_only
@pytest.mark.parametrize("modules, code, message", [
    (["distributed"], "from tellon_landscape import generate, sweep; sweep(generate(8, seed=1), seeds=[0], steps=1)",
     "a sweep: distributed not installed; pip install 'tellon[cluster]' adds it"),
    (["bmipy"], "import tellon_landscape.bmi",
     "the BMI model: bmipy not installed; pip install 'tellon[coupling]' adds it"),
    (["landlab"], "from tellon_landscape.landlab import TellonEroder",
     "the Landlab component: landlab not installed; pip install 'tellon[coupling]' adds it"),
], ids=["sweep", "bmi", "landlab"])
def test_the_python_api_raises_an_import_error_of_the_package_naming_the_extra(tmp_path, modules, code, message):
    done = without(modules, "-c", API.format(code), cwd=tmp_path)
    assert done.stdout == f"True True {message}\n", done.stderr


LEFT_OUT = "tellon-landscape: warning: the hydrology {} left out: richdem not installed; " \
           "pip install 'tellon[hydrology]' adds it\n"


@pytest.mark.companion_mostly
@pytest.mark.parametrize("arguments, written, warned", [
    (["demo", "--size", "16", "--steps", "2", "--out", "demo"], "demo/overview.png", ""),
    (["export", "land.npz", "--out", "maps"], "maps/heightmap.tif", LEFT_OUT.format("export")),
    (["render", "land.npz", "--out", "figures"], "figures/height.png", LEFT_OUT.format("figures")),
    (["erode", "dem.tif", "--steps", "2", "--out", "eroded"], "eroded/heightmap.tif", LEFT_OUT.format("export")),
], ids=["demo", "export", "render", "erode"])
def test_the_core_runs_without_any_extra_and_says_which_default_exports_it_leaves_out(files, arguments, written,
                                                                                      warned):
    done = without(EVERY_EXTRA, *arguments, cwd=files)
    assert done.returncode == 0, done.stderr
    assert (files / written).is_file() and done.stderr.startswith(warned)
    assert not list((files / written).parent.glob("*drainage*"))


@pytest.mark.companion_only
def test_every_extra_of_the_install_is_refused_by_name_and_all_holds_them():
    extras = PYPROJECT["project"]["optional-dependencies"]
    assert set(extras) == set(EXTRAS) | {"all", "docs", "test"}
    assert extras["all"] == [f"tellon[{','.join(EXTRAS)}]"] and "tellon[all,docs]" in extras["test"]


@pytest.mark.companion_only
@pytest.mark.parametrize("extra", EXTRAS)
def test_the_modules_named_for_each_extra_are_those_it_installs(extra):
    # the test install holds every extra: a misspelt module would refuse a part that is there
    assert require_extra(extra, "a part").__name__ == EXTRAS[extra][0]
