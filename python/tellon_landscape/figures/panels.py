"""Each map drawn into a given Axes, with its colour bar or legend.

The figure functions of ``maps`` and the sheets of ``sheets`` are made of
these panels, so a map looks the same alone and on a sheet.
"""

from __future__ import annotations

import dataclasses
from dataclasses import dataclass
from collections.abc import Sequence
from typing import Protocol, TypeVar, cast

import numpy as np
from numpy.typing import NDArray
from matplotlib import colormaps
from matplotlib.axes import Axes
from matplotlib.cm import ScalarMappable
from matplotlib.colors import CenteredNorm, Colormap, LightSource, ListedColormap, Normalize
from matplotlib.patches import Patch
from matplotlib.ticker import MaxNLocator
from mpl_toolkits.axes_grid1.anchored_artists import AnchoredSizeBar  # type: ignore[import-untyped]

from ..source_grid import SourceGrid, linear_units
from ..state import FloatArray, Landscape

T = TypeVar("T", bound=np.generic)

WET_DEPTH = 1e-3
"""Water shallower than this counts as dry on the maps."""
SOIL_COVER_DEPTH = 0.1
"""Soil at least this deep hides the rock beneath it on the rock map."""
ROCK_TYPES: tuple[tuple[str, tuple[float, float, float]], ...] = (
    ("type 0: breaks off steep walls, weathers fast", (0.85, 0.62, 0.33)),
    ("type 1: weathers slowly", (0.55, 0.52, 0.62)),
    ("type 2: resists weathering", (0.25, 0.30, 0.45)),
)
NO_ROCK_COLOUR = (0.0, 0.0, 0.0)
TERRAIN: Colormap = ListedColormap(colormaps["terrain"](np.linspace(0.22, 1.0, 256)), name="land")
WATER: Colormap = ListedColormap(colormaps["Blues"](np.linspace(0.3, 1.0, 256)), name="water")
LIGHT = LightSource(azdeg=315, altdeg=45)
MAP_TICKS = 4
"""At most this many intervals between the labelled coordinates of a map's axes."""


class Surface(Protocol):
    """What a height map needs of a landscape (a :class:`Landscape` or a :class:`HeightFrame`)."""

    @property
    def height(self) -> FloatArray: ...
    @property
    def size_x(self) -> int: ...
    @property
    def size_y(self) -> int: ...
    @property
    def step(self) -> int: ...
    @property
    def source_grid(self) -> SourceGrid | None: ...


@dataclass(frozen=True)
class HeightFrame:
    """The surface of a landscape at one step, kept for a time-lapse
    (a copy of the heights alone, so that long runs keep many frames)."""

    height: FloatArray
    step: int
    source_grid: SourceGrid | None = None

    @staticmethod
    def of(land: Landscape) -> HeightFrame:
        frame = on_file_grid(HeightFrame(land.height, land.step, land.source_grid))
        return HeightFrame(frame.height.copy(), frame.step, frame.source_grid)

    @property
    def size_x(self) -> int:
        return int(self.height.shape[0])

    @property
    def size_y(self) -> int:
        return int(self.height.shape[1])


@dataclass(frozen=True)
class Units:
    """How the maps label a landscape's heights and distances."""

    height_factor: float
    """Landscape heights times this are the heights shown."""
    cell_size: float
    """Side of a cell in the horizontal unit shown."""
    name: str

    @staticmethod
    def of(land: Surface) -> Units:
        grid = land.source_grid
        if grid is None:
            return Units(1.0, 1.0, "cell sides")
        return Units(grid.units_per_cell_height, grid.cell_size, linear_units(grid.crs))


S = TypeVar("S", bound=Surface)


def on_file_grid(land: S) -> S:
    """``land`` on the grid of its terrain file: the mirrored pad of a
    landscape built from a heightmap cropped away, as the exports crop it."""
    grid = land.source_grid
    if grid is None or grid.pad == 0:
        return land
    unpadded = dataclasses.replace(grid, pad=0)
    if isinstance(land, HeightFrame):
        return cast(S, HeightFrame(grid.crop(land.height), land.step, unpadded))
    assert isinstance(land, Landscape)
    cells = {name: array if name == "bedrock_types" else grid.crop(array) for name, array in land.arrays()}
    nodata = None if land.nodata is None else grid.crop(land.nodata)
    return cast(S, Landscape(**cells, river=land.river, source_height=land.source_height, step=land.step,
                             random_stream=land.random_stream, source_grid=unpadded, nodata=nodata))


