"""Output folders of the command line are never mixed: a run into a folder that holds files
is refused before any work or, with --overwrite, replaces it whole; what killed runs, saves
and exports leave behind is removed by the next one into the same place."""
import signal
import subprocess
import sys
import time

import pytest

from tellon_landscape import generate, load, save
from tellon_landscape.exports import export

pytest.importorskip("tellon")
pytestmark = pytest.mark.companion_mostly

SMALL_DEMO = ["demo", "--size", "16", "--steps", "4", "--chunks", "2"]

# A process that holds a lock on a file or folder, as a live writer does.
HOLDING_CHILD = """
import fcntl, os, sys, time
descriptor = os.open(sys.argv[1], os.O_RDONLY)
fcntl.flock(descriptor, fcntl.LOCK_EX)
print("holding", flush=True)
time.sleep(120)
"""

# An export killed while it writes an ASCII grid and its projection.
KILLED_WRITER = """
import sys, time
from pathlib import Path
from tellon_landscape.exports.files import replacing
with replacing(Path(sys.argv[1]), companions=(".prj",)) as temporary:
    temporary.write_text("half an ascii grid")
    temporary.with_suffix(".prj").write_text("half a projection")
    print("writing", flush=True)
    time.sleep(120)
"""


def tellon_landscape(*arguments, cwd):
    command = [sys.executable, "-m", "tellon_landscape", *map(str, arguments)]
    return subprocess.run(command, capture_output=True, text=True, cwd=cwd, timeout=120)


def contents(folder):
    return sorted(str(path.relative_to(folder)) for path in folder.rglob("*"))


def test_a_second_run_into_a_folder_is_refused_or_replaces_it_whole(tmp_path):
    assert tellon_landscape(*SMALL_DEMO, cwd=tmp_path).returncode == 0
    out = tmp_path / "tellon-demo"
    (out / "notes.txt").write_text("the user's own file")
    (out / "landscape-step8").mkdir()  # as a resume of the first run would have made
    before = {path: path.stat().st_mtime_ns for path in out.rglob("*")}

    refused = tellon_landscape(*SMALL_DEMO, cwd=tmp_path)
    assert (refused.returncode, refused.stdout) == (2, "")
    assert refused.stderr == ("tellon-landscape: --out tellon-demo: already holds files; give "
                              "--overwrite to replace it whole, or another --out\n")
    assert {path: path.stat().st_mtime_ns for path in out.rglob("*")} == before

    fresh = contents(out)
    replaced = tellon_landscape(*SMALL_DEMO, "--seed", "3", "--overwrite", cwd=tmp_path)
    assert replaced.returncode == 0, replaced.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["tellon-demo"]  # nothing hidden beside it
    assert contents(out) == [name for name in fresh if not name.startswith(("notes", "landscape-step8"))]
    assert all(path.stat().st_mtime_ns > max(before.values()) for path in out.rglob("*"))


def test_overwrite_never_removes_the_current_folder(tmp_path):
    (tmp_path / "notes.txt").write_text("the user's own file")
    done = tellon_landscape(*SMALL_DEMO, "--out", ".", "--overwrite", cwd=tmp_path)
    assert (done.returncode, done.stderr) == (2, "tellon-landscape: --out .: holds the current folder, "
                                                 "which --overwrite would remove; give a folder of its own\n")
    assert [p.name for p in tmp_path.iterdir()] == ["notes.txt"]


def test_an_empty_folder_is_filled_without_overwrite(tmp_path):
    (tmp_path / "tellon-demo").mkdir()
    assert tellon_landscape(*SMALL_DEMO, cwd=tmp_path).returncode == 0
    assert (tmp_path / "tellon-demo" / "landscape.npz").is_file()


def test_the_folder_of_a_killed_run_is_removed_by_the_next_run(tmp_path):
    command = [sys.executable, "-m", "tellon_landscape", "demo", "--size", "48", "--steps", "100000"]
    child = subprocess.Popen(command, cwd=tmp_path, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 60
        while not list(tmp_path.glob(".tellon-demo.*.partial")) and time.monotonic() < deadline:
            time.sleep(0.05)
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait()
    assert [p.name.endswith(".partial") for p in tmp_path.iterdir()] == [True]

    done = tellon_landscape(*SMALL_DEMO, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["tellon-demo"]


def test_a_run_that_died_while_replacing_gets_the_old_folder_back(tmp_path):
    # What a run killed between moving the old folder aside and moving its own in leaves.
    aside = tmp_path / ".tellon-demo.0123abcd.old"
    aside.mkdir()
    (aside / "landscape.npz").write_text("the old results")
    (tmp_path / ".tellon-demo.4567cdef.partial").mkdir()

    done = tellon_landscape(*SMALL_DEMO, cwd=tmp_path)
    assert done.returncode == 2 and "already holds files" in done.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["tellon-demo"]
    assert (tmp_path / "tellon-demo" / "landscape.npz").read_text() == "the old results"


def test_the_folder_of_a_live_run_is_left_alone(tmp_path):
    live = tmp_path / ".tellon-demo.89abcdef.partial"
    live.mkdir()
    holder = subprocess.Popen([sys.executable, "-c", HOLDING_CHILD, str(live)], stdout=subprocess.PIPE,
                              text=True)
    try:
        assert holder.stdout.readline() == "holding\n"
        assert tellon_landscape(*SMALL_DEMO, cwd=tmp_path).returncode == 0
        assert live.is_dir()
    finally:
        holder.kill()
        holder.wait()


@pytest.mark.companion_only
def test_an_export_removes_the_files_of_a_killed_export(tmp_path):
    writer = subprocess.Popen([sys.executable, "-c", KILLED_WRITER, str(tmp_path / "heightmap.asc")],
                              stdout=subprocess.PIPE, text=True)
    try:
        assert writer.stdout.readline() == "writing\n"
        assert len(list(tmp_path.glob(".heightmap.*.partial.*"))) == 2
    finally:
        writer.send_signal(signal.SIGKILL)
        writer.wait()
    export(generate(8, seed=1), tmp_path, formats=["asc", "r16"])
    assert sorted(p.name for p in tmp_path.iterdir()) == ["export.json", "heightmap.asc", "heightmap.r16"]


@pytest.mark.companion_only
def test_a_save_removes_the_temporary_files_of_dead_saves_only(tmp_path):
    path = tmp_path / "land.npz"
    dead = tmp_path / ".land.npz.0badf00d.tmp"
    dead.write_bytes(b"half a landscape")
    live = tmp_path / ".land.npz.feedf00d.tmp"
    live.write_bytes(b"a save in progress")
    holder = subprocess.Popen([sys.executable, "-c", HOLDING_CHILD, str(live)], stdout=subprocess.PIPE,
                              text=True)
    try:
        assert holder.stdout.readline() == "holding\n"
        save(path, generate(8, seed=1))
        assert sorted(p.name for p in tmp_path.iterdir()) == [live.name, "land.npz"]
    finally:
        holder.kill()
        holder.wait()
    load(path)
