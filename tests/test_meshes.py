"""Meshes of the surface: glTF and OBJ read back by trimesh, heights, normals, UVs, texture, triangle budget."""
import json

import numpy as np
import pytest
import trimesh

from terrain_files import dem_heights
from tellon_landscape import Heightmap, export, from_heightmap

pytestmark = pytest.mark.companion_only

CELL = 30.0


@pytest.fixture
def land():
    return from_heightmap(Heightmap(dem_heights(24, 32).astype(np.float64), cell_size=CELL))


def _geometry(path):
    loaded = trimesh.load(path, process=False)
    return loaded if isinstance(loaded, trimesh.Trimesh) else next(iter(loaded.geometry.values()))


@pytest.mark.parametrize("name", ["surface.glb", "surface.obj"])
def test_mesh_files_carry_the_heights_normals_uvs_and_the_weight_map(tmp_path, land, name):
    written = export(land, tmp_path, formats=["mesh", "tif"])
    assert {"surface.glb", "surface.obj", "surface.mtl", "surface_weights.png"} <= {p.name for p in written}
    mesh = _geometry(tmp_path / name)
    heights = dem_heights(24, 32).astype(np.float64)
    assert len(mesh.vertices) == 24 * 32 and len(mesh.faces) == 2 * 23 * 31
    order = np.lexsort((mesh.vertices[:, 0], mesh.vertices[:, 2]))  # rows north to south, columns west to east
    grid = mesh.vertices[order].reshape(24, 32, 3)
    np.testing.assert_allclose(grid[..., 1], heights, rtol=1e-6)
    np.testing.assert_allclose(grid[0, :, 0], np.arange(32) * CELL, atol=1e-4)
    np.testing.assert_allclose(grid[:, 0, 2], np.arange(24) * CELL, atol=1e-4)
    normals = mesh.vertex_normals[order].reshape(24, 32, 3)
    assert (normals[..., 1] > 0.5).all()  # up, leaning away from the slope
    assert (normals[..., 2] > 0).mean() > 0.5  # the terrain falls to the south
    uv = mesh.visual.uv[order].reshape(24, 32, 2)
    assert uv[0, 0] == pytest.approx([0, 1], abs=1e-6) and uv[-1, -1] == pytest.approx([1, 0], abs=1e-6)
    assert mesh.visual.material.image.size == (32, 24) if name.endswith("obj") else \
        mesh.visual.material.baseColorTexture.size == (32, 24)
    assert (mesh.face_normals[:, 1] > 0).all()  # every triangle faces up


@pytest.mark.parametrize("budget", [2, 300, 1000])
def test_a_triangle_budget_resamples_the_mesh_and_keeps_its_height_range(tmp_path, land, budget):
    export(land, tmp_path, formats=["mesh"], mesh_triangles=budget)
    mesh = _geometry(tmp_path / "surface.glb")
    heights = dem_heights(24, 32)
    assert len(mesh.faces) <= budget and len(mesh.faces) > budget / 2
    assert mesh.vertices[:, 1].min() == pytest.approx(heights.min(), rel=1e-6)
    assert mesh.vertices[:, 1].max() == pytest.approx(heights.max(), rel=1e-6)
    assert mesh.vertices[:, 0].max() == pytest.approx(31 * CELL) and mesh.vertices[:, 2].max() == pytest.approx(23 * CELL)
    description = json.loads((tmp_path / "export.json").read_text())["files"]["surface.glb"]
    assert description["triangles"] == len(mesh.faces)
