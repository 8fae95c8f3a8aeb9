"""Writing rasters: GeoTIFF and ESRI ASCII through rasterio, PNG through Pillow,
RAW through NumPy; each file under a temporary name first, renamed when whole."""

from __future__ import annotations

import contextlib
import errno
import json
import os
import re
import sys
import warnings
from collections.abc import Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np
import rasterio
import rasterio.errors
from affine import Affine
from numpy.typing import NDArray
from PIL import Image
from PIL.PngImagePlugin import PngInfo
from rasterio._err import CPLE_BaseError

from ..errors import ExportError
from ..leftovers import TOKEN, abandoned, lock, temporary_name
from ..terrain.readers import PNG_RANGE_KEY

STEPS_16 = 65535
_PARTIAL = ".partial"
_LIBTIFF_LINE = re.compile(rb"^_tiff\w+: [^\n]*\n?", re.M)
# A temporary file of an export and its companions (.prj), keyed by the name they share.
_LEFTOVER = re.compile(rf"\.(?P<key>.+\.{TOKEN}){re.escape(_PARTIAL)}(\.[^.]*)?")


@dataclass(frozen=True)
class Placement:
    """Where a raster lies: coordinate system (WKT) and affine coefficients, or none."""

    crs: str | None = None
    transform: tuple[float, ...] | None = None

    def profile(self) -> dict[str, Any]:
        if self.transform is None:
            return {}
        return {"crs": self.crs, "transform": Affine(*self.transform)}


@contextlib.contextmanager
def replacing(path: Path, companions: tuple[str, ...] = ()) -> Iterator[Path]:
    """A temporary name beside ``path`` to write to; renamed to ``path`` (with
    files of the same stem and a suffix from ``companions``) when the block
    completes, removed when it raises.  The temporary file is held as in use
    until then (companions are renamed first), so that a later export tells
    it from the leftover of a dead one."""
    temporary = path.with_name(temporary_name(path.stem, _PARTIAL + path.suffix))
    written = [(temporary.with_suffix(suffix), path.with_suffix(suffix)) for suffix in companions]
    written.append((temporary, path))
    descriptor = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
    try:
        lock(descriptor)
        yield temporary
        for source, target in written:
            if source.exists():
                os.replace(source, target)
    except BaseException:
        for source, _ in written:
            with contextlib.suppress(FileNotFoundError):
                source.unlink()
        raise
    finally:
        os.close(descriptor)


def write_raster(path: Path, values: NDArray[Any], placement: Placement, *,
                 nodata: float | None = None, driver: str = "GTiff") -> None:
    """One band of ``values`` ([row, column]) as a GeoTIFF or, with driver
    ``"AAIGrid"``, an ESRI ASCII grid (with its ``.prj`` when there is a CRS)."""
    options: dict[str, Any] = {}
    if driver == "AAIGrid":
        options["SIGNIFICANT_DIGITS"] = 9 if values.dtype == np.float32 else 17
    with replacing(path, companions=(".prj",)) as temporary, _quiet_rasterio():
        try:
            with rasterio.open(
                temporary, "w", driver=driver, width=values.shape[1], height=values.shape[0],
                count=1, dtype=values.dtype, nodata=nodata, **placement.profile(), **options,
            ) as target:
                target.write(values, 1)
        except (CPLE_BaseError, rasterio.errors.RasterioError) as error:
            raise OSError(errno.EIO, f"{path.name}: {error}") from error


@contextlib.contextmanager
def _quiet_rasterio() -> Iterator[None]:
    """No side files (``.aux.xml``), no warning for grids without georeference,
    and no lines of libtiff's own on stderr (it prints one for every block a
    failed write loses, besides the error that rasterio raises)."""
    with rasterio.Env(GDAL_PAM_ENABLED="NO"), warnings.catch_warnings(), _stderr_without(_LIBTIFF_LINE):
        warnings.simplefilter("ignore", rasterio.errors.NotGeoreferencedWarning)
        yield


@contextlib.contextmanager
def _stderr_without(lines: re.Pattern[bytes]) -> Iterator[None]:
    """Hold back what is written to the process's stderr during the block (C
    libraries included), then pass it on but for the ``lines`` that match;
    held in memory, since the disk may be full."""
    sys.stderr.flush()
    held = os.memfd_create("stderr")
    saved = os.dup(2)
    os.dup2(held, 2)
    try:
        yield
    finally:
        sys.stderr.flush()
        os.dup2(saved, 2)
        os.close(saved)
        with os.fdopen(held, "rb") as written:
            written.seek(0)
            rest = lines.sub(b"", written.read())
        if rest:
            os.write(2, rest)


def quantized(values: NDArray[np.float64]) -> tuple[NDArray[np.uint16], tuple[float, float]]:
    """``values`` as 16-bit steps from their lowest (0) to their highest (65535)."""
    low, high = float(values.min()), float(values.max())
    span = high - low if high > low else 1.0
    steps = np.rint((values - low) * (STEPS_16 / span)).astype(np.uint16)
    return steps, (low, low + span)


def write_png(path: Path, image: Image.Image, text: dict[str, str] | None = None) -> None:
    info = PngInfo()
    for key, value in (text or {}).items():
        info.add_text(key, value)
    with replacing(path) as temporary:
        image.save(temporary, format="PNG", pnginfo=info, compress_level=1)


def png_text(height_range: tuple[float, float], units: str) -> dict[str, str]:
    """The PNG text of a 16-bit image of heights: its range (read back by ``read_heightmap``) and units."""
    return {PNG_RANGE_KEY: json.dumps(list(height_range)), "tellon:units": units}


def write_raw(path: Path, values: NDArray[Any], dtype: str) -> None:
    with replacing(path) as temporary, open(temporary, "wb") as handle:
        handle.write(np.ascontiguousarray(values, dtype=dtype).data)  # errors with their errno


def write_json(path: Path, contents: dict[str, Any]) -> None:
    with replacing(path) as temporary:
        temporary.write_text(json.dumps(contents, indent=2) + "\n")


def prepare_folder(out: Path) -> None:
    """Make ``out``; :class:`ExportError` naming it when that is not possible."""
    try:
        out.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        raise ExportError(f"{out}: cannot make the export folder ({error.strerror or error})") from None
    if not os.access(out, os.W_OK | os.X_OK):
        raise ExportError(f"{out}: cannot write into the export folder")
    found = abandoned(out, _LEFTOVER)
    found.remove()
    if found.unsure:
        warnings.warn(found.note(), stacklevel=3)
