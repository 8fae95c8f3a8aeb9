"""Landscape files: saves that an interruption cannot destroy, loads that trust nothing."""
import json
import os
import signal
import subprocess
import sys
import textwrap
import time
import tracemalloc
import zipfile

import numpy as np
import pytest
from rasterio.crs import CRS

from tellon_landscape import Landscape, generate, load, run, save
from tellon_landscape.errors import LandscapeFileError
from tellon_landscape.random_stream import RandomStream

from conftest import UNDER_ASAN


def assert_same_state(got, want):
    for name, array in want.arrays():
        assert getattr(got, name).dtype == array.dtype, name
        assert getattr(got, name).tobytes() == array.tobytes(), name
    assert (got.river, got.source_height, got.step, got.random_stream) == \
        (want.river, want.source_height, want.step, want.random_stream)


@pytest.fixture(scope="module")
def small():
    """A 6 x 5 landscape after one step, random stream included."""
    pytest.importorskip("tellon")
    return run(generate(6, 5, seed=2), steps=1).state


def entries(state, folder):
    """The entries of the file that save writes for ``state``, read by NumPy itself."""
    path = folder / "entries.npz"
    save(path, state)
    with np.load(path, allow_pickle=False) as stored:
        return {name: stored[name] for name in stored.files}


def test_round_trip_is_bit_exact_with_the_stream(small, tmp_path):
    land = small.copy()
    land.height[0, 0] = -0.0
    land.water[2, 1] = np.nan
    land.flow[3, 2, 1] = np.nextafter(1.0, 2.0)
    assert land.random_stream is not None
    save(tmp_path / "land.npz", land)
    assert_same_state(load(tmp_path / "land.npz"), land)
    assert [p.name for p in tmp_path.iterdir()] == ["land.npz"]


def test_files_written_before_the_stream_existed_still_load(small, tmp_path):
    old = entries(small, tmp_path)
    del old["random_stream"]
    np.savez_compressed(tmp_path / "old.npz", **old)
    loaded = load(tmp_path / "old.npz")
    assert loaded.random_stream is None
    assert loaded.height.tobytes() == small.height.tobytes()


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


def rewritten(change):
    """A bad file: the entries of a good one, changed by ``change``, written by np.savez."""
    def write(state, folder):
        contents = entries(state, folder)
        change(contents)
        path = folder / "bad.npz"
        np.savez(path, **contents)
        return path
    return write


def raw(make_bytes):
    def write(state, folder):
        good = folder / "good.npz"
        save(good, state)
        path = folder / "bad.npz"
        path.write_bytes(make_bytes(good.read_bytes()))
        return path
    return write


def flipped_in_the_middle(data):
    middle = len(data) // 2
    return data[:middle] + bytes(b ^ 0xFF for b in data[middle:middle + 64]) + data[middle + 64:]


def as_npy(state, folder):
    path = folder / "height.npy"
    np.save(path, state.height)
    return path


def write_with_height(contents, path, shape, chunks):
    """An archive of ``contents`` whose height entry has a header of ``shape``
    followed by the bytes of ``chunks`` (an iterable)."""
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED, compresslevel=9) as archive:
        for name, array in contents.items():
            with archive.open(f"{name}.npy", "w", force_zip64=True) as member:
                if name != "height":
                    np.lib.format.write_array(member, array)
                    continue
                np.lib.format.write_array_header_1_0(
                    member, {"descr": "<f8", "fortran_order": False, "shape": shape})
                for chunk in chunks:
                    member.write(chunk)
    return path


def lying_header(state, folder):
    """height's header claims 8000 x 8000 cells over the data of 6 x 5."""
    contents = entries(state, folder)
    return write_with_height(contents, folder / "bad.npz", (8000, 8000), [contents["height"].tobytes()])


def bzip2(state, folder):
    path = folder / "bad.npz"
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_BZIP2) as archive:
        for name, array in entries(state, folder).items():
            with archive.open(f"{name}.npy", "w") as member:
                np.lib.format.write_array(member, array)
    return path


