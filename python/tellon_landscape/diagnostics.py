"""What hydrologists read off a landscape: drainage area, discharge, the
channel network, the profile of the main channel and the hypsometric curve.

Everything is on the grid of the landscape's terrain file (the pad cropped,
rows north to south) and in its units.  Drainage area is the flow
accumulation of RichDEM's priority flood and D8 router (depressions filled,
the file's border cells the outlets), so water crossing a pit or a lake
carries on downhill as it does once the lake has filled; discharge is the model's own:
the sum of a wet cell's four outflow rates.
"""

from __future__ import annotations

import os
import sys
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass

import numpy as np
from numpy.typing import NDArray

from .errors import require_extra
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
    """Flow routing of the surface of ``view`` (its file's cells): RichDEM's
    priority flood fills the depressions, with a tilt across flats so every
    cell drains; each inner cell sends its flow to the neighbour of steepest
    descent (drop over distance, D8), the border cells are the outlets; RichDEM
    accumulates the flow."""
    richdem = require_extra("hydrology", "flow routing", "richdem")  # loaded when needed: it takes a while

    heights = view.heights()
    cell = view.grid.cell_size
    with _quiet_native_output():
        surface = richdem.rdarray(heights.copy(), no_data=np.nan)
        surface.geotransform = (0.0, cell, 0.0, 0.0, 0.0, -cell)
        filled = np.asarray(richdem.fill_depressions(surface, epsilon=True))
        direction = _steepest_descent(filled)
        proportions = richdem.rd3array(_one_hot(direction), no_data=-1.0, meta_obj=surface)
        cells = np.asarray(richdem.flow_accum_from_props(proportions))
    return Drainage(np.ascontiguousarray(cells * cell**2), _receivers(direction), cell)


# RichDEM's neighbours 1..8 as (row, column) steps; 0 stands for the cell itself (no outflow).
_NEIGHBOUR_STEPS = np.array([(0, 0), (0, -1), (-1, -1), (-1, 0), (-1, 1), (0, 1), (1, 1), (1, 0), (1, -1)])


def _steepest_descent(filled: FloatArray) -> NDArray[np.int64]:
    """The neighbour (1..8) of steepest descent of every inner cell of a filled
    surface, by drop over distance; 0 on the border and where nothing is lower."""
    rows, columns = filled.shape
    direction = np.zeros((rows, columns), dtype=np.int64)
    if rows < 3 or columns < 3:
        return direction
    inner = filled[1:-1, 1:-1]
    slopes = np.zeros((8,) + inner.shape)
    for k, (dr, dc) in enumerate(_NEIGHBOUR_STEPS[1:]):
        neighbour = filled[1 + dr: rows - 1 + dr, 1 + dc: columns - 1 + dc]
        slopes[k] = (inner - neighbour) / np.hypot(dr, dc)
    steepest = np.argmax(slopes, axis=0)  # the first of equal slopes, in RichDEM's order
    drains = np.take_along_axis(slopes, steepest[None], axis=0)[0] > 0
    direction[1:-1, 1:-1] = np.where(drains, steepest + 1, 0)
    return direction


def _one_hot(direction: NDArray[np.int64]) -> FloatArray:
    """Flow proportions as RichDEM lays them out (place 0: the cell itself, 0 as
    every cell makes flow; places 1..8 its neighbours): all of a cell's flow
    towards its receiver, none for an outlet."""
    proportions = np.zeros(direction.shape + (9,))
    rows, columns = np.nonzero(direction)
    proportions[rows, columns, direction[rows, columns]] = 1.0
    return proportions


def _receivers(direction: NDArray[np.int64]) -> NDArray[np.int64]:
    """Flat index of the cell each cell drains to, itself at an outlet."""
    rows, columns = direction.shape
    r, c = np.mgrid[0:rows, 0:columns]
    steps = _NEIGHBOUR_STEPS[direction]
    receiver: NDArray[np.int64] = ((r + steps[..., 0]) * columns + c + steps[..., 1]).astype(np.int64)
    return np.ascontiguousarray(receiver)


@contextmanager
def _quiet_native_output() -> Iterator[None]:
    """RichDEM writes its progress from C++ to the process's own stdout and stderr: point them at
    /dev/null meanwhile, so that a command's output stays its own."""
    sys.stdout.flush()
    sys.stderr.flush()
    saved = [os.dup(1), os.dup(2)]
    try:
        with open(os.devnull, "wb") as sink:
            os.dup2(sink.fileno(), 1)
            os.dup2(sink.fileno(), 2)
            yield
    finally:
        os.dup2(saved[0], 1)
        os.dup2(saved[1], 2)
        for fd in saved:
            os.close(fd)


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
class ChannelAgreement:
    """Two channel networks of one surface: the terrain's (D8 drainage area above a
    threshold) and the model's own (the cells of the highest discharge, as many
    as the terrain's network has, so the two sets have the same size)."""

    terrain: NDArray[np.bool_]
    model: NDArray[np.bool_]

    @property
    def jaccard(self) -> float | None:
        """Cells in both over cells in either; None when neither has any."""
        either = int((self.terrain | self.model).sum())
        return int((self.terrain & self.model).sum()) / either if either else None

    def text(self) -> str:
        if self.jaccard is None:
            return "channels: none (no cell drains enough area)"
        return (f"channels: the terrain's drainage (D8) and the model's discharge agree on "
                f"{100 * self.jaccard:.0f} % of their {int(self.terrain.sum())} cells each (Jaccard index)")


def channel_agreement(routing: Drainage, view: FileView, threshold: float | None = None) -> ChannelAgreement:
    """The terrain's channel network of ``routing`` against the model's own, on ``view``'s
    landscape: wet cells ranked by discharge, the first as many as the terrain's network has
    (fewer where fewer cells carry water)."""
    terrain = routing.channels(threshold)
    flow = discharge(view).ravel()
    count = min(int(terrain.sum()), int(np.count_nonzero(flow)))
    model = np.zeros(flow.size, dtype=bool)
    model[np.argsort(-flow, kind="stable")[:count]] = True
    return ChannelAgreement(terrain, model.reshape(terrain.shape))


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
