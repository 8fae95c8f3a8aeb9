"""``export``: a landscape as files for GIS, game engines and analysis."""

from __future__ import annotations

import os
from collections.abc import Callable, Iterable
from concurrent.futures import Future, ThreadPoolExecutor
from pathlib import Path
from typing import Any

import numpy as np
from numpy.typing import NDArray
from PIL import Image

from ..errors import ExportError, InvalidInputError
from ..source_grid import linear_units
from ..state import Landscape
from ..terrain.heightmap import Heightmap
from ..terrain.readers import read_heightmap
from . import files, maps
from .files import Placement
from .maps import FileView

FORMATS = ("tif", "png", "r16", "r32", "asc", "maps", "weights", "normals")
"""Every export: the heightmap as float32 GeoTIFF, 16-bit PNG, 16-bit and
32-bit RAW and ESRI ASCII grid; the maps (GeoTIFF and PNG each); the RGBA
weight map; the normal map."""
ENGINE_FORMATS = ("png", "r16", "r32", "weights", "normals")
"""The exports an engine size applies to; GeoTIFF, ASCII grid and maps keep the file's grid."""
SIDECAR = "export.json"
PNG_THREADS = 4
FLOAT_NODATA = -9999.0


def export(
    landscape: Landscape,
    out: str | os.PathLike[str],
    *,
    start: Landscape | None = None,
    reference: Heightmap | str | os.PathLike[str] | None = None,
    formats: Iterable[str] = FORMATS,
    engine_size: bool = False,
) -> list[Path]:
    """Write ``landscape`` into the folder ``out``; returns the files written.

    Heights, depths and thicknesses come out in the units of the terrain file
    the landscape was built from, on that file's grid (the mirrored pad
    cropped away) and in its georeference; ``reference`` (a
    :class:`Heightmap` or a terrain file of the same grid) supplies a
    georeference instead.  ``formats`` picks from :data:`FORMATS`; the
    maps of erosion, deposition and height change need ``start``, the
    landscape the run began from.  ``engine_size`` writes the engine exports
    (:data:`ENGINE_FORMATS`) at 2**n + 1 cells per side, a wrapping
    landscape as a seamless tile.  ``export.json`` describes every file:
    cell size, height ranges and the scale factors engines ask for.
    Every file is written under a temporary name and renamed when whole.
    """
    chosen = _formats(formats)
    view = FileView.of(landscape)
    before = _start_view(view, start)
    placement = _placement(view, reference)
    folder = Path(out)
    files.prepare_folder(folder)
    try:
        with _Writer(folder, view, placement) as writer:
            for name in FORMATS:
                if name in chosen:
                    _EXPORTS[name](writer, before, engine_size)
            writer.finish(engine_size, chosen)
    except OSError as error:
        raise ExportError(f"{folder}: export stopped: {error.strerror or error}") from None
    return writer.written


def _formats(formats: Iterable[str]) -> set[str]:
    chosen = {formats} if isinstance(formats, str) else set(formats)
    unknown = sorted(chosen - set(FORMATS))
    if unknown:
        raise InvalidInputError(f"formats: unknown {', '.join(unknown)}; known are {', '.join(FORMATS)}")
    return chosen


def _start_view(view: FileView, start: Landscape | None) -> FileView | None:
    if start is None:
        return None
    before = FileView(start, view.grid)
    if start.height.shape != view.landscape.height.shape:
        raise InvalidInputError(f"start: a landscape of {start.size_x} x {start.size_y} cells "
                                f"cannot be the start of one of {view.landscape.size_x} x "
                                f"{view.landscape.size_y}")
    return before


def _placement(view: FileView, reference: Heightmap | str | os.PathLike[str] | None) -> Placement:
    if reference is None:
        return Placement(view.grid.crs, view.grid.transform)
    source = reference if isinstance(reference, Heightmap) else read_heightmap(reference)
    if source.data.shape != view.shape:
        raise InvalidInputError(f"reference {source.name}: {source.columns} x {source.rows} cells, "
                                f"the landscape has {view.shape[1]} x {view.shape[0]}")
    return Placement(source.crs, source.transform)


