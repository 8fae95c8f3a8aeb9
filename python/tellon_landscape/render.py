"""Pictures of a landscape: shaded relief, composites of the textures, time-lapses.

Every picture has one pixel per cell (times ``scale``), row y and column x, so
the river source is near the top edge and the drain at the bottom.
"""

from __future__ import annotations

import os
from pathlib import Path
from collections.abc import Sequence

import numpy as np
from numpy.typing import NDArray
from PIL import Image, ImageDraw, ImageFont

from .simulate import Textures
from .state import FloatArray, Landscape

RGB = tuple[float, float, float]

BEDROCK_COLOURS: dict[int, RGB] = {
    0: (0.80, 0.66, 0.48),  # soft, weathers fast: sandstone tan
    1: (0.60, 0.55, 0.52),  # medium: grey-brown
    2: (0.40, 0.42, 0.50),  # hard: blue-grey
}
SOIL_COLOURS: tuple[RGB, ...] = (
    (0.74, 0.63, 0.46),  # rock0, fine
    (0.68, 0.61, 0.52),
    (0.61, 0.58, 0.55),
    (0.54, 0.54, 0.56),  # rock3, coarse
    (0.32, 0.23, 0.14),  # organic
)
PLANT_COLOUR: RGB = (0.22, 0.48, 0.16)
WATER_COLOUR: RGB = (0.10, 0.32, 0.68)
# Soil thinner than this lets the rock below show through, as in the textures.
SOIL_COVER_DEPTH = 0.1


def hillshade(height: FloatArray, azimuth: float = 315.0, altitude: float = 45.0) -> FloatArray:
    """Lambertian shading in 0..1 of the [x, y] height map, lit from ``azimuth``
    degrees clockwise from -y (the top of the picture)."""
    dx = (np.roll(height, -1, axis=0) - np.roll(height, 1, axis=0)) / 2
    dy = (np.roll(height, -1, axis=1) - np.roll(height, 1, axis=1)) / 2
    az, alt = np.radians(azimuth), np.radians(altitude)
    light = np.array([np.sin(az) * np.cos(alt), -np.cos(az) * np.cos(alt), np.sin(alt)])
    norm = np.sqrt(dx**2 + dy**2 + 1)
    shade: FloatArray = np.clip((-dx * light[0] - dy * light[1] + light[2]) / norm, 0.0, 1.0)
    return shade


def _mix(weights: Sequence[FloatArray], colours: Sequence[RGB]) -> FloatArray:
    out = np.zeros(weights[0].shape + (3,))
    for weight, colour in zip(weights, colours):
        out += weight[..., None] * np.asarray(colour)
    return out


def _lerp(base: FloatArray, colour: RGB | FloatArray, amount: FloatArray) -> FloatArray:
    weight = np.clip(amount, 0, 1)[..., None]
    mixed: FloatArray = base * (1 - weight) + np.asarray(colour) * weight
    return mixed


def _shaded(colour: FloatArray, height: FloatArray) -> FloatArray:
    return colour * (0.35 + 0.75 * hillshade(height))[..., None]


def _water_alpha(depth: FloatArray) -> FloatArray:
    return np.where(depth > 1e-4, 0.35 + 0.6 * np.clip(depth / 0.5, 0, 1), 0.0)


def rock_colour(state: Landscape) -> FloatArray:
    """(size_x, size_y, 3) colour of the uppermost rock layer with rock left."""
    exposed = state.exposed_layer()
    types = np.where(exposed >= 0, state.bedrock_types[np.maximum(exposed, 0)], -1)
    out = np.zeros(state.height.shape + (3,))
    for kind, colour in BEDROCK_COLOURS.items():
        out[types == kind] = colour
    return out


def soil_colour(state: Landscape) -> FloatArray:
    """(size_x, size_y, 3) colour of the top of the soil, rock showing where it is thin."""
    top_height = state.topsoil.sum(axis=2)
    mix = np.where(top_height[..., None] > 0, state.topsoil, state.subsoil)
    total = mix.sum(axis=2)
    shares = mix / np.where(total > 0, total, 1.0)[..., None]
    colour = _mix([shares[..., k] for k in range(5)], SOIL_COLOURS)
    cover = np.clip(state.soil_depth() / SOIL_COVER_DEPTH, 0, 1)
    return _lerp(rock_colour(state), colour, cover)


def relief(state: Landscape) -> FloatArray:
    """Shaded relief: soil and rock colours, plant cover and water, lit from the
    north-west.  Returns (size_y, size_x, 3) in 0..1."""
    colour = _lerp(soil_colour(state), PLANT_COLOUR, 0.85 * state.vegetation)
    colour = _shaded(colour, state.height)
    colour = _lerp(colour, WATER_COLOUR, _water_alpha(state.water))
    return np.clip(colour, 0, 1).transpose(1, 0, 2)


