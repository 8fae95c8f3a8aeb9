"""Reading heightmaps by file type: rasters through rasterio, PNG through
Pillow, RAW and ``.npy`` through NumPy."""

from __future__ import annotations

import contextlib
import json
import math
import os
import re
import warnings
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import numpy as np
import rasterio
import rasterio.errors
from PIL import Image
from rasterio.enums import ColorInterp

from ..checks import check_regular_file, check_utf8_name, integer_in
from ..errors import HeightmapFileError, InvalidInputError, UnsupportedHeightmapError
from ..memory import (DEFAULT_MAX_CELLS, LANDSCAPE_BYTES_PER_CELL, READ_BYTES_PER_CELL, amount,
                      check_cells, check_fits)
from ..storage import MAX_CELLS
from .heightmap import FloatArray, Heightmap, check_cell_count

PathLike = str | os.PathLike[str]

# Key of the PNG text entry that records the height range of an exported PNG.
PNG_RANGE_KEY = "tellon:height_range"
# Heights per greyscale mode of a PNG: the largest value of the mode.
_PNG_MODES = {"L": 255, "I;16": 65535, "I;16B": 65535, "I;16L": 65535, "I": 65535}
_PNG_BYTES = {"L": 1, "I;16": 2, "I;16B": 2, "I;16L": 2, "I": 4}
_RAW_TYPES: dict[str, np.dtype[Any]] = {".r16": np.dtype("<u2"), ".raw": np.dtype("<u2"), ".r32": np.dtype("<f4")}
_COLOUR_BANDS = (ColorInterp.red, ColorInterp.green, ColorInterp.blue, ColorInterp.palette)


def read_heightmap(
    path: PathLike,
    *,
    band: int = 1,
    size: tuple[int, int] | None = None,
    height_range: tuple[float, float] | None = None,
    max_cells: int = DEFAULT_MAX_CELLS,
) -> Heightmap:
    """Read the heightmap of a terrain file, chosen by its suffix.

    ``.tif``/``.tiff`` (GeoTIFF) and ``.asc`` (ESRI ASCII grid) keep their
    coordinate system, transform, cell size and nodata.  ``.png`` is an 8- or
    16-bit greyscale image read value for value.  ``.r16``/``.raw`` (16-bit) and
    ``.r32`` (32-bit float) are little-endian RAW files.  ``.npy`` holds a 2-D
    array of heights.  Before reading any heights, the grid its header declares
    is checked against ``max_cells`` and the memory available.

    Parameters
    ----------
    path : str or os.PathLike
        The terrain file.
    band : int
        Band of a multi-band raster (GeoTIFF, ASCII grid).
    size : (int, int), optional
        ``(columns, rows)`` of a RAW file that is not square.
    height_range : (float, float), optional
        Heights of the values 0 and 255 or 65535 of an 8- or 16-bit file; a PNG
        that :func:`tellon_landscape.export` wrote carries its range and needs
        none.
    max_cells : int
        Largest grid to read, in cells (default 4096 x 4096).

    Returns
    -------
    Heightmap
        The heights [row, column], rows north to south, with the file's cell
        size, CRS, transform and nodata mask.

    Raises
    ------
    GridTooLargeError
        For a grid of more than ``max_cells`` cells, or one whose reading and
        landscape would not fit the memory available.
    HeightmapFileError
        For a file that is missing, damaged, cut short or of a kind the reader
        cannot take (a colour image, a complex raster, ...); the message names it.
    UnsupportedHeightmapError
        For a suffix no reader takes.
    """
    name = os.fspath(path)
    suffix = Path(name).suffix.lower()
    reader = _READERS.get(suffix)
    if reader is None:
        known = ", ".join(sorted(_READERS))
        raise UnsupportedHeightmapError(f"{name}: unknown heightmap type {suffix or '(no suffix)'!r}; "
                                        f"known types are {known}")
    check_regular_file(name, HeightmapFileError)
    if size is not None and suffix not in _RAW_TYPES:
        raise InvalidInputError(f"{name}: size=(columns, rows) applies to RAW files only")
    if band != 1 and reader is not _read_raster:
        raise InvalidInputError(f"{name}: band {band}: a {suffix} file holds one band; bands "
                                f"apply to GeoTIFF and ASCII grid rasters")
    limit = integer_in("max_cells", max_cells, 1, MAX_CELLS - 1)
    return reader(name, band=band, size=size, height_range=height_range, max_cells=limit)