def map_axes(land: Surface) -> tuple[tuple[float, float, float, float], str, str]:
    """Extent and axis labels of a map: cells, or for a landscape from a terrain
    file that file's coordinates (easting and northing when it had a georeference)."""
    grid = land.source_grid
    if grid is None:
        return (-0.5, land.size_x - 0.5, land.size_y - 0.5, -0.5), "x (cells)", "y (cells)"
    unit = linear_units(grid.crs)
    if grid.transform is None:
        width, height = land.size_x * grid.cell_size, land.size_y * grid.cell_size
        return (0.0, width, height, 0.0), f"x ({unit})", f"y ({unit})"
    a, _, c, _, e, f = grid.transform
    return (c, c + a * land.size_x, f + e * land.size_y, f), f"easting ({unit})", f"northing ({unit})"


def picture(grid: NDArray[T]) -> NDArray[T]:
    """An [x, y] grid as picture rows (y down) and columns (x across)."""
    return grid.swapaxes(0, 1)


def shade(land: Surface) -> FloatArray:
    """Hillshade in 0..1 as picture rows, lit from the upper left."""
    shaded: FloatArray = LIGHT.hillshade(picture(land.height), vert_exag=2.0)
    return shaded


def show(ax: Axes, rgb: FloatArray, land: Surface, title: str) -> None:
    extent, x_label, y_label = map_axes(land)
    ax.imshow(rgb, interpolation="nearest", extent=extent)
    ax.set_title(title, fontsize=11)
    ax.set_xlabel(x_label)
    ax.set_ylabel(y_label)
    ax.ticklabel_format(style="plain", useOffset=False)  # whole coordinates, not 5.2 x 1e6
    # Coordinates of six or seven digits: few enough ticks that their labels never run into each other.
    ax.xaxis.set_major_locator(MaxNLocator(nbins=MAP_TICKS, steps=[1, 2, 2.5, 5, 10]))
    ax.yaxis.set_major_locator(MaxNLocator(nbins=MAP_TICKS, steps=[1, 2, 2.5, 5, 10]))
    add_scale_bar(ax, land)


def add_colour_bar(ax: Axes, cmap: Colormap, norm: Normalize, label: str,
                extend: str = "neither") -> None:
    mappable = ScalarMappable(norm=norm, cmap=cmap)
    ax.figure.colorbar(mappable, ax=ax, shrink=0.85, pad=0.02, label=label, extend=extend)


ROBUST_PERCENTILE = 99.5
SKEWED = 1.5
"""A map whose extreme value lies more than ``SKEWED`` times beyond the
``ROBUST_PERCENTILE`` percentile of its values is skewed: its colour scale
ends at that percentile, and the few cells beyond are drawn in the colours of
``EXTREMES``.  Other maps' scales cover all their values."""
EXTREMES = {"under": (0.0, 0.9, 0.0), "over": (1.0, 0.0, 1.0)}
"""Colours of the cells beyond the ends of a robust scale (and of the
colour bar's end triangles)."""


