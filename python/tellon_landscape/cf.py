"""A landscape's arrays as the variables of a CF-conventions dataset.

The variables are what a researcher plots: dimensions ``(y, x)`` (rows first,
so that ``dataset.height.plot()`` draws the map the way the terrain file lies,
north up for a north-up raster) followed by ``component``,
``regolith_component``, ``direction`` or ``layer`` where an array has them;
``x`` and ``y`` the cell centres in the file's coordinate system; the mirrored
pad of a landscape built from a heightmap cropped away; every variable with
``units`` and ``long_name``, heights and thicknesses in the file's units; the
file's coordinate system as a CF grid mapping (``spatial_ref``, written by
rioxarray), which GDAL, QGIS and rioxarray read.  A landscape without a
source grid (a generated one) keeps cell indices and cell units.

The model's own state is in cell units on the padded grid in ``[x, y]``
order; :func:`view_is_state` says whether these variables hold it exactly.
"""

from __future__ import annotations

from typing import Any

import numpy as np
import xarray as xr
from numpy.typing import NDArray
from rasterio.crs import CRS

from .fields import (
    DEPTH_TIME,
    FIELDS,
    FLOW,
    LENGTH,
    MARK,
    SHARE,
    UNITS_IN_CELLS,
    VELOCITY,
    VOLUME,
)
from .source_grid import SourceGrid, linear_units
from .state import CELL_FIELDS, DIRECTIONS, REGOLITH_COMPONENTS, SOIL_COMPONENTS, Landscape

VARIABLES: dict[str, tuple[str, str]] = {field.name: (field.long_name, field.kind) for field in FIELDS}
"""Per state array: its long name and its kind of quantity."""

TRAILING_DIMS: dict[str, tuple[str, ...]] = {field.name: field.dims for field in FIELDS if field.dims}
"""Dimensions after the grid's of the state arrays that have them."""

CONVENTIONS = "CF-1.8"
GRID_MAPPING = "spatial_ref"
"""The variable of the coordinate system (the name rioxarray gives it)."""


def units(kind: str, grid: SourceGrid | None) -> tuple[float, str]:
    """(factor from cell units, unit name) of a kind of quantity on ``grid``."""
    if kind in (SHARE, MARK) or grid is None:
        return 1.0, UNITS_IN_CELLS[kind]
    unit, height, side = linear_units(grid.crs), grid.units_per_cell_height, grid.cell_size
    return {
        LENGTH: (height, unit),
        DEPTH_TIME: (height, f"{unit} model time"),
        VELOCITY: (side, f"{unit} / model time"),
        FLOW: (side * side * height, f"{unit}3 / model time"),
        VOLUME: (side * side * height, f"{unit}3"),
    }[kind]


def view_is_state(state: Landscape) -> bool:
    """True when the variables of :func:`state_variables` hold the state exactly
    (no pad to crop, no unit to convert)."""
    grid = state.source_grid
    return grid is None or (grid.pad == 0 and grid.cell_size == 1 and grid.vertical_scale == 1)


def on_view(grid: SourceGrid | None, array: NDArray[Any]) -> NDArray[Any]:
    """A per-cell ``[x, y, ...]`` array of the landscape as ``[y, x, ...]`` on the file's cells."""
    cropped = array if grid is None else grid.crop(array)
    return np.swapaxes(cropped, 0, 1)


def state_variables(state: Landscape) -> dict[str, xr.Variable]:
    """Every per-cell array of ``state`` (and its ``nodata`` mask) as a CF variable."""
    grid = state.source_grid
    variables = {}
    for name in CELL_FIELDS:
        long_name, kind = VARIABLES[name]
        factor, unit = units(kind, grid)
        trailing = TRAILING_DIMS.get(name, ())
        # Components, directions and layers ahead of the map's (y, x), as raster tools expect them.
        values = np.moveaxis(on_view(grid, getattr(state, name)), range(2, 2 + len(trailing)), range(len(trailing)))
        variables[name] = xr.Variable(
            (*trailing, "y", "x"),
            values * factor if factor != 1 else values,
            {"long_name": long_name, "units": unit},
        )
    if state.nodata is not None:
        variables["nodata"] = xr.Variable(
            ("y", "x"),
            on_view(grid, state.nodata).astype(np.int8),
            {"long_name": "cells the terrain file had no height for", "units": "1",
             "flag_values": np.array([0, 1], np.int8), "flag_meanings": "data no_data"},
        )  # fmt: skip
    return variables


def coordinates(state: Landscape) -> dict[str, xr.Variable]:
    """The cell centres ``x``, ``y`` (cell indices without a georeference) and
    the labels of the components, directions and bedrock layers."""
    return {**_cell_centres(state), **label_coordinates(state)}


def label_coordinates(state: Landscape) -> dict[str, xr.Variable]:
    """Labels of the trailing dimensions, and each layer's ``bedrock_type``."""
    return {
        "component": xr.Variable("component", list(SOIL_COMPONENTS), {"long_name": "soil component"}),
        "regolith_component": xr.Variable(
            "regolith_component", list(REGOLITH_COMPONENTS), {"long_name": "regolith component"}
        ),
        "direction": xr.Variable("direction", list(DIRECTIONS), {"long_name": "outflow direction"}),
        "layer": xr.Variable("layer", np.arange(state.n_layers), {"long_name": "bedrock layer, 0 uppermost",
                                                                  "units": "1"}),
        "bedrock_type": xr.Variable("layer", state.bedrock_types, {"long_name": "rock type of the layer",
                                                                   "units": "1"}),
    }


