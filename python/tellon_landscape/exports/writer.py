"""The writer of one export: its files written into the folder, PNG files compressed on worker
threads, and their description for ``export.json``."""

from __future__ import annotations

import os
from collections.abc import Callable
from concurrent.futures import Future, ThreadPoolExecutor
from pathlib import Path
from typing import Any

import numpy as np
from numpy.typing import NDArray
from PIL import Image

from ..source_grid import linear_units
from . import files, maps
from .game_engine import EngineGrid, is_engine_side, unreal_layout
from .files import Placement
from .maps import FileView

ENGINE_FORMATS = ("png", "r16", "r32", "weights", "masks", "normals")
"""The exports an engine size applies to; GeoTIFF, ASCII grid, maps and mesh keep the file's grid."""
SIDECAR = "export.json"
TILES = "tiles"
PNG_THREADS = 4
FLOAT_NODATA = -9999.0


class ExportWriter:
    """Writes the files of one export into its folder and keeps their description.

    PNG files are compressed on worker threads (Pillow lets go of the
    interpreter meanwhile) while the next files are computed; leaving the
    ``with`` block waits for all of them."""

    def __init__(self, folder: Path, view: FileView, placement: Placement, engine: EngineGrid | None) -> None:
        self.folder = folder
        self.view = view
        self.placement = placement
        self.engine = engine
        self.mask_bits = 16
        self.mesh_triangles: int | None = None
        self.protected: NDArray[np.bool_] | None = None
        """The protected cells of the run, [row, column] of the file; None for none."""
        self.written: list[Path] = []
        self.described: dict[str, dict[str, Any]] = {}
        self.units = linear_units(placement.crs)
        self._heights = view.heights()
        self._engine_heights: NDArray[np.float64] | None = None
        self._pool = ThreadPoolExecutor(max_workers=PNG_THREADS)
        self._pending: list[Future[None]] = []

    def __enter__(self) -> ExportWriter:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self._pool.shutdown(wait=True)

    @property
    def heights(self) -> NDArray[np.float64]:
        return self._heights

    @property
    def tiled(self) -> bool:
        return self.engine is not None and self.engine.settings.tiles > 1

    def engine_heights(self) -> NDArray[np.float64]:
        """The heights of the engine exports: on the engine grid, or the file's."""
        if self.engine is None:
            return self._heights
        if self._engine_heights is None:
            self._engine_heights = self.engine.resample(self._heights, keep_extremes=True)
        return self._engine_heights

    @property
    def engine_spacing(self) -> tuple[float, float]:
        if self.engine is None:
            return self.view.grid.cell_size, self.view.grid.cell_size
        return self.engine.spacing

    def on_engine_grid(self, values: NDArray[Any]) -> NDArray[Any]:
        return values if self.engine is None else self.engine.resample(values)

    def raw_rows(self, values: NDArray[Any]) -> NDArray[Any]:
        """``values`` in the row order of the RAW files."""
        south_first = self.engine is not None and self.engine.settings.raw_south_first
        return values[::-1] if south_first else values

    def write(self, name: str, write: Callable[[Path], None], *, background: bool = False,
              **description: Any) -> None:
        path = self.folder / name
        if background:
            self._pending.append(self._pool.submit(write, path))
        else:
            write(path)
        self.written.append(path)
        if path.suffix == ".asc" and self.placement.crs is not None:
            self.written.append(path.with_suffix(".prj"))
        self.described[name] = description

    def engine_file(self, name: str, values: NDArray[Any], write: Callable[[Path, NDArray[Any]], None], *,
                    background: bool = False, **description: Any) -> None:
        """An engine export of ``values`` ([row, column, ...]): one file, or with
        tiles one file per tile in ``tiles/``, named ``STEM_xX_yY`` (y counted from the north)."""
        if not self.tiled:
            self.write(name, lambda path: write(path, values), background=background, **description)
            return
        assert self.engine is not None
        (self.folder / TILES).mkdir(exist_ok=True)
        stem, suffix = os.path.splitext(name)
        for x, y, cut in self.engine.tile_slices():
            part = values[cut]
            self.write(f"{TILES}/{stem}_x{x}_y{y}{suffix}", _bound(write, part), background=background,
                       **{**description, "size": [part.shape[1], part.shape[0]]})

    def png(self, name: str, image: Image.Image, text: dict[str, str] | None = None,
            **description: Any) -> None:
        self.write(name, lambda path: files.write_png(path, image, text), background=True, **description)

    def engine_png(self, name: str, values: NDArray[Any], mode: str | None = None,
                   text: dict[str, str] | None = None, **description: Any) -> None:
        self.engine_file(name, values, lambda path, part: files.write_png(path, Image.fromarray(part, mode), text),
                         background=True, **description)

    def raster(self, name: str, values: NDArray[Any], driver: str = "GTiff", **description: Any) -> None:
        values, nodata = self._with_nodata(values)
        self.write(name, lambda path: files.write_raster(path, values, self.placement, nodata=nodata,
                                                         driver=driver), **description)

    def _with_nodata(self, values: NDArray[Any]) -> tuple[NDArray[Any], float | None]:
        """``values`` in a file type, with the source's cells without data marked."""
        mask = self.view.nodata
        if values.dtype.kind == "i":
            return (values if mask is None else np.where(mask, maps.NO_ROCK, values)), float(maps.NO_ROCK)
        values = values.astype(np.float32)
        if mask is None:  # no cell needed filling: the file's declaration stays
            return values, self.view.grid.nodata_value
        nodata = self.view.grid.nodata_value
        nodata = FLOAT_NODATA if nodata is None or not np.isfinite(nodata) else nodata
        return np.where(mask, np.float32(nodata), values), nodata

    def png16(self, name: str, values: NDArray[np.float64], units: str) -> None:
        steps, height_range = files.quantized(values)
        self.png(name, Image.fromarray(steps), files.png_text(height_range, units),
                 **sixteen_bit_description(height_range, units, steps))

    def finish(self, chosen: set[str]) -> None:
        """Wait for the files still being written, then write the sidecars."""
        for pending in self._pending:
            pending.result()
        if self.tiled and chosen & set(ENGINE_FORMATS):
            self.write(f"{TILES}/tiles.json", lambda path: files.write_json(path, self.tile_placement()))
        self.write(SIDECAR, lambda path: files.write_json(path, self.sidecar(chosen)))
        del self.described[SIDECAR]

    def sidecar(self, chosen: set[str]) -> dict[str, Any]:
        grid = self.view.grid
        rows, columns = self.view.shape
        low, high = float(self._heights.min()), float(self._heights.max())
        contents: dict[str, Any] = {
            "size": [columns, rows],
            "cell_size": grid.cell_size,
            "units": self.units,
            "vertical_scale": grid.vertical_scale,
            "edges": grid.edges,
            "step": self.view.landscape.step,
            "height_range": [low, high],
            "crs": self.placement.crs,
            "transform": None if self.placement.transform is None else list(self.placement.transform),
        }
        if chosen & set(ENGINE_FORMATS):
            contents["engine"] = self.engine_description()
        contents["files"] = self.described
        return contents

    def engine_description(self) -> dict[str, Any]:
        """What engines ask for on import of the 16-bit heightmap (of one tile, with tiles)."""
        heights = self.engine_heights()
        _, (low, high) = files.quantized(heights)
        span = high - low
        rows, columns = heights.shape
        east, south = self.engine_spacing
        engine = self.engine
        side = engine.tile_side if engine is not None else None
        terrain = [(side or columns) - 1, (side or rows) - 1]
        size = [terrain[0] * east, span, terrain[1] * south]
        south_first = engine is not None and engine.settings.raw_south_first
        target = None if engine is None or engine.settings.engine == "any" else engine.settings.engine
        return {
            "target": target,
            "size": [columns, rows],
            "resampling": None if engine is None else engine.resampling,
            "fit": None if engine is None or engine.exact else engine.settings.fit,
            "terrain_part": None if engine is None else engine.terrain_part,
            "spacing": [east, south],
            "height_range": [low, high],
            "height_per_step": span / files.STEPS_16,
            "height_offset": low,
            "terrain_size": size,
            "raw_row_order": "south to north" if south_first else "north to south",
            "tiles": 1 if engine is None else engine.settings.tiles,
            "unreal": {
                "scale_cm": [east * 100, south * 100, span * 100 / 512],
                "location_cm": [0.0, 0.0, (low + span / 2) * 100],
                **self._unreal_layout(side or columns, side or rows),
            },
            "unity": {
                "heightmap_resolution": side or columns,
                "terrain_size": size,
                "position": [0.0, low, 0.0],
                "raw_depth": 16,
                "raw_byte_order": "Windows",
                "flip_vertically": not south_first,
            },
            "godot": {
                "plugin": "HTerrain",
                "resolution": side or columns,
                "map_scale": [east, 1.0, south],
                "height_range": [low, high],
                "raw_depth": 16,
            },
        }

    @staticmethod
    def _unreal_layout(columns: int, rows: int) -> dict[str, Any]:
        """How an Unreal landscape of this size is made of components, or why it cannot be."""
        if columns != rows or not is_engine_side(columns, "unreal"):
            return {"layout": None, "layout_note": "not an Unreal landscape size: give engine='unreal'"}
        return {"layout": unreal_layout(columns)}

    def tile_placement(self) -> dict[str, Any]:
        """Where each tile lies: its index, its files, its corner in the file's units and in the engines."""
        assert self.engine is not None
        description = self.engine_description()
        east, south = self.engine_spacing
        step = self.engine.tile_side - 1
        count = self.engine.settings.tiles
        z = description["unreal"]["location_cm"][2]
        low = description["height_offset"]
        names = [name for name in self.described if name.startswith(f"{TILES}/")]
        placed = []
        for x, y, _ in self.engine.tile_slices():
            corner = [x * step * east, y * step * south]
            placed.append({
                "x": x, "y": y,
                "files": [name[len(TILES) + 1:] for name in names if name.endswith(f"_x{x}_y{y}" + Path(name).suffix)],
                "north_west_corner": corner,
                "unreal_location_cm": [corner[0] * 100, corner[1] * 100, z],
                "unity_position": [corner[0], low, (count - 1 - y) * step * south],
            })
        return {"tiles": [count, count], "tile_size": [self.engine.tile_side] * 2,
                "shared_edges": "neighbouring tiles share their edge row or column",
                "terrain_size": description["terrain_size"], "height_range": description["height_range"],
                "placement": placed}


def _bound(write: Callable[[Path, NDArray[Any]], None], part: NDArray[Any]) -> Callable[[Path], None]:
    return lambda path: write(path, part)


def sixteen_bit_description(height_range: tuple[float, float], units: str, steps: NDArray[Any]) -> dict[str, Any]:
    return {"range": list(height_range), "units": units,
            "per_step": (height_range[1] - height_range[0]) / files.STEPS_16,
            "size": [steps.shape[1], steps.shape[0]]}
