"""The 3-D preview page: written by ``tellon-landscape view``, opened offline in headless Chromium and looked at."""
import os
import re
import shutil
import subprocess
import sys

import numpy as np
import pytest
from PIL import Image

from tellon_landscape import from_heightmap, generate, run, save
from tellon_landscape.figures import preview_figure

pytestmark = pytest.mark.companion_mostly

WINDOW = (1000, 750)
PLOT_AREA = (120, 140, 880, 600)  # left, top, right, bottom: the scene, clear of buttons and sliders


def cli(*args, cwd):
    return subprocess.run([sys.executable, "-m", "tellon_landscape", *map(str, args)], cwd=cwd,
                          capture_output=True, text=True, timeout=300)


def chromium():
    """The browser, which CI always has (.ci/run installs it); elsewhere the browser tests skip without it."""
    found = shutil.which("chromium") or shutil.which("chromium-browser")
    if found is None:
        if os.environ.get("CI"):
            pytest.fail("chromium is missing: .ci/run installs it")
        pytest.skip("chromium is not installed (apt-get install chromium)")
    return found


def screenshot(page, tmp_path):
    """The page as headless Chromium draws it with every host unreachable, as an RGB array."""
    picture = tmp_path / "screenshot.png"
    done = subprocess.run(
        [chromium(), "--headless", "--no-sandbox", "--use-angle=swiftshader", "--enable-unsafe-swiftshader",
         "--hide-scrollbars", "--host-resolver-rules=MAP * ~NOTFOUND", f"--user-data-dir={tmp_path / 'profile'}",
         f"--window-size={WINDOW[0]},{WINDOW[1]}", "--virtual-time-budget=20000", f"--screenshot={picture}",
         page.resolve().as_uri()],
        capture_output=True, text=True, timeout=180, env=_without_preloads())
    assert picture.exists(), done.stderr[-2000:]
    return np.asarray(Image.open(picture).convert("RGB"))


def _without_preloads():
    """The environment less the sanitizer runtimes that tools/sanitize.sh preloads: they are for Python."""
    return {name: value for name, value in os.environ.items() if name not in ("LD_PRELOAD", "ASAN_OPTIONS")}


def relief(picture):
    """Distinct colours and the spread of brightness in the plot area."""
    area = picture[PLOT_AREA[1]:PLOT_AREA[3], PLOT_AREA[0]:PLOT_AREA[2]].astype(int)
    colours = len(np.unique(area.reshape(-1, 3) @ np.array([1, 256, 65536])))
    return colours, float(area.mean(axis=2).std())


@pytest.fixture
def valley(tmp_path):
    """A valley with water in its lowest fifth and a channel cut along its middle column."""
    start = generate(64, seed=4)
    end = start.copy()
    end.water[end.height < np.percentile(end.height, 20)] = 0.3
    end.height[30:34] -= 0.8
    save(tmp_path / "start.npz", start)
    save(tmp_path / "valley.npz", end)
    return tmp_path / "valley.npz"


@pytest.mark.companion_only
@pytest.mark.parametrize("colour", ["height", "weights", "change"])
def test_the_page_shows_the_relief_offline_in_a_real_browser(tmp_path, valley, colour):
    done = cli("view", valley, "--start", "start.npz", "--colour", colour, "--out", "pages", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    page = tmp_path / "pages" / "valley.html"
    assert f"{page.relative_to(tmp_path)} written" in done.stdout or str(page) in done.stdout
    html = page.read_text()
    assert not re.search(r"<script[^>]+src=", html)  # plotly.js is inside the page
    assert page.stat().st_size < 8e6
    colours, spread = relief(screenshot(page, tmp_path))
    assert colours > 1000 and spread > 10, (colours, spread)  # shaded relief, not a blank or flat picture


@pytest.mark.companion_only
def test_a_blank_page_fails_the_relief_check(tmp_path):
    page = tmp_path / "flat.html"
    page.write_text("<html><body style='background:white'></body></html>")
    colours, spread = relief(screenshot(page, tmp_path))
    assert colours < 5 and spread < 1


@pytest.mark.companion_only
def test_a_big_grid_is_resampled_for_the_page_and_keeps_its_height_range():
    heights = np.add.outer(np.sin(np.linspace(0, 9, 700)), np.cos(np.linspace(0, 7, 500))) * 100 + 500
    land = from_heightmap(heights, cell_size=10.0, edges="wrap")
    figure = preview_figure([land], max_side=128)
    surface = figure.data[0]
    assert np.asarray(surface.z).shape == (128, 92)
    assert np.asarray(surface.z).min() == pytest.approx(heights.min()) and np.asarray(surface.z).max() == pytest.approx(heights.max())
    assert surface.x[-1] == pytest.approx(4990.0) and surface.y[0] == pytest.approx(6990.0)  # north at the top
    assert [step["label"] for step in figure.layout.sliders[0].steps][:2] == ["1", "2"]


@pytest.mark.companion_only
@pytest.mark.parametrize("colouring", ["height", "weights"])
def test_the_weight_map_has_a_key_shown_with_it_alone(colouring):
    start = generate(16, seed=2)
    figure = preview_figure([start], start, colouring=colouring)
    key = figure.layout.annotations[0]
    assert key.visible == (colouring == "weights")
    assert all(name in key.text for name in ("bare rock", "soil", "vegetation", "water"))
    shows_key = {button.label: button.args[1]["annotations[0].visible"]
                 for button in figure.layout.updatemenus[0].buttons}
    assert shows_key == {"height": False, "weight map": True, "height change": False}


def test_a_time_series_gets_a_slider_over_its_records(tmp_path):
    land = generate(32, seed=1)
    run(land, steps=40, record_every=10, store=tmp_path / "valley.zarr")
    done = cli("view", "valley.zarr", "--records", 3, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    html = (tmp_path / "valley.html").read_text()
    for step in (0, 20, 40):
        assert f'"name":"{step}"' in html, step
    assert '"name":"10"' not in html
    colours, spread = relief(screenshot(tmp_path / "valley.html", tmp_path))
    assert colours > 500 and spread > 10, (colours, spread)


@pytest.mark.companion_only
@pytest.mark.parametrize("arguments, words", [
    (["--colour", "change"], "--colour change: needs --start, or a time series"),
    (["--out", "land.npz"], "neither a folder nor a page"),
    (["--exaggeration", "0"], "--exaggeration: expected a number > 0"),
    (["--start", "small.npz"], "--start small.npz: 8 x 8 cells"),
])
def test_view_refuses_bad_options_in_one_line(tmp_path, arguments, words):
    save(tmp_path / "land.npz", from_heightmap(np.ones((12, 12))))
    save(tmp_path / "small.npz", from_heightmap(np.ones((8, 8)), edges="wrap"))
    done = cli("view", "land.npz", *arguments, cwd=tmp_path)
    assert done.returncode == 2 and words in done.stderr and len(done.stderr.splitlines()) == 1, done.stderr
    assert not (tmp_path / "land.html").exists()


@pytest.mark.companion_only
def test_view_keeps_an_existing_page_unless_told_to_overwrite(tmp_path):
    save(tmp_path / "land.npz", from_heightmap(np.add.outer(np.arange(12.0), np.arange(10.0))))
    (tmp_path / "land.html").write_text("mine")
    done = cli("view", "land.npz", cwd=tmp_path)
    assert done.returncode == 2 and "exists; give --overwrite" in done.stderr
    assert (tmp_path / "land.html").read_text() == "mine"
    assert cli("view", "land.npz", "--overwrite", cwd=tmp_path).returncode == 0
    assert (tmp_path / "land.html").stat().st_size > 1e6
