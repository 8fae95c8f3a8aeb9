"""Terrain files into landscapes: :func:`read_heightmap`, :class:`Heightmap`, :func:`from_heightmap`."""

from .build import from_heightmap
from .heightmap import Heightmap
from .readers import read_heightmap

__all__ = ["Heightmap", "from_heightmap", "read_heightmap"]
