"""Time series that a kill, a full disk or a damaged chunk cannot corrupt unnoticed."""
import contextlib
import json
import os
import shutil
import subprocess
import sys

import netCDF4
import numpy as np
import pytest
import xarray as xr

from tellon_landscape import Rates, generate, netcdf, run, timeseries
from tellon_landscape.errors import SeriesStoreError

pytest.importorskip("tellon")
pytestmark = pytest.mark.companion_mostly

FORMATS = ["valley.zarr", "valley.nc"]
RATES = Rates(erosion_constant=2.5)


@pytest.fixture(scope="module")
def land():
    return generate(16, seed=3)

# A run of 8 steps recorded every 2 (records at steps 0, 2, 4, 6, 8) in a child
# process, killed with SIGKILL during the record of step 6 before write number
# `point` of that record, counted as a share of the writes the record of step 2
# took; a point above 1 kills the child just after the record of step 6.
# Writes are Zarr's writes of single files.  (NetCDF records are written by
# the HDF5 library, whose writes only system calls show: see the kills placed
# with strace below.)
KILLED_RUN = """
import os, signal, sys
import netCDF4
import zarr.storage._local as local
from tellon_landscape import Rates, generate, run, timeseries

store, point = sys.argv[1], float("nan") if sys.argv[2] == "never" else float(sys.argv[2])
writes, counting = [], []

def tick():
    if counting:
        counting[0] += 1
        if len(writes) == 3 and point <= 1 and counting[0] == max(1, round(point * writes[1])):
            os.kill(os.getpid(), signal.SIGKILL)

def counted(write):
    def counting_write(*arguments, **options):
        tick()
        return write(*arguments, **options)
    return counting_write

class CountedDataset(netCDF4.Dataset):
    __getitem__ = counted(netCDF4.Dataset.__getitem__)
    sync = counted(netCDF4.Dataset.sync)
    setncattr = counted(netCDF4.Dataset.setncattr)

local._put = counted(local._put)
netCDF4.Dataset = CountedDataset
record = timeseries.Recorder._write

def watched_record(self, one):
    counting[:] = [0]
    record(self, one)
    writes.append(counting.pop())
    if len(writes) == 4 and point > 1:
        os.kill(os.getpid(), signal.SIGKILL)

timeseries.Recorder._write = watched_record
run(generate(16, seed=3), Rates(erosion_constant=2.5), 8, seed=11, record_every=2, store=store)
"""


def killed_run(store, point):
    return subprocess.run([sys.executable, "-c", KILLED_RUN, str(store), str(point)],
                          capture_output=True, text=True, timeout=120)


@pytest.fixture(scope="module", params=FORMATS)
def uninterrupted(request, tmp_path_factory):
    store = tmp_path_factory.mktemp("whole") / request.param
    done = killed_run(store, "never")
    assert done.returncode == 0, done.stderr
    with timeseries.open_series(store, check=True) as series:
        return store.name, series.load()


def resume_to_the_end(store, steps, every):
    """Run on from the last record of ``store`` to ``steps``; the step it went on from."""
    state, rates = timeseries.resume(store)
    run(state, rates, steps - state.step, record_every=every, store=store)
    return state.step


@pytest.mark.parametrize("uninterrupted", ["valley.zarr"], indirect=True)
@pytest.mark.parametrize("point", [0.0, 0.3, 0.7, 1.0, 2.0],
                         ids=["first-write", "early", "late", "before-count", "after-count"])
def test_series_killed_during_a_record_resumes_to_the_uninterrupted_run_bit_for_bit(tmp_path, uninterrupted, point):
    name, whole = uninterrupted
    store = tmp_path / name
    killed = killed_run(store, point)
    assert killed.returncode == -9, killed.stderr
    with timeseries.open_series(store, check=True) as series:
        assert list(series["step"].values) == ([0, 2, 4, 6] if point > 1 else [0, 2, 4])
    assert resume_to_the_end(store, 8, 2) == (6 if point > 1 else 4)
    with timeseries.open_series(store, check=True) as resumed:
        xr.testing.assert_identical(resumed.load(), whole)
    assert not list(store.rglob("*.partial"))  # what the killed write left is gone


