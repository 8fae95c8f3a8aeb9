"""Time series of a run: the state every K steps as an xarray Dataset in Zarr or NetCDF.

A series holds one record per recorded step along the dimension ``step``,
laid out by the CF conventions (see :mod:`tellon_landscape.cf`): every state
array under its :class:`Landscape` attribute name over ``(step, ..., y, x)``,
cropped to the terrain file's cells and in its units, with ``x``/``y`` cell
centres, a ``time`` coordinate in model time and the coordinate system as a
grid mapping.  Every record is also a checkpoint that a run continues from
exactly: where those variables are not the state itself (a landscape with a
mirrored pad, or heights in other units than cell sides) the record holds the
state as run under ``checkpoint_NAME`` over ``(step, cell_x, cell_y, ...)``,
besides the ``random_stream``.  The rates, the package version and the river
settings are attributes of the Dataset.

A record is complete or absent, whatever instant a kill or a power cut
strikes: for Zarr its chunks are written and put on the disk first, and the
count of complete records goes up after them in one atomic step (the
consolidated metadata, which holds every array's length, written whole under
a temporary name and renamed); for NetCDF the record and the count of
complete records (the attribute ``records``) are written in one piece behind
a rollback journal (see :mod:`tellon_landscape.netcdf`), which whoever opens
the file next applies if the append was cut short.  ``Recorder(path,
durable=False)`` leaves out the waits for the disk (``fsync``): a kill still
cannot cut a record in two, but a power cut or a crash of the system may lose
the last records or, for NetCDF, the file.
Every record carries a 64-bit checksum of each of its arrays
(``record_checksum``), which reading a record verifies.

>>> from tellon_landscape import generate, run, timeseries
>>> result = run(generate(64, seed=1), steps=40, record_every=10, store="valley.zarr")
>>> series = timeseries.open_series("valley.zarr")      # steps 0, 10, 20, 30, 40
>>> state, rates = timeseries.resume("valley.zarr")     # go on from step 40
>>> budget = timeseries.stretch_budget(series, 1, 3)   # steps 10 to 30
"""

from __future__ import annotations

import dataclasses
import errno
import json
import os
import shutil
import stat
from collections.abc import Callable, Iterable, Mapping
from pathlib import Path
from typing import Any

import numpy as np
import xarray as xr
from numpy.typing import NDArray

from . import __version__, cf, disk, netcdf, storage
from .budget import FLUX_MEANINGS, FLUXES, Budget, budget_between
from .checks import check_regular_file, check_utf8_name
from .actions import Actions, forcing_of
from .errors import InvalidInputError, LandscapeFileError, SeriesStoreError
from .inputs import checked_landscape, whole_steps
from .random_stream import STATE_BYTES, RandomStream
from .rates import Rates
from .source_grid import SourceGrid
from .state import CELL_FIELDS, Landscape

PathLike = str | os.PathLike[str]

FORMATS = ("zarr", "netcdf")
NETCDF_SUFFIXES = (".nc", ".nc4", ".netcdf")

# The random stream as 32-bit words; all 0 for a landscape without one.
STREAM_WORDS = STATE_BYTES // 4
# Number of complete records of a NetCDF series: a record cut short by an
# interruption lies beyond it and is never read.  A Zarr series needs none, its
# consolidated metadata is the count (Zarr reads the group's own attributes
# from their file, which cannot be written in one step with the lengths).
_RECORDS = "records"
# Series written before records carried checksums and the CF layout lack it.
_LAYOUT = "series_layout"
LAYOUT = 2
CHECKPOINT = "checkpoint_"
CHECKSUM = "record_checksum"
_CHECKED = "checked_array"
# Room a NetCDF record needs on the disk beyond its data, for the file's own bookkeeping.
_NETCDF_SLACK = 256 * 1024
# Consolidated metadata of a series is a few kB per array; more is not one of ours.
_MOST_METADATA_BYTES = 64 * 1024 * 1024
# Longest wait for the writes of a failed Zarr record that are still under way.
_WRITES_FINISH_SECONDS = 10.0


def series_format(path: PathLike, format: str | None = None) -> str:
    """``"netcdf"`` for .nc paths, else ``"zarr"``; ``format`` overrides."""
    if format is None:
        return "netcdf" if Path(path).suffix.lower() in NETCDF_SUFFIXES else "zarr"
    if format not in FORMATS:
        raise InvalidInputError(f"format: expected one of {', '.join(FORMATS)}, got {format!r}")
    return format


