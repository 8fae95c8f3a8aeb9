"""Where a landscape came from: the grid of its terrain file, that file's
georeference and nodata, and the mirrored pad laid around it.

A landscape built from a heightmap holds heights in cell units (the model's
cell side is 1); :class:`SourceGrid` keeps what it takes to turn them back into
the file's units and to put every export on the file's grid again.
"""

from __future__ import annotations

import dataclasses
import json
from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray
from rasterio.crs import CRS

EDGES = ("open", "closed", "wrap")
"""What the edges of a landscape from a terrain file do.  ``open`` and
``closed`` lay a pad of mirrored terrain around the file's cells (the grid
itself wraps at all four edges, and the pad joins them without a cliff); at
``open`` edges the pad is an outlet that water, regolith and sediment leave
through, ``closed`` edges keep them in.  ``wrap`` takes the file as a
repeating tile."""
FORMER_EDGES = {"mirror": "closed"}
"""Names that landscape files written before open edges use."""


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
        """Raise ValueError unless a landscape of this size can lie on this grid."""
        if min(size_x, size_y) - 2 * self.pad < 1:
            raise ValueError(f"source_grid: a pad of {self.pad} cells leaves no cells of a "
                             f"{size_x} x {size_y} landscape")

    def to_text(self) -> NDArray[np.str_]:
        """The grid as JSON text, for a landscape file."""
        return np.array(json.dumps(dataclasses.asdict(self)))

    @classmethod
    def from_text(cls, text: NDArray[Any]) -> SourceGrid:
        """The grid that :meth:`to_text` wrote; ValueError for anything else."""
        try:
            fields = json.loads(str(text))
            fields["edges"] = FORMER_EDGES.get(fields.get("edges"), fields.get("edges"))
            grid = cls(**fields)
        except (TypeError, ValueError) as error:
            raise ValueError(f"not a source grid ({error})") from None
        if grid.edges not in EDGES or grid.pad < 0 or not grid.cell_size > 0 or not grid.vertical_scale > 0:
            raise ValueError(f"not a source grid: {fields}")
        transform = None if grid.transform is None else tuple(float(v) for v in grid.transform)
        if transform is not None and len(transform) != 6:
            raise ValueError(f"transform needs 6 coefficients, got {len(transform)}")
        return dataclasses.replace(grid, transform=transform)


def linear_units(crs: str | None) -> str:
    """Name of the linear unit of a coordinate system; "file units" when unknown."""
    if crs is None:
        return "file units"
    unit = CRS.from_wkt(crs).linear_units
    return str(unit) if unit and unit != "unknown" else "file units"