# The run above continued from its record of step 4 to step 8 under strace,
# which kills it (SIGKILL) on entering the Nth call of a system call in a
# thread (counted per thread; Zarr's files are written by one worker).  A
# record of the 16 x 16 grid takes about 50 page writes (pwrite64) and 4
# fsyncs for NetCDF, about 57 files (a write and a rename each) and 56 fsyncs
# for Zarr.
CONTINUED_RUN = """
import sys
from tellon_landscape import run, timeseries
store, durable = sys.argv[1], sys.argv[2] == "durable"
state, rates = timeseries.resume(store)
run(state, rates, 8 - state.step, record_every=2, store=timeseries.Recorder(store, durable=durable))
"""
KILL_POINTS = [
    ("valley.nc", "write", 1, "durable"),  # the first journal, before it is whole
    ("valley.nc", "pwrite64", 1, "durable"),  # the first page of the record of step 6
    ("valley.nc", "pwrite64", 30, "durable"),
    ("valley.nc", "pwrite64", 30, "fast"),
    ("valley.nc", "fsync", 3, "durable"),  # every page written, none yet on the disk
    ("valley.nc", "unlink", 1, "durable"),  # the record whole, its journal still there
    ("valley.nc", "pwrite64", 80, "durable"),  # within the record of step 8
    ("valley.zarr", "write", 1, "durable"),
    ("valley.zarr", "write", 30, "fast"),
    ("valley.zarr", "rename", 40, "durable"),
    ("valley.zarr", "fsync", 20, "durable"),
]


def strace_can_trace():
    return shutil.which("strace") is not None and subprocess.run(
        ["strace", "-f", "-qq", "-o", os.devnull, "true"], capture_output=True).returncode == 0


def killed_at(store, call, number, durable):
    command = ["strace", "-f", "-qq", "-o", os.devnull, "-e", f"trace={call}",
               "-e", f"inject={call}:signal=KILL:when={number}",
               sys.executable, "-c", CONTINUED_RUN, str(store), durable]
    environment = dict(os.environ, PYTHONDONTWRITEBYTECODE="1", ZARR_THREADING__MAX_WORKERS="1")
    return subprocess.run(command, capture_output=True, text=True, timeout=300, env=environment)


@pytest.mark.skipif(not strace_can_trace(), reason="needs strace, allowed to trace")
@pytest.mark.parametrize("uninterrupted, call, number, durable", KILL_POINTS, indirect=["uninterrupted"],
                         ids=[f"{name.split('.')[1]}-{call}{number}-{durable}"
                              for name, call, number, durable in KILL_POINTS])
def test_series_killed_at_a_system_call_keeps_whole_records_and_resumes_bit_for_bit(
        tmp_path, land, uninterrupted, call, number, durable):
    name, whole = uninterrupted
    store = tmp_path / name
    run(land, RATES, 4, seed=11, record_every=2, store=store)
    killed = killed_at(store, call, number, durable)
    assert killed.returncode == -9, killed.stderr[-2000:]
    with timeseries.open_series(store, check=True) as series:
        kept = list(series["step"].values)
    assert kept in ([0, 2, 4], [0, 2, 4, 6])
    assert resume_to_the_end(store, 8, 2) == kept[-1]
    with timeseries.open_series(store, check=True) as resumed:
        xr.testing.assert_identical(resumed.load(), whole)
    assert sorted(os.listdir(tmp_path)) == [name]  # no journal, no temporary left


@pytest.fixture
def small_disk(tmp_path):
    """A file system of 1 MB of its own (tmpfs; mounting needs root)."""
    disk = tmp_path / "disk"
    disk.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(disk)],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a small file system here: {mounted.stderr.strip()}")
    try:
        yield disk
    finally:
        subprocess.run(["umount", "--lazy", str(disk)], check=True)


def files_open_in(folder):
    """The files this process holds open under ``folder``, deleted ones included."""
    links = (os.path.join("/proc/self/fd", fd) for fd in os.listdir("/proc/self/fd"))
    return [target for target in map(_target, links) if target and target.startswith(str(folder))]


def _target(link):
    with contextlib.suppress(OSError):
        return os.readlink(link)
    return None


def grow(disk, size):
    subprocess.run(["mount", "-o", f"remount,size={size}", str(disk)], check=True)


