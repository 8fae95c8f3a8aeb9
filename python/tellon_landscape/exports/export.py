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

from ..errors import ExportError, InvalidInputError, disk_full
from ..source_grid import linear_units
from ..state import Landscape
from ..terrain.heightmap import Heightmap
from ..terrain.readers import read_heightmap
from . import files, maps, meshes
from .engine import EngineGrid, EngineSettings
from .files import Placement
from .hydrology import write_hydrology
from .maps import FileView

FORMATS = ("tif", "png", "r16", "r32", "asc", "maps", "weights", "masks", "normals", "mesh", "hydrology")
"""Every export: the heightmap as float32 GeoTIFF, 16-bit PNG, 16-bit and
32-bit RAW and ESRI ASCII grid; the maps (GeoTIFF and PNG each); the RGBA
weight map; greyscale masks; the normal map; the surface as a mesh; the
hydrology (drainage area, discharge and channel network as GeoTIFF, the main
channel's profile and the hypsometric curve as CSV)."""
DEFAULT_FORMATS = tuple(name for name in FORMATS if name not in ("mesh", "hydrology"))
"""The exports written unless others are asked for: all but the mesh and the
hydrology, whose flow routing takes seconds per million cells."""
ENGINE_FORMATS = ("png", "r16", "r32", "weights", "masks", "normals")
"""The exports an engine size applies to; GeoTIFF, ASCII grid, maps and mesh keep the file's grid."""
MASK_BITS = (8, 16)
SIDECAR = "export.json"
TILES = "tiles"
PNG_THREADS = 4
FLOAT_NODATA = -9999.0


def export(
    landscape: Landscape,
    out: str | os.PathLike[str],
    *,
    start: Landscape | None = None,
    reference: Heightmap | str | os.PathLike[str] | None = None,
    formats: Iterable[str] = DEFAULT_FORMATS,
    engine_size: bool | int = False,
    resampling: str = "bilinear",
    fit: str = "resample",
    tiles: int = 1,
    raw_south_first: bool = False,
    mask_bits: int = 16,
    mesh_triangles: int | None = None,
) -> list[Path]:
    """Write ``landscape`` into the folder ``out``; returns the files written.

    Heights, depths and thicknesses come out in the units of the terrain file
    the landscape was built from, on that file's grid (the mirrored pad
    cropped away) and in its georeference; ``reference`` (a
    :class:`Heightmap` or a terrain file of the same grid) supplies a
    georeference instead.  ``formats`` picks from :data:`FORMATS` (default:
    all but ``mesh`` and ``hydrology``); the maps of erosion, deposition and height change need
    ``start``, the landscape the run began from.

    ``engine_size`` (True, or a side of 2**n + 1) writes the engine exports
    (:data:`ENGINE_FORMATS`) on a square of 2**n + 1 vertices a side: a
    wrapping landscape of 2**n cells as a seamless tile, any other grid
    resampled by ``resampling`` ("bilinear" or "cubic"), with ``fit="pad"``
    after continuing its shorter side by its mirror image to a square.
    ``tiles=N`` cuts the engine exports into N x N tiles of 2**n + 1 vertices
    (``engine_size`` then gives the tile's side) in ``tiles/``, with
    ``tiles/tiles.json`` placing them.  ``raw_south_first`` writes the RAW
    files' rows from south to north.  ``mask_bits`` (8 or 16) is the depth
    of the greyscale masks, ``mesh_triangles`` a budget of triangles the
    mesh is resampled to.  ``export.json`` describes every file: cell size,
    height ranges and what Unreal and Unity ask for on import.  Every file
    is written under a temporary name and renamed when whole.
    """
    chosen = _formats(formats)
    settings = EngineSettings.checked(engine_size, resampling, fit, tiles, raw_south_first)
    _check_choice("mask_bits", mask_bits, MASK_BITS)
    triangles = meshes.checked_budget(mesh_triangles)
    view = FileView.of(landscape)
    if "mesh" in chosen:
        meshes.check_grid(view.shape)
    before = _start_view(view, start)
    placement = _placement(view, reference)
    engine = None if settings is None else EngineGrid.plan(view.shape, view.grid.cell_size,
                                                          view.grid.wraps, settings)
    folder = Path(out)
    files.prepare_folder(folder)
    try:
        with _Writer(folder, view, placement, engine) as writer:
            writer.mask_bits, writer.mesh_triangles = mask_bits, triangles
            for name in FORMATS:
                if name in chosen:
                    _EXPORTS[name](writer, before)
            writer.finish(chosen)
    except OSError as error:
        reason = "the disk is full" if disk_full(error) else error.strerror or str(error)
        raise ExportError(f"{folder}: export stopped: {reason}") from error
    return writer.written


def _formats(formats: Iterable[str]) -> set[str]:
    chosen = {formats} if isinstance(formats, str) else set(formats)
    unknown = sorted(chosen - set(FORMATS))
    if unknown:
        raise InvalidInputError(f"formats: unknown {', '.join(unknown)}; known are {', '.join(FORMATS)}")
    return chosen


