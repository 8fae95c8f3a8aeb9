"""Reading heightmaps by file type: rasters through rasterio, PNG through
Pillow, RAW and ``.npy`` through NumPy."""

from __future__ import annotations

import contextlib
import json
import math
import os
import warnings
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import numpy as np
import rasterio
import rasterio.errors
from PIL import Image
from rasterio.enums import ColorInterp

from ..errors import HeightmapFileError, InvalidInputError, UnsupportedHeightmapError
from ..storage import MAX_CELLS
from .heightmap import FloatArray, Heightmap, check_cell_count

PathLike = str | os.PathLike[str]

# Key of the PNG text entry that records the height range of an exported PNG.
PNG_RANGE_KEY = "tellon:height_range"
# Heights per greyscale mode of a PNG: the largest value of the mode.
_PNG_MODES = {"L": 255, "I;16": 65535, "I;16B": 65535, "I;16L": 65535, "I": 65535}
_RAW_TYPES: dict[str, np.dtype[Any]] = {".r16": np.dtype("<u2"), ".raw": np.dtype("<u2"), ".r32": np.dtype("<f4")}
_COLOUR_BANDS = (ColorInterp.red, ColorInterp.green, ColorInterp.blue, ColorInterp.palette)


def read_heightmap(
    path: PathLike,
    *,
    band: int = 1,
    size: tuple[int, int] | None = None,
    height_range: tuple[float, float] | None = None,
) -> Heightmap:
    """Read the heightmap of a terrain file, chosen by its suffix.

    ``.tif``/``.tiff`` (GeoTIFF) and ``.asc`` (ESRI ASCII grid) keep their
    coordinate system, transform, cell size and nodata; ``band`` picks the band
    of a multi-band raster.  ``.png`` is an 8- or 16-bit greyscale image read
    value for value.  ``.r16``/``.raw`` (16-bit) and ``.r32`` (32-bit float)
    are little-endian RAW files, square unless ``size=(columns, rows)`` says
    otherwise.  ``.npy`` holds a 2-D array of heights.

    ``height_range=(low, high)`` maps the integer values 0..max (255 or 65535)
    of an 8- or 16-bit file onto heights from ``low`` to ``high``; a PNG that
    :func:`tellon_landscape.export` wrote carries its range and needs none.
    """
    name = os.fspath(path)
    suffix = Path(name).suffix.lower()
    reader = _READERS.get(suffix)
    if reader is None:
        known = ", ".join(sorted(_READERS))
        raise UnsupportedHeightmapError(f"{name}: unknown heightmap type {suffix or '(no suffix)'!r}; "
                                        f"known types are {known}")
    if not os.path.isfile(name):
        raise HeightmapFileError(f"{name}: no such file")
    if size is not None and suffix not in _RAW_TYPES:
        raise InvalidInputError(f"{name}: size=(columns, rows) applies to RAW files only")
    return reader(name, band=band, size=size, height_range=height_range)


def _read_raster(name: str, *, band: int, height_range: tuple[float, float] | None,
                 **_: Any) -> Heightmap:
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", rasterio.errors.NotGeoreferencedWarning)
            source = rasterio.open(name)
    except rasterio.errors.RasterioIOError as error:
        raise HeightmapFileError(f"{name}: cannot be read as a raster ({error})") from None
    with source:
        check_cell_count(name, source.height, source.width)
        if not 1 <= band <= source.count:
            raise UnsupportedHeightmapError(f"{name}: has {source.count} band(s), no band {band}")
        if source.colorinterp[band - 1] in _COLOUR_BANDS:
            raise UnsupportedHeightmapError(
                f"{name}: is a colour image; a heightmap has one band of heights")
        try:
            values = source.read(band, masked=True)
        except rasterio.errors.RasterioIOError as error:
            raise HeightmapFileError(f"{name}: cannot be read ({error})") from None
        heights = _integer_range(name, values.data, height_range)
        crs = source.crs.to_wkt() if source.crs else None
        transform = None if source.transform.is_identity else source.transform
        return Heightmap(
            heights,
            cell_size=_cell_size(name, source.transform) if transform else None,
            crs=crs,
            transform=transform,
            nodata=np.ma.getmaskarray(values),
            nodata_value=source.nodata,
            name=name,
        )


def _cell_size(name: str, transform: Any) -> float:
    if transform.b != 0 or transform.d != 0:
        raise UnsupportedHeightmapError(f"{name}: the grid is rotated; only north-up grids are taken")
    width, height = abs(transform.a), abs(transform.e)
    if not math.isclose(width, height, rel_tol=1e-9):
        raise UnsupportedHeightmapError(
            f"{name}: cells are not square ({width:g} x {height:g}); resample to square cells first")
    return float(width)


