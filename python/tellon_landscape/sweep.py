"""Sweeps and ensembles: many runs of one landscape on a Dask cluster, one member per task.

>>> from tellon_landscape import generate, sweep
>>> members = sweep(generate(128, seed=1), rates={"erosion_constant": [1, 2, 4]},
...                 seeds=range(4), steps=200)
>>> members["eroded_volume"].groupby("erosion_constant").mean()

Each member is one :func:`~tellon_landscape.run` from the same landscape with
its own rates and random seed, in its own worker process: the C library's
random sequence belongs to a process, so members never share one.
"""

from __future__ import annotations

import contextlib
import dataclasses
import itertools
import logging
import math
import os
import signal
import warnings
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import ArrayLike

from .errors import InvalidInputError, SweepError
from .random_stream import RandomStream
from .rates import Rates
from .simulate import actions_of_run, checked_steps, run
from .state import Landscape
from .summary import summarize

if TYPE_CHECKING:  # xarray and Dask load in about a second; plain runs do without them
    import xarray as xr
    from distributed import Client

RatesChoice = Rates | Mapping[str, Any] | Sequence[Rates | Mapping[str, float]] | None
# Figures of summarize() that are one number per member, kept as variables.
SUMMARY_FIGURES = (
    "eroded_volume", "deposited_volume", "deepest_incision", "highest_deposit", "water_volume",
    "wet_share", "suspended_sediment", "vegetation_cover_start", "vegetation_cover_end",
    "soil_depth_start", "soil_depth_end", "seconds",
)  # fmt: skip


NOT_FINISHED = "not finished: the sweep was interrupted"
"""The ``error`` of a member that Ctrl-C stopped before it finished."""


class SweepMemberWarning(UserWarning):
    """A member of a sweep failed; the others' results are still returned."""


class SweepInterrupted(KeyboardInterrupt):
    """Ctrl-C during :func:`sweep`.  ``members`` is the Dataset of the members
    that finished, the others marked missing (NaN figures, ``error`` saying
    they did not finish), or None when none had finished;
    ``except KeyboardInterrupt`` catches it as before."""

    def __init__(self, members: xr.Dataset | None) -> None:
        finished = 0 if members is None else members.attrs["finished_members"]
        super().__init__(f"interrupted with {finished} members finished")
        self.members = members


@dataclass(frozen=True)
class Member:
    """One run of a sweep: its rates, its seed (None: the landscape's own
    stream) and the values that tell it apart from the other members."""

    number: int
    rates: Rates
    seed: int | None
    swept: dict[str, float | int]

    def describe(self) -> str:
        values = ", ".join(f"{name}={value:g}" if isinstance(value, float) else f"{name}={value}"
                           for name, value in self.swept.items())  # fmt: skip
        return f"member {self.number}" + (f" ({values})" if values else "")


def sweep(
    landscape: Landscape,
    rates: RatesChoice = None,
    seeds: Iterable[int] | None = None,
    steps: int = 1,
    *,
    record_every: int | None = None,
    rain: ArrayLike | None = None,
    uplift: ArrayLike | None = None,
    every: int = 1,
    client: Client | str | None = None,
    progress: bool | None = None,
) -> xr.Dataset:
    """Run every combination of ``rates`` and ``seeds`` from ``landscape``, one
    Dask task per member, and gather them into one Dataset along ``member``.

    ``rates`` is one :class:`Rates`, a list of them (or of dicts of changes to
    the defaults), or a grid ``{"erosion_constant": [1, 2, 4], ...}`` whose
    every combination is a member.  ``seeds`` starts each member's random
    sequence (see ``run(..., seed=)``); without it every member continues the
    landscape's own.  ``record_every`` keeps the state every so many steps
    (dimension ``step``), else the final state alone is kept.  ``rain`` and
    ``uplift`` force every member as they force ``run`` (``every`` is
    deprecated and ignored, as there).

    ``client`` is a :class:`distributed.Client` or a scheduler address; by
    default a local cluster is started for the sweep, one single-threaded
    worker process per group of cores, each member using its group's cores.

    The Dataset holds the state variables under the :class:`Landscape` names,
    the summary figures per member (``eroded_volume``, ``wet_share``, ...),
    coordinates ``seed`` and each swept rate under its field name, and
    ``error``: empty for members that ran, else what went wrong, in which case
    their figures are NaN and a :class:`SweepMemberWarning` names the member.
    Ctrl-C stops the members still running and raises :class:`SweepInterrupted`
    with the Dataset of those that finished.
    """
    if not isinstance(landscape, Landscape):
        raise InvalidInputError(f"landscape: expected a Landscape, got {type(landscape).__name__}")
    members = plan(rates, seeds)
    options = _run_options(landscape, steps, record_every, rain, uplift, every)
    try:
        outcomes = _run_all(landscape, members, options, client, progress)
    except _Stopped as stop:
        finished = any(o is not None for o in stop.outcomes)
        raise SweepInterrupted(
            combine(landscape, members, stop.outcomes, options["steps"]) if finished else None
        ) from None
    failed = [(m, o) for m, o in zip(members, outcomes) if isinstance(o, BaseException)]
    if len(failed) == len(members):
        raise SweepError(
            "every member failed: " + "; ".join(f"{m.describe()}: {_reason(e)}" for m, e in failed)
        )
    for member, error in failed:
        warnings.warn(f"{member.describe()} failed: {_reason(error)}", SweepMemberWarning, stacklevel=2)
    return combine(landscape, members, outcomes, options["steps"])