def record(state: Landscape, delta_t: float, moved: Mapping[str, float] | None = None) -> xr.Dataset:
    """One record of ``state`` (a run of time step ``delta_t``): the CF
    variables with a leading ``step`` of length 1, the random stream, the
    exact state under ``checkpoint_NAME`` where those variables are not it,
    and the volumes the run's actions and river ``moved`` since the series
    began (file units, keys of :data:`tellon_landscape.budget.FLUXES`) under
    ``budget_NAME``: two records give the budget of the stretch between them
    (:func:`stretch_budget`)."""
    variables = {
        name: variable if name == "nodata" else _stepped_variable(variable)
        for name, variable in cf.state_variables(state).items()
    }
    variables.update(_budget_variables(state, moved or {}))
    if not cf.view_is_state(state):
        variables.update(_checkpoint(state))
    stream = state.random_stream
    words = np.zeros(STREAM_WORDS, np.int32) if stream is None else stream.to_words()
    variables["random_stream"] = xr.Variable(
        ("step", "stream_word"), words[np.newaxis],
        {"long_name": "state of the C library's random sequence (0: its own start)", "units": "1"},
    )  # fmt: skip
    coordinates = {
        **cf.coordinates(state),
        "step": cf.step_coordinate([state.step]),
        "time": cf.time_coordinate([state.step], delta_t),
    }
    return cf.with_grid_mapping(xr.Dataset(variables, coordinates), state.source_grid)


BUDGET = "budget_"
"""Prefix of a record's volumes moved since the series began."""


def _budget_variables(state: Landscape, moved: Mapping[str, float]) -> dict[str, xr.Variable]:
    _, unit = cf.units(cf.VOLUME, state.source_grid)
    return {BUDGET + name: xr.Variable(("step",), np.array([float(moved.get(name, 0.0))]), {
        "long_name": f"{meaning} since the series began", "units": unit})
        for name, meaning in FLUX_MEANINGS.items()}


def stretch_budget(series: xr.Dataset, first: int, last: int, actions: Actions | None = None) -> Budget:
    """The budget from record ``first`` to record ``last`` of ``series`` (of a
    run with ``actions``, whose uplift and forcing on the pad it needs to know),
    in the file's units: the volumes the records say were moved meanwhile, and
    what their states held."""
    missing = [name for name in FLUXES if BUDGET + name not in series]
    if missing:
        raise SeriesStoreError(f"series: its records hold no budget ({BUDGET}{missing[0]} missing); "
                               "series written before records carried one")
    moved = {name: float(series[BUDGET + name][last] - series[BUDGET + name][first]) for name in FLUXES}
    return budget_between(state_at(series, first), state_at(series, last), moved, actions)


def series_attributes(state: Landscape, rates: Rates) -> dict[str, Any]:
    """The attributes of a series: rates under their field names, river, version."""
    return {
        **dataclasses.asdict(rates),
        "river": int(state.river),
        "source_height": state.source_height,
        "tellon_landscape_version": __version__,
        **({} if state.source_grid is None else {"source_grid": str(state.source_grid.to_text())}),
    }


def state_at(series: xr.Dataset, index: int = -1) -> Landscape:
    """The state held by one record of a series.

    Parameters
    ----------
    series : xarray.Dataset
        A series from :func:`open_series`.
    index : int
        The record, counted as Python counts (-1: the last).

    Returns
    -------
    Landscape
        The state of that record, random stream included, checked against the
        record's checksums where the series has them.

    Raises
    ------
    SeriesStoreError
        For a record whose arrays do not match their checksums.
    """
    records = series.sizes["step"]
    if not -records <= index < records:
        raise InvalidInputError(f"index: the series holds records 0 to {records - 1}, got {index}")
    number = index % records
    values = _record_values(series, number)
    words = values["random_stream"]
    grid = series.attrs.get("source_grid")
    nodata = series.get(CHECKPOINT + "nodata", series.get("nodata"))
    return Landscape(
        **{name: values[name] for name in CELL_FIELDS},
        random_stream=RandomStream.from_words(words) if words.any() else None,
        source_grid=None if grid is None else SourceGrid.from_text(np.array(grid)),
        nodata=None if nodata is None else _grid_order(nodata).astype(bool),
        bedrock_types=series["bedrock_type"].values,
        river=bool(series.attrs["river"]),
        source_height=float(series.attrs["source_height"]),
        step=int(values["step"]),
    )


def rates_of(series: xr.Dataset) -> Rates:
    """The rates a series was recorded with."""
    return Rates(**{f.name: float(series.attrs[f.name]) for f in dataclasses.fields(Rates)})


