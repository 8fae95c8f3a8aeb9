"""erode's twelve textures as images, exactly as it rendered them (8 bits per
channel): one picture per texture, a labelled sheet of all of them, and GIF
animations of pictures.  Pictures have row y and column x, like the maps."""

from __future__ import annotations

import os
from collections.abc import Sequence
from pathlib import Path

import numpy as np
from numpy.typing import NDArray
from PIL import Image, ImageDraw, ImageFont

from ..erode_lists import Textures
from ..state import FloatArray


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
