"""A landscape out to files: :func:`export` of heightmaps, maps, weight and normal maps."""

from .export import ENGINE_FORMATS, FORMATS, export

__all__ = ["ENGINE_FORMATS", "FORMATS", "export"]
