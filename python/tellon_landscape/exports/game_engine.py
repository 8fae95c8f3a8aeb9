"""The engine grid: a heightmap and its maps as a square of the sides a game engine takes.

Most engines take square heightmaps of 2**n + 1 vertices a side (Unity, the
terrain plugins of Godot); Unreal's landscapes have components x sections x
quads + 1 (505, 1009, 2017, 4033, 8129 are the sizes it recommends); see
:data:`ENGINES`.  A landscape
that wraps and has 2**n cells a side becomes a seamless tile as it is, by
repeating its first row and column after its last.  Every other grid is
resampled onto the square with rasterio (bilinear or cubic); with
``fit="pad"`` its shorter side is first continued by its own mirror image to
a square.  Heights keep their range: resampled values are clamped into it,
and the vertices nearest to the highest and the lowest cell take their heights.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np
from affine import Affine
from numpy.typing import NDArray
from rasterio.warp import Resampling, reproject

from ..errors import InvalidInputError

RESAMPLING = ("bilinear", "cubic")
FITS = ("resample", "pad")
MAX_SIDE = 2**13 + 1
WRAP_MARGIN = 2
"""Cells of the opposite edge a wrapping grid is continued by, for the resampling kernels."""
_CRS = "EPSG:3857"  # source and target share it: the warp only resamples


def _powers_of_two_plus_one(low: int, high: int) -> tuple[int, ...]:
    return tuple(2**n + 1 for n in range(1, 14) if low <= 2**n + 1 <= high)


@dataclass(frozen=True)
class GameEngine:
    """The heightmap sides a game engine takes: ``sides`` are all it takes,
    ``preferred`` those it recommends (the shortest fitting one is chosen)."""

    name: str
    rule: str
    sides: tuple[int, ...]
    preferred: tuple[int, ...]

    def is_side(self, side: int) -> bool:
        return side in self.sides

    def side_for(self, length: int) -> int:
        """The shortest preferred side of at least ``length`` vertices (the longest there is, beyond)."""
        return next((side for side in self.preferred if side >= length), self.preferred[-1])


def _unreal_sides() -> tuple[int, ...]:
    """Components (1 to 32 a side) x sections (1 or 2 a side) x quads of a section, + 1."""
    return tuple(sorted({c * s * q + 1 for c in range(1, 33) for s in (1, 2) for q in UNREAL_QUADS}))


UNREAL_QUADS = (7, 15, 31, 63, 127, 255)
"""Quads a side of one section of an Unreal landscape component may have."""
ENGINES = {
    "any": GameEngine("any", "2^n+1", _powers_of_two_plus_one(3, MAX_SIDE), _powers_of_two_plus_one(3, MAX_SIDE)),
    "unity": GameEngine("unity", "2^n+1 from 33 to 4097", _powers_of_two_plus_one(33, 4097),
                        _powers_of_two_plus_one(33, 4097)),
    "unreal": GameEngine("unreal", "components x sections x quads + 1 (127, 253, 505, 1009, 2017, 4033, 8129, ...)",
                         _unreal_sides(), (127, 253, 505, 1009, 2017, 4033, 8129)),
    "godot": GameEngine("godot", "2^n+1 from 65 to 4097 (the HTerrain plugin's sizes)",
                        _powers_of_two_plus_one(65, 4097), _powers_of_two_plus_one(65, 4097)),
}
"""The engines whose sizes an export can take; "any" is the 2^n+1 that most engines and
terrain tools take."""


def is_engine_side(side: int, engine: str = "any") -> bool:
    """True for a side that ``engine`` takes (2**n + 1, n >= 1, for "any")."""
    return ENGINES[engine].is_side(side)


def engine_side(length: int, engine: str = "any") -> int:
    """The shortest side ``engine`` prefers that is at least ``length``."""
    return ENGINES[engine].side_for(length)


def unreal_layout(side: int) -> dict[str, int]:
    """Components a side, sections a side of each and quads a side of each section of an Unreal
    landscape of ``side`` vertices: the fewest components, then the most quads per section."""
    quads = side - 1
    for components in range(1, 33):
        for sections in (2, 1):
            for per_section in reversed(UNREAL_QUADS):
                if components * sections * per_section == quads:
                    return {"components": components, "sections_per_component": sections,
                            "quads_per_section": per_section}
    raise ValueError(f"{side} is not a side of an Unreal landscape")


@dataclass(frozen=True)
class EngineSettings:
    """What the engine exports ask for (see :func:`tellon_landscape.export`)."""

    size: int | None = None
    resampling: str = "bilinear"
    fit: str = "resample"
    tiles: int = 1
    raw_south_first: bool = False
    engine: str = "any"

    @classmethod
    def checked(cls, engine_size: bool | int, resampling: str, fit: str, tiles: int,
                raw_south_first: bool, engine: str | None = None) -> EngineSettings | None:
        """The settings, or None for exports on the file's grid; InvalidInputError naming the argument.
        Naming an ``engine`` asks for its sizes even without ``engine_size``."""
        if engine is not None and engine not in ENGINES:
            raise InvalidInputError(f"engine: expected one of {', '.join(ENGINES)}, got {engine!r}")
        target = engine or "any"
        if resampling not in RESAMPLING:
            raise InvalidInputError(f"resampling: expected one of {', '.join(RESAMPLING)}, got {resampling!r}")
        if fit not in FITS:
            raise InvalidInputError(f"fit: expected one of {', '.join(FITS)}, got {fit!r}")
        if isinstance(tiles, bool) or not isinstance(tiles, int | np.integer) or not 1 <= tiles <= 64:
            raise InvalidInputError(f"tiles: expected a whole number from 1 to 64, got {tiles!r}")
        size = _checked_size(engine_size, target)
        if size is False and tiles == 1 and engine is None:
            return None
        return cls(None if size is True or size is False else size, resampling, fit, int(tiles),
                   bool(raw_south_first), target)


def _checked_size(engine_size: Any, engine: str) -> bool | int:
    if isinstance(engine_size, bool | np.bool_):
        return bool(engine_size)
    if isinstance(engine_size, int | np.integer) and is_engine_side(int(engine_size), engine):
        return int(engine_size)
    if engine == "any":
        raise InvalidInputError(f"engine_size: expected True, False or 2**n + 1 from 3 to {MAX_SIDE}, "
                                f"got {engine_size!r}")
    raise InvalidInputError(f"engine_size: expected True, False or a side {engine} takes "
                            f"({ENGINES[engine].rule}), got {engine_size!r}")


@dataclass(frozen=True)
class EngineGrid:
    """How a file grid of ``rows`` x ``columns`` cells becomes the engine's
    square of ``side`` vertices, cut into ``tiles`` x ``tiles`` tiles of
    ``tile_side`` vertices that share their edge rows and columns."""

    rows: int
    columns: int
    cell_size: float
    wraps: bool
    settings: EngineSettings
    tile_side: int

    @classmethod
    def plan(cls, shape: tuple[int, int], cell_size: float, wraps: bool,
             settings: EngineSettings) -> EngineGrid:
        rows, columns = shape
        longest = max(rows, columns) + wraps
        tiles = settings.tiles
        tile_side = settings.size or engine_side(-(-(longest - 1) // tiles) + 1, settings.engine)
        return cls(rows, columns, cell_size, wraps, settings, tile_side)

    @property
    def side(self) -> int:
        return self.settings.tiles * (self.tile_side - 1) + 1

    @property
    def source_shape(self) -> tuple[int, int]:
        """Vertices per column and row of the grid that is resampled (closed, squared)."""
        rows, columns = self.rows + self.wraps, self.columns + self.wraps
        if self.padded:
            rows = columns = max(rows, columns)
        return max(rows, 2), max(columns, 2)

    @property
    def padded(self) -> bool:
        return self.settings.fit == "pad" and not self.wraps

    @property
    def exact(self) -> bool:
        """True when the engine map is the file grid (closed across the wrap), not resampled."""
        rows, columns = self.rows + self.wraps, self.columns + self.wraps
        return rows == columns == self.side and (self.wraps or not self.padded)

    @property
    def resampling(self) -> str | None:
        return None if self.exact else self.settings.resampling

    @property
    def spacing(self) -> tuple[float, float]:
        """Distance of neighbouring vertices east and south, in the file's units."""
        rows, columns = self.source_shape
        return (self.cell_size * (columns - 1) / (self.side - 1),
                self.cell_size * (rows - 1) / (self.side - 1))

    @property
    def terrain_part(self) -> dict[str, list[int]]:
        """Engine vertices of the file's terrain (rows and columns, first and last, whole
        vertices): all but the mirrored strip of ``fit="pad"``, whose first vertices may
        still lie a fraction of a spacing inside the file's last row or column."""
        rows, columns = self.source_shape
        last = self.side - 1
        if not self.padded:
            return {"columns": [0, last], "rows": [0, last]}
        return {"columns": [0, last * (max(self.columns, 2) - 1) // (columns - 1)],
                "rows": [0, last * (max(self.rows, 2) - 1) // (rows - 1)]}

    def tile_slices(self) -> list[tuple[int, int, tuple[slice, slice]]]:
        """(column index x, row index y from the north, the tile's rows and columns) of every tile."""
        step = self.tile_side - 1
        return [(x, y, (slice(y * step, y * step + self.tile_side), slice(x * step, x * step + self.tile_side)))
                for y in range(self.settings.tiles) for x in range(self.settings.tiles)]

    def resample(self, values: NDArray[Any], keep_extremes: bool = False) -> NDArray[np.float64]:
        """``values`` ([row, column, ...] on the file grid) on the engine grid,
        each channel clamped into its own range; with ``keep_extremes`` the
        vertices nearest to the lowest and the highest value take them."""
        source = self._squared(self._closed(np.asarray(values, dtype=np.float64)))
        if self.exact:
            return source
        return resample_vertices(source, (self.side, self.side), self.settings.resampling,
                                 periodic=self.wraps, keep_extremes=keep_extremes)

    def _closed(self, values: NDArray[np.float64]) -> NDArray[np.float64]:
        if not self.wraps:
            return values
        values = np.concatenate([values, values[:1]], axis=0)
        return np.concatenate([values, values[:, :1]], axis=1)

    def _squared(self, values: NDArray[np.float64]) -> NDArray[np.float64]:
        for axis in (0, 1):
            if values.shape[axis] == 1:  # a single row or column spans one cell
                values = np.concatenate([values, values], axis=axis)
        if not self.padded:
            return values
        longest = max(values.shape[:2])
        widths = [(0, longest - values.shape[0]), (0, longest - values.shape[1])]
        return np.pad(values, widths + [(0, 0)] * (values.ndim - 2), mode="symmetric")



def resample_vertices(source: NDArray[np.float64], shape: tuple[int, int], method: str, *,
                      periodic: bool = False, keep_extremes: bool = False) -> NDArray[np.float64]:
    """A grid of vertices ``source`` ([row, column, ...], at least 2 x 2) resampled
    onto ``shape`` vertices spanning the same extent, corner on corner, by
    ``method`` (one of :data:`RESAMPLING`); each channel clamped into its own
    range, with ``keep_extremes`` its lowest and highest value given to the
    nearest vertices.  ``periodic``: the last row and column of ``source``
    repeat its first, and the kernels reach across that seam."""
    planes = source.reshape(*source.shape[:2], -1)
    low, high = planes.min(axis=(0, 1)), planes.max(axis=(0, 1))
    resampled = np.clip(np.stack([_warp(planes[..., k], shape, method, periodic)
                                  for k in range(planes.shape[2])], axis=2), low, high)
    if keep_extremes:
        for k in range(planes.shape[2]):
            _keep_extremes(planes[..., k], resampled[..., k], periodic)
    if periodic:  # the last row and column are the first again, bit for bit
        resampled[-1], resampled[:, -1] = resampled[0], resampled[:, 0]
    return resampled.reshape(*shape, *source.shape[2:])


def _warp(plane: NDArray[np.float64], shape: tuple[int, int], method: str,
          periodic: bool) -> NDArray[np.float64]:
    rows, columns = plane.shape
    margin = WRAP_MARGIN if periodic else 0
    if periodic:
        plane = np.pad(plane[:-1, :-1], margin, mode="wrap")
    down, across = (rows - 1) / (shape[0] - 1), (columns - 1) / (shape[1] - 1)
    target = np.full(shape, np.nan)
    reproject(plane, target, src_transform=Affine.translation(-margin - 0.5, -margin - 0.5),
              dst_transform=Affine(across, 0.0, -across / 2, 0.0, down, -down / 2),
              src_crs=_CRS, dst_crs=_CRS, src_nodata=np.nan, dst_nodata=np.nan,
              resampling=getattr(Resampling, method))
    return target


def _keep_extremes(source: NDArray[np.float64], target: NDArray[np.float64], periodic: bool) -> None:
    scale = (np.array(target.shape) - 1) / (np.array(source.shape) - 1)
    for position in (np.argmin(source), np.argmax(source)):
        nearest = np.rint(np.array(np.unravel_index(position, source.shape)) * scale).astype(int)
        if periodic:
            nearest %= np.array(target.shape) - 1
        target[tuple(nearest)] = source.flat[position]
