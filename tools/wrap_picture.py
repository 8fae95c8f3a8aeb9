"""Draw docs/wrap_edges.png: how the wrapping grid sees a DEM, with and without mirrored edges.

    python tools/wrap_picture.py [OUTPUT.png]
"""

from __future__ import annotations

import sys
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from matplotlib.cm import ScalarMappable  # noqa: E402
from matplotlib.colors import LightSource, Normalize  # noqa: E402
from matplotlib.patches import Rectangle  # noqa: E402

from tellon_landscape import Heightmap, from_heightmap  # noqa: E402
from tellon_landscape.generate import fractal_noise  # noqa: E402

ROWS, COLUMNS, CELL = 96, 128, 30.0


def dem() -> np.ndarray:
    """Hills on a slope falling to the south-east, as a DEM would have them (metres)."""
    rows, columns = np.mgrid[0:ROWS, 0:COLUMNS]
    hills = 25.0 * fractal_noise(np.random.default_rng(4), ROWS, COLUMNS, exponent=2.2)
    return 900.0 - 1.6 * rows - 1.1 * columns + hills


def draw(output: Path) -> None:
    heights = dem()
    land = from_heightmap(Heightmap(heights, cell_size=CELL), soil_depth=0.0)
    pad = land.source_grid.pad
    padded = Heightmap.from_grid(land.source_grid.to_file_units(land.height))
    colours = Normalize(heights.min() - 40, heights.max() + 10)
    light = LightSource(azdeg=315, altdeg=35)

    figure, axes = plt.subplots(1, 3, figsize=(16, 5), layout="constrained",
                                gridspec_kw={"width_ratios": [1, 1.15, 1]})
    for axis, grid, inner, title in (
        (axes[0], heights, 0, 'edges="wrap": the DEM as the grid joins it'),
        (axes[1], padded, pad, f'edges="mirror": {pad} cells of mirrored pad'),
    ):
        tiled = np.tile(grid, (2, 2))
        shaded = light.shade(tiled, cmap=plt.get_cmap("terrain"), norm=colours, vert_exag=0.15,
                             blend_mode="soft", dx=CELL, dy=CELL)
        axis.imshow(shaded)
        rows, columns = grid.shape
        for r in (0, rows):
            for c in (0, columns):
                axis.add_patch(Rectangle((c + inner - 0.5, r + inner - 0.5), COLUMNS, ROWS, fill=False,
                                         edgecolor="black", linewidth=0.8, linestyle="--"))
        axis.axhline(rows - 0.5, color="crimson", linewidth=1)
        axis.axvline(columns - 0.5, color="crimson", linewidth=1)
        axis.set_title(title, fontsize=10)
        axis.set_xlabel("column (cells of 30 m, east)")
        axis.set_ylabel("row (south)")
    figure.colorbar(ScalarMappable(colours, "terrain"), ax=axes[1], shrink=0.8, label="height (m)")

    row, shown = ROWS // 2, 40
    profile = axes[2]
    east, west = heights[row, -shown:], heights[row, :shown]
    profile.plot(np.arange(-shown, shown), np.concatenate([east, west]), color="grey",
                 label='wrap: the east edge meets the west edge')
    across = padded[row + pad, -(shown + pad):], padded[row + pad, : pad + shown]
    profile.plot(np.arange(-shown, shown + 2 * pad), np.concatenate(across), color="tab:blue",
                 label="mirror: the pad joins them (cropped on export)")
    profile.axvspan(-0.5, 2 * pad - 0.5, color="tab:blue", alpha=0.1, label="pad, both sides of the wrap")
    profile.axvline(pad - 0.5, color="crimson", linewidth=1, label="where the grid wraps (mirror)")
    profile.set_title(f"heights along row {row} across the east-west join", fontsize=10)
    profile.set_xlabel("cells past the DEM's east edge")
    profile.set_ylabel("height (m)")
    profile.legend(fontsize=8, loc="lower right")
    figure.suptitle("The grid wraps at all four edges; a DEM does not.  Dashed: the DEM's cells; "
                    "red: the grid's edges.", fontsize=11)
    figure.savefig(output, dpi=90)


if __name__ == "__main__":
    draw(Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).parent.parent / "docs" / "wrap_edges.png")
