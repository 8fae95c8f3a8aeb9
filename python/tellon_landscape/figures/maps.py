"""One map per figure."""

from __future__ import annotations

from collections.abc import Callable

from matplotlib.axes import Axes
from matplotlib.figure import Figure

from ..state import Landscape
from . import panels

FIGURE_SIZE = (6.4, 5.6)


def _single(draw: Callable[[Axes], object], extra_height: float = 0.0) -> Figure:
    figure = Figure(figsize=(FIGURE_SIZE[0], FIGURE_SIZE[1] + extra_height), layout="constrained")
    draw(figure.add_subplot())
    return figure


def height_figure(land: Landscape) -> Figure:
    """Surface height in a terrain ramp over hillshade, with colour bar and scale bar."""
    return _single(lambda ax: panels.draw_height(ax, land, title=f"surface height, step {land.step}"))


def change_figure(start: Landscape, end: Landscape) -> Figure:
    """What a run changed: erosion red, deposition blue, on a scale centred on 0."""
    return _single(lambda ax: panels.draw_change(ax, start, end))


def water_figure(land: Landscape) -> Figure:
    """Water depth in blue over grey relief."""
    return _single(lambda ax: panels.draw_water(ax, land))


def vegetation_figure(land: Landscape) -> Figure:
    """Plant cover from 0 to 1."""
    return _single(lambda ax: panels.draw_vegetation(ax, land))


def soil_figure(land: Landscape) -> Figure:
    """Depth of topsoil plus subsoil."""
    return _single(lambda ax: panels.draw_soil(ax, land))


def rock_figure(land: Landscape) -> Figure:
    """Type of the rock at the top of the bedrock, with a legend of the types."""
    return _single(lambda ax: panels.draw_rock(ax, land), extra_height=1.0)
