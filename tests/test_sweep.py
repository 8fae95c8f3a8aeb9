"""Sweeps on a real Dask cluster: members equal to runs of their own, failures kept apart."""
import re
import subprocess
import sys

import numpy as np
import pytest
import xarray as xr

from tellon_landscape import Rates, generate, run, save, sweep, timeseries
from tellon_landscape.errors import InvalidInputError, SweepError
from tellon_landscape.sweep import SweepMemberWarning, local_cluster, plan
from terrain_files import dem_heights, write_geotiff

pytest.importorskip("tellon")
distributed = pytest.importorskip("distributed")

STATE = ["height", "water", "sediment", "regolith", "flow", "topsoil", "subsoil", "bedrock", "wetness",
         "vegetation", "dry_mark", "random_stream"]


@pytest.fixture(scope="module")
def cluster():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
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


def test_members_equal_the_same_runs_done_one_by_one_in_fresh_processes(tmp_path, client, land):
    members = sweep(land, rates={"erosion_constant": [1.0, 4.0]}, seeds=[0, 5], steps=12, record_every=6,
                    client=client, progress=False)
    assert members.sizes["member"] == 4
    assert list(members["erosion_constant"].values) == [1.0, 1.0, 4.0, 4.0]
    assert list(members["seed"].values) == [0, 5, 0, 5]
    assert list(members["step"].values) == [0, 6, 12]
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
        with timeseries.open_series(store) as alone:
            xr.testing.assert_equal(one[STATE].reset_coords(drop=True), alone[STATE].reset_coords(drop=True))
            end = timeseries.state_at(alone.load())
        eroded = (land.height - end.height).clip(min=0).sum()
        assert one["eroded_volume"].item() == pytest.approx(eroded, rel=1e-12)
    # seeds tell members apart, and so do rates
    heights = members["height"].isel(step=-1).values
    assert not np.array_equal(heights[0], heights[1]) and not np.array_equal(heights[0], heights[2])


def test_failing_member_is_reported_with_its_parameters_and_the_others_come_back(cluster, land):
    rates = [Rates(), Rates(erosion_constant=-1e300), Rates(erosion_constant=5.0)]
    with pytest.warns(SweepMemberWarning) as warned:
        members = sweep(land, rates=rates, seeds=[3], steps=10, client=cluster.scheduler_address,
                        progress=False)
    assert [str(w.message) for w in warned] == [
        "member 1 (erosion_constant=-1e+300, seed=3) failed: SweepError: "
        "height is no longer finite at step 10: the run diverged"
    ]
    assert members.attrs["failed_members"] == 1
    assert members["error"].values[1].startswith("SweepError: height is no longer finite")
    assert np.isnan(members["eroded_volume"].values[1]) and np.isnan(members["height"].values[1]).all()
    alone = sweep(land, rates=[rates[0], rates[2]], seeds=[3], steps=10, client=cluster.scheduler_address,
                  progress=False)
    kept = members[STATE].isel(member=[0, 2]).assign_coords(member=[0, 1])
    xr.testing.assert_equal(kept.reset_coords(drop=True), alone[STATE].reset_coords(drop=True))


def test_members_take_rain_and_uplift_as_run_does(client, land):
    forcing = dict(rain=0.003, uplift=0.001)
    members = sweep(land, rates={"downhill_creep_constant": [0.1, 0.5]}, seeds=[6], steps=8, record_every=4,
                    client=client, progress=False, **forcing)
    for index, creep in enumerate([0.1, 0.5]):
        alone = run(land, Rates(downhill_creep_constant=creep), 8, seed=6, **forcing).state
        np.testing.assert_array_equal(members["height"].isel(member=index, step=-1), alone.height.T)
        np.testing.assert_array_equal(members["water"].isel(member=index, step=-1), alone.water.T)


def test_sweep_whose_every_member_fails_raises_with_each_reason(client, land):
    with pytest.raises(SweepError, match=r"every member failed: member 0 \(seed=1\): SweepError: .*diverged; "
                                         r"member 1 \(seed=2\): SweepError"):
        sweep(land, rates=Rates(erosion_constant=-1e300), seeds=[1, 2], steps=10, client=client,
              progress=False)


@pytest.mark.parametrize("arguments, message", [
    (dict(rates={"erosion": [1.0]}), r"rates: 'erosion' is not a rate; rates are delta_t, "),
    (dict(rates={"erosion_constant": []}), r"rates: erosion_constant has no values to sweep"),
    (dict(rates=[{"delta_t": float("nan")}]), r"rates: delta_t must be a finite number, got nan"),
    (dict(rates={"delta_t": ["fast"]}), r"rates: delta_t must be a finite number, got 'fast'"),
    (dict(rates=[]), r"rates: expected at least one set of rates"),
    (dict(seeds=[]), r"seeds: expected at least one seed"),
    (dict(seeds=[-1]), r"seed"),
    (dict(steps=-2), r"steps: expected a whole number of steps >= 0, got -2"),
    (dict(record_every=0), r"record_every: expected a whole number of steps >= 1, got 0"),
    (dict(rain=-0.1), r"rain"),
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


def test_local_cluster_gives_each_worker_process_its_share_of_the_cores():
    with local_cluster(members=3, cores=7) as cluster, distributed.Client(cluster) as client:
        workers = client.scheduler_info()["workers"].values()
        assert sorted(w["nthreads"] for w in workers) == [1, 1, 1]
        assert set(client.run(lambda: __import__("os").environ["OMP_NUM_THREADS"]).values()) == {"2"}
        assert len(set(client.run(lambda: __import__("os").getpid()).values())) == 3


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
    assert table[0].split() == ["member", "erosion_constant", "seed", "eroded", "deposited", "wet", "%",
                                "plants", "%"]
    assert [row.split()[:3] for row in table[1:]] == [
        [str(i), e, s] for i, (e, s) in enumerate([("1", "0"), ("1", "1"), ("1", "9"),
                                                   ("2.5", "0"), ("2.5", "1"), ("2.5", "9")])]
    assert done.stdout.splitlines()[:7] == table


def test_command_line_sweep_takes_a_terrain_file_in_its_coordinates(tmp_path):
    write_geotiff(tmp_path / "dem.tif", dem_heights(rows=12, columns=16))
    done = tellon_landscape("sweep", "dem.tif", "--seeds", "1,2", "--steps", 2, "--out", "results",
                            cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    with xr.open_zarr(tmp_path / "results" / "sweep.zarr") as members:
        # the file's own columns: the pad cropped
        np.testing.assert_array_equal(members["x"], 500_000.0 + 30.0 * (np.arange(16) + 0.5))
        assert members["x"].attrs["units"] == "metre" and list(members["seed"].values) == [1, 2]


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
