"""Exceptions a user of the companion can cause.

Every error that bad input, a bad file or a bad option can cause derives from
:class:`TellonLandscapeError`, so a script can catch them all at once and the
command line prints any of them as one line (exit status 2).  Each class also
derives from the built-in exception that callers would otherwise expect
(``ValueError``, ``OSError``), so existing ``except ValueError`` keeps working.
"""

from __future__ import annotations

import errno
import importlib
from types import ModuleType


class TellonLandscapeError(Exception):
    """Base of every error the companion raises for bad input."""


class InvalidInputError(TellonLandscapeError, ValueError):
    """An argument, array or option that the model cannot take (shape, type, range)."""


class LandscapeHandedOverError(TellonLandscapeError, RuntimeError):
    """A landscape handed over to a run (``consume=True``), used afterwards: its
    arrays became the run's, and it holds nothing any more."""


class LandscapeFileError(TellonLandscapeError, OSError):
    """A landscape file (``.npz``) that cannot be read or written."""


class RandomStreamError(TellonLandscapeError, RuntimeError):
    """A random stream that this process's C library cannot take (``rand`` not glibc's)."""


class HeightmapFileError(TellonLandscapeError, OSError):
    """A terrain file that is missing, unreadable or damaged."""


class UnsupportedHeightmapError(InvalidInputError):
    """A readable file that holds no heightmap the companion can take: an unknown
    file type, a colour image, a missing band, a RAW size that does not fit."""


class InvalidHeightsError(InvalidInputError):
    """Heights that cannot become a landscape: NaN or infinity outside the nodata
    mask, no valid cell at all, or a grid larger than erode takes."""


class GridTooLargeError(InvalidHeightsError):
    """A grid of more cells than asked for at most, or more than the memory
    available holds; told from the file's header, before reading it."""


class ExportError(TellonLandscapeError, OSError):
    """An export that cannot be written (output folder missing rights, disk full)."""


class DiskFullError(TellonLandscapeError, OSError):
    """Results that could not be written because the disk (or the quota) is full."""


def disk_full(error: BaseException) -> bool:
    """True when ``error``, or an error it arose from, says the disk is full."""
    seen: BaseException | None = error
    while seen is not None:
        if isinstance(seen, OSError) and seen.errno in (errno.ENOSPC, errno.EDQUOT):
            return True
        if any(words in str(seen) for words in _DISK_FULL_WORDS):
            return True
        seen = seen.__cause__ or seen.__context__
    return False


_DISK_FULL_WORDS = ("No space left on device", "disk full", "Disk quota exceeded")


class SeriesStoreError(TellonLandscapeError, OSError):
    """A time series store (Zarr or NetCDF) that cannot be read or appended to."""


class SweepError(TellonLandscapeError):
    """A sweep with no member that ran, or a member whose run went wrong."""


class MissingExtraError(TellonLandscapeError, ImportError):
    """A part of the companion whose optional dependencies (an extra of the
    install, see :data:`EXTRAS`) are not installed."""


EXTRAS: dict[str, tuple[str, ...]] = {
    "hydrology": ("richdem",),
    "cluster": ("distributed",),
    "view": ("plotly",),
    "mesh": ("trimesh",),
    "coupling": ("bmipy", "yaml", "landlab"),
}
"""The modules of each extra of ``pip install "tellon[EXTRA]"`` that the
companion imports: flow routing, Dask clusters for sweeps, the 3-D preview
page, meshes, and the BMI model and Landlab component."""


def missing_extra(extra: str, feature: str) -> MissingExtraError | None:
    """None when every module of ``extra`` imports; else the error (not raised)
    naming ``feature``, what is missing and the ``pip install`` that adds it."""
    missing = []
    for name in EXTRAS[extra]:
        try:
            importlib.import_module(name)
        except ImportError as error:  # an installed module that cannot load what it needs is named with why
            missing.append(name if error.name == name else f"{name} ({error})")
    if not missing:
        return None
    return MissingExtraError(f"{feature}: {', '.join(missing)} not installed; "
                             f"pip install 'tellon[{extra}]' adds {'it' if len(missing) == 1 else 'them'}")


def require_extra(extra: str, feature: str, module: str | None = None) -> ModuleType:
    """``module`` (default: the first of the extra's modules), or
    :class:`MissingExtraError` from :func:`missing_extra`."""
    error = missing_extra(extra, feature)
    if error is not None:
        raise error
    return importlib.import_module(module or EXTRAS[extra][0])