def open_series(path: PathLike, format: str | None = None, *, check: bool = False) -> xr.Dataset:
    """Open a series for reading: its complete records, checked.

    The steps and times of every record are checked, and for Zarr every
    record's chunks are seen to be there; the arrays are read lazily.

    Parameters
    ----------
    path : str or os.PathLike
        A Zarr folder or a NetCDF file written by a recorded run.
    format : str, optional
        ``"zarr"`` or ``"netcdf"``; default from the suffix (``.nc``: NetCDF).
    check : bool
        Verify every array of every record against its checksum.

    Returns
    -------
    xarray.Dataset
        The complete records along ``step``.

    Raises
    ------
    SeriesStoreError
        Naming the file, and the record and array at fault, for a series that is
        missing, not a series, or damaged.
    """
    path = Path(path)
    kind = series_format(path, format)
    check_utf8_name(path, SeriesStoreError)
    if not path.exists():
        raise SeriesStoreError(f"{path}: no such time series")
    if kind == "zarr":
        _check_zarr_store(path)
        series = _guarded(path, lambda: xr.open_zarr(path, consolidated=True))
    else:
        check_regular_file(str(path), SeriesStoreError)
        series = _guarded(path, lambda: netcdf.open_dataset(path))
    try:
        recorded = _complete_records(path, series, kind, check)
    except BaseException:
        series.close()
        raise
    return recorded


def resume(path: PathLike, format: str | None = None) -> tuple[Landscape, Rates]:
    """State and rates of the last record of a series.

    Run on with them (and the same ``store``) and the series goes on exactly as
    one uninterrupted run.

    Parameters
    ----------
    path : str or os.PathLike
        A Zarr folder or a NetCDF file written by a recorded run.
    format : str, optional
        ``"zarr"`` or ``"netcdf"``; default from the suffix.

    Returns
    -------
    (Landscape, Rates)
        The state of the last record and the rates of the run.

    Raises
    ------
    SeriesStoreError
        For a series that is missing, not a series, or damaged.
    """
    with open_series(path, format) as series:
        try:
            return checked_landscape(state_at(series), "last record"), rates_of(series)
        except InvalidInputError as error:
            raise SeriesStoreError(f"{path}: {error}") from None


class SeriesRecorder:
    """Takes the records of a run, in order of steps: a record at the step of
    the last one is skipped (a run continued from it), an earlier one refused."""

    def __init__(self) -> None:
        self.attributes: dict[str, Any] = {}
        self.last_step: int | None = None
        self.records = 0
        self.moved_before: dict[str, float] = {}
        """Volumes moved up to the last record of an existing series, which a run appending goes on from."""
        self.carried: dict[str, xr.Variable] = {}
        """The actions and the schedule of the run, as the series carries them."""

    def open(self, state: Landscape, rates: Rates, actions: Actions | None = None,
             schedule: Mapping[int, Actions] | None = None) -> None:
        """Get ready to record a run of ``rates`` from ``state`` with ``actions``
        and the ``schedule`` that changes them (see :func:`recorded_actions`)."""
        self.attributes = series_attributes(state, rates)
        self.carried = carried_variables(actions, schedule)

    def append(self, state: Landscape, totals: Mapping[str, float] | None = None) -> None:
        """Record ``state``, reached with the run's ``totals`` (of the engine, cell units)."""
        if self.last_step is not None and state.step <= self.last_step:
            if state.step == self.last_step:
                return
            raise InvalidInputError(
                f"{self}: holds records up to step {self.last_step}; "
                f"cannot record step {state.step} after them"
            )
        volume, _ = cf.units(cf.VOLUME, state.source_grid)
        moved = {name: self.moved_before.get(name, 0.0) + float((totals or {}).get(name, 0.0)) * volume
                 for name in FLUXES}
        self._write(record(state, float(self.attributes["delta_t"]), moved))
        self.records += 1
        self.last_step = state.step

    def _write(self, one: xr.Dataset) -> None:
        raise NotImplementedError


class MemorySeries(SeriesRecorder):
    """Records kept in memory instead of a file.

    Pass it as ``store``: ``run(..., record_every=K, store=MemorySeries())``, then
    read the records with :meth:`dataset`, an :class:`xarray.Dataset` laid out as
    a series file is.
    """

    def __init__(self) -> None:
        super().__init__()
        self._taken: list[xr.Dataset] = []

    def dataset(self) -> xr.Dataset:
        series = xr.concat(self._taken, dim="step", data_vars="minimal", coords="minimal").assign(self.carried)
        series.attrs.update(self.attributes)
        return series

    def _write(self, one: xr.Dataset) -> None:
        self._taken.append(one)

    def __str__(self) -> str:
        return "series in memory"