def encrypted(data):
    """The encryption flag set on every entry, in the local and the central headers."""
    for signature, offset in ((b"PK\x03\x04", 6), (b"PK\x01\x02", 8)):
        start = data.find(signature)
        while start >= 0:
            flag = start + offset
            data = data[:flag] + bytes([data[flag] | 1]) + data[flag + 1:]
            start = data.find(signature, start + 4)
    return data


def with_source_grid(**fields):
    """A change of the contents: a source grid of 30 m cells in UTM, with ``fields`` in place of its own."""
    grid = dict(cell_size=30.0, vertical_scale=1.0, edges="closed", pad=1, crs=CRS.from_epsg(32633).to_wkt(),
                transform=[30.0, 0.0, 500000.0, 0.0, -30.0, 5200000.0], nodata_value=None)
    return lambda contents: contents.update(source_grid=np.array(json.dumps({**grid, **fields})))


def pickled_height(contents):
    contents["height"] = np.array([[object()] * 5] * 6, dtype=object)


BAD_FILES = [
    ("truncated", raw(lambda data: data[: len(data) // 2]), r"damaged, truncated or of another kind"),
    ("corrupted", raw(flipped_in_the_middle), r"entry '\w+' is (damaged|not a readable array)"),
    ("empty", raw(lambda data: b""), r"empty file, not a landscape"),
    ("text", raw(lambda data: b"height = 3\n"), r"not a readable landscape file"),
    (".npy", as_npy, r"a single NumPy array \(\.npy\), not a landscape file"),
    ("bzip2", bzip2, r"entry '\w+' is encrypted or compressed by method 12"),
    ("encrypted", raw(encrypted), r"entry '\w+' is encrypted or compressed by method 8"),
    ("missing key", rewritten(lambda c: c.pop("water")), r"missing 'water'"),
    ("unknown key", rewritten(lambda c: c.update(notes=np.zeros(3))), r"unknown entries 'notes'"),
    ("complex height", rewritten(lambda c: c.update(height=c["height"] + 1j)),
     r"entry 'height' holds complex128 values, expected real numbers"),
    ("heights as strings", rewritten(lambda c: c.update(height=c["height"].astype(str))),
     r"entry 'height' holds <U\d+ values, expected real numbers"),
    ("pickled objects", rewritten(pickled_height), r"entry 'height' holds object values"),
    ("step 2.7", rewritten(lambda c: c.update(step=np.float64(2.7))),
     r"entry 'step' holds float64 values, expected integers"),
    ("negative step", rewritten(lambda c: c.update(step=np.int64(-3))),
     r"entry 'step' is -3, expected 0 to 9223372036854775807"),
    ("step beyond 64 bits", rewritten(lambda c: c.update(step=np.uint64(2**64 - 1))),
     r"entry 'step' is 18446744073709551615, expected 0 to 9223372036854775807"),
    ("many unknown keys", rewritten(lambda c: c.update({f"note{i}": np.zeros(1) for i in range(300)})),
     r"unknown entries 'note0', 'note1', 'note2', 'note3', 'note4' and 295 more \(written by a newer version\?\)"),
    ("grid pad as text", rewritten(with_source_grid(pad="3")),
     r"entry 'source_grid' is unfit: not a source grid: pad is '3', expected a whole number from 0 to \d+"),
    ("grid of garbage crs", rewritten(with_source_grid(crs="PROJCS[nonsense" + "x" * 500)),
     r"entry 'source_grid' is unfit: not a source grid: crs is 'PROJCS\[nonsensex+\.\.\., "
     r"expected the WKT of a coordinate system"),
    ("grid of infinite cells", rewritten(with_source_grid(cell_size=float("inf"))),
     r"entry 'source_grid' is unfit: not a source grid: cell_size is inf, expected a finite number > 0"),
    ("grid of flat transform", rewritten(with_source_grid(transform=[30, 0, 0, 0, 0, 0])),
     r"entry 'source_grid' is unfit: not a source grid: transform is \[30, 0, 0, 0, 0, 0\], expected 6 finite"),
    ("grid as a list", rewritten(lambda c: c.update(source_grid=np.array("[1, 2]"))),
     r"entry 'source_grid' is unfit: not a source grid \(JSON list, not an object\)"),
    ("river as text", rewritten(lambda c: c.update(river=np.str_("False"))),
     r"entry 'river' holds <U5 values, expected true or false"),
    ("river as a list", rewritten(lambda c: c.update(river=np.array([True]))),
     r"entry 'river' has shape \(1,\), expected a single value"),
    ("height too tall", rewritten(lambda c: c.update(height=np.zeros((7, 5)))),
     r"entry '\w+' has shape \(6, 5\), but 'height' \(7, 5\) and 'bedrock_types' \(6,\) call for \(7, 5\)"),
    ("one layer short", rewritten(lambda c: c.update(bedrock=c["bedrock"][..., :5])),
     r"entry 'bedrock' has shape \(6, 5, 5\), but .* call for \(6, 5, 6\)"),
    ("float layer types", rewritten(lambda c: c.update(bedrock_types=c["bedrock_types"] + 0.5)),
     r"entry 'bedrock_types' holds float64 values, expected integers"),
    ("unknown layer type", rewritten(lambda c: c["bedrock_types"].__setitem__(0, 7)),
     r"bedrock_types: layer 0 has type 7"),
    ("newer format", rewritten(lambda c: c.update(format_version=np.int64(2))),
     r"landscape file format 2 is not supported"),
    ("stream of floats", rewritten(lambda c: c.update(random_stream=np.zeros(32))),
     r"entry 'random_stream' holds float64 values, expected integers"),
    ("stream out of range", rewritten(lambda c: c["random_stream"].__setitem__(0, 5 * 40 + 3)),
     r"entry 'random_stream' is unfit: .*first word 203"),
    ("stream too long", rewritten(lambda c: c.update(random_stream=np.zeros(33, np.int32))),
     r"entry 'random_stream' has shape \(33,\), expected \(32,\)"),
    ("nodata off the grid", rewritten(lambda c: c.update(nodata=np.zeros((6, 6), bool))),
     r"entry 'nodata' has shape \(6, 6\), expected \(6, 5\)"),
    ("header lies about its size", lying_header,
     r"entry 'height' declares shape \(8000, 8000\) of float64, which does not match its 240 bytes"),
]


@pytest.mark.parametrize("write, message", [case[1:] for case in BAD_FILES], ids=[case[0] for case in BAD_FILES])
def test_bad_files_are_refused_naming_the_file(small, tmp_path, write, message):
    path = write(small, tmp_path)
    before = open_descriptors()
    with pytest.raises(LandscapeFileError, match=message) as caught:
        load(path)
    assert str(path) in str(caught.value) and "\n" not in str(caught.value) and len(str(caught.value)) < 400
    assert open_descriptors() == before


@pytest.mark.parametrize("where, message", [
    ("missing.npz", "no such file"),
    ("", "is a folder, not a file"),
    ("zero.npz", "is not a regular file but a device, pipe or socket"),
], ids=["missing file", "a folder", "a device"])
def test_paths_that_are_no_file_are_refused(tmp_path, where, message):
    (tmp_path / "zero.npz").symlink_to("/dev/zero")
    with pytest.raises(LandscapeFileError, match=f": {message}$"):
        load(tmp_path / where)


def test_arrays_that_would_expand_to_8000_squared_are_refused_before_reading(small, tmp_path):
    """A file of well under a megabyte whose height is 8000 x 8000 zeros: the
    shapes disagree, which shows in the headers, before 512 MB are allocated."""
    rows = np.zeros((100, 8000)).tobytes()
    path = write_with_height(entries(small, tmp_path), tmp_path / "bomb.npz", (8000, 8000), [rows] * 80)
    assert path.stat().st_size < 1_000_000
    tracemalloc.start()
    try:
        with pytest.raises(LandscapeFileError, match=r"but 'height' \(8000, 8000\)"):
            load(path)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak < 20_000_000


def test_saving_over_a_file_replaces_it_whole(small, tmp_path):
    path = tmp_path / "land.npz"
    save(path, generate(8, seed=3))
    save(path, small)
    assert_same_state(load(path), small)
    assert [p.name for p in tmp_path.iterdir()] == ["land.npz"]


def test_saving_through_a_link_replaces_the_file_it_points_to(small, tmp_path):
    (tmp_path / "runs").mkdir()
    link = tmp_path / "latest.npz"
    link.symlink_to(tmp_path / "runs" / "land.npz")
    save(link, generate(8, seed=3))
    save(link, small)
    assert link.is_symlink()
    assert_same_state(load(tmp_path / "runs" / "land.npz"), small)


def test_saving_into_a_missing_folder_names_the_file(small, tmp_path):
    target = tmp_path / "no such folder" / "land.npz"
    with pytest.raises(LandscapeFileError, match=r"no such folder/land.npz: cannot write the landscape"):
        save(target, small)


SAVING_CHILD = textwrap.dedent("""
    import sys
    from tellon_landscape import generate, save
    land = generate(int(sys.argv[1]), seed=8)
    print("saving", flush=True)
    save(sys.argv[2], land)
""")


@pytest.mark.parametrize("share", [0.1, 0.5, 0.9])
def test_a_save_killed_midway_leaves_the_old_file_whole(tmp_path, share):
    size = 384
    path = tmp_path / "land.npz"
    old = generate(size, seed=7)
    save(path, old)
    expected_bytes = path.stat().st_size
    child = subprocess.Popen([sys.executable, "-c", SAVING_CHILD, str(size), str(path)],
                             stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "saving\n"
        written = 0
        while written < share * expected_bytes and child.poll() is None:
            partial = [p for p in tmp_path.iterdir() if p.name != "land.npz"]
            written = partial[0].stat().st_size if partial else 0
            time.sleep(0.001)
        assert child.poll() is None, "the save finished before it could be interrupted"
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait()
    assert_same_state(load(path), old)


def test_landscape_refuses_a_stream_of_the_wrong_type():
    with pytest.raises(ValueError, match=r"random_stream: expected a RandomStream or None, got bytes"):
        Landscape(np.zeros((2, 2)), np.ones((2, 2, 1)), [0], random_stream=bytes(128))
    assert Landscape(np.zeros((2, 2)), np.ones((2, 2, 1)), [0],
                     random_stream=RandomStream.seeded(4)).random_stream == RandomStream.seeded(4)


LOAD_UNDER_LIMIT = """
import resource, sys
from tellon_landscape import load
from tellon_landscape.errors import GridTooLargeError

with open("/proc/self/status") as status:
    vm_size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (vm_size + 64 * 2**20, resource.RLIM_INFINITY))
try:
    load(sys.argv[1])
    print("loaded")
except GridTooLargeError as error:
    print(error)
"""


@pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer reserves more address space than any limit leaves")
def test_a_landscape_larger_than_the_memory_left_is_refused_before_reading(tmp_path):
    """512 x 512 cells hold about 73 MB of arrays; with 64 MB left the file is refused
    from its headers, with a message, instead of failing half-way through reading it."""
    path = tmp_path / "big.npz"
    save(path, generate(512))
    done = subprocess.run([sys.executable, "-c", LOAD_UNDER_LIMIT, str(path)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith(f"{path}: loading a landscape of 512 x 512 cells would take about ")
    assert "of memory available" in done.stdout


# --- the schedule a landscape was run with ------------------------------------------------------

def wet_then_dry(state):
    """Three periods on ``state``'s grid: the rain map of the first comes back in the third."""
    rain = np.linspace(0.0, 0.3, state.size_x * state.size_y).reshape(state.size_x, state.size_y)
    held = np.full(rain.shape, np.nan)
    held[1, 2] = -0.0
    return {0: {"rain": rain, "base_level": held}, 5: {"evaporation": 0.01, "base_level": held},
            9: {"rain": rain.copy(), "base_level": held}}


def test_a_schedule_comes_back_to_the_bit_and_a_value_given_again_is_stored_once(small, tmp_path):
    from tellon_landscape.storage import load_forcing, load_schedule

    schedule = wet_then_dry(small)
    save(tmp_path / "land.npz", small, {"rain": 0.2}, schedule)
    back = load_schedule(tmp_path / "land.npz")
    assert list(back) == [0, 5, 9] and [sorted(forcing) for forcing in back.values()] == \
        [["base_level", "rain"], ["base_level", "evaporation"], ["base_level", "rain"]]
    for step, forcing in schedule.items():
        for name, value in forcing.items():
            assert back[step][name].tobytes() == np.asarray(value).tobytes(), (step, name)
    with zipfile.ZipFile(tmp_path / "land.npz") as archive:
        stored = sorted(name for name in archive.namelist() if name.startswith("schedule_"))
    assert stored == ["schedule_0_base_level.npy", "schedule_0_rain.npy", "schedule_1_evaporation.npy",
                      "schedule_given.npy", "schedule_steps.npy"]
    assert load_forcing(tmp_path / "land.npz") == {"rain": 0.2}
    assert_same_state(load(tmp_path / "land.npz"), small)
    save(tmp_path / "plain.npz", small)
    assert load_schedule(tmp_path / "plain.npz") is None


def with_schedule(change):
    """A bad file: a good one with the schedule of :func:`wet_then_dry`, changed by ``change``."""
    def write(state, folder):
        save(folder / "good.npz", state, schedule=wet_then_dry(state))
        with np.load(folder / "good.npz", allow_pickle=False) as stored:
            contents = {name: stored[name] for name in stored.files}
        change(contents)
        np.savez(folder / "bad.npz", **contents)
        return folder / "bad.npz"
    return write


BAD_SCHEDULES = [
    ("steps falling", lambda c: c.update(schedule_steps=np.array([0, 9, 5])),
     r"entry 'schedule_steps' holds steps that are not rising whole numbers from 0 to \d+"),
    ("negative step", lambda c: c.update(schedule_steps=np.array([-1, 5, 9])), r"not rising whole numbers"),
    ("steps as floats", lambda c: c.update(schedule_steps=np.array([0.0, 5.0, 9.0])),
     r"entry 'schedule_steps' holds float64 values, expected integers"),
    ("no steps", lambda c: c.update(schedule_steps=np.zeros(0, np.int64)),
     r"entry 'schedule_steps' has shape \(0,\), expected \(steps,\) of 1 to 100000 steps"),
    ("table of another size", lambda c: c.update(schedule_given=np.ones((2, 6), bool)),
     r"entry 'schedule_given' has shape \(2, 6\), expected \(3, 6\)"),
    ("table missing", lambda c: c.pop("schedule_given"), r"entry 'schedule_given' has shape None"),
    ("steps missing", lambda c: c.pop("schedule_steps"), r"holds entries of a schedule but not 'schedule_steps'"),
    ("value of a fourth step", lambda c: c.update(schedule_3_rain=np.float64(1.0)),
     r"entry 'schedule_3_rain' of shape \(\) is no value of one of the 3 steps"),
    ("value off the grid", lambda c: c.update(schedule_1_evaporation=np.zeros((2, 2))),
     r"entry 'schedule_1_evaporation' of shape \(2, 2\) is no value"),
    ("value not given", lambda c: c.update(schedule_1_uplift=np.float64(1.0)),
     r"entry 'schedule_1_uplift' is a value that 'schedule_given' does not give"),
    ("given without a value", lambda c: c["schedule_given"].__setitem__((1, 1), True),
     r"the schedule gives uplift from step 5 on, but no entry holds a value of it"),
    ("outlets as numbers", lambda c: c.update(schedule_0_outlets=np.zeros((6, 5))),
     r"entry 'schedule_0_outlets' holds float64 values, expected true or false"),
    ("pickled rain", lambda c: c.update(schedule_0_rain=np.array([object()], dtype=object)),
     r"entry 'schedule_0_rain' holds object values"),
    ("a period by another name", lambda c: c.update(schedule_01_rain=np.float64(1.0)),
     r"unknown entries 'schedule_01_rain'"),
]


@pytest.mark.parametrize("change, message", [case[1:] for case in BAD_SCHEDULES],
                         ids=[case[0] for case in BAD_SCHEDULES])
def test_a_schedule_a_file_cannot_hold_is_refused_naming_the_entry(small, tmp_path, change, message):
    from tellon_landscape.storage import load_schedule

    path = with_schedule(change)(small, tmp_path)
    with pytest.raises(LandscapeFileError, match=message) as caught:
        load_schedule(path)
    assert str(path) in str(caught.value) and "\n" not in str(caught.value)
