"""The command line, run as a subprocess the way a user runs it."""
import json
import re
import subprocess
import sys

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
    assert "heights moved" in (out / "summary.txt").read_text()
    assert load(out / "landscape.npz").step == 6
    assert [p.name for p in tmp_path.iterdir()] == ["demo"]  # no temporary folder left behind