def state_dataset(state: Landscape) -> xr.Dataset:
    """``state`` as a CF Dataset over ``(..., y, x)``, with its grid mapping."""
    dataset = xr.Dataset(state_variables(state), coordinates(state))
    return with_grid_mapping(dataset, state.source_grid)


def time_coordinate(steps: Any, delta_t: float) -> xr.Variable:
    """Model time of ``steps`` (along ``step``): steps times ``delta_t``.  The
    model has no calendar, so the time is a dimensionless number, which CF
    readers take as it is (a unit of time would make them look for dates)."""
    time = np.asarray(steps, dtype=np.float64) * delta_t
    return xr.Variable("step", time, {"long_name": "model time (step times delta_t, no calendar)",
                                      "units": "1"})  # fmt: skip


def step_coordinate(steps: Any) -> xr.Variable:
    """The steps run so far, the dimension ``step``."""
    return xr.Variable("step", np.asarray(steps, dtype=np.int64), {"long_name": "time steps run", "units": "1"})


def with_grid_mapping(dataset: xr.Dataset, grid: SourceGrid | None) -> xr.Dataset:
    """``dataset`` with the CF grid mapping of ``grid``'s coordinate system and
    the affine transform of its file cells (none without a georeference)."""
    if grid is None or grid.crs is None or grid.transform is None:
        return dataset
    import rioxarray  # noqa: F401  (the .rio accessor)
    from affine import Affine

    mapped: xr.Dataset = dataset.rio.write_crs(grid.crs).rio.write_transform(Affine(*grid.transform))
    _name_grid_mapping(mapped)
    return mapped


def with_zarr_crs(dataset: xr.Dataset) -> xr.Dataset:
    """``dataset`` with its coordinate system also where GDAL's Zarr driver
    reads it (the attribute ``_CRS`` of each gridded variable), for writing
    to Zarr; unchanged without a grid mapping."""
    if GRID_MAPPING not in dataset.coords:
        return dataset
    wkt = {"wkt": dataset[GRID_MAPPING].attrs["crs_wkt"]}
    return dataset.assign({name: dataset[name].assign_attrs(_CRS=wkt) for name in _gridded(dataset)})


def _name_grid_mapping(dataset: xr.Dataset) -> None:
    """Every gridded variable of ``dataset`` names the grid mapping in its
    attributes (Zarr keeps no encoding of it) and among its coordinates, so
    that a plain ``xr.open_dataset`` makes the grid mapping a coordinate,
    where rioxarray looks for it."""
    for name in _gridded(dataset):
        variable = dataset[name]
        variable.encoding.pop("grid_mapping", None)
        variable.attrs["grid_mapping"] = GRID_MAPPING
        # The coordinates xarray lists by itself: those along dimensions of the variable.
        along = [str(c) for c, v in dataset.coords.items()
                 if c not in dataset.dims and c != GRID_MAPPING and set(v.dims) <= set(variable.dims)]
        variable.encoding["coordinates"] = " ".join([*sorted(along), GRID_MAPPING])


def _gridded(dataset: xr.Dataset) -> list[str]:
    return [str(name) for name, variable in dataset.data_vars.items() if {"y", "x"} <= set(variable.dims)]


def _cell_centres(state: Landscape) -> dict[str, xr.Variable]:
    grid = state.source_grid
    columns, rows = on_view(grid, state.height).shape[::-1]
    indices = {
        "x": xr.Variable("x", np.arange(columns), {"long_name": "cell index along x", "units": "1"}),
        "y": xr.Variable("y", np.arange(rows), {"long_name": "cell index along y (row)", "units": "1"}),
    }
    if grid is None or grid.transform is None:
        return indices
    a, b, c, d, e, f = grid.transform
    if b != 0 or d != 0:
        return indices  # rotated: the grid mapping's transform places the cells
    x, y = c + a * (np.arange(columns) + 0.5), f + e * (np.arange(rows) + 0.5)
    names = _axis_names(grid.crs)
    return {
        "x": xr.Variable("x", x, {"long_name": "x of cell centres", **names["x"], "axis": "X"}),
        "y": xr.Variable("y", y, {"long_name": "y of cell centres", **names["y"], "axis": "Y"}),
    }


def _axis_names(crs: str | None) -> dict[str, dict[str, str]]:
    """CF standard names and units of the axes of a coordinate system."""
    if crs is not None and CRS.from_wkt(crs).is_geographic:
        return {"x": {"standard_name": "longitude", "units": "degrees_east"},
                "y": {"standard_name": "latitude", "units": "degrees_north"}}
    unit = linear_units(crs)
    return {"x": {"standard_name": "projection_x_coordinate", "units": unit},
            "y": {"standard_name": "projection_y_coordinate", "units": unit}}  # fmt: skip