@pytest.mark.parametrize("name", FORMATS)
def test_full_disk_stops_the_run_naming_the_series_and_the_run_goes_on_once_there_is_room(
        tmp_path, small_disk, land, name):
    whole = tmp_path / name
    run(land, RATES, 40, seed=3, record_every=1, store=whole)
    store = small_disk / name
    with pytest.raises(SeriesStoreError, match=rf"{store}: cannot write record (\d+) \(step \1\): the disk is full"):
        run(land, RATES, 40, seed=3, record_every=1, store=store)
    with timeseries.open_series(store, check=True) as series, timeseries.open_series(whole) as reference:
        kept = series.sizes["step"]
        assert 1 <= kept < 41
        xr.testing.assert_equal(series.load(), reference.isel(step=slice(0, kept)).load())
    grow(small_disk, "32m")
    resume_to_the_end(store, 40, 1)
    with timeseries.open_series(store, check=True) as resumed, timeseries.open_series(whole) as reference:
        assert_same_but_budget_rounding(resumed.load(), reference.load())


def assert_same_but_budget_rounding(resumed, reference):
    """The series of a resumed run is that of one uninterrupted run; its budget volumes go on from the
    last record's, so their sums round in another order."""
    budget = [name for name in reference.data_vars if name.startswith(timeseries.BUDGET)]
    assert budget
    for name in budget:
        np.testing.assert_allclose(resumed[name], reference[name], rtol=1e-12, atol=0, err_msg=name)
    xr.testing.assert_identical(resumed.drop_vars([*budget, timeseries.CHECKSUM]),
                                reference.drop_vars([*budget, timeseries.CHECKSUM]))


@pytest.mark.parametrize("name", FORMATS)
def test_full_disk_on_the_first_record_leaves_nothing_behind(tmp_path, small_disk, name):
    grow(small_disk, "64k")
    store = small_disk / name
    with pytest.raises(SeriesStoreError, match=rf"{store}: cannot write record 0 \(step 0\): the disk is full"):
        run(generate(48, seed=2), RATES, 2, store=store)
    assert (os.listdir(small_disk), files_open_in(small_disk)) == ([], [])


@pytest.fixture
def series_of_three(tmp_path, land, request):
    """A series of records at steps 0, 2 and 4."""
    store = tmp_path / request.param
    run(land, RATES, 4, seed=1, record_every=2, store=store)
    return store


def chunk(store, name, record=2):
    folder = store / name
    return next(folder / entry for entry in os.listdir(folder) if entry.split(".")[0] == str(record))


def delete(path):
    path.unlink()