def soil_composite(state: Landscape, textures: Textures) -> FloatArray:
    """What the textures say the ground is made of: organic matter dark brown,
    the rock classes from tan (fine) to grey (coarse), and the rest of each
    pixel (the bedrock seen through thin soil) in the colour of the type of
    the uppermost layer with rock left."""
    weights = [textures.rock0, textures.rock1, textures.rock2, textures.rock3, textures.organic]
    shares = [w[..., 0] for w in weights]
    colour = _mix(shares, SOIL_COLOURS)
    rock_share = np.clip(1 - sum(shares), 0, 1)
    colour += rock_share[..., None] * rock_colour(state).transpose(1, 0, 2)
    shade = 0.35 + 0.75 * hillshade(state.height).T
    return np.clip(colour * shade[..., None], 0, 1)


def water_composite(state: Landscape, textures: Textures) -> FloatArray:
    """Water depth in blue over grey relief; fast water brightens towards white."""
    shade = 0.25 + 0.6 * hillshade(state.height).T
    colour = np.repeat(shade[..., None], 3, axis=2)
    depth = textures.water[..., 0]
    colour = _lerp(colour, WATER_COLOUR, np.where(depth > 0, 0.4 + 0.6 * depth, 0.0))
    speed = textures.velocity[..., 0]
    colour = _lerp(colour, (0.85, 0.95, 1.0), np.where(depth > 0, speed, 0.0))
    return np.clip(colour, 0, 1)


def vegetation_composite(state: Landscape, textures: Textures) -> FloatArray:
    """Plant cover in green over the bare soil colour, with relief shading."""
    base = soil_colour(state).transpose(1, 0, 2)
    cover = np.clip(textures.vegetation[..., 0], 0, 1)
    colour = _lerp(base, PLANT_COLOUR, cover)
    shade = 0.35 + 0.75 * hillshade(state.height).T
    return np.clip(colour * shade[..., None], 0, 1)


def to_image(picture: NDArray[np.float64], scale: int = 1) -> Image.Image:
    """A (rows, columns, 3 or 4) picture in 0..1 as an 8-bit image, each pixel
    blown up to ``scale`` by ``scale``."""
    data = np.clip(np.nan_to_num(picture), 0, 1)
    data = (data * 255 + 0.5).astype(np.uint8)
    if scale > 1:
        data = np.repeat(np.repeat(data, scale, axis=0), scale, axis=1)
    return Image.fromarray(data, mode="RGBA" if data.shape[2] == 4 else "RGB")


def texture_image(texture: FloatArray, scale: int = 1) -> Image.Image:
    """One of erode's textures, (size_y, size_x, 4), as an opaque RGB image."""
    return to_image(texture[..., :3], scale)


def _label_font(size: int) -> ImageFont.ImageFont | ImageFont.FreeTypeFont:
    try:
        return ImageFont.load_default(size=size)
    except TypeError:  # Pillow before 10.1 has one fixed size
        return ImageFont.load_default()


def sheet(
    images: Sequence[Image.Image], labels: Sequence[str], columns: int, pad: int = 4
) -> Image.Image:
    """Images of equal size in a grid, each with its label underneath."""
    width, height = images[0].size
    label_height = 14
    rows = -(-len(images) // columns)
    cell_w, cell_h = width + pad, height + label_height + pad
    out = Image.new("RGB", (columns * cell_w + pad, rows * cell_h + pad), (24, 24, 24))
    draw = ImageDraw.Draw(out)
    font = _label_font(11)
    for index, (image, label) in enumerate(zip(images, labels)):
        left = pad + (index % columns) * cell_w
        top = pad + (index // columns) * cell_h
        out.paste(image.convert("RGB"), (left, top))
        draw.text((left, top + height + 1), label, fill=(230, 230, 230), font=font)
    return out


def texture_sheet(textures: Textures, scale: int = 1) -> Image.Image:
    """All twelve textures side by side, labelled with their names."""
    items = textures.items()
    return sheet([texture_image(t, scale) for _, t in items], [name for name, _ in items], 4)


def write_textures(folder: Path, textures: Textures, scale: int = 1) -> None:
    """The twelve textures exactly as erode rendered them: ``textures/NAME.png``
    (one pixel per cell, RGBA) and, labelled side by side, ``textures.png``."""
    (folder / "textures").mkdir(exist_ok=True)
    for name, texture in textures.items():
        to_image(texture).save(folder / "textures" / f"{name}.png")
    texture_sheet(textures, max(1, scale // 2)).save(folder / "textures.png")


def save_gif(
    path: str | os.PathLike[str], frames: Sequence[Image.Image], seconds_per_frame: float = 0.4
) -> None:
    """An endlessly looping animation of ``frames``, the last held a little longer."""
    durations = [int(seconds_per_frame * 1000)] * len(frames)
    durations[-1] *= 3
    first, *rest = [frame.convert("P", palette=Image.Palette.ADAPTIVE) for frame in frames]
    first.save(path, save_all=True, append_images=rest, duration=durations, loop=0)