def _check_choice(name: str, value: Any, choices: tuple[Any, ...]) -> None:
    if isinstance(value, bool) or value not in choices:
        raise InvalidInputError(f"{name}: expected one of {', '.join(map(str, choices))}, got {value!r}")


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

    def __init__(self, folder: Path, view: FileView, placement: Placement, engine: EngineGrid | None) -> None:
        self.folder = folder
        self.view = view
        self.placement = placement
        self.engine = engine
        self.mask_bits = 16
        self.mesh_triangles: int | None = None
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
                 **_sixteen_bit(height_range, units, steps))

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
        return {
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
            },
            "unity": {
                "heightmap_resolution": side or columns,
                "terrain_size": size,
                "position": [0.0, low, 0.0],
                "raw_depth": 16,
                "raw_byte_order": "Windows",
                "flip_vertically": not south_first,
            },
        }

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


def _sixteen_bit(height_range: tuple[float, float], units: str, steps: NDArray[Any]) -> dict[str, Any]:
    return {"range": list(height_range), "units": units,
            "per_step": (height_range[1] - height_range[0]) / files.STEPS_16,
            "size": [steps.shape[1], steps.shape[0]]}


def _tif(writer: _Writer, before: FileView | None) -> None:
    writer.raster("heightmap.tif", writer.heights, units=writer.units)


def _asc(writer: _Writer, before: FileView | None) -> None:
    writer.raster("heightmap.asc", writer.heights, driver="AAIGrid", units=writer.units)


def _png(writer: _Writer, before: FileView | None) -> None:
    steps, height_range = files.quantized(writer.engine_heights())
    writer.engine_png("heightmap.png", steps, text=files.png_text(height_range, writer.units),
                      **_sixteen_bit(height_range, writer.units, steps))


def _r16(writer: _Writer, before: FileView | None) -> None:
    steps, height_range = files.quantized(writer.engine_heights())
    writer.engine_file("heightmap.r16", steps,
                       lambda path, part: files.write_raw(path, writer.raw_rows(part), "<u2"),
                       **_sixteen_bit(height_range, writer.units, steps))


def _r32(writer: _Writer, before: FileView | None) -> None:
    heights = writer.engine_heights()
    writer.engine_file("heightmap.r32", heights,
                       lambda path, part: files.write_raw(path, writer.raw_rows(part), "<f4"),
                       units=writer.units, size=[heights.shape[1], heights.shape[0]])


def _maps(writer: _Writer, before: FileView | None) -> None:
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


def _weights(writer: _Writer, before: FileView | None) -> None:
    shares = writer.on_engine_grid(maps.weight_shares(writer.view, writer.heights))
    writer.engine_png("weights.png", maps.weight_bytes(shares), "RGBA",
                      channels=maps.WEIGHT_CHANNELS, sum=255)


def _masks(writer: _Writer, before: FileView | None) -> None:
    top = 2**writer.mask_bits - 1
    dtype = np.uint8 if writer.mask_bits == 8 else np.uint16
    for name, (share, meaning) in maps.mask_shares(writer.view, writer.heights, before).items():
        grey = np.rint(writer.on_engine_grid(share) * top).astype(dtype)
        writer.engine_png(f"mask_{name}.png", grey, bits=writer.mask_bits, **meaning)


def _normals(writer: _Writer, before: FileView | None) -> None:
    heights, spacing, wraps = writer.engine_heights(), writer.engine_spacing, writer.view.grid.wraps
    if wraps and writer.engine is not None:  # the engine grid repeats its first row and column
        normals = maps.normal_bytes(heights[:-1, :-1], spacing, True)
        normals = np.concatenate([normals, normals[:1]], axis=0)
        normals = np.concatenate([normals, normals[:, :1]], axis=1)
    else:
        normals = maps.normal_bytes(heights, spacing, wraps)
    writer.engine_png("normals.png", normals, "RGB",
                      convention="tangent space, red east, green north (OpenGL), blue up")


def _mesh(writer: _Writer, before: FileView | None) -> None:
    shares = maps.weight_shares(writer.view, writer.heights)
    texture = Image.fromarray(maps.weight_bytes(shares), "RGBA")
    surface = meshes.surface_mesh(writer.heights, writer.view.grid.cell_size, texture, writer.mesh_triangles)
    description: dict[str, Any] = {"vertices": len(surface.vertices), "triangles": len(surface.faces), "units": writer.units,
                   "axes": "x east, y up, z south; origin at the north-west corner, heights as they are",
                   "texture": "the weight map"}
    writer.write(meshes.GLB, lambda path: meshes.write_glb(path, surface), **description)
    for name, write in meshes.obj_files(surface).items():
        writer.write(name, write, **(description if name == meshes.OBJ else {}))


_EXPORTS: dict[str, Callable[[_Writer, FileView | None], None]] = {
    "tif": _tif,
    "png": _png,
    "r16": _r16,
    "r32": _r32,
    "asc": _asc,
    "maps": _maps,
    "weights": _weights,
    "masks": _masks,
    "normals": _normals,
    "mesh": _mesh,
    "hydrology": write_hydrology,
}
