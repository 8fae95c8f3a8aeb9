"""A 3-D preview of a landscape, or of the records of a run, as one HTML page.

The page holds plotly.js itself, so it opens offline in any browser: the
surface in 3-D, coloured by height, by the weight map or by the height
change, the water drawn over it, lit from the north-west; buttons pick the
colouring and the water, a slider the vertical exaggeration, and for several
landscapes a second slider the record shown.  Big grids are resampled to at
most ``max_side`` vertices a side (``max_values`` vertices for all records
together), so the page stays a few megabytes.
"""

from __future__ import annotations

import math
import os
from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import NDArray

from ..errors import InvalidInputError, require_extra
from ..exports import maps
from ..exports.game_engine import resample_vertices
from ..exports.files import replacing
from ..exports.maps import FileView
from ..state import Landscape
from .panels import Units

if TYPE_CHECKING:  # plotly comes with the view extra, loaded when a page is made
    import plotly.graph_objects as go

FloatArray = NDArray[np.float64]

MAX_SIDE = 256
MAX_VALUES = 600_000
EXAGGERATIONS = (1.0, 2.0, 3.0, 5.0, 10.0, 20.0)
COLOURINGS = ("height", "weights", "change")
WET_DEPTH = 1e-3
"""Water shallower than this (cell units) is not drawn."""
SHOWN_RELIEF = 0.1
"""The default exaggeration is the least that makes the relief a tenth of the longer side."""

TERRAIN_COLOURS = [[0.0, "#2e5b3c"], [0.3, "#6f9250"], [0.55, "#b9a06a"], [0.8, "#8d7b6c"], [1.0, "#f4f1ec"]]
WEIGHT_COLOURS = np.array([[0.56, 0.54, 0.52], [0.62, 0.46, 0.30], [0.30, 0.50, 0.20], [0.20, 0.42, 0.70]])
"""Colours of the weight map's channels: bare rock, soil, vegetation, water."""
WEIGHT_NAMES = ("bare rock", "soil", "vegetation", "water")
HEIGHT_TICKS = 3
"""At most this many labelled heights on the vertical axis, which is short beside the map."""
WATER_COLOUR = "#2b6cb0"
LIGHTING = {"ambient": 0.35, "diffuse": 0.85, "specular": 0.08, "roughness": 0.9, "fresnel": 0.05}
LIGHT_POSITION = {"x": -1e5, "y": 1e5, "z": 6e4}  # from the north-west, high up


@dataclass(frozen=True)
class _Frame:
    """One landscape on the page's grid, in the units of its file."""

    step: int
    heights: NDArray[np.float32]  # single precision halves the page
    water: NDArray[np.float32]  # surface of the water where wet, NaN where dry
    weights: list[str]  # a colour per vertex, rows north to south
    change: NDArray[np.float32] | None


def preview_figure(landscapes: Sequence[Landscape], start: Landscape | None = None, *, title: str = "",
                   colouring: str = "height", exaggeration: float | None = None,
                   max_side: int = MAX_SIDE, max_values: int = MAX_VALUES) -> go.Figure:
    """The 3-D preview of ``landscapes`` (one, or the records of a run), a plotly Figure.

    ``start`` is what the height change is measured from (default: the first
    of several landscapes; none for one).  ``colouring`` is the colouring shown
    first (:data:`COLOURINGS`), ``exaggeration`` the vertical exaggeration
    shown first (default: the least of :data:`EXAGGERATIONS` that makes the
    relief a tenth of the longer side)."""
    go = graph_objects()
    if not landscapes:
        raise InvalidInputError("landscapes: nothing to preview")
    if colouring not in COLOURINGS:
        raise InvalidInputError(f"colouring: expected one of {', '.join(COLOURINGS)}, got {colouring!r}")
    if exaggeration is not None and not (math.isfinite(exaggeration) and exaggeration > 0):
        raise InvalidInputError(f"exaggeration: expected a number > 0, got {exaggeration}")
    if start is None and len(landscapes) > 1:
        start = landscapes[0]
    view = FileView.of(landscapes[-1])
    rows, columns = view.shape
    side = max(2, min(max_side, int(math.sqrt(max_values / len(landscapes)))))
    shape = _page_shape((rows, columns), side)
    frames = [_frame(land, start, shape) for land in landscapes]
    cell = view.grid.cell_size
    east = np.arange(shape[1]) * cell * (columns - 1) / max(shape[1] - 1, 1)
    north = (np.arange(shape[0]) * cell * (rows - 1) / max(shape[0] - 1, 1))[::-1]
    figure = go.Figure(data=_traces(frames[-1], east, north, colouring))
    units = Units.of(landscapes[-1]).name
    lows = [frame.heights.min() for frame in frames]
    highs = [np.nanmax(np.fmax(frame.heights, frame.water)) for frame in frames]
    relief = max(max(highs) - min(lows), 1e-9)
    width, length = max(east[-1], cell), max(north[0], cell)
    shown = exaggeration or _default_exaggeration(relief, max(width, length))
    _layout(figure, title, units, width, length, relief, shown, (min(lows), max(highs)))
    if len(frames) > 1:
        figure.frames = [go.Frame(name=str(frame.step), data=_frame_data(frame, frames[-1].change is not None))
                         for frame in frames]
        figure.layout.sliders = [*figure.layout.sliders, _record_slider(frames)]
    return figure