def _read_png(name: str, *, height_range: tuple[float, float] | None, **_: Any) -> Heightmap:
    try:
        with _pixel_limit(MAX_CELLS), Image.open(name) as image:
            check_cell_count(name, image.height, image.width)
            if image.mode not in _PNG_MODES:
                raise UnsupportedHeightmapError(
                    f"{name}: is a colour image (mode {image.mode}); a heightmap is a greyscale PNG "
                    f"of 8 or 16 bits")
            values = np.asarray(image)
            stored_range = image.text.get(PNG_RANGE_KEY) if hasattr(image, "text") else None
            top = _PNG_MODES[image.mode]
    except (OSError, SyntaxError, Image.DecompressionBombError) as error:
        raise HeightmapFileError(f"{name}: cannot be read as a PNG image ({error})") from None
    if height_range is None and stored_range is not None:
        height_range = _stored_range(name, stored_range)
    if height_range is None:
        _warn_without_range(name, top)
    return Heightmap(_integer_range(name, values, height_range, top), name=name)


def _warn_without_range(name: str, top: int) -> None:
    """Terrain editors store heights as 0..top of a range they export apart."""
    warnings.warn(f"{name}: no height range given, the values 0 to {top} are taken as heights; "
                  f"give height_range=(low, high)", stacklevel=4)


def _stored_range(name: str, text: str) -> tuple[float, float]:
    try:
        low, high = json.loads(text)
        return float(low), float(high)
    except (ValueError, TypeError):
        raise UnsupportedHeightmapError(f"{name}: damaged {PNG_RANGE_KEY} entry {text!r}") from None


@contextlib.contextmanager
def _pixel_limit(pixels: int) -> Iterator[None]:
    """Let Pillow open images as large as erode takes (its own limit is lower)."""
    saved = Image.MAX_IMAGE_PIXELS
    Image.MAX_IMAGE_PIXELS = pixels
    try:
        yield
    finally:
        Image.MAX_IMAGE_PIXELS = saved


def _read_raw(name: str, *, size: tuple[int, int] | None,
              height_range: tuple[float, float] | None, **_: Any) -> Heightmap:
    dtype = _RAW_TYPES[Path(name).suffix.lower()]
    nbytes = os.path.getsize(name)
    kind = "16-bit integer" if dtype.kind == "u" else "32-bit float"
    if nbytes == 0 or nbytes % dtype.itemsize:
        raise UnsupportedHeightmapError(
            f"{name}: {nbytes} bytes is not a whole number of {kind} heights")
    count = nbytes // dtype.itemsize
    columns, rows = size if size is not None else _square_side(name, count)
    if columns * rows != count:
        raise UnsupportedHeightmapError(
            f"{name}: holds {count} heights, not {columns} x {rows} = {columns * rows}")
    check_cell_count(name, rows, columns)
    values = np.fromfile(name, dtype=dtype).reshape(rows, columns)
    if height_range is None and dtype.kind == "u":
        _warn_without_range(name, int(np.iinfo(dtype).max))
    return Heightmap(_integer_range(name, values, height_range), name=name)


def _square_side(name: str, count: int) -> tuple[int, int]:
    side = math.isqrt(count)
    if side * side != count:
        raise UnsupportedHeightmapError(
            f"{name}: holds {count} heights, which is not a square; give size=(columns, rows)")
    return side, side


def _read_npy(name: str, *, height_range: tuple[float, float] | None, **_: Any) -> Heightmap:
    try:
        values = np.load(name, mmap_mode="r", allow_pickle=False)
    except (OSError, ValueError) as error:
        raise HeightmapFileError(f"{name}: cannot be read as a NumPy array ({error})") from None
    if values.ndim != 2 or values.dtype.kind not in "uif":
        raise UnsupportedHeightmapError(
            f"{name}: holds a {values.dtype} array of shape {values.shape}; "
            f"a heightmap is a 2-D array of numbers")
    check_cell_count(name, *values.shape)
    return Heightmap(_integer_range(name, np.array(values), height_range), name=name)


def _integer_range(name: str, values: np.ndarray, height_range: tuple[float, float] | None,
                   top: int | None = None) -> FloatArray:
    """Heights of ``values``; with a range, integers 0..top become low..high."""
    if height_range is None:
        return np.asarray(values, dtype=np.float64)
    if values.dtype.kind not in "ui":
        raise InvalidInputError(f"{name}: height_range applies to 8- and 16-bit heights, "
                                f"these are {values.dtype}")
    low, high = (float(v) for v in height_range)
    if not (math.isfinite(low) and math.isfinite(high) and low < high):
        raise InvalidInputError(f"{name}: height_range must be (low, high) with low < high, "
                                f"got {height_range}")
    top = top if top is not None else int(np.iinfo(values.dtype).max)
    return low + values.astype(np.float64) * ((high - low) / top)


_READERS: dict[str, Callable[..., Heightmap]] = {
    ".tif": _read_raster,
    ".tiff": _read_raster,
    ".asc": _read_raster,
    ".png": _read_png,
    ".r16": _read_raw,
    ".raw": _read_raw,
    ".r32": _read_raw,
    ".npy": _read_npy,
}
