"""``export``: a landscape as files for GIS, game engines and analysis."""

from __future__ import annotations

import os
import warnings
from collections.abc import Callable, Iterable
from pathlib import Path
from typing import Any

import numpy as np
from PIL import Image

from ..actions import Actions, checked_actions
from ..errors import ExportError, InvalidInputError, disk_full, missing_extra, require_extra
from ..holding import protected_cells
from ..state import Landscape
from ..terrain.heightmap import Heightmap
from ..terrain.readers import read_heightmap
from . import files, maps, meshes
from .drainage import write_hydrology
from .files import Placement
from .game_engine import EngineGrid, EngineSettings
from .maps import FileView
from .writer import ExportWriter, sixteen_bit_description

FORMATS = ("tif", "png", "r16", "r32", "asc", "maps", "weights", "masks", "normals", "mesh", "hydrology")
"""Every export: the heightmap as float32 GeoTIFF, 16-bit PNG, 16-bit and
32-bit RAW and ESRI ASCII grid; the maps (GeoTIFF and PNG each); the RGBA
weight map; greyscale masks; the normal map; the surface as a mesh; the
hydrology (drainage area, discharge, the terrain's channel network and the
model's own as GeoTIFF, the main channel's profile and the hypsometric curve as
CSV)."""
DEFAULT_FORMATS = tuple(name for name in FORMATS if name != "mesh")
"""The exports written unless others are asked for: all but the mesh."""
MASK_BITS = (8, 16)
EXTRA_OF_FORMAT = {"mesh": "mesh", "hydrology": "hydrology"}
"""The exports whose libraries come with an extra of the install."""


def export(
    landscape: Landscape,
    out: str | os.PathLike[str],
    *,
    start: Landscape | None = None,
    actions: Actions | None = None,
    reference: Heightmap | str | os.PathLike[str] | None = None,
    formats: Iterable[str] = DEFAULT_FORMATS,
    engine_size: bool | int = False,
    engine: str | None = None,
    resampling: str = "bilinear",
    fit: str = "resample",
    tiles: int = 1,
    raw_south_first: bool = False,
    mask_bits: int = 16,
    mesh_triangles: int | None = None,
) -> list[Path]:
    """Write ``landscape`` into the folder ``out``: heightmaps, maps, masks and meshes.

    Heights, depths and thicknesses come out in the units of the terrain file
    the landscape was built from, on that file's grid (the mirrored pad cropped
    away) and in its georeference.  ``export.json`` describes every file: cell
    size, height ranges and what Unreal, Unity and Godot ask for on import.
    Every file is written under a temporary name and renamed when whole.

    Parameters
    ----------
    landscape : Landscape
        The landscape to export.
    out : str or os.PathLike
        The folder to write into.
    start : Landscape, optional
        The landscape the run began from; the maps of erosion, deposition and
        height change need it.
    actions : Actions, optional
        The actions the landscape was run with: the cells whose surface they
        hold that are not outlets (``protect=`` of
        :func:`~tellon_landscape.forcing.hydrology_actions`) come out as the
        mask ``mask_protected.png``, white where protected.
    reference : Heightmap or str or os.PathLike, optional
        A heightmap or terrain file of the same grid that supplies a
        georeference.
    formats : iterable of str
        Picked from :data:`FORMATS`; default all but ``mesh``.
    engine_size : bool or int
        True, or a side: the engine exports (:data:`ENGINE_FORMATS`) on a square
        of that many vertices a side (True: the shortest side the engine takes
        that keeps every cell); a wrapping landscape of one cell fewer a side as a
        seamless tile, any other grid resampled.
    engine : str, optional
        ``"unity"``, ``"unreal"`` or ``"godot"``: that engine's sizes (see
        :data:`tellon_landscape.exports.game_engine.ENGINES`), named in
        ``export.json``; naming one writes the engine exports even without
        ``engine_size``.  Default None: 2**n + 1, which most engines take.
    resampling : str
        ``"bilinear"`` or ``"cubic"``.
    fit : str
        ``"resample"`` stretches each side onto the square; ``"pad"`` first
        continues the shorter side by its mirror image to a square.
    tiles : int
        N: the engine exports cut into N x N tiles in ``tiles/``
        (``engine_size`` then gives a tile's side), placed by ``tiles/tiles.json``.
    raw_south_first : bool
        Write the RAW files' rows from south to north.
    mask_bits : int
        8 or 16, the depth of the greyscale masks.
    mesh_triangles : int, optional
        Resample the mesh to at most this many triangles; default two a cell.

    Returns
    -------
    list of Path
        The files written.

    Raises
    ------
    InvalidInputError
        For an unknown format or option, or a ``start`` or ``reference`` of
        another grid.
    ExportError
        For a file that cannot be written, a full disk included.
    """
    chosen = _formats(formats)
    settings = EngineSettings.checked(engine_size, resampling, fit, tiles, raw_south_first, engine)
    _check_choice("mask_bits", mask_bits, MASK_BITS)
    triangles = meshes.checked_budget(mesh_triangles)
    view = FileView.of(landscape)
    if "mesh" in chosen:
        meshes.check_grid(view.shape)
    before = _start_view(view, start)
    protected = protected_cells(landscape, checked_actions(actions, landscape))
    placement = _placement(view, reference)
    grid = None if settings is None else EngineGrid.plan(view.shape, view.grid.cell_size,
                                                        view.grid.wraps, settings)
    folder = Path(out)
    files.prepare_folder(folder)
    try:
        with ExportWriter(folder, view, placement, grid) as writer:
            writer.mask_bits, writer.mesh_triangles = mask_bits, triangles
            writer.protected = None if protected is None else view.cells(protected)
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
    if formats is DEFAULT_FORMATS:
        kept, left_out = default_formats()
        for note in left_out:
            warnings.warn(note, stacklevel=3)
        return set(kept)
    check_extras(chosen)
    return chosen


