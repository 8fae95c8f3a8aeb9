"""Sweeps and ensembles: many runs of one landscape on a Dask cluster, one member per task.

>>> from tellon_landscape import generate, sweep
>>> members = sweep(generate(128, seed=1), rates={"erosion_constant": [1, 2, 4]},
...                 seeds=range(4), steps=200)
>>> members["eroded_volume"].groupby("erosion_constant").mean()

Each member is one :class:`~tellon_landscape.engine.Simulation` of the same
landscape with its own rates and its own random stream, so members in threads
of one worker process run side by side and give what they give alone.
"""

from __future__ import annotations

import contextlib
import dataclasses
import itertools
import logging
import math
import os
import signal
import time
import warnings
from collections.abc import Iterable, Iterator, Mapping, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import ArrayLike

from .actions import Actions
from .errors import InvalidInputError, SweepError, require_extra
from .inputs import check_ground_in_range, checked_landscape, checked_steps, checked_threads
from .interrupts import deferred
from .random_stream import RandomStream
from .rates import Rates
from .simulate import accept_deprecated, actions_of_run
from .state import Landscape
from .summary import FIGURES, SECONDS, summarize

if TYPE_CHECKING:  # xarray and Dask load in about a second; plain runs do without them
    import xarray as xr
    from distributed import Client

RatesChoice = Rates | Mapping[str, Any] | Sequence[Rates | Mapping[str, float]] | None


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
    actions: Actions | None = None,
    threads: int | None = None,
    client: Client | str | None = None,
    progress: bool | None = None,
    **deprecated: Any,
) -> xr.Dataset:
    """Run every combination of ``rates`` and ``seeds`` from ``landscape`` on Dask.

    One Dask task per member, each a :class:`~tellon_landscape.engine.Simulation`
    with its own random stream, gathered into one Dataset along ``member``.  By
    default a local cluster is started for the sweep (see :class:`Layout`): as
    many members at once as there are cores, several as threads of each worker
    process, each on its share of the cores.  Ctrl-C stops the members still
    running and raises :class:`SweepInterrupted` with the Dataset of those that
    finished.  ``every=``, which older scripts pass, is ignored with a
    DeprecationWarning, as :func:`~tellon_landscape.run` ignores it.

    Parameters
    ----------
    landscape : Landscape
        The landscape every member starts from.
    rates : Rates or list or dict, optional
        One :class:`Rates`, a list of them (or of dicts of changes to the
        defaults), or a grid ``{"erosion_constant": [1, 2, 4], ...}`` whose every
        combination is a member.
    seeds : iterable of int, optional
        Starts each member's random sequence (as ``run(..., seed=)``); without
        it every member continues the landscape's own.
    steps : int
        Steps of every member.
    record_every : int, optional
        Keep the state every so many steps (dimension ``step``); by default the
        final state alone is kept.
    rain, uplift : float or array_like, optional
        Water depth added and rise of rock and surface per step, in cell units,
        as in :func:`~tellon_landscape.run`.
    actions : Actions, optional
        Further per-step actions, in cell units; the outlets of a landscape's open
        edges act with them.
    threads : int, optional
        Cores of each member's run; default its share of the cores.
    client : distributed.Client or str, optional
        A client or a scheduler address of a cluster of your own.
    progress : bool, optional
        Show a bar over the members; default only on a terminal.

    Returns
    -------
    xarray.Dataset
        The state variables under the :class:`Landscape` names on the file's
        cells, dimensions ``(member, [step,] ..., y, x)``, in the file's units,
        laid out by the CF conventions; the summary figures of each member
        (:data:`FIGURES`); coordinates ``seed`` and each swept rate; and ``error``,
        empty for members that ran, else what went wrong (their figures NaN).

    Raises
    ------
    InvalidInputError
        For wrong rates, seeds, steps or actions, before any cluster starts.
    SweepError
        When every member failed.
    SweepInterrupted
        On Ctrl-C.
    """
    accept_deprecated("sweep", deprecated)
    checked_landscape(landscape, "landscape")
    members = plan(rates, seeds)
    target = client if client is not None else Layout.for_members(len(members))
    if threads is None and isinstance(target, Layout):
        threads = target.threads
    options = _run_options(landscape, steps, record_every, actions_of_run(landscape, rain, uplift, actions),
                           threads)  # fmt: skip
    require_extra("cluster", "a sweep")
    try:
        outcomes = _run_all(landscape, members, options, target, progress)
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
    """One member's run with the sweep's ``options``: its states on the file's
    cells (the final one, or every ``record_every`` steps along ``step``, the
    start included) and its figures (:data:`FIGURES`, in cell units on the
    file's cells)."""
    import xarray as xr

    from . import cf
    from .figures.panels import on_file_grid
    from .simulate import new_simulation
    from .timeseries import chunk_lengths

    steps, record_every = options["steps"], options["record_every"]
    simulation = new_simulation(landscape, member.rates, seed=member.seed, threads=options["threads"],
                                actions=options["actions"])  # fmt: skip
    records = [landscape]
    clock = time.perf_counter()
    for count in chunk_lengths(steps, record_every or max(steps, 1)):
        simulation.advance(count)
        records.append(simulation.landscape())
        _check_finite(records[-1])
    seconds = time.perf_counter() - clock
    kept = records if record_every is not None else records[-1:]
    states = xr.concat([member_state(r).expand_dims("step") for r in kept], dim="step", coords="minimal",
                       compat="override").assign_coords(step=cf.step_coordinate([r.step for r in kept]))
    if record_every is None:
        states = states.isel(step=0)
    return states, summarize(on_file_grid(landscape), on_file_grid(records[-1]), seconds)