class Recorder(SeriesRecorder):
    """Appends records to a series at ``path`` (Zarr, or NetCDF for .nc).

    A new series is created with the attributes of the run; an existing one
    is appended to, provided it holds the same grid and rates.  Each record is
    on the disk before the run goes on, unless ``durable=False``: then a run
    with many small records goes faster, and a power cut may lose the last ones.
    """

    def __init__(self, path: PathLike, format: str | None = None, *, durable: bool = True) -> None:
        super().__init__()
        self.path = Path(path)
        self.format = series_format(self.path, format)
        self.durable = durable
        if self.format == "netcdf":
            check_utf8_name(self.path, SeriesStoreError)

    def open(self, state: Landscape, rates: Rates, actions: Actions | None = None,
             schedule: Mapping[int, Actions] | None = None) -> None:
        super().open(state, rates, actions, schedule)
        if not self.path.exists():
            return
        with open_series(self.path, self.format) as series:
            if _LAYOUT not in series.attrs:
                raise SeriesStoreError(
                    f"{self.path}: a series of an earlier version of tellon_landscape, which this "
                    "version reads but does not append to; record the continued run into a new "
                    "series (timeseries.resume reads its last state)"
                )
            _check_same_run(self.path, series, state, self.attributes)
            _check_same_forcing(self.path, series, self.carried)
            self.records = series.sizes["step"]
            if self.records:
                self.last_step = int(series["step"][-1])
                self.moved_before = {name: float(series[BUDGET + name][-1]) for name in FLUXES
                                     if BUDGET + name in series}
        if self.format == "zarr":
            _cut_zarr(self.path, self.records)

    def _write(self, one: xr.Dataset) -> None:
        one = _with_checksums(one)
        try:
            if self.records == 0:
                self._create(one)
            elif self.format == "zarr":
                self._append_zarr(one)
            else:
                self._append_netcdf(one)
        except (OSError, RuntimeError) as error:
            raise SeriesStoreError(
                f"{self.path}: cannot write record {self.records} (step {int(one['step'][0])}): "
                f"{_write_problem(self.path, error)}"
            ) from error

    def __str__(self) -> str:
        return str(self.path)

    def _create(self, one: xr.Dataset) -> None:
        one = one.assign(self.carried)
        one.attrs.update(self.attributes, Conventions=cf.CONVENTIONS, **{_LAYOUT: LAYOUT})
        if self.format == "netcdf":
            one.attrs[_RECORDS] = 1
        temporary = self.path.with_name(self.path.name + ".part")
        _remove(temporary)
        try:
            if self.format == "zarr":
                chunks = {name: {"chunks": (1, *one[name].shape[1:])} for name in _stepped(one)}
                cf.with_zarr_crs(one).to_zarr(temporary, mode="w", zarr_format=2, consolidated=True,
                            write_empty_chunks=True, encoding=chunks)  # fmt: skip
            else:
                _check_room(self.path, one)
                netcdf.write_dataset(one, temporary, unlimited_dims=["step"])
            if self.durable:
                disk.sync_entry(temporary)
            os.replace(temporary, self.path)
            if self.durable:
                disk.sync_folder(self.path.parent)
        except BaseException:
            if self.format == "zarr":
                _finish_zarr_writes()
            _remove(temporary)
            raise

    def _append_zarr(self, one: xr.Dataset) -> None:
        """Every array one record longer and its record written, then the new
        lengths made visible together: the consolidated metadata, which Zarr
        writes whole under a temporary name and renames."""
        import zarr

        group = zarr.open_group(self.path, mode="r+", zarr_format=2, use_consolidated=False)
        with zarr.config.set({"array.write_empty_chunks": True}):
            for name in _stepped(one):
                array = group[name]
                assert isinstance(array, zarr.Array)
                array.resize((self.records + 1, *array.shape[1:]))
                array[self.records] = one[name].values[0]
        if self.durable:
            self._sync_zarr_record(one)
        zarr.consolidate_metadata(self.path, zarr_format=2)
        if self.durable:
            disk.sync_file(self.path / ".zmetadata")
            disk.sync_folder(self.path)

    def _sync_zarr_record(self, one: xr.Dataset) -> None:
        """The chunks of the record just written and the new lengths of the arrays on the disk."""
        for name in _stepped(one):
            folder = self.path / name
            disk.sync_file(folder / _chunk_name(self.records, one[name].ndim))
            disk.sync_file(folder / ".zarray")
            disk.sync_folder(folder)

    def _append_netcdf(self, one: xr.Dataset) -> None:
        _check_room(self.path, one)
        values = {name: one[name].values[0] for name in _stepped(one)}
        netcdf.append_record(self.path, self.records, values, _RECORDS, self.durable)


