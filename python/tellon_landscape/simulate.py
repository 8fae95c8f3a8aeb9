"""Running a :class:`Landscape`: the run loop over the engine, and erode's
argument lists in and results out for the path through ``tellon.erode``."""

from __future__ import annotations

import contextlib
import gc
import itertools
import os
import time
import warnings
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass, field, fields
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import ArrayLike

from .checks import integer_in
from .engine import Actions, ReferenceSimulation, Simulation
from .errors import InvalidInputError
from .hydrology import with_edge_outlets
from .progress import ProgressBar
from .rates import Rates
from .state import FloatArray, Landscape

if TYPE_CHECKING:
    from .timeseries import SeriesRecorder

ErodeFunction = Callable[..., tuple[Any, ...]]

ARGUMENT_NAMES = (
    "steps",
    "delta_t",
    "erosion_constant",
    "max_penetration_depth",
    "inertial_erosion_constant",
    "downhill_creep_constant",
    "vegetation_spread_speed",
    "vegetation_base",
    "organification_speed",
    "soilification_speed",
    "is_river",
    "source_height",
    "size_x",
    "size_y",
    "_heightmap",
    "_water",
    "_previous_water",
    "_sediment",
    "_flow",
    "_regolith",
    "_topsoil",
    "_subsoil",
    "_bedrock",
    "_bedrock_types",
    "_velocity_x",
    "_velocity_y",
    "_wet",
    "_vegetation",
)


@dataclass
class Textures:
    """The twelve render textures, each (size_y, size_x, 4): red, green, blue,
    alpha of cell (x, y) at ``[y, x]``, values mostly in 0..1."""

    layers: FloatArray
    """Red: subsoil thickness, green: topsoil thickness, both capped at 1."""
    velocity: FloatArray
    """Red: speed / 2; green: +y velocity / 2; blue: -y velocity / 2."""
    organic: FloatArray
    """Share of organic matter in the soil seen from above."""
    rock0: FloatArray
    rock1: FloatArray
    rock2: FloatArray
    rock3: FloatArray
    """Share of each rock class (0 finest, 3 coarsest) in the visible soil."""
    bedrock0: FloatArray
    bedrock1: FloatArray
    bedrock2: FloatArray
    """Share of bedrock seen through the soil, by position of the uppermost
    layer with rock left (layer 0, 1 or 2 of the list)."""
    water: FloatArray
    """Water depth capped at 1."""
    vegetation: FloatArray
    """Plant cover."""

    def items(self) -> list[tuple[str, FloatArray]]:
        return [(f.name, getattr(self, f.name)) for f in fields(self)]


@dataclass
class TextureLists:
    """erode's seven texture items (12 textures) as it returned them, turned
    into :class:`Textures` only when asked for: most chunks of a long run
    never look at their textures."""

    items: Sequence[Any]
    size_x: int
    size_y: int

    def convert(self) -> Textures:
        return textures_from_result(self.items, self.size_x, self.size_y)


@dataclass
class RunResult:
    state: Landscape
    _textures: Textures | Callable[[], Textures]
    messages: list[str] = field(default_factory=list)
    """Lines erode printed besides its step lines (banner, timing), in a run
    through ``erode=``."""
    seconds: float = 0.0
    """Wall time of the run."""
    totals: dict[str, float] = field(default_factory=dict)
    """Volumes the run's actions (and, on the native engine, the river) moved,
    by the keys of :data:`tellon_landscape.engine.TOTALS`."""

    @property
    def textures(self) -> Textures:
        """The twelve textures of the new state (rendered on first use)."""
        if not isinstance(self._textures, Textures):
            self._textures = self._textures()
        return self._textures


class RunInterrupted(KeyboardInterrupt):
    """Ctrl-C during :func:`run`.  ``state`` is the landscape after the last
    whole step (the starting state, with the random stream the run would have
    drawn from, when none was done; through ``erode=``, after the last call of
    erode that finished), so an interrupted run keeps what it reached;
    ``except KeyboardInterrupt`` catches it as before."""

    def __init__(self, state: Landscape) -> None:
        super().__init__(f"interrupted at step {state.step}")
        self.state = state