@dataclass(frozen=True)
class RobustScale:
    """A colour scale that covers nearly all of a map's values and marks the rest."""

    norm: Normalize
    cmap: Colormap
    extend: str
    """Which ends have cells beyond them: "neither", "min", "max" or "both"."""

    @staticmethod
    def of(values: FloatArray, cmap: Colormap, centred: bool = False, low: float = 0.0) -> RobustScale:
        """A scale from ``low`` (or, ``centred``, symmetric about 0) up to the
        robust top of ``values``, the map's extremes beyond its ends."""
        size = np.abs(values) if centred else values
        top = float(np.percentile(size, ROBUST_PERCENTILE)) if values.size else 0.0
        if values.size and float(size.max()) - low <= SKEWED * (top - low):
            top = float(size.max())
        top = top if top > low else (low + 1.0 if not centred else 1.0)
        norm: Normalize = CenteredNorm(0.0, top) if centred else Normalize(low, top)
        over = bool(values.size) and float(values.max()) > top
        under = centred and bool(values.size) and float(values.min()) < -top
        extend = {(False, False): "neither", (True, False): "max", (False, True): "min", (True, True): "both"}
        marked = cmap.with_extremes(**({"over": EXTREMES["over"]} if over else {}),
                                    **({"under": EXTREMES["under"]} if under else {}))
        return RobustScale(norm, marked, extend[(over, under)])

    def colours(self, values: FloatArray) -> FloatArray:
        coloured: FloatArray = self.cmap(self.norm(values))
        return coloured

    def label(self, text: str) -> str:
        """``text`` with a note of the colours beyond the scale's ends, if any are used."""
        notes = {"max": "magenta: beyond the top", "min": "green: beyond the bottom",
                 "both": "magenta/green: beyond the ends"}
        return text if self.extend == "neither" else f"{text}\n{notes[self.extend]}"

    def bar(self, ax: Axes, text: str) -> None:
        add_colour_bar(ax, self.cmap, self.norm, self.label(text), self.extend)


def blend(colour: FloatArray, shaded: FloatArray, strength: float = 0.45) -> FloatArray:
    """Colours darkened and lightened by the hillshade (soft light)."""
    blended: FloatArray = LIGHT.blend_soft_light(colour[..., :3], (0.5 + strength * (shaded - 0.5))[..., None])
    return np.clip(blended, 0, 1)


def add_scale_bar(ax: Axes, land: Surface) -> None:
    """A white bar of a round length near a fifth of the width, lower left, on a
    dark translucent box so that it shows on light colours as on dark ones."""
    units = Units.of(land)
    width = land.size_x * units.cell_size
    length = _round_length(width / 5)
    label = f"{length:g} {'cells' if units.name == 'cell sides' else units.name}"
    thickness = max(land.size_y / 120, 0.5) * units.cell_size  # the map's axes are in these units
    bar = AnchoredSizeBar(ax.transData, length, label, "lower left", pad=0.3, borderpad=0.4, sep=3,
                          color="white", frameon=True, size_vertical=thickness, fontproperties={"size": 9})
    bar.patch.set(facecolor="black", alpha=0.5, edgecolor="none")
    ax.add_artist(bar)


def _round_length(target: float) -> float:
    power = 10.0 ** np.floor(np.log10(target))
    for step in (5, 2, 1):
        if step * power <= target:
            return float(step * power)
    return float(power)


def draw_height(
    ax: Axes, land: Surface, norm: Normalize | None = None, title: str = "surface height",
    colour_bar: bool = True,
) -> ScalarMappable:
    """Height in a terrain colour ramp blended with hillshade, colour bar in
    height units (left to the caller with ``colour_bar=False``)."""
    land = on_file_grid(land)
    norm = norm if norm is not None else height_norm([land])
    show(ax, height_colours(land, norm), land, title)
    scale = ScalarMappable(norm=norm, cmap=TERRAIN)
    if colour_bar:
        ax.figure.colorbar(scale, ax=ax, shrink=0.85, pad=0.02, label=height_label(land))
    return scale


def height_colours(land: Surface, norm: Normalize) -> FloatArray:
    heights = picture(land.height) * Units.of(land).height_factor
    return blend(TERRAIN(norm(heights)), shade(land), strength=0.9)


def height_label(land: Surface) -> str:
    return f"height ({Units.of(land).name})"


def height_norm(lands: Sequence[Surface]) -> Normalize:
    """One height scale for several landscapes (the frames of a time-lapse)."""
    factor = Units.of(lands[0]).height_factor
    return Normalize(min(float(l.height.min()) for l in lands) * factor,
                     max(float(l.height.max()) for l in lands) * factor)


def draw_change(ax: Axes, start: Surface, end: Surface, scale: RobustScale | None = None,
                colour_bar: bool = True) -> RobustScale:
    """Height change from ``start`` to ``end``: erosion red, deposition blue, 0
    white, on a robust scale centred on 0 (``scale``: one shared with other maps)."""
    start, end = on_file_grid(start), on_file_grid(end)
    scale = scale if scale is not None else change_scale(start, [end])
    show(ax, change_colours(start, end, scale), end, f"height change, steps {start.step} to {end.step}")
    if colour_bar:
        scale.bar(ax, change_label(end))
    return scale