def truncate(path):
    path.write_bytes(path.read_bytes()[: path.stat().st_size // 2])


def garble(path, start=None):
    data = bytearray(path.read_bytes())
    start = len(data) // 2 if start is None else start
    data[start:start + 64] = np.random.default_rng(0).bytes(64)
    path.write_bytes(bytes(data))


def garble_netcdf_values(store, name, values):
    """64 random bytes over the stored bytes of ``values`` (NetCDF keeps them as they are)."""
    start = store.read_bytes().find(np.ascontiguousarray(values).tobytes())
    assert start > 0
    garble(store, start)


def height_of_the_last_record(store):
    with timeseries.open_series(store) as series:
        return series["height"].isel(step=2).values


def stream_of_the_last_record(store):
    with timeseries.open_series(store) as series:
        return series["random_stream"].isel(step=2).values


@pytest.mark.parametrize("series_of_three, damage, array, what", [
    ("valley.zarr", lambda s: delete(chunk(s, "height")), "height", r"its chunk height/2.0.0 is missing"),
    ("valley.zarr", lambda s: truncate(chunk(s, "height")), "height", r"cannot be read|do not match"),
    ("valley.zarr", lambda s: garble(chunk(s, "height")), "height", r"cannot be read|do not match"),
    ("valley.zarr", lambda s: delete(chunk(s, "step")), "step", r"its chunk step/2 is missing"),
    ("valley.zarr", lambda s: delete(chunk(s, "random_stream")), "random_stream", r"chunk random_stream/2.0 is"),
    ("valley.zarr", lambda s: garble(chunk(s, "record_checksum"), 16), "record_checksum", r""),
    ("valley.nc", lambda s: garble_netcdf_values(s, "height", height_of_the_last_record(s)), "height",
     r"its values do not match the record's checksum"),
    ("valley.nc", lambda s: garble_netcdf_values(s, "random_stream", stream_of_the_last_record(s)),
     "random_stream", r"its values do not match the record's checksum"),
], indirect=["series_of_three"], ids=["zarr-deleted", "zarr-truncated", "zarr-garbled", "zarr-step-deleted",
                                      "zarr-stream-deleted", "zarr-checksum-garbled", "netcdf-garbled",
                                      "netcdf-stream-garbled"])
def test_damaged_record_is_refused_naming_the_file_the_record_and_the_array(series_of_three, damage, array, what):
    damage(series_of_three)
    message = rf"{series_of_three}: record 2( \(step 4\))?, array '{array}': .*{what}"
    with pytest.raises(SeriesStoreError, match=message):
        timeseries.resume(series_of_three)
    with pytest.raises(SeriesStoreError, match=message):
        timeseries.open_series(series_of_three, check=True)


# Six runs recording into their own NetCDF series at once, each reading its
# series back while the others write; the HDF5 library beneath is not safe to
# enter from two threads, so without one lock around it the interpreter crashes.
THREADED_RECORDING = """
import sys, threading
from tellon_landscape import Rates, generate, run, timeseries

folder, land, failures = sys.argv[1], generate(16, seed=3), []

def record(number):
    try:
        store = f"{folder}/run{number}.nc"
        run(land, Rates(erosion_constant=2.5), 12, seed=number, record_every=1, store=store)
        with timeseries.open_series(store, check=True) as series:
            assert series.sizes["step"] == 13
            timeseries.state_at(series, 6)
    except BaseException as error:
        failures.append(repr(error))

threads = [threading.Thread(target=record, args=(number,)) for number in range(6)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
print(failures)
"""


def test_runs_recording_netcdf_series_in_threads_at_once_neither_crash_nor_fail(tmp_path):
    done = subprocess.run([sys.executable, "-c", THREADED_RECORDING, str(tmp_path)],
                          capture_output=True, text=True, timeout=300)
    assert (done.returncode, done.stdout) == (0, "[]\n"), done.stderr[-2000:]
    with timeseries.open_series(tmp_path / "run0.nc") as first, timeseries.open_series(tmp_path / "run5.nc") as last:
        assert first.sizes["step"] == last.sizes["step"] == 13


def fifo_for(path):
    path.unlink()
    os.mkfifo(path)


def link_to(target):
    def replace(path):
        path.unlink()
        path.symlink_to(target)
    return replace


def declare_records(count):
    """The consolidated metadata of a Zarr series declaring ``count`` records of every array."""
    def declare(store):
        metadata = json.loads((store / ".zmetadata").read_text())
        for key, array in metadata["metadata"].items():
            if key.endswith(".zarray") and array["shape"] and array["chunks"][0] == 1:
                array["shape"][0] = count
        (store / ".zmetadata").write_text(json.dumps(metadata))
    return declare


def netcdf_attribute(name, value):
    def rewrite(store):
        with netcdf.LOCK, netCDF4.Dataset(store, "a") as handle:
            handle.setncattr(name, value)
    return rewrite


@pytest.mark.parametrize("series_of_three, damage, message", [
    ("valley.zarr", lambda s: fifo_for(chunk(s, "height")),
     r"height/2.0.0: is not a regular file but a device, pipe or socket"),
    ("valley.zarr", lambda s: link_to("/dev/zero")(chunk(s, "height")),
     r"height/2.0.0: is a link to /dev/zero, outside the series"),
    ("valley.zarr", lambda s: link_to(s / "height" / "0.0.0")(chunk(s, "height")), None),  # inside: read
    ("valley.zarr", declare_records(10**6), r"record 3, array '\w+': damaged: its chunk \w+/3(\.0)* is missing"),
    ("valley.nc", fifo_for, r"is not a regular file but a device, pipe or socket"),
    ("valley.nc", netcdf_attribute("records", "three"),
     r"damaged: its attribute 'records' is 'three', expected the count of complete records"),
], indirect=["series_of_three"], ids=["zarr-fifo", "zarr-device-link", "zarr-link-inside", "zarr-million-records",
                                      "netcdf-fifo", "netcdf-records-text"])
def test_series_that_cannot_be_trusted_is_refused_before_reading(series_of_three, damage, message):
    damage(series_of_three)
    if message is None:
        with timeseries.open_series(series_of_three) as series:
            assert series.sizes["step"] == 3
        return
    with pytest.raises(SeriesStoreError, match=rf"^{series_of_three}: {message}$"):
        timeseries.open_series(series_of_three)


def test_view_of_a_series_with_a_pipe_for_a_chunk_stops_in_one_line(tmp_path, land):
    store = tmp_path / "valley.zarr"
    run(land, RATES, 2, record_every=1, store=store)
    fifo_for(chunk(store, "height", 1))
    done = subprocess.run([sys.executable, "-m", "tellon_landscape", "view", str(store), "--out", "page.html"],
                          cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stderr) == (
        2, f"tellon-landscape: {store}: height/1.0.0: is not a regular file but a device, pipe or socket\n")