class _Writer:
    """Writes the files of one export into its folder and keeps their description.

    PNG files are compressed on worker threads (Pillow lets go of the
    interpreter meanwhile) while the next files are computed; leaving the
    ``with`` block waits for all of them."""

    def __init__(self, folder: Path, view: FileView, placement: Placement) -> None:
        self.folder = folder
        self.view = view
        self.placement = placement
        self.written: list[Path] = []
        self.described: dict[str, dict[str, Any]] = {}
        self.units = linear_units(placement.crs)
        self._heights = view.heights()
        self._engine_heights: NDArray[np.float64] | None = None
        self._pool = ThreadPoolExecutor(max_workers=PNG_THREADS)
        self._pending: list[Future[None]] = []

    def __enter__(self) -> _Writer:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self._pool.shutdown(wait=True)

    @property
    def heights(self) -> NDArray[np.float64]:
        return self._heights

    def engine_heights(self, engine_size: bool) -> NDArray[np.float64]:
        if not engine_size:
            return self._heights
        if self._engine_heights is None:
            self._engine_heights = maps.engine_tile(self._heights, self.view.grid.wraps)
        return self._engine_heights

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

    def png(self, name: str, image: Image.Image, text: dict[str, str] | None = None,
            **description: Any) -> None:
        self.write(name, lambda path: files.write_png(path, image, text), background=True, **description)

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
        if mask is None:
            return values, None
        nodata = self.view.grid.nodata_value
        nodata = FLOAT_NODATA if nodata is None or not np.isfinite(nodata) else nodata
        return np.where(mask, np.float32(nodata), values), nodata

    def png16(self, name: str, values: NDArray[np.float64], units: str) -> None:
        image, text, height_range = files.png16(values, units)
        self.png(name, image, text, range=list(height_range), units=units,
                 per_step=(height_range[1] - height_range[0]) / files.STEPS_16,
                 size=[values.shape[1], values.shape[0]])

    def finish(self, engine_size: bool, chosen: set[str]) -> None:
        """Wait for the files still being written, then write the sidecar."""
        for pending in self._pending:
            pending.result()
        self.write(SIDECAR, lambda path: files.write_json(path, self.sidecar(engine_size, chosen)))
        del self.described[SIDECAR]

    def sidecar(self, engine_size: bool, chosen: set[str]) -> dict[str, Any]:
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
            contents["engine"] = _engine_scales(self.engine_heights(engine_size), grid.cell_size)
        contents["files"] = self.described
        return contents


def _engine_scales(heights: NDArray[np.float64], cell_size: float) -> dict[str, Any]:
    """What engines ask for on import of the 16-bit heightmap."""
    _, (low, high) = files.quantized(heights)
    span = high - low
    rows, columns = heights.shape
    return {
        "size": [columns, rows],
        "height_range": [low, high],
        "height_per_step": span / files.STEPS_16,
        "height_offset": low,
        "terrain_size": [(columns - 1) * cell_size, span, (rows - 1) * cell_size],
        "unreal_scale_cm": [cell_size * 100, cell_size * 100, span * 100 / 512],
    }


def _tif(writer: _Writer, before: FileView | None, engine_size: bool) -> None:
    writer.raster("heightmap.tif", writer.heights, units=writer.units)


def _asc(writer: _Writer, before: FileView | None, engine_size: bool) -> None:
    writer.raster("heightmap.asc", writer.heights, driver="AAIGrid", units=writer.units)


def _png(writer: _Writer, before: FileView | None, engine_size: bool) -> None:
    writer.png16("heightmap.png", writer.engine_heights(engine_size), writer.units)


def _r16(writer: _Writer, before: FileView | None, engine_size: bool) -> None:
    heights = writer.engine_heights(engine_size)
    steps, height_range = files.quantized(heights)
    writer.write("heightmap.r16", lambda path: files.write_raw(path, steps, "<u2"),
                 range=list(height_range), units=writer.units, size=[steps.shape[1], steps.shape[0]],
                 per_step=(height_range[1] - height_range[0]) / files.STEPS_16)


def _r32(writer: _Writer, before: FileView | None, engine_size: bool) -> None:
    heights = writer.engine_heights(engine_size)
    writer.write("heightmap.r32", lambda path: files.write_raw(path, heights, "<f4"),
                 units=writer.units, size=[heights.shape[1], heights.shape[0]])


def _maps(writer: _Writer, before: FileView | None, engine_size: bool) -> None:
    units = writer.units
    float_maps = {stem: (values, units if stem != "vegetation" else "cover 0 to 1")
                  for stem, values in maps.quantity_maps(writer.view).items()}
    if before is not None:
        change = maps.height_change(before, writer.view)
        float_maps["height_change"] = (change, units)
        float_maps["erosion"] = (np.maximum(-change, 0.0), units)
        float_maps["deposition"] = (np.maximum(change, 0.0), units)
    for stem, (values, unit) in float_maps.items():
        writer.raster(f"{stem}.tif", values, units=unit)
        writer.png16(f"{stem}.png", values, unit)
    types = maps.rock_type(writer.view)
    writer.raster("rock_type.tif", types, units="rock type 0, 1, 2; -1 none left")
    writer.png("rock_type.png", Image.fromarray(types.astype(np.uint8)),
               units="rock type 0, 1, 2; 255 none left")


def _weights(writer: _Writer, before: FileView | None, engine_size: bool) -> None:
    weights = maps.weight_bytes(maps.weight_shares(writer.view))
    if engine_size:
        weights = maps.engine_tile(weights, writer.view.grid.wraps)
    writer.png("weights.png", Image.fromarray(weights, "RGBA"),
               channels=["bare rock", "soil", "vegetation", "water"], sum=255)


def _normals(writer: _Writer, before: FileView | None, engine_size: bool) -> None:
    grid = writer.view.grid
    normals = maps.normal_bytes(writer.heights, grid.cell_size, grid.wraps)
    if engine_size:
        normals = maps.engine_tile(normals, grid.wraps)
    writer.png("normals.png", Image.fromarray(normals, "RGB"),
               convention="tangent space, red east, green north (OpenGL), blue up")


_EXPORTS: dict[str, Callable[[_Writer, FileView | None, bool], None]] = {
    "tif": _tif,
    "png": _png,
    "r16": _r16,
    "r32": _r32,
    "asc": _asc,
    "maps": _maps,
    "weights": _weights,
    "normals": _normals,
}
