"""Where a landscape came from: the grid of its terrain file, that file's
georeference and nodata, and the mirrored pad laid around it.

A landscape built from a heightmap holds heights in cell units (the model's
cell side is 1); :class:`SourceGrid` keeps what it takes to turn them back into
the file's units and to put every export on the file's grid again.
"""

from __future__ import annotations

import dataclasses
import json
import math
import re
from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray
from rasterio.crs import CRS
from rasterio.errors import CRSError

from .errors import InvalidInputError

EDGES = ("open", "closed", "wrap")
"""What the edges of a landscape from a terrain file do.  ``open`` and
``closed`` lay a pad of mirrored terrain around the file's cells (the grid
itself wraps at all four edges, and the pad joins them without a cliff); at
``open`` edges the pad is an outlet that water, regolith and sediment leave
through, ``closed`` edges keep them in; each side may be open or closed
on its own (see :func:`canonical_edges`).  ``wrap`` takes the file as a
repeating tile."""
FORMER_EDGES = {"mirror": "closed"}
"""Names that landscape files written before open edges use."""
SIDES = ("north", "east", "south", "west")
MAX_PAD = 2**31
"""Pads of this many cells or more are refused (no grid the model takes has room for them)."""
"""The sides of a terrain file's grid: north is its first row, west its first column."""
SIDE_EDGES = ("open", "closed")
"""What one side may do on its own; ``wrap`` takes all four sides alike."""


def canonical_edges(edges: str | Mapping[str, str]) -> str:
    """``edges`` as a landscape keeps them: one of :data:`EDGES` for all sides alike,
    or ``"north=...,east=...,south=...,west=..."`` when the sides differ.

    ``edges`` is one of :data:`EDGES`; a mapping from sides (:data:`SIDES`) to
    ``"open"`` or ``"closed"``; or text of comma-separated items, each ``side=what``
    or one bare word for the sides not named (four bare words are north, east,
    south and west).  Sides not named are open.  InvalidInputError names what
    cannot be taken."""
    sides = _side_edges(edges)
    kinds = set(sides.values())
    if len(kinds) == 1:
        return kinds.pop()
    return ",".join(f"{side}={sides[side]}" for side in SIDES)


def describe_edges(edges: str) -> str:
    """Canonical ``edges`` in words: "open edges", or "edges north closed, east open, ..."."""
    if "=" not in edges:
        return f"{edges} edges"
    return "edges " + ", ".join(f"{side} {what}" for side, what in _side_edges(edges).items())


def _side_edges(edges: str | Mapping[str, str]) -> dict[str, str]:
    if isinstance(edges, Mapping):
        given = {str(side): what for side, what in edges.items()}
    elif isinstance(edges, str):
        given = _parsed_edges(edges)
    else:
        raise InvalidInputError(f"edges: expected text or a mapping of sides, got {type(edges).__name__}")
    unknown = sorted(set(given) - set(SIDES) - {""})
    if unknown:
        raise InvalidInputError(f"edges: {unknown[0]!r} is not a side; the sides are {', '.join(SIDES)}")
    default = given.pop("", "open")
    sides = {side: given.get(side, default) for side in SIDES}
    if "wrap" in sides.values():
        if set(sides.values()) != {"wrap"}:
            raise InvalidInputError("edges: wrap takes all four sides alike (the file is a repeating tile)")
        return sides
    bad = next((what for what in sides.values() if what not in SIDE_EDGES), None)
    if bad is not None:
        raise InvalidInputError(f"edges: expected {', '.join(map(repr, EDGES))}, or open or closed per side, "
                                f"got {bad!r}")
    return sides


def _parsed_edges(text: str) -> dict[str, str]:
    """``"open"``, ``"closed,south=open"`` or ``"closed,closed,open,closed"`` as side -> what
    ("" for the sides not named)."""
    items = [item.strip() for item in text.split(",")]
    bare = [item for item in items if "=" not in item]
    if len(bare) == len(SIDES) == len(items):
        return dict(zip(SIDES, bare))
    if len(bare) > 1:
        raise InvalidInputError(f"edges: one word for all sides, four for north, east, south and west, "
                                f"or side=what items, got {text!r}")
    named = dict(item.split("=", 1) for item in items if "=" in item)
    sides = {side.strip(): what.strip() for side, what in named.items()}
    return {**sides, **({"": bare[0]} if bare else {})}


