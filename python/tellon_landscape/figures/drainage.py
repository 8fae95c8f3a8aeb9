"""Figures of the flow of water over a landscape: drainage area, discharge,
the channel network, the main channel's profile and the hypsometric curve."""

from __future__ import annotations

import numpy as np
from matplotlib import colormaps
from matplotlib.colors import Colormap, LogNorm
from matplotlib.figure import Figure
from matplotlib.lines import Line2D
from matplotlib.patches import Patch

from .. import diagnostics
from ..diagnostics import Drainage
from ..exports.maps import FileView
from ..state import Landscape
from . import panels
from .maps import FIGURE_SIZE

CHANNEL_COLOUR = (0.05, 0.25, 0.85)
MAIN_CHANNEL_COLOUR = (0.85, 0.1, 0.1)


def drainage_area_figure(land: Landscape, routing: Drainage | None = None) -> Figure:
    """Drainage area on a logarithmic scale over the relief."""
    view = FileView.of(land)
    routing = routing if routing is not None else diagnostics.drainage(view)
    unit = diagnostics.length_unit(view)
    return _log_map(land, routing.area, routing.area.min(), "drainage area (D8, depressions filled)",
                    f"drainage area (square {unit})", colormaps["viridis"])


def discharge_figure(land: Landscape) -> Figure:
    """The model's discharge (summed outflow rates of the wet cells), logarithmic, grey where dry."""
    view = FileView.of(land)
    flow = diagnostics.discharge(view)
    unit = diagnostics.length_unit(view)
    wet = flow > 0
    low = float(np.percentile(flow[wet], 5)) if wet.any() else 1.0
    return _log_map(land, flow, low, f"discharge, {100 * wet.mean():.1f} % of cells carry water",
                    f"discharge (cubic {unit} per unit of model time); grey: dry", colormaps["Blues"],
                    shown=wet)


def _log_map(land: Landscape, values: np.ndarray, low: float, title: str, label: str, cmap: Colormap,
             shown: np.ndarray | None = None) -> Figure:
    figure = Figure(figsize=FIGURE_SIZE, layout="constrained")
    ax = figure.add_subplot()
    surface = panels.on_file_grid(land)
    high = max(float(values.max()), low * 10)
    norm = LogNorm(max(low, 1e-30), high)
    colour = panels.blend(cmap(norm(np.clip(values, norm.vmin, None))), panels.shade(surface), strength=0.3)
    if shown is not None:
        grey = np.repeat((0.35 + 0.5 * panels.shade(surface))[..., None], 3, axis=2)
        colour = np.where(shown[..., None], colour, grey)
    panels.show(ax, colour, surface, title)
    panels.add_colour_bar(ax, cmap, norm, label)
    return figure


def channels_figure(land: Landscape, routing: Drainage | None = None, threshold: float | None = None) -> Figure:
    """The channel network above a drainage-area threshold and the main channel, over the relief."""
    view = FileView.of(land)
    routing = routing if routing is not None else diagnostics.drainage(view)
    threshold = routing.default_threshold() if threshold is None else threshold
    surface = panels.on_file_grid(land)
    grey = np.repeat((0.45 + 0.5 * panels.shade(surface))[..., None], 3, axis=2)
    colour = np.where(routing.channels(threshold)[..., None], CHANNEL_COLOUR, grey)
    main = routing.main_channel()
    rows, columns = np.divmod(main, routing.shape[1])
    colour[rows, columns] = MAIN_CHANNEL_COLOUR
    figure = Figure(figsize=(FIGURE_SIZE[0], FIGURE_SIZE[1] + 0.6), layout="constrained")
    ax = figure.add_subplot()
    unit = diagnostics.length_unit(view)
    panels.show(ax, colour, surface, "channel network")
    ax.legend(handles=[Patch(color=CHANNEL_COLOUR, label=f"draining >= {threshold:.4g} square {unit}"),
                       Patch(color=MAIN_CHANNEL_COLOUR, label="main channel (largest outlet)")],
              loc="upper center", bbox_to_anchor=(0.5, -0.12), fontsize=8, frameon=False, ncol=2)
    return figure


def profile_figure(end: Landscape, start: Landscape | None = None, routing: Drainage | None = None) -> Figure:
    """Elevation along the main channel of ``end`` against the distance from its
    outlet, after the run and (given ``start``) before it along the same path."""
    after = FileView.of(end)
    routing = routing if routing is not None else diagnostics.drainage(after)
    profile = diagnostics.main_channel_profile(routing, after, None if start is None else FileView.of(start))
    unit = diagnostics.length_unit(after)
    figure = Figure(figsize=(7.0, 4.2), layout="constrained")
    ax = figure.add_subplot()
    if start is not None and profile.before is not None:
        ax.plot(profile.distance, profile.before, color="0.55", lw=1.4, label=f"before (step {start.step})")
    ax.plot(profile.distance, profile.after, color=MAIN_CHANNEL_COLOUR, lw=1.6, label=f"after (step {end.step})")
    ax.set_xlabel(f"distance from the outlet along the channel ({unit})")
    ax.set_ylabel(f"elevation ({unit})")
    ax.set_title(f"longitudinal profile of the main channel, {profile.distance[-1]:.6g} {unit} long")
    ax.grid(alpha=0.3)
    ax.legend()
    return figure


def hypsometry_figure(end: Landscape, start: Landscape | None = None) -> Figure:
    """The hypsometric curve after the run (and before it), with their integrals."""
    figure = Figure(figsize=(5.6, 5.0), layout="constrained")
    ax = figure.add_subplot()
    handles = []
    for land, colour, style, when in ((end, MAIN_CHANNEL_COLOUR, "-", "after"), (start, "0.2", ":", "before")):
        if land is None:
            continue
        view = FileView.of(land)
        relative, above = diagnostics.hypsometry(view)
        ax.plot(above, relative, color=colour, ls=style, lw=1.6)
        integral = diagnostics.hypsometric_integral(view)
        handles.append(Line2D([], [], color=colour, ls=style, lw=1.6,
                              label=f"{when} (step {land.step}), integral {integral:.3f}"))
    ax.set_xlabel("share of the area above (a / A)")
    ax.set_ylabel("relative height (h - min) / (max - min)")
    ax.set_xlim(0, 1)
    ax.set_ylim(0, 1)
    ax.set_title("hypsometric curve")
    ax.grid(alpha=0.3)
    ax.legend(handles=handles, loc="upper right")
    return figure


def hydrology_figures(end: Landscape, start: Landscape | None = None) -> dict[str, Figure]:
    """The five figures by file name, the flow routed once."""
    routing = diagnostics.drainage(FileView.of(end))
    return {
        "drainage_area.png": drainage_area_figure(end, routing),
        "discharge.png": discharge_figure(end),
        "channels.png": channels_figure(end, routing),
        "profile.png": profile_figure(end, start, routing),
        "hypsometry.png": hypsometry_figure(end, start),
    }
