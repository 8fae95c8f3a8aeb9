"""A landscape on a heightmap: heights in cell units, mirrored edges, soil and rock strata."""

from __future__ import annotations

import math
import warnings
from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np
from numpy.typing import ArrayLike
from rasterio.crs import CRS
from rasterio.fill import fillnodata

from ..errors import InvalidHeightsError, InvalidInputError
from ..inputs import CELL_UNITS_RANGE
from ..generate import STRATA_TYPES, soil_layers, soil_on_slopes
from ..source_grid import SourceGrid, canonical_edges
from ..state import Landscape
from .heightmap import FloatArray, Heightmap, check_cell_count

# Every column keeps at least this much of its lowest stratum (cell units),
# so that no process wears through the rock under the deepest valley.
BASEMENT_DEPTH = 2.0
# The river source depth of a landscape whose source_height is not given (cell units).
DEFAULT_SOURCE_DEPTH = 0.5


def from_heightmap(
    heightmap: Heightmap | ArrayLike,
    *,
    cell_size: float | None = None,
    vertical_scale: float = 1.0,
    edges: str | Mapping[str, str] = "open",
    pad_width: int | None = None,
    soil_depth: float | ArrayLike = 1.0,
    strata: Sequence[tuple[int, float]] | None = None,
    vegetation: float | ArrayLike = 0.5,
    water: float | ArrayLike = 0.0,
    river: bool = False,
    source_height: float | None = None,
) -> Landscape:
    """A landscape whose surface is ``heightmap`` (or a 2-D array in file orientation).

    Heights enter in cell units, height / ``cell_size`` * ``vertical_scale``.
    Cells without data are filled from the nearest cells with data (with a
    warning that counts them).  Thicknesses and depths are in the file's height
    units, as are arrays of the heightmap's shape in its orientation (rows north
    to south).  The soil's upper 35 % (at most 0.6 cell units) is topsoil; the
    last stratum reaches under every column, at least 2 cell units below the
    lowest rock surface.

    Parameters
    ----------
    heightmap : Heightmap or array_like
        The terrain, from :func:`read_heightmap` or a 2-D array [row, column].
    cell_size : float, optional
        Side of a cell in the file's units; default the file's (1 for files that
        carry none).
    vertical_scale : float
        Exaggeration of the heights in the model.
    edges : str or mapping
        ``"open"`` (default): a pad of mirrored terrain around the file through
        which water, regolith and sediment leave at every step of a run (the
        file's border row and column do, without a pad); ``"closed"``: the same
        pad, nothing leaves; ``"wrap"``: the heightmap is a tile that repeats.
        Each side may be open or closed on its own: ``{"south": "open",
        "north": "closed", ...}`` or ``"closed,south=open"`` (sides not named are
        open; see :func:`tellon_landscape.source_grid.canonical_edges`).
    pad_width : int, optional
        Cells of mirrored terrain on each side; default an eighth of the longer
        side, at least 8.  Exports crop the pad away.
    soil_depth : float or array_like
        Soil on flat ground, thinning to nothing on slopes of 0.6 and steeper
        when it is one number.
    strata : sequence of (int, float), optional
        Horizontal rock layers (rock type 0, 1 or 2, thickness) from the highest
        rock surface down; default six strata of types 0, 1, 0, 2, 1, 2 sharing
        the relief.
    vegetation : float or array_like
        Plant cover, 0 to 1, of the cells that have soil.
    water : float or array_like
        Starting water depth.
    river : bool
        Whether the river source and drain of :class:`Landscape` are on.
    source_height : float, optional
        Water depth held at the river source; default 0.5 cell units.

    Returns
    -------
    Landscape
        The landscape at step 0, carrying its ``source_grid`` (cell size,
        georeference, pad and edges) and ``nodata`` mask.

    Raises
    ------
    InvalidInputError
        For a wrong option, or a cell size and vertical scale that take the
        heights out of the magnitudes the model computes with.
    """
    source = heightmap if isinstance(heightmap, Heightmap) else Heightmap(np.asarray(heightmap))
    grid = _source_grid(source, cell_size, vertical_scale, edges, pad_width)
    name = source.name
    file_heights = _filled(source)
    surface = on_padded_grid(grid, in_cell_units(name, "heights", grid, source.to_grid(file_heights)))
    check_cell_count(name, surface.shape[1], surface.shape[0])

    depth = _soil_depth(name, source, grid, surface, soil_depth)
    topsoil, subsoil = soil_layers(depth)
    types, bedrock = _bedrock(name, grid, surface - depth, strata)
    cover = _cell_values(name, "vegetation", source, grid, vegetation, upper=1.0, in_heights=False)
    return Landscape(
        height=surface,
        bedrock=bedrock,
        bedrock_types=types,
        topsoil=topsoil,
        subsoil=subsoil,
        vegetation=np.where(depth > 0, cover, 0.0) if np.ndim(vegetation) == 0 else cover,
        water=_cell_values(name, "water", source, grid, water),
        river=river,
        source_height=DEFAULT_SOURCE_DEPTH if source_height is None
        else float(in_cell_units(name, "source_height", grid,
                                 _non_negative(name, "source_height", source_height))),
        source_grid=grid,
        nodata=None if source.nodata is None else np.pad(source.nodata.T, grid.pad),
    )


