"""A landscape out to files: :func:`export` of heightmaps, maps, weight maps, masks, normal maps, meshes."""

from .export import DEFAULT_FORMATS, FORMATS, export
from .writer import ENGINE_FORMATS

__all__ = ["DEFAULT_FORMATS", "ENGINE_FORMATS", "FORMATS", "export"]