def carried_variables(actions: Actions | None, schedule: Mapping[int, Actions] | None) -> dict[str, xr.Variable]:
    """The variables that carry a run's ``actions`` and ``schedule``, by the names of the
    entries of a landscape file (:func:`tellon_landscape.storage.save`): cell units,
    ``[x, y]`` on the padded grid."""
    entries = storage.carried_entries(forcing_of(actions or Actions()),
                                      None if schedule is None else {step: forcing_of(period)
                                                                     for step, period in schedule.items()})
    return {name: xr.Variable(_carried_dimensions(name, value), value, _carried_attributes(name))
            for name, value in entries.items()}


def _carried_dimensions(name: str, value: NDArray[Any]) -> tuple[str, ...]:
    if name == storage.SCHEDULE_STEPS:
        return ("schedule_step",)
    if name == storage.SCHEDULE_GIVEN:
        return ("schedule_step", "schedule_action")
    return () if value.ndim == 0 else ("cell_x", "cell_y")


def _carried_attributes(name: str) -> dict[str, str]:
    if name.startswith(storage.FORCING):
        return {"long_name": f"the run's action {name.removeprefix(storage.FORCING)}, cell units, [x, y] on "
                             "the padded grid", "units": "1"}
    return {"long_name": f"the run's schedule ({name}): steps, the actions each gives (in the order "
                         f"{', '.join(storage.FORCING_NAMES)}), and each value from its step on where it "
                         "changes; cell units, [x, y] on the padded grid", "units": "1"}


def recorded_actions(path: PathLike, format: str | None = None) -> tuple[Actions, dict[int, Actions] | None]:
    """The actions and the schedule a series was recorded with, to go on with.

    A run from the last record (:func:`resume`) with them and the same
    ``store`` continues the series exactly as one run:
    ``run(state, rates, steps, actions=actions, schedule=schedule, store=path)``.

    Parameters
    ----------
    path, format
        The series, as :func:`resume` takes it.

    Returns
    -------
    (Actions, dict of int to Actions or None)
        The actions of the run (none for a series recorded before series carried
        them) and its schedule (None for a run without one), checked against the
        grid of the last record.

    Raises
    ------
    SeriesStoreError
        For a series that is missing, not a series, damaged, or whose actions do
        not fit its grid.
    """
    from .schedule import checked_schedule

    with open_series(path, format) as series:
        state = state_at(series)
        try:
            forcing, schedule = _carried(path, series, state)
            actions = Actions.checked(state, **(forcing or {}))
            periods = None if schedule is None else checked_schedule(
                {step: Actions(**values) for step, values in schedule.items()}, state)
        except (InvalidInputError, LandscapeFileError) as error:
            raise SeriesStoreError(f"{path}: its actions are unfit: {error}") from None
    return actions, periods


def _carried(path: PathLike, series: xr.Dataset, state: Landscape
             ) -> tuple[dict[str, Any] | None, dict[int, dict[str, Any]] | None]:
    """The forcing and the schedule of the variables of ``series`` that carry them, their kinds and
    shapes checked before any is read."""
    names = [str(name) for name in series.data_vars if storage.is_carried(str(name))]
    source = str(path)
    for name in names:
        storage.check_kind(source, name, series[name].dtype)
    storage.check_carried(source, {name: series[name].shape for name in names}, (state.size_x, state.size_y))
    return storage.carried_of(source, {name: series[name].values for name in names})


def _check_same_forcing(path: Path, series: xr.Dataset, carried: Mapping[str, xr.Variable]) -> None:
    """A run appended to ``series`` has the actions and the schedule it carries (one
    written before series carried them takes any)."""
    held = {str(name) for name in series.data_vars if storage.is_carried(str(name))}
    if not held:
        return
    same = held == set(carried) and all(
        np.array_equal(series[name].values, carried[name].values, equal_nan=carried[name].dtype.kind == "f")
        for name in held)
    if not same:
        raise InvalidInputError(f"{path}: was recorded with other actions or another schedule than this "
                                "run's; record a run with other forcing into a new series")


def chunk_lengths(steps: int, every: int) -> list[int]:
    """``steps`` as stretches of ``every`` steps and one of the rest."""
    whole, rest = divmod(steps, every)
    return [every] * whole + ([rest] if rest else [])