def erode_arguments(state: Landscape, rates: Rates, steps: int) -> list[Any]:
    """The 28 positional arguments of ``tellon.erode`` for this state.

    The list arguments hold NumPy rows (views of the state's arrays, or of
    one row-order copy for the flat per-cell lists), which erode reads in
    place: no Python float is made on the way in."""
    return [
        checked_steps(steps),
        *rates.erode_values(),
        state.river,
        state.source_height,
        state.size_x,
        state.size_y,
        list(state.height),
        list(state.water),
        list(state.previous_water),
        _row_order(state.sediment),
        list(state.flow),
        _row_order(state.regolith),
        _row_order(state.topsoil),
        _row_order(state.subsoil),
        _row_order(state.bedrock),
        state.bedrock_types.tolist(),
        list(state.velocity_x),
        list(state.velocity_y),
        list(state.wetness),
        list(state.vegetation),
    ]


def from_result(result: Sequence[Any], before: Landscape) -> tuple[Landscape, Textures]:
    """Turn erode's 19-item result into a new state and the textures."""
    state = state_from_result(result, before)
    return state, textures_from_result(result[12:], before.size_x, before.size_y)


def state_from_result(result: Sequence[Any], before: Landscape) -> Landscape:
    """The new state in erode's 19-item result.

    ``before`` is the state the call started from: erode does not return the
    velocities, so the new state keeps those of ``before``.  Water comes back
    with dry cells marked negative; the new state holds the depth (marks
    raised to 0, as erode itself does on input) and the marks in ``dry_mark``.
    """
    if len(result) != 19:
        raise ValueError(f"erode result: expected 19 items, got {len(result)}")
    (height, water, previous_water, sediment, flow, regolith, topsoil, subsoil,
     bedrock, bedrock_types, wetness, vegetation) = result[:12]  # fmt: skip
    sx, sy = before.size_x, before.size_y
    marked = _grid(water, sx, sy)
    return Landscape(
        height=_grid(height, sx, sy),
        water=np.where(marked < 0, 0.0, marked),
        dry_mark=np.where(marked < 0, marked, 0.0),
        previous_water=_grid(previous_water, sx, sy),
        sediment=_from_row_order(sediment, sx, sy),
        flow=_grid(flow, sx, sy, 4),
        regolith=_from_row_order(regolith, sx, sy),
        topsoil=_from_row_order(topsoil, sx, sy),
        subsoil=_from_row_order(subsoil, sx, sy),
        bedrock=_from_row_order(bedrock, sx, sy),
        bedrock_types=bedrock_types,
        velocity_x=before.velocity_x,
        velocity_y=before.velocity_y,
        wetness=_grid(wetness, sx, sy),
        vegetation=_grid(vegetation, sx, sy),
        river=before.river,
        source_height=before.source_height,
        step=before.step,
        source_grid=before.source_grid,
        nodata=before.nodata,
    )


def textures_from_result(items: Sequence[Any], size_x: int, size_y: int) -> Textures:
    """The twelve textures in items 12 to 18 of erode's result."""
    sx, sy = size_x, size_y
    layers, velocity, organic, rocks, bedrocks, water_texture, vegetation_texture = items
    rock0, rock1, rock2, rock3 = (_image(rock, sx, sy) for rock in rocks)
    bedrock0, bedrock1, bedrock2 = (_image(layer, sx, sy) for layer in bedrocks)
    return Textures(
        layers=_image(layers, sx, sy),
        velocity=_image(velocity, sx, sy),
        organic=_image(organic, sx, sy),
        rock0=rock0,
        rock1=rock1,
        rock2=rock2,
        rock3=rock3,
        bedrock0=bedrock0,
        bedrock1=bedrock1,
        bedrock2=bedrock2,
        water=_image(water_texture, sx, sy),
        vegetation=_image(vegetation_texture, sx, sy),
    )


def checked_steps(steps: Any) -> int:
    if int(steps) != steps or steps < 0:
        raise InvalidInputError(f"steps: expected a whole number of steps >= 0, got {steps!r}")
    return int(steps)