def plan(rates: RatesChoice = None, seeds: Iterable[int] | None = None) -> list[Member]:
    """The members of a sweep, every rate set with every seed, checked before any run."""
    rate_sets = _rate_sets(rates)
    seed_list: list[int | None] = [None] if seeds is None else [_checked_seed(s) for s in seeds]
    if not seed_list:
        raise InvalidInputError("seeds: expected at least one seed")
    varying = [
        f.name
        for f in dataclasses.fields(Rates)
        if len({getattr(r, f.name) for r in rate_sets}) > 1
    ]
    members = []
    for number, (chosen, seed) in enumerate(itertools.product(rate_sets, seed_list)):
        swept: dict[str, float | int] = {name: getattr(chosen, name) for name in varying}
        if seed is not None:
            swept["seed"] = seed
        members.append(Member(number, chosen, seed, swept))
    return members


def run_member(
    member: Member, landscape: Landscape, options: dict[str, Any]
) -> tuple[xr.Dataset, dict[str, Any]]:
    """One member's run with the sweep's ``options`` of :func:`run`: its states
    (final, or every ``record_every`` steps) and its figures."""
    from . import timeseries

    series = timeseries.MemorySeries() if options["record_every"] is not None else None
    result = run(landscape, member.rates, seed=member.seed, store=series, **options)
    _check_finite(result.state)
    states = series.dataset() if series else timeseries.record(result.state, member.rates.delta_t).isel(step=0)
    return states, summarize(landscape, result.state, result.seconds)


def combine(
    landscape: Landscape, members: Sequence[Member], outcomes: Sequence[Any], steps: int
) -> xr.Dataset:
    """One Dataset along ``member`` from the members' outcomes: results, errors,
    or None for members that did not finish."""
    import xarray as xr

    from . import timeseries

    template = next(o[0] for o in outcomes if _finished(o))
    blank = _blank(template)
    states: list[xr.Dataset] = []
    errors: list[str] = []
    figures: dict[str, list[float]] = {name: [] for name in SUMMARY_FIGURES}
    for outcome in outcomes:
        failed = not _finished(outcome)
        states.append(blank if failed else outcome[0])
        errors.append(_error_text(outcome))
        for name in SUMMARY_FIGURES:
            figures[name].append(math.nan if failed else outcome[1][name])
    combined = xr.concat(states, dim="member", coords="minimal", compat="override")
    for name, values in figures.items():
        combined[name] = ("member", np.asarray(values, dtype=np.float64))
    combined["error"] = ("member", np.asarray(errors, dtype=str))
    swept = {name: ("member", [m.swept[name] for m in members]) for name in members[0].swept}
    combined = combined.assign_coords({"member": np.arange(len(members)), **swept})
    combined.attrs.update(timeseries.series_attributes(landscape, members[0].rates))
    for name in members[0].swept:
        combined.attrs.pop(name, None)
    missing = errors.count(NOT_FINISHED)
    finished = errors.count("")
    combined.attrs.update(steps=steps, finished_members=finished, missing_members=missing,
                          failed_members=len(errors) - finished - missing)  # fmt: skip
    return combined