def check_record_every(record_every: Any) -> None:
    """Raise unless ``record_every`` is a whole number of steps >= 1."""
    whole_steps("record_every", record_every, 1)


def _stepped_variable(variable: xr.Variable) -> xr.Variable:
    return xr.Variable(("step", *variable.dims), variable.values[np.newaxis], variable.attrs)


def _checkpoint(state: Landscape) -> dict[str, xr.Variable]:
    """The state as run: cell units, ``[x, y]`` over the padded grid."""
    checkpoint = {}
    for name in CELL_FIELDS:
        long_name, kind = cf.VARIABLES[name]
        checkpoint[CHECKPOINT + name] = xr.Variable(
            ("step", "cell_x", "cell_y", *cf.TRAILING_DIMS.get(name, ())),
            getattr(state, name)[np.newaxis],
            {"long_name": f"{long_name}; the state to resume from: cell units, [x, y] on the padded grid",
             "units": cf.units(kind, None)[1]},
        )  # fmt: skip
    if state.nodata is not None:
        checkpoint[CHECKPOINT + "nodata"] = xr.Variable(
            ("cell_x", "cell_y"), state.nodata.astype(np.int8),
            {"long_name": "cells without heights; [x, y] on the padded grid", "units": "1"},
        )  # fmt: skip
    return checkpoint


def _grid_order(array: xr.DataArray) -> NDArray[Any]:
    """A state array as the landscape holds it, ``[x, y, ...]``."""
    if "cell_x" in array.dims:
        return array.transpose("cell_x", "cell_y", ...).values
    return array.transpose("x", "y", ...).values


def _stepped(series: xr.Dataset) -> list[str]:
    """The variables with one entry per record, in a fixed order."""
    return sorted(str(name) for name, variable in series.variables.items() if "step" in variable.dims)


def _digest(values: NDArray[Any]) -> np.uint64:
    """64-bit XXH3 of an array's bytes in C order."""
    import xxhash

    return np.uint64(xxhash.xxh3_64_intdigest(np.ascontiguousarray(values).data))


def _checksum_row(digests: Iterable[np.uint64]) -> NDArray[np.uint64]:
    """The digests and, last, the digest of the digests themselves."""
    row = np.array(list(digests), dtype=np.uint64)
    return np.append(row, _digest(row))


def _with_checksums(one: xr.Dataset) -> xr.Dataset:
    names = _stepped(one)
    row = _checksum_row(_digest(one[name].values[0]) for name in names)
    return one.assign(
        {CHECKSUM: (("step", _CHECKED), row[np.newaxis],
                    {"long_name": "64-bit XXH3 of each array's record, last of the others", "units": "1"})}
    ).assign_coords({_CHECKED: (_CHECKED, [*names, CHECKSUM], {"long_name": "array checksummed"})})  # fmt: skip


def _record_values(series: xr.Dataset, number: int) -> dict[str, NDArray[Any]]:
    """Every array of record ``number`` that has one entry per record (state
    arrays in ``[x, y]`` order), verified against the record's checksums."""
    source = series.encoding.get("source", "series")
    step = series["step"].values[number]

    def problem(name: str, what: str) -> SeriesStoreError:
        return SeriesStoreError(f"{source}: record {number} (step {step}), array {name!r}: {what}")

    def read(name: str) -> NDArray[Any]:
        try:
            values: NDArray[Any] = series[name].isel(step=number).values
        except (OSError, ValueError, RuntimeError, KeyError, EOFError) as error:
            raise problem(name, f"cannot be read ({error})") from None
        return values

    values = {name: read(name) for name in _stepped(series) if name != CHECKSUM}
    if CHECKSUM in series:
        row = read(CHECKSUM)
        names = [str(name) for name in series[_CHECKED].values[:-1]]
        if _checksum_row(row[:-1])[-1] != row[-1]:
            raise problem(CHECKSUM, "damaged: its checksums do not match their own")
        for name, digest in zip(names, row[:-1]):
            if name not in values or _digest(values[name]) != digest:
                raise problem(name, "damaged: its values do not match the record's checksum")
    for name in CELL_FIELDS:
        held = values.get(CHECKPOINT + name)
        if held is None:
            held = _grid_order(series[name].isel(step=number).copy(data=values[name]))
        values[name] = held
    return values