def _source_grid(source: Heightmap, cell_size: float | None, vertical_scale: float,
                 edges: str | Mapping[str, str], pad_width: int | None) -> SourceGrid:
    name = source.name
    sides = canonical_edges(edges)
    if cell_size is None and source.crs and CRS.from_wkt(source.crs).is_geographic:
        raise InvalidInputError(
            f"{name}: the grid is in degrees of longitude and latitude; give cell_size in metres "
            f"(or reproject the file)")
    size = _positive(name, "cell_size", cell_size if cell_size is not None else source.cell_size or 1.0)
    scale = _positive(name, "vertical_scale", vertical_scale)
    return SourceGrid(
        cell_size=size,
        vertical_scale=scale,
        edges=sides,
        pad=_pad_width(name, source, sides, pad_width),
        nodata_value=source.nodata_value,
        **_placement(source, None if cell_size is None else size),
    )


LOCAL_METRES = ('LOCAL_CS["local grid in metres",LOCAL_DATUM["local",0],UNIT["metre",1],'
                'AXIS["Easting",EAST],AXIS["Northing",NORTH]]')
"""The coordinate system given to a file without one whose cell size was given: a local grid in metres."""


def _placement(source: Heightmap, cell_size: float | None) -> dict[str, Any]:
    """The file's CRS and transform; for a file without a georeference whose
    ``cell_size`` was given, a local grid in metres with cells of that size,
    its south-west corner at (0, 0)."""
    if source.transform is not None or cell_size is None:
        return {"crs": source.crs, "transform": source.transform}
    rows = source.data.shape[0]
    return {"crs": source.crs or LOCAL_METRES, "transform": (cell_size, 0.0, 0.0, 0.0, -cell_size, rows * cell_size)}


def in_cell_units(name: str, what: str, grid: SourceGrid, values: ArrayLike) -> FloatArray:
    """Heights or depths in the file's units as cell units, refused when the
    cell size and vertical scale take them out of :data:`CELL_UNITS_RANGE`."""
    converted = grid.to_cell_units(values)
    low, high = CELL_UNITS_RANGE
    magnitude = np.abs(converted)
    bad = ~(magnitude <= high) | ((magnitude < low) & (converted != 0))
    if np.any(bad):
        index = np.unravel_index(np.argmax(bad), np.shape(bad))
        raise InvalidInputError(
            f"{name}: a cell size of {grid.cell_size:g} and a vertical scale of "
            f"{grid.vertical_scale:g} turn {what} of {np.asarray(values)[index]:g} into "
            f"{converted[index]:g} cell sides; the model takes magnitudes from {low:g} to "
            f"{high:g}, so give another cell size or vertical scale")
    return converted


def _positive(name: str, what: str, value: float) -> float:
    number = float(value)
    if not (math.isfinite(number) and number > 0):
        raise InvalidInputError(f"{name}: {what} must be a number > 0, got {value!r}")
    return number


def _non_negative(name: str, what: str, value: Any) -> FloatArray:
    values = np.asarray(value, dtype=np.float64)
    if not np.all(np.isfinite(values) & (values >= 0)):
        raise InvalidInputError(f"{name}: {what} must be finite and >= 0")
    return values


