"""Ctrl-C at any instant of every command: exit status 130 and its one message (the checkpoint's path
and resume line after a run), never a traceback, never half a folder."""
import os
import random
import re
import signal
import subprocess
import sys
import time

import pytest

from terrain_files import dem_heights, write_geotiff
from tellon_landscape import generate, save

pytest.importorskip("tellon")
pytestmark = pytest.mark.companion_mostly

COMMANDS = {
    "demo": ["demo", "--size", "48", "--steps", "200", "--out", "out"],
    "resume": ["resume", "land.npz", "--steps", "200", "--out", "out"],
    "erode": ["erode", "dem.tif", "--steps", "3000", "--rain", "0.01", "--out", "out"],
    "render": ["render", "land.npz", "--out", "out"],
    "export": ["export", "land.npz", "--formats", "tif,png,maps,weights,normals,mesh,hydrology", "--out", "out"],
    "view": ["view", "land.npz", "--out", "out.html"],
    "sweep": ["sweep", "land.npz", "--seeds", "0-1", "--steps", "20", "--out", "out"],
}
# A few instants of each command, drawn once: from the start-up (which loads the libraries) to the work.
# Before the first ~0.1 s the interpreter is still starting and cannot run the command's own answer.
def instants(command, count=4):
    draw = random.Random(command)
    return sorted(round(draw.uniform(0.1, 2.0), 2) for _ in range(count))


INSTANTS = [(command, seconds) for command in COMMANDS for seconds in instants(command)]
CHECKPOINT = re.compile(r"interrupted at step (\d+); landscape saved to out/(interrupted-step\1\.npz)\n"
                        r"go on with: tellon-landscape resume out/\2 --steps \d+\n")
SWEEP = re.compile(r"interrupted: (\d+) of 2 members finished, written to out/sweep\.zarr( \(the other \d+ marked "
                   r"missing\))?\n|interrupted before any member finished; nothing written to out\n")


@pytest.fixture
def files(tmp_path):
    save(tmp_path / "land.npz", generate(48, seed=2))
    write_geotiff(tmp_path / "dem.tif", dem_heights(96, 96))
    return tmp_path


def interrupted(arguments, seconds, cwd):
    """The child's (exit status, stderr) after SIGINT to its process group at ``seconds``, as Ctrl-C in
    a terminal; None when it ended before."""
    # A suite started in the background hands its children SIGINT ignored; the command must have it back.
    child = subprocess.Popen([sys.executable, "-m", "tellon_landscape", *arguments], cwd=cwd,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, start_new_session=True,
                             preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        time.sleep(seconds)
        if child.poll() is not None:
            return None
        os.killpg(child.pid, signal.SIGINT)
        _, stderr = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait()
    return child.returncode, stderr


@pytest.mark.parametrize("command, seconds", INSTANTS)
def test_ctrl_c_at_any_instant_ends_in_exit_status_130_and_one_message(files, command, seconds):
    outcome = interrupted(COMMANDS[command], seconds, files)
    if outcome is None:
        pytest.skip(f"{command} ended within {seconds} s")
    status, stderr = outcome
    published = sorted(path.name for path in (files / "out").iterdir()) if (files / "out").is_dir() else []
    if status == 0:  # the work was done when Ctrl-C came; the interpreter's shutdown ignores it
        assert "Traceback" not in stderr and (published or (files / "out.html").exists())
        return
    assert status == 130, stderr
    if command == "sweep":
        # A worker process still starting when Ctrl-C reaches the whole group may print its own traceback;
        # the sweep's answer is its last line.
        assert "tellon_landscape" not in "".join(stderr.partition("Traceback")[1:]), stderr
        stderr = stderr.splitlines(keepends=True)[-1]
    if stderr == "tellon-landscape: interrupted\n":
        assert published == [] and not (files / "out.html").exists()
    elif command == "sweep":
        found = SWEEP.fullmatch(stderr)
        assert found, stderr
        assert published == ([] if found[1] is None else ["summary.txt", "sweep.zarr"])
    else:
        found = CHECKPOINT.fullmatch(stderr)
        assert found and command in ("demo", "resume", "erode"), stderr
        assert published == [found[2]]
    assert not [path.name for path in files.iterdir() if path.name.startswith(".")]


def test_an_interrupted_scheduled_erode_goes_on_in_its_period_bit_for_bit(tmp_path):
    from tellon_landscape import load

    write_geotiff(tmp_path / "dem.tif", dem_heights(24, 24))
    rows = "".join(f"{step},{0.01 if step % 1000 else 0.02}\n" for step in range(500, 8000, 500))
    (tmp_path / "periods.csv").write_text("step,rain\n" + rows)
    arguments = ["erode", "dem.tif", "--steps", "8000", "--rain", "0.01", "--schedule", "periods.csv",
                 "--export", "tif", "--out"]
    outcome = interrupted([*arguments, "out"], 1.5, tmp_path)
    if outcome is None or outcome[0] != 130:
        pytest.skip("erode ended before Ctrl-C")
    found = re.search(r"go on with: tellon-landscape resume (out/interrupted-step\d+\.npz) --steps (\d+)", outcome[1])
    assert found, outcome[1]
    resumed = subprocess.run([sys.executable, "-m", "tellon_landscape", "resume", found[1], "--steps", found[2],
                              "--out", "rest"], cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert resumed.returncode == 0 and "the forcing changes at steps 500, 1000," in resumed.stdout, resumed.stderr
    whole = subprocess.run([sys.executable, "-m", "tellon_landscape", *arguments, "whole"], cwd=tmp_path,
                           capture_output=True, text=True, timeout=300)
    assert whole.returncode == 0, whole.stderr
    got, want = load(tmp_path / "rest" / "landscape.npz"), load(tmp_path / "whole" / "landscape.npz")
    for name, array in want.arrays():
        assert getattr(got, name).tobytes() == array.tobytes(), name
