"""Figures of landscapes with matplotlib: maps with colour bars, units and a
scale bar, an overview sheet, a time-lapse, and the hydrology (drainage area,
discharge, channel network, the main channel's profile, the hypsometric curve).

Every function takes :class:`~tellon_landscape.Landscape` objects and returns
a :class:`matplotlib.figure.Figure`, drawn without pyplot or a display (save
it with ``figure.savefig(path)``).  Maps show row y downwards and column x to
the right, so the river source sits near the top edge and the drain at the
bottom.  Heights are in cell sides, or in the file's units for a landscape
built from a terrain file, whose maps show the file's cells alone (the
mirrored pad cropped away, as the exports crop it) on the file's coordinates.
``preview_figure`` gives a 3-D plotly Figure instead, which ``write_preview``
writes as one self-contained HTML page.
"""

from .maps import (
    change_figure,
    height_figure,
    rock_figure,
    soil_figure,
    vegetation_figure,
    water_figure,
)
from .files import write_figures, write_hydrology_figures, write_timelapse
from .panels import HeightFrame
from .preview import preview_figure, write_preview
from .sheets import overview_figure, timelapse_figure, timelapse_frames
from .textures import texture_image, write_textures

__all__ = [
    "HeightFrame",
    "change_figure",
    "height_figure",
    "overview_figure",
    "preview_figure",
    "rock_figure",
    "soil_figure",
    "timelapse_figure",
    "texture_image",
    "timelapse_frames",
    "vegetation_figure",
    "water_figure",
    "write_figures",
    "write_hydrology_figures",
    "write_preview",
    "write_textures",
    "write_timelapse",
]
