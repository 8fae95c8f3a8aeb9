"""What hydrologists read off a landscape: drainage area, discharge, the
channel network, the profile of the main channel and the hypsometric curve.

Everything is on the grid of the landscape's terrain file (the pad cropped,
rows north to south) and in its units.  Drainage area is the flow
accumulation of Landlab's priority-flood router (D8, depressions filled, the
file's border cells the outlets), so water crossing a pit or a lake carries
on downhill as it does once the lake has filled; discharge is the model's own:
the sum of a wet cell's four outflow rates.
"""

from __future__ import annotations

import warnings
from dataclasses import dataclass

import numpy as np
from numpy.typing import NDArray

from .exports.maps import FileView
from .source_grid import linear_units
from .state import FloatArray

WET_DEPTH = 1e-3
"""Cells with less water (cell units) carry no discharge: the outflow rates a
dry cell keeps are those of its last wet step."""
CHANNEL_SHARE = 0.005
"""Default threshold of the channel network: this share of the file's area drains through a cell."""
MIN_CHANNEL_CELLS = 20
"""...and at least this many cells."""


@dataclass(frozen=True)
class Drainage:
    """The flow routing of one surface on the file's grid ([row, column])."""

    area: FloatArray
    """Drainage area of every cell, in square file units, the cell's own included."""
    receiver: NDArray[np.int64]
    """Flat index (row * columns + column) of the cell each cell drains to (itself at an outlet)."""
    cell_size: float

    @property
    def shape(self) -> tuple[int, int]:
        rows, columns = self.area.shape
        return rows, columns

    def channels(self, threshold: float | None = None) -> NDArray[np.bool_]:
        """Cells draining at least ``threshold`` square file units (default: see :data:`CHANNEL_SHARE`)."""
        return self.area >= (self.default_threshold() if threshold is None else threshold)

    def default_threshold(self) -> float:
        cell = self.cell_size**2
        return max(CHANNEL_SHARE * self.area.size, MIN_CHANNEL_CELLS) * cell

    def main_channel(self) -> NDArray[np.int64]:
        """Flat indices of the main channel from its outlet (the outlet of the largest
        drainage area) up to its head, always stepping to the donor that drains the most."""
        flat_area = self.area.ravel()
        receiver = self.receiver.ravel()
        cells = np.arange(receiver.size)
        donors = cells[receiver != cells]
        order = np.lexsort((-flat_area[donors], receiver[donors]))  # by receiver, largest donor first
        by_receiver, first = np.unique(receiver[donors][order], return_index=True)
        largest = dict(zip(by_receiver.tolist(), donors[order][first].tolist()))
        outlets = cells[receiver == cells]
        path = [int(outlets[np.argmax(flat_area[outlets])])]
        while path[-1] in largest:
            path.append(largest[path[-1]])
        return np.array(path, dtype=np.int64)


def drainage(view: FileView) -> Drainage:
    """Flow routing of the surface of ``view`` (its file's cells)."""
    heights = view.heights()
    rows, columns = heights.shape
    cell = view.grid.cell_size
    with warnings.catch_warnings():
        # Landlab warns of its own internals (divisions at the grid's corners, the
        # names of its priority-flood back end), nothing a caller could change
        warnings.simplefilter("ignore")
        from landlab import RasterModelGrid
        from landlab.components import PriorityFloodFlowRouter

        grid = RasterModelGrid((rows, columns), xy_spacing=cell)  # node rows run south to north
        grid.add_field("topographic__elevation", np.flipud(heights).ravel().copy(), at="node")
        router = PriorityFloodFlowRouter(grid, flow_metric="D8", depression_handler="fill",
                                         suppress_out=True)
        router.run_one_step()
    area = np.flipud(grid.at_node["drainage_area"].reshape(rows, columns))
    receiver_ll = grid.at_node["flow__receiver_node"].reshape(rows, columns)
    # node (r, c) counted from the south is file row rows - 1 - r
    rr, cc = np.divmod(receiver_ll, columns)
    receiver = np.flipud((rows - 1 - rr) * columns + cc)
    # cells the router gives no area (the border outlets) drain only themselves
    area = np.where(area > 0, area, cell * cell)
    return Drainage(np.ascontiguousarray(area), np.ascontiguousarray(receiver.astype(np.int64)), cell)


def discharge(view: FileView) -> FloatArray:
    """What leaves each wet cell per unit of model time (the sum of its four
    outflow rates), in cubic file units; 0 on dry cells."""
    land = view.landscape
    grid = view.grid
    volume = grid.cell_size**2 * grid.units_per_cell_height
    wet = view.cells(land.water) >= WET_DEPTH
    out: FloatArray = np.where(wet, view.cells(land.flow).sum(axis=2) * volume, 0.0)
    return out


@dataclass(frozen=True)
class Profile:
    """Elevation along the main channel, from its outlet up to its head."""

    distance: FloatArray
    """Distance from the outlet along the channel, file units."""
    before: FloatArray | None
    after: FloatArray
    rows: NDArray[np.int64]
    columns: NDArray[np.int64]


def main_channel_profile(routing: Drainage, after: FileView, before: FileView | None = None) -> Profile:
    """The main channel of ``routing`` (the surface ``after``) with the heights of
    both surfaces along it."""
    path = routing.main_channel()
    rows, columns = np.divmod(path, routing.shape[1])
    steps = np.hypot(np.diff(rows), np.diff(columns)) * routing.cell_size
    distance = np.concatenate([[0.0], np.cumsum(steps)])
    return Profile(distance, None if before is None else before.heights()[rows, columns],
                   after.heights()[rows, columns], rows, columns)


def hypsometry(view: FileView, points: int = 101) -> tuple[FloatArray, FloatArray]:
    """The hypsometric curve: for relative heights 0..1 ((h - min) / (max - min)
    of this surface), the share of the area that lies higher."""
    heights = np.sort(view.heights().ravel())
    low, high = heights[0], heights[-1]
    relative = np.linspace(0.0, 1.0, points)
    levels = low + relative * (high - low)
    above = 1.0 - np.searchsorted(heights, levels, side="left") / heights.size
    above[0] = 1.0
    return relative, above


def hypsometric_integral(view: FileView) -> float:
    """Area under the hypsometric curve: (mean - min) / (max - min)."""
    heights = view.heights()
    span = float(heights.max() - heights.min())
    return float((heights.mean() - heights.min()) / span) if span > 0 else 0.0


def length_unit(view: FileView) -> str:
    """The horizontal unit of ``view``'s file, "cell sides" without one."""
    return linear_units(view.grid.crs) if view.landscape.source_grid is not None else "cell sides"