def member_state(state: Landscape) -> xr.Dataset:
    """One state of a member as the sweep's Dataset holds it: the CF variables
    of :func:`tellon_landscape.cf.state_dataset`, of dimensions ``(..., y, x)``."""
    from . import cf

    return cf.state_dataset(state)


def combine(
    landscape: Landscape, members: Sequence[Member], outcomes: Sequence[Any], steps: int
) -> xr.Dataset:
    """One Dataset along ``member`` from the members' outcomes: results, errors,
    or None for members that did not finish (their states NaN)."""
    import xarray as xr

    from . import __version__, cf

    template = next(o[0] for o in outcomes if _finished(o))
    errors = [_error_text(o) for o in outcomes]
    combined = template.drop_vars(list(cf.VARIABLES))  # what all members share: nodata
    for name, variable in template[list(cf.VARIABLES)].data_vars.items():
        stacked = np.full((len(outcomes), *variable.shape), np.nan, dtype=np.float64)
        for index, outcome in enumerate(outcomes):
            if _finished(outcome):
                stacked[index] = outcome[0][name].values
        combined[name] = xr.Variable(("member", *variable.dims), stacked, variable.attrs)
    for name, (long_name, kind) in FIGURES.items():
        factor, unit = (1.0, "s") if kind == SECONDS else cf.units(kind, landscape.source_grid)
        values = [o[1][name] * factor if _finished(o) else math.nan for o in outcomes]
        combined[name] = xr.Variable("member", np.asarray(values, np.float64),
                                     {"long_name": long_name, "units": unit})  # fmt: skip
    combined["error"] = xr.Variable("member", np.asarray(errors, dtype=str),
                                    {"long_name": "what ended the member's run; empty when it finished"})
    swept = {name: xr.Variable("member", [m.swept[name] for m in members], _swept_attributes(name))
             for name in members[0].swept}  # fmt: skip
    member = xr.Variable("member", np.arange(len(members)), {"long_name": "member of the sweep", "units": "1"})
    combined = combined.assign_coords({"member": member, **swept})
    if "step" in combined.dims:
        combined = combined.assign_coords(time=_model_time(combined["step"].values, members))
    rates = {name: value for name, value in dataclasses.asdict(members[0].rates).items()
             if name not in members[0].swept}  # fmt: skip
    missing = errors.count(NOT_FINISHED)
    finished = errors.count("")
    combined.attrs.update(
        Conventions="CF-1.8", **rates, river=int(landscape.river), source_height=landscape.source_height,
        tellon_landscape_version=__version__, steps=steps, finished_members=finished,
        missing_members=missing, failed_members=len(errors) - finished - missing,
    )  # fmt: skip
    return cf.with_grid_mapping(combined, landscape.source_grid)


def _model_time(steps: np.ndarray, members: Sequence[Member]) -> xr.Variable:
    """Model time of the records: along ``step``, or ``(member, step)`` when
    the members' steps differ in length."""
    import xarray as xr

    from . import cf

    lengths = np.array([m.rates.delta_t for m in members])
    if (lengths == lengths[0]).all():
        return cf.time_coordinate(steps, float(lengths[0]))
    time = cf.time_coordinate(steps, 1.0)
    return xr.Variable(("member", "step"), lengths[:, np.newaxis] * time.values, time.attrs)


def _swept_attributes(name: str) -> dict[str, str]:
    if name == "seed":
        return {"long_name": "random seed of the member", "units": "1"}
    rate = next(r for r in Rates.describe() if r.name == name)
    return {"long_name": rate.meaning, "units": rate.unit}


MEMBERS_PER_WORKER = 4
"""Members a worker process of the local cluster runs at once, as threads:
their runs leave the interpreter lock free, and fewer processes start sooner."""