def run(
    state: Landscape,
    rates: Rates | None = None,
    steps: int = 1,
    *,
    seed: int | None = None,
    rain: ArrayLike | None = None,
    uplift: ArrayLike | None = None,
    actions: Actions | None = None,
    every: int | None = None,
    progress: bool | ProgressBar = False,
    raw_output: bool = False,
    erode: ErodeFunction | None = None,
    threads: int | None = None,
    record_every: int | None = None,
    store: str | os.PathLike[str] | SeriesRecorder | None = None,
) -> RunResult:
    """Advance ``state`` by ``steps`` time steps; ``state`` itself is unchanged.

    ``progress=True`` shows a bar for this call on stderr; pass a
    :class:`ProgressBar` to carry one bar over several calls.

    The random factors of slides and plants come from the landscape's
    ``random_stream``, or from the start of the sequence of ``seed`` if given;
    the new state carries the stream on, so that runs continued from it (also
    after ``save`` and ``load`` in another process) give exactly the draws of
    one longer run.

    ``rain`` (water depth per step) and ``uplift`` (rise of rock and surface
    per step), each a number or a (size_x, size_y) array >= 0, act at the
    start of every step; ``actions`` (:class:`~tellon_landscape.engine.Actions`)
    adds outlets, a base level, evaporation and a sea level (see
    :mod:`tellon_landscape.engine`).  ``every`` is deprecated and ignored:
    forcing acts every step, at no extra cost.

    The landscape is held by the native engine for the whole run, on
    ``threads`` threads (None: the default team).  ``erode`` runs it through
    that function instead (``tellon.erode`` or a wrapper): one call for the
    whole run without actions, one per step with them; erode's own lines are
    then captured into the result's ``messages`` (``sys.stdout`` is swapped for
    the length of each call).  ``raw_output`` runs through ``tellon.erode``
    (unless ``erode`` is given) and lets its lines through as printed.

    Ctrl-C raises :class:`RunInterrupted`, which carries the state of the
    last whole step.

    ``store`` records the state every ``record_every`` steps (and at the start
    and end) into a time series: Zarr, NetCDF for a ``.nc`` path, or memory
    (a ``MemorySeries``); see :mod:`tellon_landscape.timeseries`.
    """
    rates = rates if rates is not None else Rates()
    steps = checked_steps(steps)
    run_actions = actions_of_run(state, rain, uplift, actions, every)
    options: dict[str, Any] = dict(seed=seed, actions=run_actions, erode=erode, raw_output=raw_output,
                                   threads=threads)
    if store is not None:
        from .timeseries import recorded_run  # loads xarray, which plain runs do without

        return recorded_run(state, rates, steps, record_every, store, progress=progress, **options)
    if record_every is not None:
        raise InvalidInputError("record_every: needs a store= to record into")
    with run_bar(progress, steps) as bar:
        return drive(new_simulation(state, rates, bar=bar, **options), [steps], bar)


def actions_of_run(
    state: Landscape,
    rain: ArrayLike | None,
    uplift: ArrayLike | None,
    actions: Actions | None,
    every: int | None = None,
) -> Actions:
    """The actions of a run on ``state``: ``actions`` with ``rain`` and
    ``uplift`` added, checked against the grid."""
    if every is not None:
        integer_in("every", every, 1)
        warnings.warn("every: rain and uplift act every step now; every is ignored and will go",
                      DeprecationWarning, stacklevel=3)  # fmt: skip
    if actions is not None and not isinstance(actions, Actions):
        raise InvalidInputError(f"actions: expected an Actions, got {type(actions).__name__}")
    given = {} if actions is None else {f.name: getattr(actions, f.name) for f in fields(actions)}
    for name, value in (("rain", rain), ("uplift", uplift)):
        if value is not None and given.get(name) is not None:
            raise InvalidInputError(f"{name}: given both as {name}= and in actions=")
        if value is not None:
            given[name] = value
    return Actions.checked(state, **given)


@contextlib.contextmanager
def run_bar(progress: bool | ProgressBar, steps: int) -> Iterator[ProgressBar | None]:
    """The bar of a run: a new one closed at the end for ``progress=True``,
    the given one, or None."""
    if progress is not True:
        yield progress or None
        return
    bar = ProgressBar(steps, enabled=True)
    try:
        yield bar
    finally:
        bar.close()