def height_change(start: Surface, end: Surface) -> FloatArray:
    """The change of the surface as picture rows, in the height units shown."""
    change: FloatArray = picture(end.height - start.height) * Units.of(end).height_factor
    return change


def change_scale(start: Surface, ends: Sequence[Surface]) -> RobustScale:
    """One robust scale centred on 0 for the changes from ``start`` to each of ``ends``."""
    changes = np.concatenate([height_change(start, end).ravel() for end in ends])
    return RobustScale.of(changes, colormaps["RdBu"], centred=True)


def change_colours(start: Surface, end: Surface, scale: RobustScale) -> FloatArray:
    return blend(scale.colours(height_change(start, end)), shade(end), strength=0.35)


def change_label(land: Surface) -> str:
    return f"eroded (-) / deposited (+) ({Units.of(land).name})"


def _over_relief(land: Landscape, values: FloatArray, shown: np.ndarray, scale: RobustScale) -> FloatArray:
    """``values`` on ``scale`` where ``shown``, grey relief elsewhere."""
    grey = np.repeat((0.35 + 0.5 * shade(land))[..., None], 3, axis=2)
    colour = blend(scale.colours(values), shade(land), strength=0.3)
    out: FloatArray = np.where(shown[..., None], colour, grey)
    return out


def draw_water(ax: Axes, land: Landscape) -> None:
    land = on_file_grid(land)
    units = Units.of(land)
    depth = picture(land.water) * units.height_factor
    wet = depth > WET_DEPTH * units.height_factor
    scale = RobustScale.of(depth[wet], WATER)
    show(ax, _over_relief(land, depth, wet, scale), land, f"water depth, {100 * wet.mean():.1f} % wet")
    scale.bar(ax, f"water depth ({units.name}); grey: dry")


def draw_vegetation(ax: Axes, land: Landscape) -> None:
    land = on_file_grid(land)
    cover = picture(land.vegetation)
    norm = Normalize(0.0, 1.0)
    cmap = colormaps["YlGn"]
    rgb = blend(cmap(norm(cover)), shade(land), strength=0.5)
    show(ax, rgb, land, f"plant cover, mean {cover.mean():.2f}")
    add_colour_bar(ax, cmap, norm, "plant cover (share of the cell)")


def draw_soil(ax: Axes, land: Landscape) -> None:
    land = on_file_grid(land)
    units = Units.of(land)
    depth = picture(land.soil_depth()) * units.height_factor
    scale = RobustScale.of(depth, colormaps["copper_r"])
    rgb = blend(scale.colours(depth), shade(land), strength=0.5)
    show(ax, rgb, land, f"soil depth (topsoil + subsoil), deepest {depth.max():.3g} {units.name}")
    scale.bar(ax, f"soil depth ({units.name})")


def draw_rock(ax: Axes, land: Landscape) -> None:
    """Type of the uppermost rock layer with rock left; paler where soil covers it."""
    land = on_file_grid(land)
    exposed = picture(land.exposed_layer())
    types = np.where(exposed >= 0, land.bedrock_types[np.maximum(exposed, 0)], -1)
    colour = np.zeros(types.shape + (3,))
    colour[:] = NO_ROCK_COLOUR
    for kind, (_, rgb) in enumerate(ROCK_TYPES):
        colour[types == kind] = rgb
    covered = picture(land.soil_depth()) >= SOIL_COVER_DEPTH
    colour = np.where(covered[..., None], 0.45 * colour + 0.55, colour)
    show(ax, blend(colour, shade(land), strength=0.5), land, "surface rock")
    handles = [Patch(color=rgb, label=label) for label, rgb in ROCK_TYPES]
    handles.append(Patch(color=(0.75, 0.75, 0.75), label=f"pale: under soil >= {SOIL_COVER_DEPTH:g} deep"))
    if (types < 0).any():
        handles.append(Patch(color=NO_ROCK_COLOUR, label="no rock left"))
    ax.legend(handles=handles, loc="upper center", bbox_to_anchor=(0.5, -0.13), fontsize=8,
              frameon=False, ncol=1)