def write_preview(path: str | os.PathLike[str], figure: go.Figure) -> Path:
    """``figure`` as a self-contained HTML page (plotly.js inside, no network), written under a temporary name."""
    target = Path(path)
    with replacing(target) as temporary:
        figure.write_html(temporary, include_plotlyjs=True, full_html=True, auto_play=False,
                          config={"displaylogo": False, "responsive": True})
    return target


def graph_objects() -> Any:
    """plotly's figures, or MissingExtraError naming the extra that brings them."""
    return require_extra("view", "the 3-D preview", "plotly.graph_objects")


def _page_shape(shape: tuple[int, int], side: int) -> tuple[int, int]:
    rows, columns = shape
    scale = min(1.0, (side - 1) / max(rows - 1, columns - 1, 1))
    return max(2, round((rows - 1) * scale) + 1), max(2, round((columns - 1) * scale) + 1)


def _on_page(values: FloatArray, shape: tuple[int, int], keep_extremes: bool = False) -> FloatArray:
    for axis in (0, 1):
        if values.shape[axis] == 1:  # a single row or column spans one cell
            values = np.concatenate([values, values], axis=axis)
    if values.shape[:2] == shape:
        return values
    return resample_vertices(values, shape, "bilinear", keep_extremes=keep_extremes)


def _frame(land: Landscape, start: Landscape | None, shape: tuple[int, int]) -> _Frame:
    view = FileView.of(land)
    heights = view.heights()
    rgb = _on_page(maps.weight_shares(view, heights), shape) @ WEIGHT_COLOURS
    colours = [f"#{r:02x}{g:02x}{b:02x}" for r, g, b in np.rint(np.clip(rgb, 0, 1) * 255).astype(int).reshape(-1, 3)]
    page_heights = _on_page(heights, shape, keep_extremes=True)
    wet = _on_page((view.cells(land.water) > WET_DEPTH).astype(np.float64), shape) > 0.5
    water = np.where(wet, page_heights + _on_page(view.in_file_units(land.water), shape), np.nan)
    change = None
    if start is not None:
        change = _on_page(maps.height_change(FileView(start, view.grid), view), shape)
    return _Frame(land.step, page_heights.astype(np.float32), water.astype(np.float32), colours,
                  None if change is None else change.astype(np.float32))


def _default_exaggeration(relief: float, extent: float) -> float:
    for value in EXAGGERATIONS:
        if relief * value >= SHOWN_RELIEF * extent:
            return value
    return EXAGGERATIONS[-1]


def _traces(frame: _Frame, east: FloatArray, north: FloatArray, colouring: str) -> list[Any]:
    """Height-coloured surface, weight-coloured mesh, change-coloured surface, water: one colouring visible."""
    go = graph_objects()
    x, y = np.meshgrid(east, north)
    common = {"lighting": LIGHTING, "lightposition": LIGHT_POSITION, "hoverinfo": "x+y+z"}
    traces: list[Any] = [
        go.Surface(x=east, y=north, z=frame.heights, colorscale=TERRAIN_COLOURS, name="height",
                   colorbar={"title": {"text": "height"}, "len": 0.6}, visible=colouring == "height", **common),
        # Without triangles given, the browser triangulates the vertices over the map: a smaller page.
        go.Mesh3d(x=x.ravel().astype(np.float32), y=y.ravel().astype(np.float32), z=frame.heights.ravel(),
                  vertexcolor=frame.weights, delaunayaxis="z", name="weight map", flatshading=False,
                  visible=colouring == "weights", **common),
    ]
    if frame.change is not None:
        limit = float(np.percentile(np.abs(frame.change), 99)) or 1.0
        traces.append(go.Surface(x=east, y=north, z=frame.heights, surfacecolor=frame.change, colorscale="RdBu",
                                 cmin=-limit, cmax=limit, name="height change", visible=colouring == "change",
                                 colorbar={"title": {"text": "change"}, "len": 0.6}, **common))
    elif colouring == "change":
        raise InvalidInputError("colouring: the height change needs a start (or several records)")
    traces.append(go.Surface(x=east, y=north, z=frame.water, colorscale=[[0, WATER_COLOUR], [1, WATER_COLOUR]],
                             showscale=False, opacity=0.8, name="water", lighting=LIGHTING,
                             lightposition=LIGHT_POSITION, hoverinfo="z"))
    return traces


