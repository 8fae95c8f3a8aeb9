"""Where water and sediment leave a landscape, the sea it runs into, and the
rain, uplift and evaporation of a run, given in the units of its terrain file.

A landscape from a terrain file holds heights in cell units; what a user gives
here is in the file's units and on the file's grid (rows north to south, as
the file stores them).  :func:`hydrology_actions` turns it into the per-step
actions of a run (:class:`tellon_landscape.actions.Actions`), in cell units on
the landscape's grid, pad included.
"""

from __future__ import annotations

import dataclasses
from collections.abc import Sequence
from pathlib import Path
from typing import Any

import numpy as np
import rasterio
from numpy.typing import ArrayLike, NDArray
from rasterio.transform import Affine, rowcol

from .actions import Actions
from .errors import HeightmapFileError, InvalidInputError
from .source_grid import SourceGrid
from .state import FloatArray, Landscape
from .terrain.build import in_cell_units, on_padded_grid

BoolArray = NDArray[np.bool_]
Point = tuple[float, float]


def outlet_cells(land: Landscape, outlets: ArrayLike | Sequence[Point]) -> BoolArray:
    """``outlets`` as a mask of the landscape's cells.

    A boolean mask is of the file's (rows, columns) in its orientation (the
    pad around it stays as the edges have it), or of (size_x, size_y) for a
    landscape not made from a file; points are (x, y) in the file's
    coordinates: easting and northing for a georeferenced file, else column
    and row (cells for a landscape not made from a file)."""
    given = np.asarray(outlets)
    grid = land.source_grid or SourceGrid()
    mask = np.zeros((land.size_x, land.size_y), dtype=bool)
    if given.dtype == bool:
        mask[_file_cells(land)] = _on_landscape_grid(land, "outlets", "a mask", given)
        return mask
    if given.ndim != 2 or given.shape[1] != 2 or given.dtype.kind not in "fiu" or not np.isfinite(given).all():
        raise InvalidInputError(f"outlets: expected a boolean mask or (x, y) points, got {given.dtype} "
                                f"values of shape {given.shape}")
    rows, columns = file_shape(land)
    for x, y in given:
        row, column = _file_cell(grid, float(x), float(y))
        if not (0 <= row < rows and 0 <= column < columns):
            raise InvalidInputError(f"outlets: point ({x:g}, {y:g}) lies outside the file's "
                                    f"{columns} x {rows} cells")
        mask[column + grid.pad, row + grid.pad] = True
    return mask


def file_shape(land: Landscape) -> tuple[int, int]:
    """(rows, columns) of the arrays given for a landscape: its file's grid, or
    (size_x, size_y) for a landscape not made from a file."""
    grid = land.source_grid
    if grid is None:
        return land.size_x, land.size_y
    return land.size_y - 2 * grid.pad, land.size_x - 2 * grid.pad


def on_file_grid(land: Landscape, cells: BoolArray) -> BoolArray:
    """A mask of ``land``'s cells ([x, y], pad included) as the array of
    :func:`file_shape` that gives it (the pad left out)."""
    inside = cells[_file_cells(land)]
    return inside if land.source_grid is None else np.ascontiguousarray(inside.T)


def _file_cells(land: Landscape) -> tuple[slice, slice]:
    pad = 0 if land.source_grid is None else land.source_grid.pad
    return slice(pad, land.size_x - pad), slice(pad, land.size_y - pad)


def _on_landscape_grid(land: Landscape, name: str, what: str, given: NDArray[Any]) -> NDArray[Any]:
    """An array of :func:`file_shape` as the landscape's [x, y] array of the file's cells."""
    if given.shape != file_shape(land):
        order = "(rows, columns)" if land.source_grid is not None else "(size_x, size_y)"
        raise InvalidInputError(f"{name}: {what} needs the shape {file_shape(land)} = {order}, got {given.shape}")
    return given if land.source_grid is None else np.ascontiguousarray(given.T)