@dataclass(frozen=True)
class Layout:
    """How the members of a sweep share the cores of this machine:
    ``workers`` processes of ``members_per_worker`` threads, one member per
    thread, each member's run on ``threads`` cores."""

    workers: int
    members_per_worker: int
    threads: int

    @classmethod
    def for_members(cls, members: int, cores: int | None = None) -> Layout:
        """As many members at once as there are cores (or members), each on
        its share of the cores."""
        cores = cores if cores is not None else len(os.sched_getaffinity(0))
        running = max(1, min(members, cores))
        workers = math.ceil(running / MEMBERS_PER_WORKER)
        return cls(workers, math.ceil(running / workers), max(1, cores // running))


def local_cluster(layout: Layout) -> Any:
    """A local cluster of ``layout``'s worker processes and threads."""
    from distributed import LocalCluster

    return LocalCluster(
        n_workers=layout.workers,
        threads_per_worker=layout.members_per_worker,
        processes=True,
        dashboard_address=":0",
        # Members' errors come back through their tasks; what the workers log
        # besides is the noise of a cluster closing (a last heartbeat unanswered).
        silence_logs=logging.CRITICAL,
        preload=[__name__],  # dask_setup below
    )


def dask_setup(worker: Any) -> None:
    """Run by each worker process of :func:`local_cluster` as it starts.  Ctrl-C
    in a terminal reaches every process of the sweep; it is the sweep's to
    answer (it stops the workers, see :func:`_stopped_at_once`), where a
    worker's own answer would be a traceback."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)


@contextlib.contextmanager
def _stopped_at_once(cluster: Any) -> Iterator[Any]:
    """``cluster``, whose workers are stopped without waiting for the members
    they run when Ctrl-C ends the block (a member's run cannot be cut short
    inside its worker, and may last long)."""
    try:
        yield cluster
    except KeyboardInterrupt:
        cluster.sync(_stop_workers, cluster)
        raise


async def _stop_workers(cluster: Any) -> None:
    """Close the nannies of ``cluster``, each killing its worker process at once."""
    import asyncio

    await asyncio.gather(*(nanny.close(timeout=WORKER_STOP_SECONDS) for nanny in list(cluster.workers.values())),
                         return_exceptions=True)  # fmt: skip


SCHEDULER_CONNECT_SECONDS = 10
"""How long a sweep tries to reach the scheduler at an address it was given."""
WORKER_STOP_SECONDS = 0.1
"""How long a nanny waits after Ctrl-C for its worker before it kills it
(four fifths of it), and then for the killed process to go."""


def _run_all(
    landscape: Landscape,
    members: Sequence[Member],
    options: dict[str, Any],
    client: Client | str | Layout,
    progress: bool | None,
) -> list[Any]:
    """Each member's (states, figures), or the exception it ended with;
    Ctrl-C raises :class:`_Stopped` with what had come back."""
    outcomes: dict[int, Any] = {}
    try:
        with contextlib.ExitStack() as stack:
            active = _client_for(stack, client)
            _gather(active, landscape, members, options, progress, outcomes)
    except KeyboardInterrupt:
        raise _Stopped([outcomes.get(m.number) for m in members]) from None
    return [outcomes[m.number] for m in members]


def _client_for(stack: contextlib.ExitStack, client: Client | str | Layout) -> Client:
    """The client to run on: ``client``, one connected to that address, or
    one of a local cluster of that layout; ``stack`` closes what is made here."""
    from distributed import Client

    if isinstance(client, Client):
        return client
    target = client
    if isinstance(client, Layout):
        with deferred():  # a cluster stopped half-way through its start would leave its processes behind
            target = stack.enter_context(local_cluster(client))
            stack.enter_context(_stopped_at_once(target))
    try:
        made: Client = stack.enter_context(Client(target, timeout=SCHEDULER_CONNECT_SECONDS))
    except OSError as error:
        raise SweepError(
            f"client {target}: no Dask scheduler answered within {SCHEDULER_CONNECT_SECONDS} s ({error})"
        ) from None
    return made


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
    if isinstance(rates, str) or not isinstance(rates, Sequence) or not all(isinstance(r, (Rates, Mapping)) for r in rates):
        raise InvalidInputError(
            "rates: expected a Rates, a list of Rates or of dicts of changes, or a dict of values to sweep, "
            f"got {type(rates).__name__}"
        )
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
    for name in changes:
        if name not in known:
            raise InvalidInputError(f"rates: {name!r} is not a rate; rates are {', '.join(sorted(known))}")
    try:
        return Rates(**changes)
    except InvalidInputError as error:
        raise InvalidInputError(f"rates: {error}") from None


def _checked_seed(seed: Any) -> int:
    RandomStream.seeded(seed)  # raises for a seed the stream cannot start from
    return int(seed)


def _run_options(
    landscape: Landscape, steps: int, record_every: int | None, actions: Actions, threads: int | None
) -> dict[str, Any]:
    """What every member's run shares, checked."""
    from .timeseries import check_record_every  # loads xarray

    if record_every is not None:
        check_record_every(record_every)
    steps = checked_steps(steps)
    check_ground_in_range(landscape.height, actions.uplift, steps)
    return dict(steps=steps, record_every=record_every, actions=actions, threads=checked_threads(threads))


def _check_finite(state: Landscape) -> None:
    for name, array in state.arrays():
        if not np.isfinite(array).all():
            raise SweepError(f"{name} is no longer finite at step {state.step}: the run diverged")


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