def new_simulation(
    state: Landscape,
    rates: Rates,
    *,
    seed: int | None = None,
    actions: Actions | None = None,
    erode: ErodeFunction | None = None,
    raw_output: bool = False,
    threads: int | None = None,
    bar: ProgressBar | None = None,
) -> Simulation | ReferenceSimulation:
    """The simulation of a run from ``state``: the native engine, or the
    path through ``erode`` (``tellon.erode`` for ``raw_output``, which asks for
    its lines) when one is given, whose step lines move ``bar``.  The outlets
    of a landscape with open edges join the ``actions``."""
    actions = with_edge_outlets(state, actions)
    if erode is None and not raw_output:
        return Simulation(state, rates, seed=seed, threads=threads, actions=actions)
    on_step = None
    if bar is not None:
        base, first = bar.done, state.step
        on_step = lambda step: bar.update(base + step - first)  # noqa: E731
    return ReferenceSimulation(state, rates, seed=seed, threads=threads, actions=actions, erode=erode,
                               on_step=on_step, raw_output=raw_output)  # fmt: skip


def drive(
    simulation: Simulation | ReferenceSimulation,
    stretches: Sequence[int],
    bar: ProgressBar | None = None,
    after_stretch: Callable[[Any], None] | None = None,
) -> RunResult:
    """Advance ``simulation`` by each of ``stretches`` in turn, calling
    ``after_stretch(simulation)`` after each; ``bar`` follows the steps.
    Ctrl-C raises :class:`RunInterrupted` with the landscape of the last
    whole step.  Returns the landscape reached and its textures (rendered
    when first asked for)."""
    start, first, base = time.monotonic(), simulation.step, bar.done if bar is not None else 0
    reports_steps = isinstance(simulation, ReferenceSimulation)  # through erode's step lines
    try:
        for length in stretches:
            for piece in _pieces(length, timed=bar is not None and not reports_steps):
                simulation.advance(piece)
                if bar is not None:
                    bar.update(base + simulation.step - first)
            if after_stretch is not None:
                after_stretch(simulation)
    except RunInterrupted:
        raise
    except KeyboardInterrupt:
        raise RunInterrupted(simulation.landscape()) from None
    messages = simulation.messages if isinstance(simulation, ReferenceSimulation) else []
    return RunResult(simulation.landscape(), simulation.textures, messages, time.monotonic() - start,
                     dict(simulation.totals))


PIECE_SECONDS = 0.2
"""Time between two updates of a progress bar in a run on the native engine."""


def _pieces(steps: int, timed: bool) -> Iterator[int]:
    """``steps`` in one piece, or, ``timed``, in pieces of about
    :data:`PIECE_SECONDS` each (the first a single step, to measure one)."""
    if not timed:
        yield steps
        return
    size, left = 1, steps
    while left > 0:
        piece = min(size, left)
        clock = time.monotonic()
        yield piece
        seconds = time.monotonic() - clock
        left -= piece
        size = max(1, int(piece * PIECE_SECONDS / seconds)) if seconds > 0 else 2 * piece


@contextlib.contextmanager
def collector_paused() -> Iterator[None]:
    """Hold off the cyclic garbage collector while erode's result is alive:
    its million lists would otherwise be traversed (to no avail: they hold no
    cycles) by the collections that converting it sets off."""
    enabled = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if enabled:
            gc.enable()


def _row_order(array: FloatArray) -> list[FloatArray]:
    """[x, y, k] array as a flat per-cell list of rows, cell (x, y) at x + size_x * y."""
    return list(array.transpose(1, 0, 2).reshape(-1, array.shape[2]))


def _grid(rows: Sequence[Any], size_x: int, size_y: int, depth: int = 1) -> FloatArray:
    """A nested [x][y] (or [x][y][k]) list of floats read straight into an array."""
    flat = itertools.chain.from_iterable(rows)
    if depth > 1:
        flat = itertools.chain.from_iterable(flat)
    shape = (size_x, size_y) if depth == 1 else (size_x, size_y, depth)
    return np.fromiter(flat, np.float64, size_x * size_y * depth).reshape(shape)


def _from_row_order(rows: Sequence[Sequence[float]], size_x: int, size_y: int) -> FloatArray:
    depth = len(rows[0]) if rows else 0
    flat = np.fromiter(itertools.chain.from_iterable(rows), np.float64, size_x * size_y * depth)
    return flat.reshape(size_y, size_x, depth).transpose(1, 0, 2)


def _image(flat: Sequence[float], size_x: int, size_y: int) -> FloatArray:
    return np.fromiter(flat, np.float64, 4 * size_x * size_y).reshape(size_y, size_x, 4)
