"""Sweeps on a real Dask cluster: members equal to runs of their own, failures kept apart,
datasets that follow the CF conventions, and a Ctrl-C that keeps what finished."""
import os
import re
import signal
import subprocess
import sys
import time

import numpy as np
import pytest
import xarray as xr

from tellon_landscape import Rates, cf, generate, save, sweep, timeseries
from tellon_landscape.cli.erode import landscape_on_file
from tellon_landscape.actions import Actions
from tellon_landscape.reference import ReferenceSimulation
from tellon_landscape.errors import InvalidInputError, SweepError
from tellon_landscape.forcing import hydrology_actions
from tellon_landscape.sweep import NOT_FINISHED, Layout, SweepMemberWarning, local_cluster, member_state, plan
from terrain_files import CRS, TRANSFORM, dem_heights, write_geotiff

pytest.importorskip("tellon")
pytestmark = pytest.mark.companion_mostly
distributed = pytest.importorskip("distributed")

STATE = list(cf.VARIABLES)

# The tests on the module's cluster go to one pytest-xdist worker, which starts it once.
on_the_cluster = pytest.mark.xdist_group("dask-cluster")


@pytest.fixture(scope="module")
def cluster():
    # two members at once in each worker process, as threads
    with distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True,
                                  dashboard_address=":0") as cluster:
        yield cluster


@pytest.fixture(scope="module")
def client(cluster):
    with distributed.Client(cluster) as client:
        yield client


@pytest.fixture(scope="module")
def land():
    return generate(20, seed=4)


ONE_MEMBER = """
import sys
from tellon_landscape import Rates, load, run
start, store, erosion, seed = sys.argv[1:]
run(load(start), Rates(erosion_constant=float(erosion)), 12, seed=int(seed), record_every=6, store=store)
"""


