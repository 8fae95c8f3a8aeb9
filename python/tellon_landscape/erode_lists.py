"""The path through ``tellon.erode``: a :class:`Landscape` as erode's 28
arguments, and erode's 19-item result back as a landscape and its textures."""

from __future__ import annotations

import contextlib
import gc
import itertools
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass, fields
from typing import Any

import numpy as np

from .errors import InvalidInputError
from .inputs import checked_steps
from .rates import Rates
from .state import FloatArray, Landscape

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
        raise InvalidInputError(f"erode result: expected 19 items, got {len(result)}")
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