def _check_grid(name: str, rows: int, columns: int, itemsize: int, max_cells: int) -> None:
    """Refuse, from the header alone, a grid too large to take or to fit the memory."""
    check_cell_count(name, rows, columns)
    check_cells(name, rows, columns, max_cells)
    cells = rows * columns
    needed = cells * (itemsize + READ_BYTES_PER_CELL + LANDSCAPE_BYTES_PER_CELL)
    check_fits(name, f"{columns} x {rows} cells ({amount(os.path.getsize(name))} on disk) "
               f"read into a landscape", needed)


def _read_raster(name: str, *, band: int, height_range: tuple[float, float] | None,
                 max_cells: int, **_: Any) -> Heightmap:
    check_utf8_name(name, HeightmapFileError)
    driver = _RASTER_DRIVERS[Path(name).suffix.lower()]
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", rasterio.errors.NotGeoreferencedWarning)
            # Only the driver of the suffix: a .tif that is really a VRT (or any
            # other format that points at other files) is not read as one.
            source = rasterio.open(name, driver=driver)
    except rasterio.errors.RasterioIOError as error:
        raise HeightmapFileError(f"{name}: cannot be read as a {_RASTER_KINDS[driver]} ({error})") from None
    with source:
        if not 1 <= band <= source.count:
            raise UnsupportedHeightmapError(f"{name}: has {source.count} band(s), no band {band}")
        dtype = np.dtype(source.dtypes[band - 1])
        if dtype.kind == "c":
            raise UnsupportedHeightmapError(
                f"{name}: band {band} holds complex numbers ({dtype}); a heightmap holds real ones")
        if source.colorinterp[band - 1] in _COLOUR_BANDS:
            raise UnsupportedHeightmapError(
                f"{name}: is a colour image; a heightmap has one band of heights")
        _check_grid(name, source.height, source.width, dtype.itemsize, max_cells)
        if driver == "AAIGrid":
            _check_ascii_grid(name, source.width)
        try:
            values = source.read(band, masked=True)
        except rasterio.errors.RasterioIOError as error:
            raise HeightmapFileError(
                f"{name}: damaged or cut short, its heights cannot be read ({_first_cause(name, error)})"
            ) from None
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


def _first_cause(name: str, error: BaseException) -> str:
    """What GDAL said first about a failed read (rasterio wraps it in later errors)."""
    while error.__cause__ is not None or error.__context__ is not None:
        error = error.__cause__ or error.__context__  # type: ignore[assignment]
    return re.sub(rf"^{re.escape(name)}, band \d+: ", "", str(error))


def _cell_size(name: str, transform: Any) -> float:
    if transform.b != 0 or transform.d != 0:
        raise UnsupportedHeightmapError(f"{name}: the grid is rotated; only north-up grids are taken")
    if not transform.a > 0 or transform.e == 0:
        raise UnsupportedHeightmapError(
            f"{name}: cells of {transform.a:g} x {-transform.e:g}; a grid's cells are wider than 0, "
            f"and its columns run east")
    width, height = transform.a, abs(transform.e)
    if not math.isclose(width, height, rel_tol=1e-9):
        raise UnsupportedHeightmapError(
            f"{name}: cells are not square ({width:g} x {height:g}); resample to square cells first")
    return float(width)