def default_formats() -> tuple[list[str], list[str]]:
    """The default exports whose extras are installed, and a note on each one left out."""
    kept, left_out = [], []
    for name in DEFAULT_FORMATS:
        error = missing_extra(EXTRA_OF_FORMAT[name], f"the {name} export left out") if name in EXTRA_OF_FORMAT else None
        if error is None:
            kept.append(name)
        else:
            left_out.append(str(error))
    return kept, left_out


def check_extras(formats: Iterable[str]) -> None:
    """MissingExtraError when one of ``formats`` needs an extra that is not installed."""
    for name in sorted(set(formats) & EXTRA_OF_FORMAT.keys()):
        require_extra(EXTRA_OF_FORMAT[name], f"the {name} export")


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


def _tif(writer: ExportWriter, before: FileView | None) -> None:
    writer.raster("heightmap.tif", writer.heights, units=writer.units)


def _asc(writer: ExportWriter, before: FileView | None) -> None:
    writer.raster("heightmap.asc", writer.heights, driver="AAIGrid", units=writer.units)


def _png(writer: ExportWriter, before: FileView | None) -> None:
    steps, height_range = files.quantized(writer.engine_heights())
    writer.engine_png("heightmap.png", steps, text=files.png_text(height_range, writer.units),
                      **sixteen_bit_description(height_range, writer.units, steps))


def _r16(writer: ExportWriter, before: FileView | None) -> None:
    steps, height_range = files.quantized(writer.engine_heights())
    writer.engine_file("heightmap.r16", steps,
                       lambda path, part: files.write_raw(path, writer.raw_rows(part), "<u2"),
                       **sixteen_bit_description(height_range, writer.units, steps))


def _r32(writer: ExportWriter, before: FileView | None) -> None:
    heights = writer.engine_heights()
    writer.engine_file("heightmap.r32", heights,
                       lambda path, part: files.write_raw(path, writer.raw_rows(part), "<f4"),
                       units=writer.units, size=[heights.shape[1], heights.shape[0]])


def _maps(writer: ExportWriter, before: FileView | None) -> None:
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


def _weights(writer: ExportWriter, before: FileView | None) -> None:
    shares = writer.on_engine_grid(maps.weight_shares(writer.view, writer.heights))
    writer.engine_png("weights.png", maps.weight_bytes(shares), "RGBA",
                      channels=maps.WEIGHT_CHANNELS, sum=255)


def _masks(writer: ExportWriter, before: FileView | None) -> None:
    top = 2**writer.mask_bits - 1
    dtype = np.uint8 if writer.mask_bits == 8 else np.uint16
    masks = maps.mask_shares(writer.view, writer.heights, before)
    if writer.protected is not None:
        masks["protected"] = (writer.protected.astype(np.float64), {
            "meaning": "protected cells: the run held their surface at its starting height, so erosion and "
                       "deposition never changed them", "white": "protected", "cells": int(writer.protected.sum())})
    for name, (share, meaning) in masks.items():
        grey = np.rint(writer.on_engine_grid(share) * top).astype(dtype)
        writer.engine_png(f"mask_{name}.png", grey, bits=writer.mask_bits, **meaning)


def _normals(writer: ExportWriter, before: FileView | None) -> None:
    heights, spacing, wraps = writer.engine_heights(), writer.engine_spacing, writer.view.grid.wraps
    if wraps and writer.engine is not None:  # the engine grid repeats its first row and column
        normals = maps.normal_bytes(heights[:-1, :-1], spacing, True)
        normals = np.concatenate([normals, normals[:1]], axis=0)
        normals = np.concatenate([normals, normals[:, :1]], axis=1)
    else:
        normals = maps.normal_bytes(heights, spacing, wraps)
    writer.engine_png("normals.png", normals, "RGB",
                      convention="tangent space, red east, green north (OpenGL), blue up")


def _mesh(writer: ExportWriter, before: FileView | None) -> None:
    shares = maps.weight_shares(writer.view, writer.heights)
    texture = Image.fromarray(maps.weight_bytes(shares), "RGBA")
    surface = meshes.surface_mesh(writer.heights, writer.view.grid.cell_size, texture, writer.mesh_triangles)
    description: dict[str, Any] = {"vertices": len(surface.vertices), "triangles": len(surface.faces), "units": writer.units,
                   "axes": "x east, y up, z south; origin at the north-west corner, heights as they are",
                   "texture": "the weight map"}
    writer.write(meshes.GLB, lambda path: meshes.write_glb(path, surface), **description)
    for name, write in meshes.obj_files(surface).items():
        writer.write(name, write, **(description if name == meshes.OBJ else {}))


_EXPORTS: dict[str, Callable[[ExportWriter, FileView | None], None]] = {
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