@dataclass(frozen=True)
class SourceGrid:
    """The file grid behind a landscape.

    ``cell_size`` is the side of a cell in the file's horizontal units and
    ``vertical_scale`` the exaggeration applied on the way in: a height h of the
    file becomes h / cell_size * vertical_scale in the landscape.  ``pad`` cells
    of mirrored terrain surround the file's cells on every side when ``edges``
    is ``"open"`` or ``"closed"`` (see :data:`EDGES`).  ``crs`` (WKT) and ``transform`` (the affine coefficients
    a, b, c, d, e, f) place the file's grid on the earth, ``None`` when it had
    no georeference; ``nodata_value`` is the value the file used for cells
    without data (the landscape's ``nodata`` mask says which ones).
    """

    cell_size: float = 1.0
    vertical_scale: float = 1.0
    edges: str = "wrap"
    pad: int = 0
    crs: str | None = None
    transform: tuple[float, float, float, float, float, float] | None = None
    nodata_value: float | None = None

    @property
    def wraps(self) -> bool:
        """True when the landscape's grid is the file's grid, seams included."""
        return self.edges == "wrap"

    @property
    def sides(self) -> dict[str, str]:
        """What each side (:data:`SIDES`) does: open, closed, or all four wrap."""
        return _side_edges(self.edges)

    def outlet_ring(self, size_x: int, size_y: int) -> NDArray[np.bool_] | None:
        """The outlet cells of the open sides of a landscape of ``size_x`` x ``size_y``
        cells on this grid: the pad strip of each open side, or the file's border
        row or column when there is no pad; None when no side is open."""
        open_sides = [side for side, what in self.sides.items() if what == "open"]
        if not open_sides:
            return None
        width = max(self.pad, 1)
        outlets = np.zeros((size_x, size_y), dtype=bool)  # [x, y]: x east, y south
        strips = {"north": (slice(None), slice(0, width)), "south": (slice(None), slice(size_y - width, None)),
                  "west": (slice(0, width), slice(None)), "east": (slice(size_x - width, None), slice(None))}
        for side in open_sides:
            outlets[strips[side]] = True
        return outlets

    @property
    def units_per_cell_height(self) -> float:
        """File height units per landscape height unit."""
        return self.cell_size / self.vertical_scale

    def to_file_units(self, heights: ArrayLike) -> NDArray[np.float64]:
        """Heights or thicknesses of the landscape in the file's units."""
        return np.asarray(heights, dtype=np.float64) * self.units_per_cell_height

    def to_cell_units(self, heights: ArrayLike) -> NDArray[np.float64]:
        """Heights or thicknesses in the file's units as landscape heights."""
        return np.asarray(heights, dtype=np.float64) / self.units_per_cell_height

    def crop(self, grid: NDArray[Any]) -> NDArray[Any]:
        """The file's cells of a per-cell array of the landscape ([x, y, ...])."""
        if self.pad == 0:
            return grid
        return grid[self.pad : grid.shape[0] - self.pad, self.pad : grid.shape[1] - self.pad]

    def check_fits(self, size_x: int, size_y: int) -> None:
        """Raise InvalidInputError unless a landscape of this size can lie on this grid."""
        if min(size_x, size_y) - 2 * self.pad < 1:
            raise InvalidInputError(f"source_grid: a pad of {self.pad} cells leaves no cells of a "
                                    f"{size_x} x {size_y} landscape")

    def to_text(self) -> NDArray[np.str_]:
        """The grid as JSON text, for a landscape file."""
        return np.array(json.dumps(dataclasses.asdict(self)))

    @classmethod
    def from_text(cls, text: NDArray[Any]) -> SourceGrid:
        """The grid that :meth:`to_text` wrote; InvalidInputError, in one line, for anything else."""
        try:
            fields: Any = json.loads(str(text))
            if not isinstance(fields, dict):
                raise ValueError(f"JSON {type(fields).__name__}, not an object")
            edges = fields.get("edges")
            fields["edges"] = FORMER_EDGES.get(edges, edges) if isinstance(edges, str) else edges
            grid = cls(**fields)
        except (TypeError, ValueError, RecursionError) as error:
            raise InvalidInputError(f"not a source grid ({_shortened(str(error))})") from None
        problem = _problem(grid)
        if problem:
            raise InvalidInputError(f"not a source grid: {problem}")
        transform: Any = None if grid.transform is None else tuple(float(v) for v in grid.transform)
        return dataclasses.replace(grid, transform=transform)


def _problem(grid: SourceGrid) -> str | None:
    """What is wrong with a grid read from a file, or None."""
    for name in ("cell_size", "vertical_scale"):
        value = getattr(grid, name)
        if not (_is_real(value) and math.isfinite(value) and value > 0):
            return f"{name} is {_shortened(repr(value))}, expected a finite number > 0"
    if isinstance(grid.pad, bool) or not isinstance(grid.pad, int) or not 0 <= grid.pad < MAX_PAD:
        return f"pad is {_shortened(repr(grid.pad))}, expected a whole number from 0 to {MAX_PAD - 1}"
    if not _is_canonical(grid.edges):
        return f"edges is {_shortened(repr(grid.edges))}, expected one of {', '.join(map(repr, EDGES))} or sides"
    if grid.nodata_value is not None and not _is_real(grid.nodata_value):
        return f"nodata_value is {_shortened(repr(grid.nodata_value))}, expected a number"
    if grid.transform is not None:
        coefficients = grid.transform
        if not (isinstance(coefficients, list) and len(coefficients) == 6
                and all(_is_real(v) and math.isfinite(v) for v in coefficients)
                and coefficients[0] * coefficients[4] - coefficients[1] * coefficients[3] != 0):
            return f"transform is {_shortened(repr(coefficients))}, expected 6 finite coefficients of an invertible map"
    if grid.crs is not None:
        return _crs_problem(grid.crs)
    return None


def _crs_problem(crs: Any) -> str | None:
    try:
        if isinstance(crs, str):
            CRS.from_wkt(crs)
            return None
    except CRSError:
        pass
    return f"crs is {_shortened(repr(crs))}, expected the WKT of a coordinate system"


def _is_real(value: Any) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _shortened(text: str, most: int = 60) -> str:
    return text if len(text) <= most else text[: most - 3] + "..."


def _is_canonical(edges: Any) -> bool:
    if not isinstance(edges, str):
        return False
    try:
        return canonical_edges(edges) == edges
    except InvalidInputError:
        return False


def linear_units(crs: str | None) -> str:
    """Name of the linear unit of a coordinate system; "file units" when unknown."""
    if crs is None:
        return "file units"
    unit = CRS.from_wkt(crs).linear_units
    if unit == "unknown":   # a local grid names its unit in its own words
        local = re.match(r'\s*LOCAL_CS\[.*?UNIT\["([^"]+)"', crs)
        unit = local.group(1) if local else unit
    return str(unit) if unit and unit != "unknown" else "file units"