def _file_cell(grid: SourceGrid, x: float, y: float) -> tuple[int, int]:
    """Row and column of the file cell holding the point (x, y)."""
    if grid.transform is None:
        return int(np.floor(y + 0.5)), int(np.floor(x + 0.5))
    row, column = rowcol(Affine(*grid.transform), x, y)
    return int(row), int(column)


def hydrology_actions(
    land: Landscape,
    *,
    rain: ArrayLike | None = None,
    uplift: ArrayLike | None = None,
    evaporation: ArrayLike | None = None,
    outlets: ArrayLike | Sequence[Point] | None = None,
    base_level: bool = False,
    sea_level: float | None = None,
    protect: ArrayLike | None = None,
    on_pad: bool = False,
) -> Actions:
    """The per-step actions of a run on ``land``.

    ``rain``, ``uplift`` and ``evaporation`` are depths per step in the file's
    height units, each one number or an array of the file's (rows, columns)
    (or of the landscape's (size_x, size_y)); ``outlets`` adds cells of your
    own to the open edges' outlets (see :func:`outlet_cells`);
    ``base_level=True`` holds the surface of every outlet cell at its starting
    height; ``sea_level`` is a height in the file's units up to which the
    cells below it are kept filled with water.  ``protect``, a boolean mask
    of the file's (rows, columns) (or of the landscape's (size_x, size_y)),
    holds the surface of its cells that are not outlets at their starting
    height, as the base level holds the outlets: erosion and deposition never
    change them (see :class:`tellon_landscape.holding.HeldSurface`).

    Rain, evaporation and the sea act on the file's cells only, so that what
    the pad's outlets let go is water that crossed the file's border;
    ``on_pad=True`` lets them act on the mirrored pad too.  A cell is either
    sea or outlet: the sea never fills an outlet cell.  Uplift raises the pad
    with the file, as the terrain there mirrors it."""
    grid = land.source_grid or SourceGrid()
    mask = _all_outlets(land, outlets)
    if base_level and mask is None:
        raise InvalidInputError("base_level: needs outlet cells (open edges or outlets=)")
    held = _held_cells(land, mask if base_level else None, protect, mask)
    given: dict[str, Any] = {
        "rain": _depths(land, "rain", rain, on_pad),
        "uplift": _depths(land, "uplift", uplift, on_pad=True),
        "evaporation": _depths(land, "evaporation", evaporation, on_pad),
        "outlets": mask,
        "base_level": None if held is None else np.where(held, land.height, np.nan),
        "sea_level": None if sea_level is None else _sea(land, float(in_cell_units(
            "sea_level", "a height", grid, _finite("sea_level", sea_level))), mask, on_pad),
    }
    return Actions.checked(land, **{name: value for name, value in given.items() if value is not None})


def _held_cells(land: Landscape, outlets_held: BoolArray | None, protect: ArrayLike | None,
                outlets: BoolArray | None) -> BoolArray | None:
    """The cells a run holds at their starting height: the outlets of a base level and
    the protected cells that are not outlets; None for none."""
    if protect is None:
        return outlets_held
    given = np.asarray(protect)
    if given.dtype != bool:
        raise InvalidInputError(f"protect: expected a boolean mask, got {given.dtype} values")
    protected = np.zeros((land.size_x, land.size_y), dtype=bool)
    protected[_file_cells(land)] = _on_landscape_grid(land, "protect", "a mask", given)
    if outlets is not None:
        protected &= ~outlets
    return protected if outlets_held is None else protected | outlets_held


def file_cells(land: Landscape) -> BoolArray:
    """The cells of ``land`` that lie on its file's grid: all but the pad."""
    inside = np.zeros((land.size_x, land.size_y), dtype=bool)
    inside[_file_cells(land)] = True
    return inside


def _forced_cells(land: Landscape, on_pad: bool) -> BoolArray | None:
    """The cells forcing acts on; None for all of them."""
    if on_pad or land.source_grid is None or land.source_grid.pad == 0:
        return None
    return file_cells(land)


