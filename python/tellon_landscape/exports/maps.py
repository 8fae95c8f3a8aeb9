"""What the exports show, computed from a landscape on its file grid: heights
and maps in the file's units, the weight map, the masks, the normal map."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import NDArray

from ..source_grid import SourceGrid, linear_units
from ..state import Landscape
from ..terrain.heightmap import Heightmap

FloatArray = NDArray[np.float64]

# A cell counts as wholly water from this depth on (cell units, as the model
# holds them); soil thins out between these slopes (rise per run).
WATER_FULL_DEPTH = 0.05
SOIL_SLOPES = (0.4, 1.2)
MASK_WHITE_PERCENTILE = 99.0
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


def weight_shares(view: FileView, heights: FloatArray) -> FloatArray:
    """Soft cover of bare rock, soil, vegetation and water per cell ([row, column, 4]), adding up to 1.

    Water covers a cell wholly from ``WATER_FULL_DEPTH`` deep, rising smoothly
    from dry.  The rest is land; soil covers the share depth / (depth + the
    landscape's median soil depth) of it, less on steep ground (fading out
    between the slopes ``SOIL_SLOPES``), plants the share of their cover of
    that soil, and bare rock the rest.
    """
    land = view.landscape
    water = _smoothstep(view.cells(land.water) / WATER_FULL_DEPTH)
    depth = np.maximum(view.cells(land.soil_depth()), 0.0)
    with_soil = depth[depth > 0]
    reference = float(np.median(with_soil)) if with_soil.size else 1.0
    low, high = SOIL_SLOPES
    steep = _smoothstep((slopes(heights, view.grid.cell_size, view.grid.wraps) - low) / (high - low))
    cover = depth / (depth + reference) * (1 - steep)
    vegetation = np.clip(view.cells(land.vegetation), 0.0, 1.0)
    dry = 1 - water
    return np.stack([dry * (1 - cover), dry * cover * (1 - vegetation), dry * cover * vegetation, water], axis=2)


WEIGHT_CHANNELS = {
    "R": "bare rock: land without soil cover",
    "G": "soil: soil cover without plants",
    "B": "vegetation: soil cover under plants, by plant cover",
    "A": f"water: rising smoothly from dry to full at {WATER_FULL_DEPTH} cell units deep",
}


def _smoothstep(share: FloatArray) -> FloatArray:
    share = np.clip(share, 0.0, 1.0)
    smooth: FloatArray = share * share * (3 - 2 * share)
    return smooth


def slopes(heights: FloatArray, cell_size: float, wraps: bool) -> FloatArray:
    """Steepest rise per run of ``heights`` ([row, column], in the units of ``cell_size``)."""
    east, south = gradients(heights, (cell_size, cell_size), wraps)
    slope: FloatArray = np.hypot(east, south)
    return slope


def mask_shares(view: FileView, heights: FloatArray, start: FileView | None) -> dict[str, tuple[FloatArray, dict[str, Any]]]:
    """Greyscale masks 0 to 1 by name, each with what its white stands for.

    Flow (the water's outflow), wetness and, with ``start``, deposition and
    erosion are white from their 99th percentile up, so that a few extreme
    cells do not leave the rest black; slope is its angle, white at 90 degrees.
    """
    land = view.landscape
    units = linear_units(view.grid.crs)
    quantities = {
        "flow": (view.in_file_units(land.flow.sum(axis=2)), f"water outflow, {units} per unit of time"),
        "wetness": (view.in_file_units(land.wetness), f"wetness, {units} x time"),
    }
    if start is not None:
        change = height_change(start, view)
        quantities["deposition"] = (np.maximum(change, 0.0), f"deposition, {units}")
        quantities["erosion"] = (np.maximum(-change, 0.0), f"erosion, {units}")
    masks = {name: _percentile_share(values, meaning) for name, (values, meaning) in quantities.items()}
    angle = np.degrees(np.arctan(slopes(heights, view.grid.cell_size, view.grid.wraps)))
    masks["slope"] = (angle / 90.0, {"meaning": "slope angle in degrees", "white": 90.0})
    return masks


def _percentile_share(values: FloatArray, meaning: str) -> tuple[FloatArray, dict[str, Any]]:
    """``values`` as shares of their white; a map with nothing above 0 is all black
    and says so, instead of naming a white that no cell has."""
    positive = values[values > 0]
    if not positive.size:
        return np.zeros_like(values), {"meaning": f"{meaning}: none in this run (all black)", "white": None}
    white = float(np.percentile(positive, MASK_WHITE_PERCENTILE))
    return np.clip(values / white, 0.0, 1.0), {"meaning": meaning, "white": white}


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


def normal_bytes(heights: FloatArray, spacing: tuple[float, float], wraps: bool) -> NDArray[np.uint8]:
    """Tangent-space normals (red east, green north, blue up) of ``heights``
    ([row, column], rows north to south), ``spacing`` apart east and south
    in the units of the heights."""
    east, south = gradients(heights, spacing, wraps)
    north = -south
    length = np.sqrt(east**2 + north**2 + 1.0)
    normal = np.stack([-east / length, -north / length, 1.0 / length], axis=2)
    return np.rint((normal + 1.0) * 127.5).astype(np.uint8)


def gradients(heights: FloatArray, spacing: tuple[float, float], wraps: bool) -> tuple[FloatArray, FloatArray]:
    """Rise per run of ``heights`` towards the east and the south.

    A grid that wraps takes its border slopes across the wrap, so tiles join
    without a seam; any other grid takes one-sided slopes at its border.
    """
    if wraps:
        d_row = (np.roll(heights, -1, axis=0) - np.roll(heights, 1, axis=0)) / 2
        d_column = (np.roll(heights, -1, axis=1) - np.roll(heights, 1, axis=1)) / 2
    else:
        d_row, d_column = (np.gradient(heights, axis=axis) if heights.shape[axis] > 1 else np.zeros_like(heights)
                           for axis in (0, 1))
    return d_column / spacing[0], d_row / spacing[1]
