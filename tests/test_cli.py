"""The command line, run as a subprocess the way a user runs it."""
import json
import os
import re
import select
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

from tellon_landscape import MODEL_VERSION, __version__, load

pytest.importorskip("tellon")


def tellon_landscape(*arguments, cwd=None):
    command = [sys.executable, "-m", "tellon_landscape", *map(str, arguments)]
    return subprocess.run(command, capture_output=True, text=True, cwd=cwd, timeout=120)


def test_version_names_package_and_model():
    done = tellon_landscape("--version")
    assert done.returncode == 0
    assert done.stdout.strip() == f"tellon-landscape {__version__} (model version {MODEL_VERSION})"


@pytest.mark.parametrize("arguments, message", [
    (["demo", "--size", "1"], r"argument --size: expected a whole number from 4 to 2048, got 1"),
    (["demo", "--size", "1000000"], r"argument --size: expected a whole number from 4 to 2048"),
    (["demo", "--size", "many"], r"argument --size: expected a whole number, got 'many'"),
    (["demo", "--steps", "-3"], r"argument --steps: expected a whole number from 0 to"),
    (["demo", "--delta-t", "nan"], r"argument --delta-t: expected a finite number >= 0, got nan"),
    (["demo", "--delta-t", "0"], r"--delta-t: a step must have a length > 0"),
    (["demo", "--erosion-constant", "-1"], r"argument --erosion-constant: expected a finite number >= 0"),
    (["demo", "--out", "{file}/inside"], r"--out .*inside: .*taken is not a folder"),
    (["demo", "--out", "{file}"], r"--out .*taken: exists and is not a folder"),
    (["demo", "--colour"], r"unrecognized arguments: --colour"),
    (["render", "missing.npz"], r"^tellon-landscape: missing.npz: no such file$"),
    (["render", "{file}"], r"taken: not a readable landscape file"),
    (["resume", "{file}", "--steps", "3"], r"taken: not a readable landscape file"),
    (["resume", "missing.npz"], r"the following arguments are required: --steps"),
    ([], r"the following arguments are required: COMMAND"),
])
def test_user_errors_are_one_line_before_any_work(tmp_path, arguments, message):
    taken = tmp_path / "taken"
    taken.write_text("a file, not a folder")
    arguments = [a.replace("{file}", str(taken)) for a in arguments]
    done = tellon_landscape(*arguments, cwd=tmp_path)  # a run would make ./tellon-demo
    assert done.returncode == 2, done.stderr
    assert done.stdout == ""
    lines = done.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("tellon-landscape: "), done.stderr
    assert re.search(message, lines[0]), lines[0]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["taken"]


@pytest.mark.companion_mostly
@pytest.mark.parametrize("flag", [None, "--raw-output", "--progress"])
def test_demo_writes_readable_pictures(tmp_path, flag):
    out = tmp_path / "demo"
    done = tellon_landscape("demo", "--size", 16, "--steps", 6, "--chunks", 3, "--scale", 2, "--out", out,
                            *([flag] if flag else []))
    assert done.returncode == 0, done.stderr
    assert ("step no. 1" in done.stdout) == (flag == "--raw-output")
    assert ("6/6" in done.stderr) == (flag == "--progress")  # no bar unless asked when not a terminal
    for name in ("overview", "height", "change", "water", "vegetation", "soil", "rock", "timelapse"):
        with Image.open(out / f"{name}.png") as image:
            image.load()
            assert image.format == "PNG" and min(image.size) > 300, name
    for name in ("layers", "velocity", "organic", "rock0", "rock3", "bedrock2", "water", "vegetation"):
        with Image.open(out / "textures" / f"{name}.png") as image:
            assert (image.format, image.size) == ("PNG", (16, 16)), name
    with Image.open(out / "textures.png") as image:
        assert image.format == "PNG"
    with Image.open(out / "timelapse.gif") as gif:
        assert gif.n_frames == 4
    assert load(out / "start.npz").step == 0
    summary = json.loads((out / "summary.json").read_text())
    assert summary["steps"] == 6 and summary["size"] == [16, 16]
    text = (out / "summary.txt").read_text()
    assert "heights moved" in text
    assert summary["units"]["eroded_volume"] == "cubic cell sides"
    if flag != "--raw-output":   # through erode, the river's drain is out of sight
        assert "from the river's source" in text
        # what the ground lost is what the water holds more and what the drain took
        budget = json.loads((out / "budget.json").read_text())
        assert budget["units"] == "cubic cell sides" and budget["region"] == "the whole grid"
        material, water = budget["material"], budget["water"]
        taken = material["eroded"] - material["deposited"]
        went = (material["suspended_end"] - material["suspended_start"] + material["regolith_end"]
                - material["regolith_start"] + material["river_regolith"] + material["river_sediment"])
        assert went == pytest.approx(taken, rel=1e-9)
        assert water["river_source"] > 0 and water["relative_residual"] < 1e-12
    else:
        assert not (out / "budget.json").exists()
    assert load(out / "landscape.npz").step == 6
    assert [p.name for p in tmp_path.iterdir()] == ["demo"]  # no temporary folder left behind