@on_the_cluster
def test_members_equal_the_same_runs_done_one_by_one_in_fresh_processes(tmp_path, client, land):
    members = sweep(land, rates={"erosion_constant": [1.0, 4.0]}, seeds=[0, 5], steps=12, record_every=6,
                    client=client, progress=False)
    assert members.sizes["member"] == 4
    assert list(members["erosion_constant"].values) == [1.0, 1.0, 4.0, 4.0]
    assert list(members["seed"].values) == [0, 5, 0, 5]
    assert list(members["step"].values) == [0, 6, 12]
    np.testing.assert_allclose(members["time"], [0.0, 6 * Rates().delta_t, 12 * Rates().delta_t])
    assert "erosion_constant" not in members.attrs and members.attrs["delta_t"] == Rates().delta_t
    assert list(members["error"].values) == [""] * 4
    save(tmp_path / "start.npz", land)
    for index in range(4):
        one = members.isel(member=index)
        store = tmp_path / f"member{index}.zarr"
        done = subprocess.run([sys.executable, "-c", ONE_MEMBER, tmp_path / "start.npz", store,
                               str(one["erosion_constant"].item()), str(one["seed"].item())],
                              capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        with timeseries.open_series(store) as series:
            alone = series.load()
        for record in range(3):
            expected = member_state(timeseries.state_at(alone, record))
            xr.testing.assert_equal(one[STATE].isel(step=record).reset_coords(drop=True),
                                    expected[STATE].reset_coords(drop=True))
        eroded = (land.height - timeseries.state_at(alone).height).clip(min=0).sum()
        assert one["eroded_volume"].item() == pytest.approx(eroded, rel=1e-12)
    # seeds tell members apart, and so do rates
    heights = members["height"].isel(step=-1).values
    assert not np.array_equal(heights[0], heights[1]) and not np.array_equal(heights[0], heights[2])


@on_the_cluster
def test_failing_member_is_reported_with_its_parameters_and_the_others_come_back(cluster, land):
    rates = [Rates(), Rates(downhill_creep_constant=1e308), Rates(downhill_creep_constant=0.2)]
    with pytest.warns(SweepMemberWarning) as warned:
        members = sweep(land, rates=rates, seeds=[3], steps=10, client=cluster.scheduler_address,
                        progress=False)
    assert [str(w.message) for w in warned] == [
        "member 1 (downhill_creep_constant=1e+308, seed=3) failed: SweepError: "
        "height is no longer finite at step 10: the run diverged"
    ]
    assert members.attrs["failed_members"] == 1
    assert members["error"].values[1].startswith("SweepError: height is no longer finite")
    assert np.isnan(members["eroded_volume"].values[1]) and np.isnan(members["height"].values[1]).all()
    alone = sweep(land, rates=[rates[0], rates[2]], seeds=[3], steps=10, client=cluster.scheduler_address,
                  progress=False)
    kept = members[STATE].isel(member=[0, 2]).assign_coords(member=[0, 1])
    xr.testing.assert_equal(kept.reset_coords(drop=True), alone[STATE].reset_coords(drop=True))


@on_the_cluster
def test_members_take_per_step_actions_as_the_path_through_erode_does(client, land):
    actions = Actions.checked(land, rain=0.003, uplift=0.001, evaporation=0.0005,
                              sea_level=float(np.quantile(land.height, 0.2)))
    members = sweep(land, rates={"downhill_creep_constant": [0.1, 0.5]}, seeds=[6], steps=8, record_every=4,
                    actions=actions, threads=3, client=client, progress=False)
    for index, creep in enumerate([0.1, 0.5]):
        alone = ReferenceSimulation(land, Rates(downhill_creep_constant=creep), seed=6, actions=actions)
        alone.advance(8)
        expected = member_state(alone.landscape())
        xr.testing.assert_equal(members[STATE].isel(member=index, step=-1).reset_coords(drop=True),
                                expected[STATE].reset_coords(drop=True))


@on_the_cluster
def test_sweep_whose_every_member_fails_raises_with_each_reason(client, land):
    with pytest.raises(SweepError, match=r"every member failed: member 0 \(seed=1\): SweepError: .*diverged; "
                                         r"member 1 \(seed=2\): SweepError"):
        sweep(land, rates=Rates(downhill_creep_constant=1e308), seeds=[1, 2], steps=10, client=client,
              progress=False)


@pytest.mark.parametrize("arguments, message", [
    (dict(rates={"erosion": [1.0]}), r"rates: 'erosion' is not a rate; rates are delta_t, "),
    (dict(rates={"erosion_constant": []}), r"rates: erosion_constant has no values to sweep"),
    (dict(rates=[{"delta_t": float("nan")}]), r"rates: delta_t: expected a finite number > 0, got nan"),
    (dict(rates={"delta_t": ["fast"]}), r"rates: delta_t: expected a number, got 'fast'"),
    (dict(rates=[]), r"rates: expected at least one set of rates"),
    (dict(seeds=[]), r"seeds: expected at least one seed"),
    (dict(seeds=[-1]), r"seed"),
    (dict(steps=-2), r"steps: expected a whole number of steps >= 0, got -2"),
    (dict(record_every=0), r"record_every: expected a whole number of steps >= 1, got 0"),
    (dict(rain=-0.1), r"rain: expected numbers >= 0 per step, got -0.1"),
    (dict(rain=0.1, actions=Actions(rain=np.array(0.2))), r"rain: given both as rain= and in actions="),
    (dict(actions={"rain": 0.1}), r"actions: expected an Actions or None, got dict"),
    (dict(threads=0), r"threads: expected an integer from 1 to \d+, got 0"),
    (dict(landscape="valley.npz"), r"landscape: expected a Landscape, got str"),
])
def test_wrong_sweeps_fail_before_any_cluster_starts(land, arguments, message):
    with pytest.raises(InvalidInputError, match=message):
        sweep(**{"landscape": land, "steps": 3, "client": "tcp://192.0.2.1:1", **arguments})


def test_plan_crosses_rate_grids_with_seeds_and_names_what_varies():
    members = plan({"erosion_constant": [1, 2], "delta_t": 0.05, "vegetation_base": [0.2, 0.4]}, seeds=[7, 8])
    assert len(members) == 8
    assert members[5].swept == {"erosion_constant": 2.0, "vegetation_base": 0.2, "seed": 8}
    assert members[5].rates == Rates(erosion_constant=2.0, delta_t=0.05, vegetation_base=0.2)
    listed = plan([Rates(), {"downhill_creep_constant": 0.3}])
    assert [m.swept for m in listed] == [{"downhill_creep_constant": 0.1}, {"downhill_creep_constant": 0.3}]


@pytest.mark.parametrize("members, cores, layout", [
    (1, 15, Layout(workers=1, members_per_worker=1, threads=15)),
    (3, 7, Layout(workers=1, members_per_worker=3, threads=2)),
    (6, 15, Layout(workers=2, members_per_worker=3, threads=2)),
    (40, 15, Layout(workers=4, members_per_worker=4, threads=1)),
])
def test_layout_runs_as_many_members_at_once_as_there_are_cores_each_on_its_share(members, cores, layout):
    assert Layout.for_members(members, cores) == layout


def test_local_cluster_has_the_layouts_processes_and_threads_and_leaves_ctrl_c_to_the_sweep():
    with local_cluster(Layout(workers=2, members_per_worker=3, threads=1)) as cluster, \
            distributed.Client(cluster) as client:
        workers = client.scheduler_info()["workers"].values()
        assert sorted(w["nthreads"] for w in workers) == [3, 3]
        assert len(set(client.run(os.getpid).values())) == 2
        assert set(client.run(lambda: signal.getsignal(signal.SIGINT)).values()) == {signal.SIG_IGN}
        # Each member's team sleeps while it waits, so members with set teams leave each other the cores.
        assert set(client.run(lambda: os.environ.get("OMP_WAIT_POLICY")).values()) == {"passive"}


def tellon_landscape(*arguments, cwd):
    command = [sys.executable, "-m", "tellon_landscape", *map(str, arguments)]
    return subprocess.run(command, capture_output=True, text=True, cwd=cwd, timeout=180)


@pytest.mark.parametrize("format, name, open_with", [("zarr", "sweep.zarr", xr.open_zarr),
                                                     ("netcdf", "sweep.nc", xr.open_dataset)])
def test_command_line_sweep_writes_every_member_and_a_table(tmp_path, land, format, name, open_with):
    save(tmp_path / "start.npz", land)
    done = tellon_landscape("sweep", "start.npz", "--erosion-constant", "1,2.5", "--seeds", "0-1,9",
                            "--steps", 4, "--record-every", 2, "--format", format, "--out", "results",
                            cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    with open_with(tmp_path / "results" / name) as members:
        assert members.sizes["member"] == 6 and list(members["step"].values) == [0, 2, 4]
        assert list(members["seed"].values) == [0, 1, 9, 0, 1, 9]
        assert list(members["erosion_constant"].values) == [1.0] * 3 + [2.5] * 3
    table = (tmp_path / "results" / "summary.txt").read_text().splitlines()
    assert table[0].split() == ["member", "erosion_constant", "seed", "eroded", "(cell", "volumes)",
                                "deposited", "(cell", "volumes)", "wet", "%", "plants", "%"]
    assert [row.split()[:3] for row in table[1:]] == [
        [str(i), e, s] for i, (e, s) in enumerate([("1", "0"), ("1", "1"), ("1", "9"),
                                                   ("2.5", "0"), ("2.5", "1"), ("2.5", "9")])]
    assert done.stdout.splitlines()[:7] == table


@pytest.mark.parametrize("format, name", [("zarr", "sweep.zarr"), ("netcdf", "sweep.nc")])
def test_command_line_sweep_of_a_dem_is_a_cf_dataset_on_the_files_cells_in_its_units(tmp_path, format, name):
    import rioxarray  # noqa: F401  (the .rio accessor)

    heights = dem_heights(rows=12, columns=16)
    write_geotiff(tmp_path / "dem.tif", heights)
    done = tellon_landscape("sweep", "dem.tif", "--seeds", "1,2", "--steps", 3, "--record-every", 3,
                            "--format", format, "--out", "results", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    with xr.open_dataset(tmp_path / "results" / name) as members:  # as a user opens it, nothing asked for
        start = members["height"].isel(member=0, step=0)
        assert start.dims == ("y", "x") and start.shape == (12, 16)  # the pad cropped, rows first
        np.testing.assert_allclose(start, heights, rtol=1e-12)  # metres, north up
        assert members.rio.crs == start.rio.crs == CRS and start.rio.transform() == TRANSFORM
        assert members["sediment"].dims == ("member", "step", "component", "y", "x")
        for name, variable in members.variables.items():  # the grid mapping aside; text has no units
            assert name == "spatial_ref" or "long_name" in variable.attrs, name
            assert name == "spatial_ref" or "units" in variable.attrs or variable.dtype.kind in "OUS", name
        assert members["height"].attrs["units"] == "metre" and members["eroded_volume"].attrs["units"] == "metre3"
        assert members["height"].attrs["grid_mapping"] == "spatial_ref"


def test_command_line_sweep_with_rain_tells_erosion_constants_apart_and_reports_in_file_units(tmp_path):
    write_geotiff(tmp_path / "dem.tif", dem_heights(rows=16, columns=16))
    done = tellon_landscape("sweep", "dem.tif", "--erosion-constant", "1,4", "--rain", "0.5", "--water", "1",
                            "--steps", 8, "--out", "results", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    with xr.open_dataset(tmp_path / "results" / "sweep.zarr") as members:
        eroded = members["eroded_volume"].values
        assert eroded[1] > 1.5 * eroded[0] > 0
        table = done.stdout.splitlines()
        assert table[0].split()[2:4] == ["eroded", "(metre3)"]
        assert [float(row.split()[2]) for row in table[1:3]] == pytest.approx(eroded, rel=1e-3)


@on_the_cluster
def test_command_line_water_and_forcing_are_those_of_the_python_api_in_the_files_units(tmp_path, client):
    heights = dem_heights(rows=12, columns=12)
    write_geotiff(tmp_path / "dem.tif", heights)
    rain = np.linspace(0.1, 0.9, heights.size, dtype=np.float32).reshape(heights.shape)  # a precipitation map
    write_geotiff(tmp_path / "rain.tif", rain)
    outlet = (500_000 + 30 * 6.5, 5_200_000 - 30 * 5.5)  # the centre of row 5, column 6
    done = tellon_landscape("sweep", "dem.tif", "--seeds", 3, "--steps", 6, "--water", 1, "--rain", "rain.tif",
                            "--uplift", 0.01, "--evaporation", 0.05, "--sea-level", 770, "--outlet", *outlet,
                            "--base-level", "--out", "results", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    start = landscape_on_file(tmp_path / "dem.tif", water=1.0)
    actions = hydrology_actions(start, rain=rain.astype(np.float64), uplift=0.01, evaporation=0.05,
                                sea_level=770, outlets=[outlet], base_level=True)
    expected = sweep(start, seeds=[3], steps=6, actions=actions, client=client, progress=False)
    with xr.open_dataset(tmp_path / "results" / "sweep.zarr") as members:
        xr.testing.assert_equal(members[STATE].load().reset_coords(drop=True), expected[STATE].reset_coords(drop=True))


def test_command_line_sweep_into_a_folder_of_results_refuses_or_replaces_it_whole(tmp_path, land):
    save(tmp_path / "start.npz", land)
    sweep_into = ["sweep", "start.npz", "--seeds", "1", "--steps", 1, "--out", "results"]
    assert tellon_landscape(*sweep_into, cwd=tmp_path).returncode == 0
    (tmp_path / "results" / "notes.txt").write_text("mine")
    again = tellon_landscape(*sweep_into, cwd=tmp_path)
    assert again.returncode == 2 and again.stderr.startswith("tellon-landscape: --out results: already holds files")
    assert (tmp_path / "results" / "notes.txt").exists()
    replaced = tellon_landscape(*sweep_into, "--format", "netcdf", "--overwrite", cwd=tmp_path)
    assert replaced.returncode == 0, replaced.stderr
    assert sorted(p.name for p in (tmp_path / "results").iterdir()) == ["summary.txt", "sweep.nc"]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["results", "start.npz"]  # nothing left hidden


def test_command_line_sweep_on_a_scheduler_nobody_answers_ends_in_one_line_naming_it(tmp_path, land):
    save(tmp_path / "start.npz", land)
    done = tellon_landscape("sweep", "start.npz", "--seeds", "1", "--steps", 1, "--scheduler", "tcp://127.0.0.1:1",
                            "--out", "results", cwd=tmp_path)
    assert done.returncode == 2
    assert done.stderr.startswith("tellon-landscape: --scheduler tcp://127.0.0.1:1: no Dask scheduler answered "
                                  "within 10 s")
    assert len(done.stderr.splitlines()) == 1
    assert sorted(p.name for p in tmp_path.iterdir()) == ["start.npz"]


def test_ctrl_c_keeps_the_members_that_finished_and_says_so_in_one_line(tmp_path):
    save(tmp_path / "start.npz", generate(24, seed=3))
    command = [sys.executable, "-m", "tellon_landscape", "sweep", "start.npz", "--seeds", "0-199", "--steps",
               60, "--progress", "--out", "results"]
    # A suite started in the background hands its children SIGINT ignored; the sweep must have it back.
    process = subprocess.Popen(list(map(str, command)), cwd=tmp_path, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, start_new_session=True,
                               preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    seen = b""
    try:
        while not re.search(rb"\| [1-9]\d*/200 ", seen):  # a member has finished
            piece = os.read(process.stderr.fileno(), 4096)
            assert piece, seen.decode()
            seen += piece
        sent = time.monotonic()
        os.killpg(process.pid, signal.SIGINT)  # as Ctrl-C in a terminal: every process of the sweep
        stdout, rest = process.communicate(timeout=60)
        stopped = time.monotonic() - sent
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
    stderr = (seen + rest).decode()
    assert process.returncode == 130, stderr
    assert "Traceback" not in stderr and stdout == b""
    lines = [line for line in re.split(r"[\r\n]+", stderr) if line and not line.startswith("members:")]
    found = re.fullmatch(r"interrupted: (\d+) of 200 members finished, written to (\S+) "
                         r"\(the other (\d+) marked missing\)", lines[-1])
    assert found and len(lines) == 1, stderr
    # The written members included; the bound is the normal build's: under the sanitizers (tools/sanitize.sh)
    # every allocation of the interpreter and the workers is instrumented, and only the outcome is checked.
    if "ASAN_OPTIONS" not in os.environ:
        assert stopped < 5, f"{stopped:.1f} s from Ctrl-C to the end"
    finished = int(found[1])
    assert 1 <= finished < 200 and int(found[3]) == 200 - finished
    with xr.open_dataset(tmp_path / found[2]) as members:
        ran = members["error"].values == ""
        assert ran.sum() == finished == members.attrs["finished_members"]
        assert set(members["error"].values[~ran]) == {NOT_FINISHED}
        assert np.isnan(members["eroded_volume"].values[~ran]).all() and np.isnan(members["height"].values[~ran]).all()
        assert np.isfinite(members["height"].values[ran]).all()


@pytest.mark.parametrize("arguments, message", [
    (["--seeds", "5-2"], r"argument --seeds: expected a range from low to high, got '5-2'"),
    (["--seeds", "a"], r"argument --seeds: expected a whole number, got 'a'"),
    (["--erosion-constant", "1,,2"], r"argument --erosion-constant: expected a number, got ''"),
    (["--delta-t", "0.1,0"], r"--delta-t: a step must have a length > 0"),
    (["--record-every", "0"], r"argument --record-every: expected a whole number from 1 to"),
    (["--input", "missing.npz"], r"missing.npz: "),
])
def test_command_line_sweep_errors_are_one_line(tmp_path, land, arguments, message):
    save(tmp_path / "start.npz", land)
    source = "start.npz"
    if arguments[0] == "--input":
        source, arguments = arguments[1], []
    done = tellon_landscape("sweep", source, "--steps", 2, *arguments, cwd=tmp_path)
    assert done.returncode == 2
    lines = done.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("tellon-landscape: "), done.stderr
    assert re.search(message, lines[0]), lines[0]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["start.npz"]
