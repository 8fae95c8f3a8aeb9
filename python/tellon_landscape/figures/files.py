"""The figures of a run written as PNG files (and the time-lapse as a GIF)."""

from __future__ import annotations

from collections.abc import Sequence
from pathlib import Path

from matplotlib.figure import Figure

from ..rates import Rates
from ..state import Landscape
from . import maps
from .panels import Surface
from .sheets import overview_figure, timelapse_figure, timelapse_frames
from .textures import save_gif

DPI = 100


def write_figures(
    folder: Path,
    end: Landscape,
    start: Landscape | None = None,
    rates: Rates | None = None,
    seed: int | None = None,
) -> list[Path]:
    """overview.png and one PNG per map of ``end`` in ``folder``; change.png
    only when ``start`` is given.  Returns the files written."""
    figures: dict[str, Figure] = {"overview.png": overview_figure(start, end, rates, seed)}
    figures["height.png"] = maps.height_figure(end)
    if start is not None:
        figures["change.png"] = maps.change_figure(start, end)
    figures["water.png"] = maps.water_figure(end)
    figures["vegetation.png"] = maps.vegetation_figure(end)
    figures["soil.png"] = maps.soil_figure(end)
    figures["rock.png"] = maps.rock_figure(end)
    return [_save(figure, folder / name) for name, figure in figures.items()]


def write_hydrology_figures(folder: Path, end: Landscape, start: Landscape | None = None) -> list[Path]:
    """drainage_area.png, discharge.png, channels.png, profile.png and
    hypsometry.png of ``end`` (profile and curve also of ``start``, if given)."""
    from .drainage import hydrology_figures  # loads RichDEM, which the other figures do without

    return [_save(figure, folder / name) for name, figure in hydrology_figures(end, start).items()]


def write_timelapse(folder: Path, frames: Sequence[Surface]) -> list[Path]:
    """timelapse.png (all frames on one sheet) and timelapse.gif."""
    sheet = _save(timelapse_figure(frames), folder / "timelapse.png")
    animation = folder / "timelapse.gif"
    save_gif(animation, timelapse_frames(frames))
    return [sheet, animation]


def _save(figure: Figure, path: Path) -> Path:
    figure.savefig(path, dpi=DPI)
    return path