def local_cluster(members: int, cores: int | None = None) -> Any:
    """A local cluster for ``members`` runs: one single-threaded worker process
    per group of cores, its runs using that group's cores (``OMP_NUM_THREADS``)."""
    from distributed import LocalCluster

    cores = cores if cores is not None else len(os.sched_getaffinity(0))
    workers = max(1, min(members, cores))
    return LocalCluster(
        n_workers=workers,
        threads_per_worker=1,
        processes=True,
        env={"OMP_NUM_THREADS": str(max(1, cores // workers))},
        dashboard_address=":0",
        # Members' errors come back through their tasks; what the workers log
        # besides is the noise of a cluster closing (a last heartbeat unanswered).
        silence_logs=logging.CRITICAL,
        preload=[__name__],  # dask_setup below
    )


def dask_setup(worker: Any) -> None:
    """Run by each worker process of :func:`local_cluster` as it starts.  Ctrl-C
    in a terminal reaches every process of the sweep: a worker then ends at
    once and without a word (its member's run goes with it), and the sweep
    itself reports what finished."""
    signal.signal(signal.SIGINT, lambda number, frame: os._exit(INTERRUPTED))


INTERRUPTED = 128 + signal.SIGINT


def _run_all(
    landscape: Landscape,
    members: Sequence[Member],
    options: dict[str, Any],
    client: Client | str | None,
    progress: bool | None,
) -> list[Any]:
    """Each member's (states, figures), or the exception it ended with;
    Ctrl-C raises :class:`_Stopped` with what had come back."""
    outcomes: dict[int, Any] = {}
    try:
        with contextlib.ExitStack() as stack:
            active = _client_for(stack, client, len(members))
            _gather(active, landscape, members, options, progress, outcomes)
    except KeyboardInterrupt:
        raise _Stopped([outcomes.get(m.number) for m in members]) from None
    return [outcomes[m.number] for m in members]


def _client_for(stack: contextlib.ExitStack, client: Client | str | None, members: int) -> Client:
    """The client to run on: ``client``, one connected to that address, or
    one of a local cluster for ``members`` runs; ``stack`` closes what is made here."""
    from distributed import Client

    if isinstance(client, Client):
        return client
    target = client if client is not None else stack.enter_context(local_cluster(members))
    return stack.enter_context(Client(target))


def _gather(
    client: Client,
    landscape: Landscape,
    members: Sequence[Member],
    options: dict[str, Any],
    progress: bool | None,
    outcomes: dict[int, Any],
) -> None:
    """Run the members on ``client``, putting each outcome in ``outcomes``
    under its member's number as it comes back; the members still running
    are cancelled when Ctrl-C (or anything else) ends the wait."""
    from distributed import as_completed
    from tqdm import tqdm

    shared = client.scatter(landscape, broadcast=True)
    futures = client.map(run_member, members, landscape=shared, options=options, pure=False)
    numbers = {future.key: member.number for future, member in zip(futures, members)}
    shown = None if progress is None else not progress  # None: on a terminal only
    try:
        with tqdm(total=len(members), desc="members", unit=" runs", disable=shown) as bar:
            for future in as_completed(futures):
                failed = future.status == "error"
                outcomes[numbers[future.key]] = future.exception() if failed else future.result()
                bar.update()
    finally:
        client.cancel(futures)


def _rate_sets(rates: RatesChoice) -> list[Rates]:
    """The rate sets of the members."""
    if rates is None:
        return [Rates()]
    if isinstance(rates, Rates):
        return [rates]
    if isinstance(rates, Mapping):
        names = list(rates)
        axes = [_axis(name, rates[name]) for name in names]
        return [_rates_with(dict(zip(names, values))) for values in itertools.product(*axes)]
    chosen = [r if isinstance(r, Rates) else _rates_with(r) for r in rates]
    if not chosen:
        raise InvalidInputError("rates: expected at least one set of rates")
    return chosen


def _axis(name: str, values: Any) -> list[float]:
    axis = [values] if isinstance(values, (int, float)) else list(values)
    if not axis:
        raise InvalidInputError(f"rates: {name} has no values to sweep")
    return axis


def _rates_with(changes: Mapping[str, Any]) -> Rates:
    known = {f.name for f in dataclasses.fields(Rates)}
    for name, value in changes.items():
        if name not in known:
            raise InvalidInputError(f"rates: {name!r} is not a rate; rates are {', '.join(sorted(known))}")
        if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
            raise InvalidInputError(f"rates: {name} must be a finite number, got {value!r}")
    return Rates(**{name: float(value) for name, value in changes.items()})


def _checked_seed(seed: Any) -> int:
    RandomStream.seeded(seed)  # raises for a seed the stream cannot start from
    return int(seed)


def _run_options(
    landscape: Landscape,
    steps: int,
    record_every: int | None,
    rain: ArrayLike | None,
    uplift: ArrayLike | None,
    every: int,
) -> dict[str, Any]:
    """The arguments of :func:`run` that every member shares, checked."""
    from .timeseries import check_record_every  # loads xarray

    actions = actions_of_run(landscape, rain, uplift, None, None if every == 1 else every)
    if record_every is not None:
        check_record_every(record_every)
    return dict(steps=checked_steps(steps), record_every=record_every, actions=actions)


def _check_finite(state: Landscape) -> None:
    for name, array in state.arrays():
        if not np.isfinite(array).all():
            raise SweepError(f"{name} is no longer finite at step {state.step}: the run diverged")


def _blank(template: xr.Dataset) -> xr.Dataset:
    """A failed member's place: NaN for the state, no random stream (0)."""
    return template.map(lambda array: array * (0 if array.dtype.kind == "i" else np.nan))


def _reason(error: BaseException) -> str:
    return f"{type(error).__name__}: {error}"


def _finished(outcome: Any) -> bool:
    """True for the (states, figures) of a member that ran to its end."""
    return outcome is not None and not isinstance(outcome, BaseException)


def _error_text(outcome: Any) -> str:
    if outcome is None:
        return NOT_FINISHED
    return _reason(outcome) if isinstance(outcome, BaseException) else ""


class _Stopped(Exception):
    """Ctrl-C while members ran: the outcomes gathered, None for the others."""

    def __init__(self, outcomes: list[Any]) -> None:
        super().__init__("interrupted")
        self.outcomes = outcomes
