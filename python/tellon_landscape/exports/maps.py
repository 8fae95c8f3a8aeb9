"""What the exports show, computed from a landscape on its file grid: heights
and maps in the file's units, the weight map, the normal map, engine tiles."""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import NDArray

from ..source_grid import SourceGrid
from ..state import Landscape
from ..terrain.heightmap import Heightmap

FloatArray = NDArray[np.float64]

# A cell counts as wholly water from this depth on, and as wholly soil-covered
# from this soil depth on (cell units, as the model holds them).
WATER_FULL_DEPTH = 0.05
SOIL_FULL_DEPTH = 0.1
NO_ROCK = -1


@dataclass(frozen=True)
class FileView:
    """A landscape seen on the grid of its file: pad cropped, rows north to south."""

    landscape: Landscape
    grid: SourceGrid

    @classmethod
    def of(cls, landscape: Landscape) -> FileView:
        return cls(landscape, landscape.source_grid or SourceGrid())

    def cells(self, array: NDArray[Any]) -> NDArray[Any]:
        """A per-cell array [x, y, ...] of the landscape as [row, column, ...] of the file."""
        return Heightmap.from_grid(self.grid.crop(array))

    def in_file_units(self, array: NDArray[Any]) -> FloatArray:
        return self.grid.to_file_units(self.cells(array))

    @property
    def shape(self) -> tuple[int, int]:
        return self.cells(self.landscape.height).shape[:2]

    @property
    def nodata(self) -> NDArray[np.bool_] | None:
        mask = self.landscape.nodata
        return None if mask is None else self.cells(mask)

    def heights(self) -> FloatArray:
        return self.in_file_units(self.landscape.height)


def height_change(start: FileView, end: FileView) -> FloatArray:
    """Surface height of ``end`` less that of ``start``, in the file's units."""
    change: FloatArray = end.heights() - start.heights()
    return change


def quantity_maps(view: FileView) -> dict[str, FloatArray]:
    """The maps of the state itself, by file name stem; depths in the file's units."""
    land = view.landscape
    return {
        "water_depth": view.in_file_units(land.water),
        "wetness": view.in_file_units(land.wetness),
        "suspended_sediment": view.in_file_units(land.sediment.sum(axis=2)),
        "vegetation": view.cells(land.vegetation),
        "soil_depth": view.in_file_units(land.soil_depth()),
    }


def rock_type(view: FileView) -> NDArray[np.int16]:
    """Type (0, 1, 2) of the uppermost rock left under each cell, -1 where none is left."""
    land = view.landscape
    layer = land.exposed_layer()
    types = np.where(layer >= 0, land.bedrock_types[np.maximum(layer, 0)], NO_ROCK)
    return view.cells(types).astype(np.int16)


def weight_shares(view: FileView) -> FloatArray:
    """Cover of bare rock, soil, vegetation and water per cell ([row, column, 4]), adding up to 1."""
    land = view.landscape
    water = np.clip(view.cells(land.water) / WATER_FULL_DEPTH, 0.0, 1.0)
    vegetation = np.clip(view.cells(land.vegetation), 0.0, 1.0) * (1 - water)
    soil = (1 - water - vegetation) * np.clip(view.cells(land.soil_depth()) / SOIL_FULL_DEPTH, 0.0, 1.0)
    rock = np.clip(1 - water - vegetation - soil, 0.0, 1.0)
    return np.stack([rock, soil, vegetation, water], axis=2)


def weight_bytes(shares: FloatArray) -> NDArray[np.uint8]:
    """Shares ([row, column, 4]) as bytes that add up to exactly 255 per cell:
    each share rounded down, and the bytes still missing given to the largest
    remainders (between equal ones, to the first channel)."""
    channels = np.moveaxis(shares, 2, 0)
    scaled = channels * (255 / channels.sum(axis=0))
    whole = np.floor(scaled)
    remainder = scaled - whole
    missing = 255 - whole.sum(axis=0)
    for channel in range(4):
        ahead = np.zeros(missing.shape)
        for other in range(4):
            if other != channel:
                beats = np.greater if other > channel else np.greater_equal
                ahead += beats(remainder[other], remainder[channel])
        whole[channel] += ahead < missing
    return np.ascontiguousarray(np.moveaxis(whole, 0, 2)).astype(np.uint8)


def normal_bytes(heights: FloatArray, cell_size: float, wraps: bool) -> NDArray[np.uint8]:
    """Tangent-space normals (red east, green north, blue up) of ``heights``
    ([row, column], rows north to south, in the units of ``cell_size``).

    A grid that wraps takes its border slopes across the wrap, so tiles join
    without a seam; any other grid takes one-sided slopes at its border.
    """
    if wraps:
        d_row = (np.roll(heights, -1, axis=0) - np.roll(heights, 1, axis=0)) / 2
        d_column = (np.roll(heights, -1, axis=1) - np.roll(heights, 1, axis=1)) / 2
    else:
        d_row, d_column = _one_sided_at_border(heights)
    east = -d_column / cell_size
    north = d_row / cell_size  # rows run south
    length = np.sqrt(east**2 + north**2 + 1.0)
    normal = np.stack([east / length, north / length, 1.0 / length], axis=2)
    return np.rint((normal + 1.0) * 127.5).astype(np.uint8)


def _one_sided_at_border(heights: FloatArray) -> tuple[FloatArray, FloatArray]:
    slopes = [np.gradient(heights, axis=axis) if heights.shape[axis] > 1 else np.zeros_like(heights)
              for axis in (0, 1)]
    return slopes[0], slopes[1]


def engine_length(length: int) -> int:
    """The length 2**n + 1 (n >= 1) nearest to ``length``; between two, the longer."""
    if length <= 3:
        return 3
    shorter = 2 ** math.floor(math.log2(length - 1)) + 1
    longer = 2 * (shorter - 1) + 1
    return int(shorter if length - shorter < longer - length else longer)


def engine_tile(values: NDArray[Any], wraps: bool) -> NDArray[Any]:
    """``values`` ([row, column, ...]) at an engine size of 2**n + 1 per side.

    A grid that wraps first repeats its first row and column after its last,
    which makes a 2**n grid a seamless 2**n + 1 tile; sides of other lengths
    are cut at the east and south ends, or continued there by repeating the
    last row or column, to the nearest 2**n + 1.
    """
    if wraps:
        values = np.concatenate([values, values[:1]], axis=0)
        values = np.concatenate([values, values[:, :1]], axis=1)
    for axis in (0, 1):
        target = engine_length(values.shape[axis])
        if values.shape[axis] > target:
            values = np.take(values, np.arange(target), axis=axis)
        elif values.shape[axis] < target:
            widths = [(0, 0)] * values.ndim
            widths[axis] = (0, target - values.shape[axis])
            values = np.pad(values, widths, mode="edge")
    return values
