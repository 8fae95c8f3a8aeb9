"""A landscape out to files: :func:`export` of heightmaps, maps, weight maps, masks, normal maps, meshes."""

from .export import DEFAULT_FORMATS, ENGINE_FORMATS, FORMATS, export

__all__ = ["DEFAULT_FORMATS", "ENGINE_FORMATS", "FORMATS", "export"]
