"""A heightmap as read from a terrain file, in the file's own orientation and units."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np
import rasterio.errors
from numpy.typing import ArrayLike, NDArray
from rasterio.crs import CRS

from ..errors import InvalidHeightsError, InvalidInputError
from ..storage import MAX_CELLS

FloatArray = NDArray[np.float64]


@dataclass(eq=False)
class Heightmap:
    """Heights of a terrain file.

    The landscape is indexed [x, y] with x along the columns (east) and y along
    the rows (south), so :meth:`to_grid` is the transpose of ``data`` and
    :meth:`from_grid` turns a landscape array back.

    Parameters
    ----------
    data : array_like, (rows, columns)
        The heights as the file stores them: rows from north to south, columns
        from west to east.
    cell_size : float, optional
        Side of a cell in the file's horizontal units; None when the file does
        not say (PNG, RAW, npy).
    crs : str, optional
        The coordinate system: WKT, or anything rasterio takes, such as
        ``"EPSG:32633"``; None for a file without georeference.
    transform : tuple of six floats or affine.Affine, optional
        Affine coefficients a, b, c, d, e, f placing the grid on the earth.
    nodata : array_like of bool, (rows, columns), optional
        The cells without a value; None: every cell has one.
    nodata_value : float, optional
        The value the file used for cells without one.
    name : str
        Names the file in messages.

    Raises
    ------
    InvalidInputError
        For data that is not a 2-D array of heights, or a cell size, CRS,
        transform or nodata mask that does not fit it.
    """

    data: FloatArray
    cell_size: float | None = None
    crs: str | None = None
    transform: tuple[float, float, float, float, float, float] | None = None
    nodata: NDArray[np.bool_] | None = None
    nodata_value: float | None = None
    name: str = "heightmap"

    def __post_init__(self) -> None:
        self.data = np.asarray(self.data, dtype=np.float64)
        if self.data.ndim != 2 or 0 in self.data.shape:
            raise InvalidInputError(
                f"{self.name}: expected a 2-D array of heights (rows, columns), "
                f"got shape {self.data.shape}"
            )
        check_cell_count(self.name, *self.data.shape)
        if self.nodata is not None:
            self.nodata = np.asarray(self.nodata, dtype=bool)
            if self.nodata.shape != self.data.shape:
                raise InvalidInputError(
                    f"{self.name}: nodata mask of shape {self.nodata.shape} does not match "
                    f"the heights of shape {self.data.shape}"
                )
            if not self.nodata.any():
                self.nodata = None
        _check_finite(self.name, self.data, self.nodata)
        if self.crs is not None:
            self.crs = _wkt(self.name, self.crs)
        if self.transform is not None:
            self.transform = _coefficients(self.name, self.transform)
        if self.cell_size is not None and not (np.isfinite(self.cell_size) and self.cell_size > 0):
            raise InvalidInputError(f"{self.name}: cell size must be a number > 0, got {self.cell_size}")

    @property
    def rows(self) -> int:
        return int(self.data.shape[0])

    @property
    def columns(self) -> int:
        return int(self.data.shape[1])

    def to_grid(self, array: ArrayLike | None = None) -> FloatArray:
        """``array`` (by default the heights), in file orientation, as a landscape [x, y] array."""
        values = self.data if array is None else np.asarray(array, dtype=np.float64)
        return np.ascontiguousarray(values.T)

    @staticmethod
    def from_grid(grid: NDArray[Any]) -> NDArray[Any]:
        """A landscape [x, y] array in file orientation [row, column]."""
        return np.ascontiguousarray(np.swapaxes(grid, 0, 1))


def _coefficients(name: str, transform: Any) -> tuple[float, float, float, float, float, float]:
    """The six coefficients a, b, c, d, e, f of an affine transform (an ``Affine`` or a sequence)."""
    values = tuple(float(v) for v in tuple(transform)[:6])
    if len(values) != 6:
        raise InvalidInputError(f"{name}: a transform has 6 coefficients a, b, c, d, e, f, got {transform!r}")
    return values


def _wkt(name: str, crs: Any) -> str:
    try:
        return str(CRS.from_user_input(crs).to_wkt())
    except rasterio.errors.CRSError as error:
        raise InvalidInputError(f"{name}: unknown coordinate system {crs!r} ({error})") from None


def _check_finite(name: str, data: FloatArray, nodata: NDArray[np.bool_] | None) -> None:
    bad = ~np.isfinite(data)
    if nodata is not None:
        bad &= ~nodata
    count = int(np.count_nonzero(bad))
    if count:
        raise InvalidHeightsError(
            f"{name}: {count} cells hold NaN or infinity outside the nodata mask; "
            f"mark them as nodata or give them heights"
        )


def check_cell_count(name: str, rows: int, columns: int) -> None:
    """Raise :class:`InvalidHeightsError` for a grid erode cannot take."""
    if rows * columns >= MAX_CELLS:
        raise InvalidHeightsError(
            f"{name}: {columns} x {rows} = {rows * columns} cells is too large; "
            f"erode takes grids of fewer than 2**30 cells"
        )