def _sea(land: Landscape, level: float, outlets: BoolArray | None, on_pad: bool) -> float | FloatArray:
    """The sea level of every cell: ``level`` where forcing acts and no outlet is, NaN elsewhere."""
    forced = _forced_cells(land, on_pad)
    if forced is None and outlets is None:
        return level
    sea = np.ones((land.size_x, land.size_y), dtype=bool) if forced is None else forced
    if outlets is not None:
        sea &= ~outlets
    return np.where(sea, level, np.nan)


def _all_outlets(land: Landscape, outlets: ArrayLike | Sequence[Point] | None) -> BoolArray | None:
    edges = land.edge_outlets()
    own = None if outlets is None else outlet_cells(land, outlets)
    if edges is None or own is None:
        return edges if own is None else own
    combined: BoolArray = edges | own
    return combined


def _finite(name: str, value: Any) -> float:
    try:
        number = float(value)
    except (TypeError, ValueError):
        raise InvalidInputError(f"{name}: expected a number, got {value!r}") from None
    if not np.isfinite(number):
        raise InvalidInputError(f"{name}: expected a finite number, got {value!r}")
    return number


def _depths(land: Landscape, name: str, value: ArrayLike | None, on_pad: bool) -> FloatArray | None:
    """Depths per step in the file's units as cell units on the landscape's
    grid: a map mirrored into the pad, as the terrain is, with ``on_pad``;
    none in the pad without."""
    if value is None:
        return None
    grid = land.source_grid or SourceGrid()
    given = np.asarray(value)
    if given.dtype.kind not in "fiu":
        raise InvalidInputError(f"{name}: expected real numbers, got {given.dtype} values")
    values = given.astype(np.float64)
    bad = ~np.isfinite(values) | (values < 0)
    if bad.any():
        raise InvalidInputError(f"{name}: expected finite depths >= 0 per step, got {values[bad].flat[0]:g}")
    if values.ndim:
        values = on_padded_grid(grid, _on_landscape_grid(land, name, "a map", values))
    depths = in_cell_units(name, "a depth", grid, values)
    forced = _forced_cells(land, on_pad)
    return depths if forced is None else np.where(forced, depths, 0.0)


def read_map(path: Path, land: Landscape, name: str) -> FloatArray:
    """A map of ``land``'s file grid (a precipitation or uplift raster) as (rows,
    columns) in the file's units; checked for shape, georeference and finite
    values >= 0.  ``name`` names the option in messages."""
    grid = land.source_grid or SourceGrid()
    rows, columns = file_shape(land)
    try:
        with rasterio.open(path) as source:
            values = source.read(1, masked=True)
            crs, transform = source.crs, source.transform
    except rasterio.errors.RasterioIOError as error:
        raise HeightmapFileError(f"{name} {path}: cannot be read as a raster ({error})") from None
    if values.shape != (rows, columns):
        raise InvalidInputError(f"{name} {path}: {values.shape[1]} x {values.shape[0]} cells, the terrain "
                                f"has {columns} x {rows}")
    if grid.crs is not None and crs is not None and crs != rasterio.crs.CRS.from_wkt(grid.crs):
        raise InvalidInputError(f"{name} {path}: coordinate system {crs} is not the terrain's")
    if grid.transform is not None and not transform.almost_equals(Affine(*grid.transform)):
        raise InvalidInputError(f"{name} {path}: its cells do not lie on the terrain's cells "
                                f"(transform {tuple(transform)[:6]})")
    data = np.ma.filled(values.astype(np.float64), np.nan)
    bad = ~np.isfinite(data) | (data < 0)
    if bad.any():
        row, column = np.argwhere(bad)[0]
        raise InvalidInputError(f"{name} {path}: {int(bad.sum())} cells are not finite values >= 0 "
                                f"(first at row {row}, column {column}: {data[row, column]:g})")
    return data