def _pad_width(name: str, source: Heightmap, edges: str, pad_width: int | None) -> int:
    widest = (min(source.rows, source.columns) - 1) // 2
    if edges == "wrap":
        if pad_width:
            raise InvalidInputError(f"{name}: pad_width applies to open and closed edges only")
        return 0
    if pad_width is None:
        return min(max(8, max(source.rows, source.columns) // 8), widest)
    if int(pad_width) != pad_width or not 0 <= pad_width <= widest:
        raise InvalidInputError(
            f"{name}: pad_width must be a whole number from 0 to {widest} for a "
            f"{source.columns} x {source.rows} heightmap, got {pad_width!r}")
    return int(pad_width)


def _filled(source: Heightmap) -> FloatArray:
    """The heights with every nodata cell filled from the nearest cells with data."""
    if source.nodata is None:
        return source.data
    missing = int(source.nodata.sum())
    if missing == source.data.size:
        raise InvalidHeightsError(f"{source.name}: no cell has a height (all are nodata)")
    valid = ~source.nodata
    search = float(max(source.rows, source.columns) * 2)
    heights = np.where(valid, source.data, 0.0)
    filled: FloatArray = fillnodata(heights, mask=valid, max_search_distance=search,
                                    smoothing_iterations=0)
    warnings.warn(f"{source.name}: {missing} cells without data filled from the nearest "
                  f"cells with data", stacklevel=3)
    return filled


def on_padded_grid(grid: SourceGrid, values: FloatArray) -> FloatArray:
    """A per-cell array of the file's cells ([x, y, ...]) with the pad of
    ``grid`` laid around it, mirrored as the terrain is."""
    for axis in (0, 1):
        values = _mirror_axis(values, grid.pad, axis)
    return values


def _mirror_axis(values: FloatArray, pad: int, axis: int) -> FloatArray:
    """Pad ``values`` by ``pad`` cells on both ends of ``axis`` so that the wrapped grid
    joins without a cliff.

    The two pads meet across the wrap and form one strip of 2 * pad cells.
    Its first quarter mirrors the terrain before the upper edge, its last
    quarter the terrain after the lower edge; between them a cosine blend
    passes from the one reflection to the other.
    """
    if pad == 0:
        return values
    n = values.shape[axis]
    k = np.arange(2 * pad)
    after_upper = np.take(values, n - 2 - k, axis=axis)
    before_lower = np.take(values, 2 * pad - k, axis=axis)
    mirrored = pad // 4
    t = np.clip((k - mirrored) / max(2 * pad - 1 - 2 * mirrored, 1), 0.0, 1.0)
    weight = (0.5 + 0.5 * np.cos(np.pi * t)).reshape((-1,) + (1,) * (values.ndim - 1 - axis))
    strip = weight * after_upper + (1 - weight) * before_lower
    lower, upper = np.split(strip, [pad], axis=axis)
    return np.concatenate([upper, values, lower], axis=axis)


def _cell_values(name: str, what: str, source: Heightmap, grid: SourceGrid, value: Any,
                 upper: float = math.inf, in_heights: bool = True) -> FloatArray:
    """A per-cell argument (one number or an array of the heightmap's shape) on the padded grid."""
    values = _non_negative(name, what, value)
    if values.ndim == 0:
        shape = (source.columns + 2 * grid.pad, source.rows + 2 * grid.pad)
        values = np.full(shape, float(values))
    elif values.shape == source.data.shape:
        values = on_padded_grid(grid, source.to_grid(values))
    else:
        raise InvalidInputError(f"{name}: {what} must be one number or an array of the "
                                f"heightmap's shape {source.data.shape}, got {values.shape}")
    if np.any(values > upper):
        raise InvalidInputError(f"{name}: {what} must be at most {upper:g}")
    return in_cell_units(name, what, grid, values) if in_heights else values


def _soil_depth(name: str, source: Heightmap, grid: SourceGrid, surface: FloatArray,
                soil_depth: Any) -> FloatArray:
    depth = _cell_values(name, "soil_depth", source, grid, soil_depth)
    if np.ndim(soil_depth) == 0:
        return soil_on_slopes(surface, float(depth.flat[0]))
    return depth


def _bedrock(name: str, grid: SourceGrid, rock_top: FloatArray,
             strata: Sequence[tuple[int, float]] | None) -> tuple[list[int], FloatArray]:
    """Types and per-column thicknesses of horizontal strata below ``rock_top``."""
    highest, lowest = float(rock_top.max()), float(rock_top.min())
    if strata is None:
        share = max(highest - lowest, 5.0) / (len(STRATA_TYPES) - 1)
        types, thickness = list(STRATA_TYPES), np.full(len(STRATA_TYPES), share)
    else:
        types, thickness = _checked_strata(name, grid, strata)
    tops = highest - np.concatenate([[0.0], np.cumsum(thickness)])
    datum = min(lowest - BASEMENT_DEPTH, float(tops[-1]))
    layers = [np.clip(np.minimum(rock_top, top) - max(bottom, datum), 0, None)
              for top, bottom in zip(tops[:-2], tops[1:-1])]
    layers.append(np.minimum(rock_top, tops[-2]) - datum)
    return types, np.stack(layers, axis=2)


def _checked_strata(name: str, grid: SourceGrid,
                    strata: Sequence[tuple[int, float]]) -> tuple[list[int], FloatArray]:
    try:
        pairs = [(kind, float(thickness)) for kind, thickness in strata]
    except (TypeError, ValueError):
        raise InvalidInputError(f"{name}: strata must be pairs (rock type, thickness)") from None
    if not pairs:
        raise InvalidInputError(f"{name}: strata must hold at least one layer")
    for kind, thickness in pairs:
        if kind not in (0, 1, 2) or not (math.isfinite(thickness) and thickness > 0):
            raise InvalidInputError(f"{name}: stratum ({kind!r}, {thickness:g}) needs rock type "
                                    f"0, 1 or 2 and a thickness > 0")
    types = [int(kind) for kind, _ in pairs]
    return types, in_cell_units(name, "strata", grid, np.array([t for _, t in pairs]))