def _complete_records(path: Path, series: xr.Dataset, kind: str, check: bool) -> xr.Dataset:
    if not {_RECORDS, _LAYOUT} & set(series.attrs) or "step" not in series.dims:
        raise SeriesStoreError(f"{path}: not a time series of tellon_landscape")
    held = series.sizes["step"]
    records = series.attrs.get(_RECORDS, held)
    if not isinstance(records, (int, np.integer)) or isinstance(records, bool) or records < 0:
        raise SeriesStoreError(f"{path}: damaged: its attribute {_RECORDS!r} is {str(records)[:40]!r}, "
                               "expected the count of complete records")
    records = int(records)
    if held < records:
        raise SeriesStoreError(f"{path}: damaged: counts {records} complete records but holds {held}")
    recorded = series.isel(step=slice(0, records))
    recorded.encoding["source"] = str(path)
    if _LAYOUT not in series.attrs:
        return recorded
    if kind == "netcdf":
        _check_netcdf_size(path, recorded)
    for number in range(records) if check else ():
        _record_values(recorded, number)
    _check_steps(recorded)
    return recorded


def _check_steps(series: xr.Dataset) -> None:
    """Each record's ``step`` and ``time`` against its checksums (they are read on opening)."""
    source = series.encoding["source"]
    names = [str(name) for name in series[_CHECKED].values]
    for number in range(series.sizes["step"]):
        try:
            row = series[CHECKSUM].isel(step=number).values
        except (OSError, ValueError, RuntimeError, KeyError, EOFError) as error:
            raise SeriesStoreError(f"{source}: record {number}, array {CHECKSUM!r}: cannot be read ({error})") from None
        if _checksum_row(row[:-1])[-1] != row[-1]:
            raise SeriesStoreError(f"{source}: record {number}, array {CHECKSUM!r}: damaged: "
                                   "its checksums do not match their own")  # fmt: skip
        for name in ("step", "time"):
            value = series[name].values[number]
            if _digest(value) != row[names.index(name)]:
                raise SeriesStoreError(
                    f"{source}: record {number}, array {name!r}: damaged: "
                    f"holds {value}, which does not match the record's checksum"
                )


def _check_zarr_store(path: Path) -> None:
    """Before Zarr reads anything: every entry of the store is a folder or a
    regular file inside it (a pipe would hang the reader, a device or a link
    out of the store read what is not the series), and every record that the
    consolidated metadata declares has its chunk of every array on the disk
    (Zarr reads a missing chunk as fill values, without a word)."""
    for folder, folders, files in os.walk(path):
        for name in (*folders, *files):
            entry = Path(folder, name)
            problem = _entry_problem(entry, path.resolve())
            if problem:
                raise SeriesStoreError(f"{path}: {entry.relative_to(path)}: {problem}")
    for name, length, dimensions in _declared_arrays(path):
        present = set(os.listdir(path / name)) if (path / name).is_dir() else set()
        # The first missing chunk is among the first len(present) + 1, however many are declared.
        for number in range(min(length, len(present) + 1)):
            chunk = _chunk_name(number, dimensions)
            if chunk not in present:
                raise SeriesStoreError(
                    f"{path}: record {number}, array {name!r}: damaged: its chunk {name}/{chunk} is missing"
                )


def _entry_problem(entry: Path, root: Path) -> str | None:
    mode = entry.lstat().st_mode
    if stat.S_ISLNK(mode):
        target = entry.resolve()
        if not target.is_relative_to(root):
            return f"is a link to {target}, outside the series"
        if not target.exists():
            return f"is a link to {target}, which does not exist"
        mode = target.stat().st_mode
    if stat.S_ISDIR(mode) or stat.S_ISREG(mode):
        return None
    return "is not a regular file but a device, pipe or socket"


def _declared_arrays(path: Path) -> list[tuple[str, int, int]]:
    """(name, records, dimensions) of every array along ``step`` that the
    consolidated metadata of the Zarr store at ``path`` declares."""
    metadata = path / ".zmetadata"
    if not metadata.is_file():
        return []  # not a consolidated store: the opening says so
    if metadata.stat().st_size > _MOST_METADATA_BYTES:
        raise SeriesStoreError(f"{path}: damaged: its consolidated metadata takes "
                               f"{_megabytes(metadata.stat().st_size)}, far more than a series needs")
    try:
        entries = json.loads(metadata.read_bytes())["metadata"]
        declared = []
        for key, array in entries.items():
            name, _, kind = key.rpartition("/")
            along_step = _dimensions(entries.get(f"{name}/.zattrs", {}))[:1] == ["step"]
            if kind == ".zarray" and along_step and array["chunks"][0] == 1:  # a chunk per record
                declared.append((name, int(array["shape"][0]), len(array["shape"])))
    except (ValueError, KeyError, TypeError, IndexError, AttributeError) as error:
        raise SeriesStoreError(f"{path}: damaged: its consolidated metadata cannot be read ({error})") from None
    return declared


