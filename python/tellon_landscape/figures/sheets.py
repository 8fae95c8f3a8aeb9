"""Sheets of several maps: the overview of a run and the time-lapse."""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.figure import Figure
from PIL import Image

from ..rates import Rates
from ..state import Landscape
from . import panels
from .panels import Surface


def overview_figure(
    start: Landscape | None, end: Landscape, rates: Rates | None = None, seed: int | None = None
) -> Figure:
    """Height, height change (when ``start`` is given), water, plants, soil and
    surface rock of ``end`` on one sheet, titled with the size, the steps, the
    rates and the seed."""
    start = None if start is None else panels.on_file_grid(start)
    end = panels.on_file_grid(end)
    figure = Figure(figsize=(17.0, 11.5), layout="constrained")
    axes = list(figure.subplots(2, 3).ravel())
    panels.draw_height(axes.pop(0), end, title=f"surface height, step {end.step}")
    if start is not None:
        panels.draw_change(axes.pop(0), start, end)
    for draw in (panels.draw_water, panels.draw_vegetation, panels.draw_soil, panels.draw_rock):
        draw(axes.pop(0), end)
    for ax in axes:
        ax.set_axis_off()
    figure.suptitle(run_title(start, end, rates, seed), fontsize=13)
    return figure


def run_title(start: Landscape | None, end: Landscape, rates: Rates | None, seed: int | None) -> str:
    """Size, steps, seed and the rates of a run, on three lines."""
    steps = (f"step {end.step}" if start is None
             else f"steps {start.step} to {end.step} ({end.step - start.step} steps)")
    seed_text = "" if seed is None else f", seed {seed}"
    head = f"{end.size_x} x {end.size_y} cells, {steps}{seed_text}"
    if rates is None:
        return head
    values = [f"{info.name} {getattr(rates, info.name):g}" for info in Rates.describe()]
    return "\n".join([head, ", ".join(values[:5]), ", ".join(values[5:])])


def timelapse_figure(frames: Sequence[Surface], columns: int = 3) -> Figure:
    """The starting surface, then the change from it at each later frame on
    one robust scale centred on 0, each labelled with its step."""
    frames = [panels.on_file_grid(frame) for frame in frames]
    first, later = frames[0], frames[1:]
    rows = -(-len(frames) // columns)
    figure = Figure(figsize=(5.0 * columns, 4.4 * rows), layout="constrained")
    axes = np.atleast_1d(figure.subplots(rows, columns, squeeze=False)).ravel()
    panels.draw_height(axes[0], first, title=f"surface height, step {first.step}")
    if later:
        scale = panels.change_scale(first, later)
        for ax, frame in zip(axes[1:], later):
            panels.draw_change(ax, first, frame, scale, colour_bar=False)
            ax.set_title(f"step {frame.step}: change since step {first.step}", fontsize=11)
        scale.bar(axes[1], panels.change_label(first))
    for ax in axes[len(frames):]:
        ax.set_axis_off()
    figure.suptitle(f"surface height at step {first.step} and its change to step {frames[-1].step}",
                    fontsize=13)
    return figure


def timelapse_frames(frames: Sequence[Surface], dpi: int = 80) -> list[Image.Image]:
    """One picture per frame for an animation: the change of the surface since
    the first frame, on one robust scale, with a step counter."""
    frames = [panels.on_file_grid(frame) for frame in frames]
    first = frames[0]
    scale = panels.change_scale(first, frames)
    figure = Figure(figsize=(6.4, 5.6), layout="constrained")
    ax = figure.add_subplot()
    panels.draw_change(ax, first, first, scale)
    figure.set_dpi(dpi)
    canvas = FigureCanvasAgg(figure)
    canvas.draw()  # type: ignore[no-untyped-call]
    figure.set_layout_engine("none")  # the layout of the first frame holds for all
    pictures = []
    for frame in frames:
        ax.images[0].set_data(panels.change_colours(first, frame, scale))
        ax.set_title(f"height change, steps {first.step} to {frame.step}", fontsize=11)
        canvas.draw()  # type: ignore[no-untyped-call]
        pixels = np.asarray(canvas.buffer_rgba())  # type: ignore[no-untyped-call]
        pictures.append(Image.fromarray(pixels).convert("RGB"))
    return pictures