def _frame_data(frame: _Frame, with_change: bool) -> list[Any]:
    go = graph_objects()
    data: list[Any] = [go.Surface(z=frame.heights), go.Mesh3d(z=frame.heights.ravel(), vertexcolor=frame.weights)]
    if with_change:
        data.append(go.Surface(z=frame.heights, surfacecolor=frame.change))
    data.append(go.Surface(z=frame.water))
    return data


def _layout(figure: go.Figure, title: str, units: str, width: float, length: float, relief: float,
            shown: float, height_range: tuple[float, float]) -> None:
    longer = max(width, length)

    def aspect(exaggeration: float) -> dict[str, float]:
        return {"x": width / longer, "y": length / longer, "z": relief * exaggeration / longer}

    names = [trace.name for trace in figure.data]
    colourings = [("height", "height"), ("weight map", "weight map"), ("height change", "height change")]
    buttons = [{"label": label, "method": "update",
                "args": [{"visible": [name in (shown_name, "water") for name in names]},
                         {"annotations[0].visible": shown_name == "weight map"}]}
               for label, shown_name in colourings if shown_name in names]
    water = len(names) - 1
    weights_shown = any(trace.visible for trace in figure.data if trace.name == "weight map")
    figure.update_layout(
        title={"text": title}, margin={"l": 0, "r": 0, "t": 40, "b": 0}, paper_bgcolor="white",
        annotations=[_weight_legend(weights_shown)],
        scene={"aspectmode": "manual", "aspectratio": aspect(shown),
               "xaxis": {"title": {"text": f"east ({units})"}},
               "yaxis": {"title": {"text": f"north ({units})"}},
               "zaxis": {"title": {"text": f"height ({units})"}, "range": list(height_range),
                         "nticks": HEIGHT_TICKS},
               "camera": {"eye": {"x": -0.9, "y": -1.25, "z": 0.8}}},
        updatemenus=[
            {"type": "buttons", "direction": "right", "x": 0.0, "y": 1.0, "xanchor": "left", "yanchor": "top",
             "buttons": buttons, "active": [trace.visible for trace in figure.data].index(True)},
            {"type": "buttons", "direction": "right", "x": 0.0, "y": 0.93, "xanchor": "left", "yanchor": "top",
             "buttons": [{"label": "water", "method": "restyle", "args": [{"visible": True}, [water]],
                          "args2": [{"visible": False}, [water]]}]},
        ],
        sliders=[{"active": EXAGGERATIONS.index(shown) if shown in EXAGGERATIONS else 0,
                  "currentvalue": {"prefix": "vertical exaggeration ×"}, "x": 0.0, "len": 0.45, "y": 0.0,
                  "steps": [{"label": f"{value:g}", "method": "relayout",
                             "args": [{"scene.aspectratio": aspect(value)}]}
                            for value in (EXAGGERATIONS if shown in EXAGGERATIONS else (shown, *EXAGGERATIONS))]}],
    )


def _weight_legend(visible: bool) -> dict[str, Any]:
    """The weight map's key: a square of each channel's colour and its name, top right."""
    entries = [f'<span style="color:#{r:02x}{g:02x}{b:02x}">&#9632;</span> {name}'
               for name, (r, g, b) in zip(WEIGHT_NAMES, np.rint(WEIGHT_COLOURS * 255).astype(int))]
    return {"text": "weight map, share of the cell:<br>" + "<br>".join(entries), "showarrow": False, "align": "left",
            "xref": "paper", "yref": "paper", "x": 1.0, "y": 0.93, "xanchor": "right", "yanchor": "top",
            "bgcolor": "rgba(255,255,255,0.85)", "bordercolor": "#999", "borderwidth": 1,
            "font": {"size": 13}, "visible": visible}


def _record_slider(frames: Sequence[_Frame]) -> dict[str, Any]:
    return {"active": len(frames) - 1, "currentvalue": {"prefix": "step "}, "x": 0.5, "len": 0.5, "y": 0.0,
            "steps": [{"label": str(frame.step), "method": "animate",
                       "args": [[str(frame.step)], {"mode": "immediate", "frame": {"duration": 0, "redraw": True},
                                                    "transition": {"duration": 0}}]}
                      for frame in frames]}