def _read_png(name: str, *, height_range: tuple[float, float] | None, max_cells: int,
              **_: Any) -> Heightmap:
    try:
        with _pixel_limit(MAX_CELLS // 2), Image.open(name) as image:
            if image.mode not in _PNG_MODES:
                raise UnsupportedHeightmapError(
                    f"{name}: is a colour image (mode {image.mode}); a heightmap is a greyscale PNG "
                    f"of 8 or 16 bits")
            _check_grid(name, image.height, image.width, _PNG_BYTES[image.mode], max_cells)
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


class NoHeightRangeWarning(UserWarning):
    """An integer heightmap read without a height range: its values 0 to ``top`` are taken as heights."""

    def __init__(self, name: str, top: int) -> None:
        super().__init__(f"{name}: no height range given, the values 0 to {top} are taken as heights; "
                         f"give height_range=(low, high)")
        self.top = top


def _warn_without_range(name: str, top: int) -> None:
    """Terrain editors store heights as 0..top of a range they export apart."""
    warnings.warn(NoHeightRangeWarning(name, top), stacklevel=4)


def _stored_range(name: str, text: str) -> tuple[float, float]:
    try:
        low, high = json.loads(text)
        return float(low), float(high)
    except (ValueError, TypeError):
        raise UnsupportedHeightmapError(f"{name}: damaged {PNG_RANGE_KEY} entry {text!r}") from None


@contextlib.contextmanager
def _pixel_limit(pixels: int) -> Iterator[None]:
    """Pillow's guard against decompression bombs set to refuse images of
    ``2 * pixels`` or more; its warning above ``pixels`` is left out, since
    the reader's own limits judge those images, from their size, before decoding."""
    saved = Image.MAX_IMAGE_PIXELS
    Image.MAX_IMAGE_PIXELS = pixels
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", Image.DecompressionBombWarning)
            yield
    finally:
        Image.MAX_IMAGE_PIXELS = saved


def _read_raw(name: str, *, size: tuple[int, int] | None,
              height_range: tuple[float, float] | None, max_cells: int, **_: Any) -> Heightmap:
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
    _check_grid(name, rows, columns, dtype.itemsize, max_cells)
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


def _read_npy(name: str, *, height_range: tuple[float, float] | None, max_cells: int,
              **_: Any) -> Heightmap:
    try:
        values = np.load(name, mmap_mode="r", allow_pickle=False)
    except (OSError, ValueError) as error:
        raise HeightmapFileError(f"{name}: cannot be read as a NumPy array ({error})") from None
    if values.ndim != 2 or values.dtype.kind not in "uif":
        raise UnsupportedHeightmapError(
            f"{name}: holds a {values.dtype} array of shape {values.shape}; "
            f"a heightmap is a 2-D array of numbers")
    rows, columns = values.shape
    _check_grid(name, rows, columns, values.dtype.itemsize, max_cells)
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


_RASTER_DRIVERS = {".tif": "GTiff", ".tiff": "GTiff", ".asc": "AAIGrid"}
_RASTER_KINDS = {"GTiff": "GeoTIFF", "AAIGrid": "ASCII grid"}
# The keys of an ASCII grid's header, and the ones that hold a cell size.
_ASCII_KEYS = {b"ncols", b"nrows", b"xllcorner", b"yllcorner", b"xllcenter", b"yllcenter", b"cellsize",
               b"dx", b"dy", b"nodata_value"}
_ASCII_SIZES = {b"cellsize", b"dx", b"dy"}
_NUMBER = rb"[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?"
_NOT_A_NUMBER = re.compile(rb"(?<!\S)(?!" + _NUMBER + rb"(?:\s|$))\S+")


def _check_ascii_grid(name: str, columns: int) -> None:
    """Refuse an ASCII grid whose cell size is not above 0 or whose heights
    hold a token that is not a number (GDAL reads ``nan``, ``inf`` or a word
    as 0), naming its row and column."""
    data = Path(name).read_bytes()
    start, nodata = _ascii_header(name, data)
    for found in _NOT_A_NUMBER.finditer(data, start):
        if found.group() == nodata:
            continue
        index = len(data[start:found.start()].split())
        token = found.group()[:20].decode("ascii", "backslashreplace")
        raise UnsupportedHeightmapError(
            f"{name}: row {index // columns + 1}, column {index % columns + 1}: {token!r} is not a number")


def _ascii_header(name: str, data: bytes) -> tuple[int, bytes | None]:
    """Where the heights of an ASCII grid start, and its nodata token; its cell sizes checked."""
    position, nodata = 0, None
    for line in data.splitlines(keepends=True):
        words = line.split()
        if not words or words[0].lower() not in _ASCII_KEYS:
            break
        key, value = words[0].lower(), words[1] if len(words) > 1 else b""
        if key in _ASCII_SIZES and not _positive(value):
            raise UnsupportedHeightmapError(
                f"{name}: {key.decode()} is {value.decode('ascii', 'backslashreplace')!r}, expected a number > 0")
        if key == b"nodata_value":
            nodata = value
        position += len(line)
    return position, nodata


def _positive(text: bytes) -> bool:
    try:
        return math.isfinite(float(text)) and float(text) > 0
    except ValueError:
        return False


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
