"""Running erode on a :class:`Landscape`: argument lists in, state and textures out."""

from __future__ import annotations

import contextlib
import gc
import itertools
import os
import time
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass, field, fields
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import ArrayLike

from .errors import InvalidInputError
from .forcing import Forcing
from .progress import ProgressBar, StepLineCapture
from .random_stream import RandomStream, call_with_stream, starting_stream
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
    _textures: Textures | TextureLists
    messages: list[str] = field(default_factory=list)
    """Lines erode printed besides its step lines (banner, timing)."""
    seconds: float = 0.0
    """Wall time of the run, all its erode calls together."""

    @property
    def textures(self) -> Textures:
        """The twelve textures of the new state (made from erode's lists on first use)."""
        if isinstance(self._textures, TextureLists):
            self._textures = self._textures.convert()
        return self._textures


class RunInterrupted(KeyboardInterrupt):
    """Ctrl-C during :func:`run`.  ``state`` is the landscape after the last
    call of erode that finished (the starting state, with the random stream
    the run would have drawn from, when none did), so an interrupted run keeps
    what it reached; ``except KeyboardInterrupt`` catches it as before."""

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
    every: int = 1,
    progress: bool | ProgressBar = False,
    raw_output: bool = False,
    erode: ErodeFunction | None = None,
    record_every: int | None = None,
    store: str | os.PathLike[str] | SeriesRecorder | None = None,
) -> RunResult:
    """Advance ``state`` by ``steps`` time steps; ``state`` itself is unchanged.

    ``progress=True`` shows a bar for this call on stderr; pass a
    :class:`ProgressBar` to carry one bar over several calls.  erode's own
    lines are captured meanwhile (``sys.stdout`` is swapped for the length of
    the call) unless ``raw_output`` is set, which lets them through as printed.
    ``erode`` replaces ``tellon.erode``, for instance by a wrapper.

    The random factors of slides and plants come from the landscape's
    ``random_stream``, or from the start of the sequence of ``seed`` if given;
    the new state carries the stream on, so that runs continued from it (also
    after ``save`` and ``load`` in another process) give exactly the draws of
    one longer run.

    ``rain`` (water depth per step) and ``uplift`` (rise of rock and surface
    per step), each a number or a (size_x, size_y) array >= 0, are added
    between calls of erode, ``every`` steps the amount of ``every`` steps
    (see :mod:`tellon_landscape.forcing`); the run then takes one call per
    ``every`` steps, so runs whose lengths are multiples of ``every`` resume
    exactly.

    Ctrl-C raises :class:`RunInterrupted`, which carries the state reached.

    ``store`` records the state every ``record_every`` steps (and at the start
    and end) into a time series: Zarr, NetCDF for a ``.nc`` path, or memory
    (a ``MemorySeries``); see :mod:`tellon_landscape.timeseries`.
    """
    rates = rates if rates is not None else Rates()
    steps = checked_steps(steps)
    forcing = Forcing.checked(state, rain, uplift, every)
    if store is not None:
        from .timeseries import recorded_run  # loads xarray, which plain runs do without

        return recorded_run(state, rates, steps, record_every, store, seed=seed, progress=progress,
                            period=forcing.every if forcing else 1, rain=rain, uplift=uplift,
                            every=every, raw_output=raw_output, erode=erode)  # fmt: skip
    if record_every is not None:
        raise InvalidInputError("record_every: needs a store= to record into")
    stream = starting_stream(state.random_stream, seed)
    if erode is None:
        import tellon

        erode = tellon.erode
    bar = progress if isinstance(progress, ProgressBar) else None
    if progress is True:
        bar = ProgressBar(steps, enabled=True)
    messages: list[str] = []
    last: RunResult | None = None
    current = state
    start = time.monotonic()
    try:
        for chunk in _chunks(forcing, steps):
            forced = forcing.applied(current, chunk) if forcing is not None else current
            last = _erode_call(erode, forced, stream, rates, chunk, bar, raw_output)
            current, stream = last.state, last.state.random_stream
            messages += last.messages
    except KeyboardInterrupt:
        raise RunInterrupted(_with_stream(current, stream)) from None
    finally:
        if progress is True and bar is not None:
            bar.close()
    assert last is not None  # there is always one chunk
    return RunResult(last.state, last._textures, messages, time.monotonic() - start)


def _with_stream(state: Landscape, stream: RandomStream | None) -> Landscape:
    """``state`` carrying ``stream`` on (a copy when it carries another)."""
    if state.random_stream is stream:
        return state
    kept = state.copy()
    kept.random_stream = stream
    return kept


def _chunks(forcing: Forcing | None, steps: int) -> list[int]:
    """Lengths of the erode calls of a run: one call unless forcing comes in between."""
    return forcing.chunks(steps) if forcing is not None and steps else [steps]


def _erode_call(
    erode: ErodeFunction,
    state: Landscape,
    stream: RandomStream | None,
    rates: Rates,
    steps: int,
    bar: ProgressBar | None,
    raw_output: bool,
) -> RunResult:
    """One call of erode for ``steps`` steps, drawing from ``stream``."""
    arguments = erode_arguments(state, rates, steps)
    base = bar.done if bar is not None else 0

    def on_step(number: int) -> None:
        if bar is not None:
            bar.update(base + number)

    capture = StepLineCapture(on_step)

    def call() -> tuple[Any, ...]:
        if raw_output:
            return erode(*arguments)
        with contextlib.redirect_stdout(capture):
            result = erode(*arguments)
        capture.finish()
        return result

    start = time.monotonic()
    with collector_paused():
        result, stream = call_with_stream(stream, call)
        if bar is not None:
            bar.update(base + steps)
        seconds = time.monotonic() - start
        new_state = state_from_result(result, state)
        textures = TextureLists(result[12:], state.size_x, state.size_y)
        del result  # the state's lists go before the collector may look at them
    new_state.step = state.step + steps
    new_state.random_stream = stream
    return RunResult(new_state, textures, capture.lines, seconds)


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