@pytest.mark.companion_mostly
def test_resume_and_render_a_saved_landscape(tmp_path):
    first = tmp_path / "first"
    assert tellon_landscape("demo", "--size", 16, "--steps", 4, "--chunks", 2, "--out", first).returncode == 0
    done = tellon_landscape("resume", first / "landscape.npz", "--steps", 3, "--erosion-constant", 4)
    assert done.returncode == 0, done.stderr
    resumed = first / "landscape-step7"
    assert load(resumed / "landscape.npz").step == 7
    assert json.loads((resumed / "summary.json").read_text())["steps"] == 3
    with Image.open(resumed / "timelapse.gif") as gif:
        assert gif.n_frames == 4  # the start and three chunks of one step

    for start, out in ((None, "alone"), (first / "start.npz", "with-start")):
        done = tellon_landscape("render", resumed / "landscape.npz", "--out", tmp_path / out,
                                *(["--start", start] if start else []))
        assert done.returncode == 0, done.stderr
        written = {path.name for path in (tmp_path / out).iterdir()}
        assert {"overview.png", "height.png", "rock.png", "textures.png", "textures", "drainage_area.png",
                "discharge.png", "channels.png", "profile.png", "hypsometry.png"} <= written
        assert ("change.png" in written) == (start is not None)


@pytest.mark.companion_mostly
def test_render_refuses_a_start_of_another_size(tmp_path):
    for size, out in ((16, "small"), (24, "large")):
        tellon_landscape("demo", "--size", size, "--steps", 0, "--out", tmp_path / out)
    done = tellon_landscape("render", tmp_path / "small" / "landscape.npz", "--start",
                            tmp_path / "large" / "start.npz", "--out", tmp_path / "pictures")
    assert done.returncode == 2
    assert re.fullmatch(r"tellon-landscape: --start .*start.npz: 24 x 24 cells, but .* has 16 x 16\n",
                        done.stderr)
    assert not (tmp_path / "pictures").exists()


def wait_for(stream, text, seconds):
    """What ``stream`` gave until ``text`` appeared in it."""
    given = b""
    deadline = time.monotonic() + seconds
    while text not in given and time.monotonic() < deadline:
        if select.select([stream], [], [], 0.1)[0]:
            piece = os.read(stream.fileno(), 4096)
            if not piece:  # the process ended
                break
            given += piece
    assert text in given, given
    return given


def interrupt_and_read_checkpoint(command, after_bar):
    """Ctrl-C to ``command`` ``after_bar`` seconds after its bar is drawn; the
    step and the path of the checkpoint it says it saved (exit status 130),
    and the steps it says are left."""
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    started = wait_for(process.stderr, b"eroding", seconds=120)  # the bar is drawn: the run is on
    time.sleep(after_bar)
    process.send_signal(signal.SIGINT)
    stdout, rest = process.communicate(timeout=60)
    stderr = (started + rest).decode()
    assert process.returncode == 130, stderr
    assert "Traceback" not in stderr
    found = re.search(r"\ninterrupted at step (\d+); landscape saved to (\S+)\n"
                      r"go on with: tellon-landscape resume (\S+) --steps (\d+)\n$", stderr)
    assert found, stderr
    assert found[3] == found[2]
    return int(found[1]), Path(found[2]), int(found[4])


def test_ctrl_c_finishes_the_bar_and_keeps_the_landscape_reached(tmp_path):
    out = tmp_path / "long"
    command = [sys.executable, "-m", "tellon_landscape", "demo", "--size", "32", "--steps", "100000",
               "--chunks", "10000", "--progress", "--out", str(out)]
    step, path, left = interrupt_and_read_checkpoint(command, after_bar=1)
    assert step > 0 and left == 100000 - step  # the last whole step, within a chunk
    assert path == out / f"interrupted-step{step}.npz" and load(path).step == step
    assert [p.name for p in tmp_path.iterdir()] == ["long"]  # no temporary folder left
    resumed = tellon_landscape("resume", path, "--steps", 10, "--chunks", 1)
    assert resumed.returncode == 0, resumed.stderr
    assert load(out / f"interrupted-step{step}-step{step + 10}" / "landscape.npz").step == step + 10


def test_ctrl_c_during_rain_keeps_the_last_whole_step(tmp_path):
    """Rain falls every step: Ctrl-C within one part of the run keeps the steps of it already made."""
    rows, columns = np.mgrid[0:20, 0:20]
    np.save(tmp_path / "hill.npy", 10.0 + np.hypot(rows - 10, columns - 10))
    out = tmp_path / "wet"
    command = [sys.executable, "-m", "tellon_landscape", "erode", str(tmp_path / "hill.npy"),
               "--steps", "1000000", "--chunks", "1", "--rain", "0.01",
               "--progress", "--out", str(out)]
    step, path, left = interrupt_and_read_checkpoint(command, after_bar=2)
    assert step > 0 and left == 1000000 - step
    assert path == out / f"interrupted-step{step}.npz" and load(path).step == step
