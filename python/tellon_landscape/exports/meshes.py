"""The surface as a mesh through trimesh: binary glTF and OBJ, with vertex
normals, UVs and the weight map as its texture, for Blender and game engines."""

from __future__ import annotations

from collections.abc import Callable
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import NDArray
from PIL import Image

from ..errors import InvalidInputError, require_extra
from .game_engine import resample_vertices
from .files import replacing
from .maps import gradients

if TYPE_CHECKING:  # trimesh comes with the mesh extra, loaded when a mesh is made
    import trimesh

GLB = "surface.glb"
OBJ = "surface.obj"
MTL = "surface.mtl"
MATERIAL = "surface_weights"  # the texture's file beside the OBJ is MATERIAL.png
LEAST_TRIANGLES = 2


def checked_budget(triangles: Any) -> int | None:
    """``mesh_triangles`` as given, or InvalidInputError naming it."""
    if triangles is None:
        return None
    if isinstance(triangles, bool) or not isinstance(triangles, int | np.integer) or triangles < LEAST_TRIANGLES:
        raise InvalidInputError(f"mesh_triangles: expected a whole number >= {LEAST_TRIANGLES}, got {triangles!r}")
    return int(triangles)


def check_grid(shape: tuple[int, int]) -> None:
    if min(shape) < 2:
        raise InvalidInputError(f"formats: a mesh needs at least 2 x 2 cells, the landscape has "
                                f"{shape[1]} x {shape[0]}")


def mesh_shape(shape: tuple[int, int], budget: int | None) -> tuple[int, int]:
    """Vertices per column and row of a grid mesh of at most ``budget`` triangles,
    the proportions of ``shape`` kept; ``shape`` itself when it fits."""
    rows, columns = shape
    if budget is None or 2 * (rows - 1) * (columns - 1) <= budget:
        return shape
    factor = np.sqrt(2 * (rows - 1) * (columns - 1) / budget)
    rows, columns = (max(2, int((length - 1) / factor) + 1) for length in shape)
    while 2 * (rows - 1) * (columns - 1) > budget:  # the least of two is 2 triangles
        rows, columns = max(2, rows - (rows >= columns)), max(2, columns - (columns > rows))
    return rows, columns


def surface_mesh(heights: NDArray[np.float64], cell_size: float, texture: Image.Image,
                 budget: int | None) -> trimesh.Trimesh:
    """A grid mesh of ``heights`` ([row, column], file units, ``cell_size``
    apart): x east, y up, z south from the north-west corner, two triangles a
    square, UVs spanning ``texture``; resampled (bilinear, extremes kept) to at
    most ``budget`` triangles."""
    full_rows, full_columns = heights.shape
    rows, columns = mesh_shape(heights.shape, budget)
    if (rows, columns) != heights.shape:
        heights = resample_vertices(heights, (rows, columns), "bilinear", keep_extremes=True)
    east = cell_size * (full_columns - 1) / (columns - 1)
    south = cell_size * (full_rows - 1) / (rows - 1)
    row, column = np.mgrid[0:rows, 0:columns]
    vertices = np.column_stack([column.ravel() * east, heights.ravel(), row.ravel() * south])
    corner = (row[:-1, :-1] * columns + column[:-1, :-1]).ravel()
    faces = np.concatenate([np.column_stack([corner, corner + columns, corner + 1]),
                            np.column_stack([corner + 1, corner + columns, corner + columns + 1])])
    uv = np.column_stack([column.ravel() / (columns - 1), 1 - row.ravel() / (rows - 1)])
    require_extra("mesh", "the mesh export")
    import trimesh
    from trimesh.visual import TextureVisuals
    from trimesh.visual.material import PBRMaterial

    material = PBRMaterial(name=MATERIAL, baseColorTexture=texture, metallicFactor=0.0, roughnessFactor=1.0)
    return trimesh.Trimesh(vertices, faces, vertex_normals=_vertex_normals(heights, (east, south)),
                           visual=TextureVisuals(uv=uv, material=material), process=False)


def _vertex_normals(heights: NDArray[np.float64], spacing: tuple[float, float]) -> NDArray[np.float64]:
    """Unit normals of the surface in mesh axes (x east, y up, z south)."""
    rise_east, rise_south = gradients(heights, spacing, wraps=False)
    normals = np.column_stack([-rise_east.ravel(), np.ones(heights.size), -rise_south.ravel()])
    unit: NDArray[np.float64] = normals / np.linalg.norm(normals, axis=1, keepdims=True)
    return unit


def write_glb(path: Path, mesh: trimesh.Trimesh) -> None:
    with replacing(path) as temporary:
        data = mesh.export(file_type="glb", include_normals=True)
        assert isinstance(data, bytes)
        temporary.write_bytes(data)


def obj_files(mesh: trimesh.Trimesh) -> dict[str, Callable[[Path], None]]:
    """The OBJ, its material file and its texture, by file name, each with its writer."""
    from trimesh.exchange.obj import export_obj

    text, companions = export_obj(mesh, include_normals=True, include_texture=True, return_texture=True,
                                  mtl_name=MTL, header="tellon-landscape surface")
    contents: dict[str, bytes] = {OBJ: text.encode(), **companions}
    return {name: _bytes_writer(data) for name, data in contents.items()}


def _bytes_writer(data: bytes) -> Callable[[Path], None]:
    def write(path: Path) -> None:
        with replacing(path) as temporary:
            temporary.write_bytes(data)
    return write
