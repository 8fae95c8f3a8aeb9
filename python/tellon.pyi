"""Long-term landscape evolution on a wrapping grid.

``erode`` advances a complete landscape state by ``steps`` time steps and
returns the new state together with twelve render textures.
"""

from typing import Any

__all__ = ["erode"]

def erode(
    steps: int,
    delta_t: float,
    erosion_constant: float,
    max_penetration_depth: float,
    inertial_erosion_constant: float,
    downhill_creep_constant: float,
    vegetation_spread_speed: float,
    vegetation_base: float,
    organification_speed: float,
    soilification_speed: float,
    is_river: object,
    source_height: float,
    size_x: int,
    size_y: int,
    _heightmap: list[Any] | None,
    _water: list[Any] | None,
    _previous_water: list[Any] | None,
    _sediment: list[Any] | None,
    _flow: list[Any] | None,
    _regolith: list[Any] | None,
    _topsoil: list[Any] | None,
    _subsoil: list[Any] | None,
    _bedrock: list[Any] | None,
    _bedrock_types: list[Any] | None,
    _velocity_x: list[Any] | None,
    _velocity_y: list[Any] | None,
    _wet: list[Any] | None,
    _vegetation: list[Any] | None,
) -> tuple[Any, ...]:
    """Advance the landscape by ``steps`` time steps.

    Per-cell grids (``_heightmap``, ``_water``, ``_previous_water``,
    ``_velocity_x``, ``_velocity_y``, ``_wet``, ``_vegetation``) are nested
    [x][y]; ``_flow`` is [x][y][direction] with directions +x, +y, -x, -y.
    ``_sediment``, ``_regolith``, ``_topsoil``, ``_subsoil`` and ``_bedrock``
    are flat lists with cell (x, y) at index x + size_x * y; a soil entry is
    rocks0, rocks1, rocks2, rocks3, organic; a regolith entry is organic,
    rocks0; a bedrock entry lists layer heights from the top down, and
    ``_bedrock_types`` gives the type (0, 1 or 2) of each layer number.

    Returns a tuple of 19 items: heightmap, water (dry cells negative),
    previous water, sediment, flow, regolith, topsoil, subsoil, bedrock,
    bedrock types (the argument itself), wetness, vegetation, then the
    textures: layer type, velocity, organic, a tuple of the four textures
    rock0..rock3 (item 15), a tuple of the three textures bedrock0..bedrock2
    (item 16), water, vegetation. Each texture is a flat list of red, green,
    blue, alpha per cell, cell (x, y) at 4 * (y * size_x + x).
    """