def _check_netcdf_size(path: Path, series: xr.Dataset) -> None:
    """The file holds the bytes its records declare (they are stored as they are)."""
    per_record = sum(series[name].dtype.itemsize * series[name].isel(step=0).size
                     for name in _stepped(series)) if series.sizes["step"] else 0
    declared = per_record * series.sizes["step"]
    if declared > path.stat().st_size:
        raise SeriesStoreError(
            f"{path}: damaged: declares {series.sizes['step']} records of {_megabytes(per_record)}, "
            f"more than the file's {_megabytes(path.stat().st_size)}"
        )


def _chunk_name(number: int, dimensions: int) -> str:
    """The file of record ``number`` of a Zarr array of ``dimensions`` dimensions (one record per chunk)."""
    return f"{number}{'.0' * (dimensions - 1)}"


def _check_same_run(
    path: Path, series: xr.Dataset, state: Landscape, attributes: dict[str, Any]
) -> None:
    across, down = ("cell_x", "cell_y") if "cell_x" in series.dims else ("x", "y")
    stored = (series.sizes.get(across), series.sizes.get(down), series.sizes.get("layer"))
    given = (state.size_x, state.size_y, state.n_layers)
    if stored != given:
        raise InvalidInputError(
            f"{path}: holds a grid of {stored[0]} x {stored[1]} cells with {stored[2]} "
            f"layers, the landscape has {given[0]} x {given[1]} with {given[2]}"
        )
    for name, value in attributes.items():
        if name != "tellon_landscape_version" and series.attrs.get(name) != value:
            raise InvalidInputError(
                f"{path}: was recorded with {name} = {series.attrs.get(name)!r}, this run "
                f"has {value!r}; record a run with other settings into a new series"
            )


def _cut_zarr(path: Path, records: int) -> None:
    """Cut the arrays of a Zarr series back to its complete records (the
    lengths of the consolidated metadata), where a record cut short left them
    longer, and drop the files it left half written."""
    import zarr

    for leftover in path.rglob("*.partial"):
        leftover.unlink()
    group = zarr.open_group(path, mode="r+", zarr_format=2, use_consolidated=False)
    for _, array in group.arrays():
        if _dimensions(array.attrs)[:1] == ["step"] and array.shape[0] != records:
            array.resize((records, *array.shape[1:]))


def _finish_zarr_writes() -> None:
    """Wait for the writes Zarr still has under way: a write that fails ends
    the others' wait, not the others, which would go on into a folder being
    removed."""
    import asyncio

    from zarr.core.sync import sync

    async def others() -> None:
        running = [task for task in asyncio.all_tasks() if task is not asyncio.current_task()]
        if running:
            await asyncio.wait(running, timeout=_WRITES_FINISH_SECONDS)

    sync(others())


def _dimensions(attributes: Any) -> list[str]:
    """The dimension names xarray keeps among a Zarr array's attributes."""
    return list(attributes.get("_ARRAY_DIMENSIONS", []))


def _check_room(path: Path, one: xr.Dataset) -> None:
    """Raise the disk-full error before writing a NetCDF record that cannot
    fit: a write that fails inside the HDF5 library leaves the file open and
    can leave it unreadable."""
    needed = one.nbytes
    stats = os.statvfs(path.parent)
    free = stats.f_bavail * stats.f_frsize
    if free < needed + _NETCDF_SLACK:
        raise OSError(errno.ENOSPC, f"the record needs {_megabytes(needed)}, {_megabytes(free)} free")


def _write_problem(path: Path, error: OSError | RuntimeError) -> str:
    """What went wrong, saying so when the disk is full."""
    if isinstance(error, OSError) and error.errno in (errno.ENOSPC, errno.EDQUOT):
        detail = error.strerror if error.strerror and error.strerror != os.strerror(error.errno) else None
        return "the disk is full" + (f" ({detail})" if detail else "")
    stats = os.statvfs(path.parent)
    if stats.f_bavail * stats.f_frsize < _NETCDF_SLACK:
        return f"the disk is full ({error})"
    return str(error)


def _megabytes(count: int) -> str:
    return f"{count / 1e6:.2f} MB"


def _guarded(path: Path, opener: Callable[[], Any]) -> Any:
    try:
        return opener()
    except (OSError, ValueError, KeyError, RuntimeError) as error:
        raise SeriesStoreError(f"{path}: cannot be read as a time series ({error})") from None


def _remove(path: Path) -> None:
    if path.is_dir():
        shutil.rmtree(path)
    elif path.exists():
        path.unlink()
