"""Landscape files: the whole state in one ``.npz``, a zip archive of ``.npy`` arrays.

Saving writes a temporary file next to the target, forces it to the disk and
renames it over the target, so that an interrupted save leaves the old file
whole.  Loading trusts nothing in the file: it reads the header (shape and
element type) of every array before any data, checks them against the grid
that ``height`` and ``bedrock_types`` declare and against the size of the
file, and only then reads the arrays, without ever unpickling.

A file may also carry the forcing and the schedule its landscape was run with
(:func:`load_forcing`, :func:`load_schedule`; a series holds them as variables
of the same names), checked as strictly before anything of them is read.

Entries that a file may lack are declared once, in :data:`OPTIONAL_ENTRIES`;
a file without one gives the attribute of the same name the value None, so
files written before an entry existed keep loading.
"""

from __future__ import annotations

import contextlib
import math
import os
import zipfile
import warnings
import zlib
from collections.abc import Callable, Iterator, Mapping
from dataclasses import dataclass
from pathlib import Path
from typing import IO, Any, TypeVar

import numpy as np
from numpy.lib import format as npy
from numpy.typing import NDArray

from .checks import check_regular_file
from .disk import sync_folder
from .errors import InvalidInputError, LandscapeFileError
from .leftovers import abandoned, lock, pattern_of, temporary_name
from .memory import LOAD_COPIES, check_fits
from .random_stream import RandomStream
from .schedule import MAX_PERIODS
from .source_grid import SourceGrid
from .state import CELL_FIELDS, Landscape

FORMAT_VERSION = 1
MAX_CELLS = 2**30
"""Grids of this many cells or more are refused, as erode refuses them."""
MAX_STEP = 2**63 - 1
"""Steps are counted in 64-bit integers wherever they are stored."""
# Names listed in one message at most; the rest are counted.
_NAMES_LISTED = 5

# Element kinds: "f" floating point, "i"/"u" integers, "b" bool, "U" text.
REAL = "fiu"
INTEGER = "iu"


@dataclass(frozen=True)
class OptionalEntry:
    """An entry that a landscape file may hold, stored from and restored to the
    :class:`Landscape` attribute of the same name (None when absent)."""

    kinds: str
    """Element kinds accepted on loading."""
    shape: tuple[int | str, ...]
    """Shape required on loading: lengths, or :data:`SIZE_X`/:data:`SIZE_Y` for
    the grid's, or -1 for any length along that axis."""
    store: Callable[[Any], NDArray[Any]]
    """Attribute value -> array to write."""
    restore: Callable[[NDArray[Any]], Any]
    """Array read -> attribute value; raises ValueError for an unfit array."""


SIZE_X, SIZE_Y = "size_x", "size_y"

OPTIONAL_ENTRIES: dict[str, OptionalEntry] = {
    "random_stream": OptionalEntry(
        "i", (32,), RandomStream.to_words, RandomStream.from_words
    ),
    "source_grid": OptionalEntry("U", (), SourceGrid.to_text, SourceGrid.from_text),
    "nodata": OptionalEntry("b", (SIZE_X, SIZE_Y), np.asarray, np.asarray),
}

T = TypeVar("T")

FORCING = "forcing_"
"""Prefix of the entries that hold the forcing a landscape was run with (see :func:`load_forcing`)."""
FORCING_NAMES = ("rain", "uplift", "base_level", "evaporation", "outlets", "sea_level")
"""The actions a landscape file may carry, by their names in ``tellon_landscape.engine.Actions``."""
SCHEDULE = "schedule_"
"""Prefix of the entries that hold the schedule a landscape was run with (see :func:`load_schedule`):
``schedule_steps`` (the steps, rising), ``schedule_given`` (per step, which of :data:`FORCING_NAMES`
act from it) and ``schedule_I_NAME``, the value of NAME from the I-th step on where it differs from
the value given last; where a given value has no entry, the one given last holds."""
SCHEDULE_STEPS, SCHEDULE_GIVEN = SCHEDULE + "steps", SCHEDULE + "given"

# Scalars every file holds, with their element kinds.
SCALARS = {"format_version": INTEGER, "river": "b", "source_height": REAL, "step": INTEGER}
LAYER_TYPES = "bedrock_types"

# Deflate cannot shrink data by more than about 1032 to 1; an entry that claims
# to expand further is not what it says.
_MOST_DEFLATE_EXPANDS = 1100
_COMPRESS_LEVEL = 1
# Entries are deflated when a sample of this size shrinks to half or less.
_SAMPLE_BYTES = 1 << 20
_WORTH_DEFLATING = 0.5
_TEMPORARY = ".tmp"


def save(path: str | os.PathLike[str], state: Landscape, forcing: Mapping[str, Any] | None = None,
         schedule: Mapping[int, Mapping[str, Any]] | None = None) -> None:
    """Write the whole state to ``path`` (an ``.npz``), exactly as held, with
    the ``forcing`` it was run with (the actions of a run, by the names of
    :data:`FORCING_NAMES`: numbers or arrays of the grid, None left out) and
    its ``schedule`` (steps of the landscape to the forcing, by the same
    names, that acts from each of them on).

    The file appears under its name only once it is complete and on the disk;
    until then an older file of that name stays as it was.  A symbolic link
    stays a link: the file it points to is the one replaced.

    Parameters
    ----------
    path : str or os.PathLike
        The file to write.
    state : Landscape
        The landscape, its random stream, source grid and nodata mask included.
    forcing : mapping of str to array_like, optional
        The actions of the run, read back by :func:`load_forcing`.
    schedule : mapping of int to mapping of str to array_like, optional
        The actions from each step named on, read back by :func:`load_schedule`.

    Raises
    ------
    LandscapeFileError
        When the file cannot be written; the message names it and says why.
    InvalidInputError
        For a forcing or schedule of names other than :data:`FORCING_NAMES`.
    """
    target = os.fspath(path)
    real = os.path.realpath(target)
    contents = {**_entries(state), **carried_entries(forcing, schedule)}
    try:
        with _replacing(real, os.path.dirname(real)) as handle:
            _write_archive(handle, contents)
    except OSError as error:
        raise LandscapeFileError(f"{target}: cannot write the landscape: {_reason(error)}") from error


def load(path: str | os.PathLike[str]) -> Landscape:
    """Read a landscape written by :func:`save`; it never unpickles.

    Parameters
    ----------
    path : str or os.PathLike
        An ``.npz`` file written by :func:`save`.

    Returns
    -------
    Landscape
        The landscape as it was saved, random stream included.

    Raises
    ------
    LandscapeFileError
        Naming the file, and the entry where one is at fault, for a file that is
        missing, not a landscape, damaged, or holds arrays of the wrong shape or
        element type.
    GridTooLargeError
        For a file whose arrays, told from their headers, would not fit the
        memory available.
    """
    return _reading(path, _read_landscape)


def _reading(path: str | os.PathLike[str], read: Callable[[str, zipfile.ZipFile], T]) -> T:
    """``read(source, archive)`` of the landscape file ``path``, its failures as :class:`LandscapeFileError`."""
    source = os.fspath(path)
    check_regular_file(source, LandscapeFileError)
    try:
        with zipfile.ZipFile(source) as archive:
            return read(source, archive)
    except LandscapeFileError:
        raise
    except zipfile.BadZipFile as error:
        raise LandscapeFileError(f"{source}: {_not_an_archive(source, error)}") from None
    except OSError as error:
        raise LandscapeFileError(f"{source}: cannot read the landscape: {_reason(error)}") from None


def load_forcing(path: str | os.PathLike[str]) -> dict[str, Any] | None:
    """The forcing a landscape file carries (see :func:`save`): a dictionary of
    the actions by their names, empty for a run without any; None for a file
    that carries no forcing.  Raises as :func:`load` does."""
    return _reading(path, _read_carried)[0]


def load_schedule(path: str | os.PathLike[str]) -> dict[int, dict[str, Any]] | None:
    """The schedule a landscape file carries (see :func:`save`): steps of the
    landscape, rising, to the actions by their names that act from each on;
    None for a file that carries no schedule.  Raises as :func:`load` does."""
    return _reading(path, _read_carried)[1]


def _read_carried(source: str, archive: zipfile.ZipFile
                  ) -> tuple[dict[str, Any] | None, dict[int, dict[str, Any]] | None]:
    headers = _headers(source, archive)
    _check_shapes(source, headers)
    return carried_of(source, {name: _read_array(source, archive, name, header)
                               for name, header in headers.items() if is_carried(name)})


def carried_of(source: str, entries: Mapping[str, NDArray[Any]]
               ) -> tuple[dict[str, Any] | None, dict[int, dict[str, Any]] | None]:
    """The forcing and the schedule that ``entries`` (of :func:`carried_entries`, their kinds and
    shapes checked) hold, each None when they hold none."""
    forcing = None if FORCING + "given" not in entries else {
        name.removeprefix(FORCING): value for name, value in entries.items()
        if name in _FORCING_ENTRIES and name != FORCING + "given"}
    schedule = None if SCHEDULE_STEPS not in entries else _decoded_schedule(
        source, {name: value for name, value in entries.items() if name.startswith(SCHEDULE)})
    return forcing, schedule


def _decoded_schedule(source: str, entries: Mapping[str, NDArray[Any]]) -> dict[int, dict[str, Any]]:
    """The schedule that ``entries`` (those of :data:`SCHEDULE`, their shapes checked by
    :func:`check_carried`) hold: steps to the actions by their names; ``source`` names them in errors."""
    steps = entries[SCHEDULE_STEPS].tolist()
    given = entries[SCHEDULE_GIVEN]
    if steps[0] < 0 or steps[-1] > MAX_STEP or any(later <= step for step, later in zip(steps, steps[1:])):
        raise LandscapeFileError(f"{source}: entry {SCHEDULE_STEPS!r} holds steps that are not rising "
                                 f"whole numbers from 0 to {MAX_STEP}")
    schedule: dict[int, dict[str, Any]] = {}
    last: dict[str, NDArray[Any]] = {}
    for index, step in enumerate(steps):
        forcing = schedule[step] = {}
        for column, name in enumerate(FORCING_NAMES):
            entry = f"{SCHEDULE}{index}_{name}"
            if entry in entries and not given[index, column]:
                raise LandscapeFileError(f"{source}: entry {entry!r} is a value that {SCHEDULE_GIVEN!r} "
                                         f"does not give")
            if entry in entries:
                last[name] = entries[entry]
            if given[index, column]:
                if name not in last:
                    raise LandscapeFileError(f"{source}: the schedule gives {name} from step {step} on, "
                                             f"but no entry holds a value of it")
                forcing[name] = last[name]
    return schedule


# Saving.


def carried_entries(forcing: Mapping[str, Any] | None,
                    schedule: Mapping[int, Mapping[str, Any]] | None) -> dict[str, NDArray[Any]]:
    """The entries that carry a run's ``forcing`` and ``schedule`` (see :func:`save`), none for None."""
    return {**({} if forcing is None else _forcing_entries(forcing)),
            **({} if schedule is None else _schedule_entries(schedule))}


def _forcing_entries(forcing: Mapping[str, Any]) -> dict[str, NDArray[Any]]:
    """The entries of ``forcing`` with the mark that the file carries one."""
    _check_forcing_names("forcing", forcing)
    entries = {FORCING + name: np.asarray(value) for name, value in forcing.items() if value is not None}
    return {**entries, FORCING + "given": np.bool_(True)}


def _schedule_entries(schedule: Mapping[int, Mapping[str, Any]]) -> dict[str, NDArray[Any]]:
    """The entries of ``schedule``: its steps, which forcings each gives, and each
    value that differs from the one given last (see :data:`SCHEDULE`)."""
    steps = sorted(schedule)
    given = np.zeros((len(steps), len(FORCING_NAMES)), dtype=bool)
    entries: dict[str, NDArray[Any]] = {}
    last: dict[str, NDArray[Any]] = {}
    for index, step in enumerate(steps):
        _check_forcing_names(f"schedule: step {step}", schedule[step])
        for column, name in enumerate(FORCING_NAMES):
            value = schedule[step].get(name)
            if value is None:
                continue
            given[index, column] = True
            value = np.asarray(value)
            if name not in last or not _same_bits(last[name], value):
                entries[f"{SCHEDULE}{index}_{name}"] = last[name] = value
    return {SCHEDULE_STEPS: np.asarray(steps, dtype=np.int64), SCHEDULE_GIVEN: given, **entries}


def _check_forcing_names(what: str, forcing: Mapping[str, Any]) -> None:
    unknown = sorted(set(forcing) - set(FORCING_NAMES))
    if unknown:
        raise InvalidInputError(f"{what}: {unknown[0]!r} is not one of {', '.join(FORCING_NAMES)}")


def _same_bits(one: NDArray[Any], other: NDArray[Any]) -> bool:
    return one.dtype == other.dtype and one.shape == other.shape and one.tobytes() == other.tobytes()


def _entries(state: Landscape) -> dict[str, NDArray[Any]]:
    contents: dict[str, Any] = dict(state.arrays())
    contents.update(
        format_version=np.int64(FORMAT_VERSION),
        river=np.bool_(state.river),
        source_height=np.float64(state.source_height),
        step=np.int64(state.step),
    )
    for name, entry in OPTIONAL_ENTRIES.items():
        value = getattr(state, name)
        if value is not None:
            contents[name] = entry.store(value)
    return {name: np.asarray(value) for name, value in contents.items()}


def _write_archive(handle: IO[bytes], contents: dict[str, NDArray[Any]]) -> None:
    with zipfile.ZipFile(handle, "w", compresslevel=_COMPRESS_LEVEL) as archive:
        for name, array in contents.items():
            archive.compression = _compression(array)
            with archive.open(f"{name}.npy", "w", force_zip64=True) as member:
                npy.write_array(member, array, allow_pickle=False)


def _compression(array: NDArray[Any]) -> int:
    """Deflate where it pays, judged on a sample: it shrinks the zeros and
    layer thicknesses of a landscape many times, but noisy heights and soil
    mixtures by a quarter or less, at a twentieth of the speed of storing."""
    if array.ndim == 0:
        return zipfile.ZIP_DEFLATED
    rows = max(1, _SAMPLE_BYTES * array.shape[0] // max(array.nbytes, 1))
    sample = array[:rows].tobytes()
    deflated = len(zlib.compress(sample, _COMPRESS_LEVEL))
    return zipfile.ZIP_DEFLATED if deflated <= _WORTH_DEFLATING * len(sample) else zipfile.ZIP_STORED


@contextlib.contextmanager
def _replacing(target: str, folder: str) -> Iterator[IO[bytes]]:
    """A new file in ``folder`` that replaces ``target`` once the block
    completes; first, what dead saves of ``target`` left is removed."""
    name = os.path.basename(target)
    _remove_leftovers(folder, name)
    temporary = os.path.join(folder, temporary_name(name, _TEMPORARY))
    # Created like any new file (mode 0o666 less the umask), never over another one.
    descriptor = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
    lock(descriptor)
    try:
        with os.fdopen(descriptor, "wb") as handle:
            yield handle
            handle.flush()
            os.fsync(handle.fileno())
        os.replace(temporary, target)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(temporary)
        raise
    sync_folder(folder)


def _remove_leftovers(folder: str, name: str) -> None:
    found = abandoned(Path(folder), pattern_of(name, _TEMPORARY))
    found.remove()
    if found.unsure:
        warnings.warn(found.note(), stacklevel=5)


# Loading.


@dataclass(frozen=True)
class _Header:
    info: zipfile.ZipInfo
    shape: tuple[int, ...]
    dtype: np.dtype[Any]
    data_offset: int

    @property
    def data_bytes(self) -> int:
        return math.prod(self.shape) * self.dtype.itemsize


def _read_landscape(source: str, archive: zipfile.ZipFile) -> Landscape:
    headers = _headers(source, archive)
    _check_shapes(source, headers)
    _check_load_fits(source, headers)
    arrays = {name: _read_array(source, archive, name, header) for name, header in headers.items()
              if not is_carried(name)}
    version = int(arrays.pop("format_version"))
    if version != FORMAT_VERSION:
        raise LandscapeFileError(
            f"{source}: landscape file format {version} is not supported "
            f"(this version reads format {FORMAT_VERSION})"
        )
    arguments: dict[str, Any] = dict(
        river=bool(arrays.pop("river")),
        source_height=float(arrays.pop("source_height")),
        step=int(arrays.pop("step")),
    )
    if not 0 <= arguments["step"] <= MAX_STEP:
        raise LandscapeFileError(f"{source}: entry 'step' is {arguments['step']}, expected 0 to {MAX_STEP}")
    for name, entry in OPTIONAL_ENTRIES.items():
        if name in arrays:
            arguments[name] = _restored(source, name, entry, arrays.pop(name))
    arguments.update(arrays)
    try:
        return Landscape(**arguments)
    except ValueError as error:
        raise LandscapeFileError(f"{source}: {error}") from None


def _headers(source: str, archive: zipfile.ZipFile) -> dict[str, _Header]:
    """The header of every entry, checked for its element kind and size, before any data."""
    infos: dict[str, zipfile.ZipInfo] = {}
    for info in archive.infolist():
        name = info.filename.removesuffix(".npy")
        if name in infos:
            raise LandscapeFileError(f"{source}: entry {name!r} appears twice")
        infos[name] = info
    required = [*SCALARS, LAYER_TYPES, *CELL_FIELDS]
    missing = [name for name in required if name not in infos]
    if missing:
        raise LandscapeFileError(f"{source}: not a complete landscape, missing {_names(missing)}")
    unknown = [name for name in infos if name not in required and name not in OPTIONAL_ENTRIES
               and not is_carried(name)]
    if unknown:
        raise LandscapeFileError(
            f"{source}: unknown entries {_names(unknown)} (written by a newer version?)"
        )
    _check_stored_sizes(source, infos)
    return {name: _header(source, archive, name, info) for name, info in infos.items()}


_FORCING_ENTRIES = {FORCING + name for name in (*FORCING_NAMES, "given")}


def _scheduled(name: str) -> tuple[int, str] | None:
    """(period, forcing) of an entry ``schedule_I_NAME``; None for any other name."""
    index, _, forcing = name.removeprefix(SCHEDULE).partition("_")
    if not name.startswith(SCHEDULE) or forcing not in FORCING_NAMES or not index.isdigit() \
            or str(int(index)) != index:
        return None
    return int(index), forcing


def is_carried(name: str) -> bool:
    """Whether ``name`` is an entry of the forcing or the schedule a landscape was run with."""
    return name in _FORCING_ENTRIES or name in (SCHEDULE_STEPS, SCHEDULE_GIVEN) or _scheduled(name) is not None


def _kinds(name: str) -> str:
    scheduled = _scheduled(name)
    if name in (FORCING + "outlets", FORCING + "given", SCHEDULE_GIVEN) or (scheduled and scheduled[1] == "outlets"):
        return "b"
    if name == SCHEDULE_STEPS:
        return INTEGER
    if name in SCALARS:
        return SCALARS[name]
    if name == LAYER_TYPES:
        return INTEGER
    if name in OPTIONAL_ENTRIES:
        return OPTIONAL_ENTRIES[name].kinds
    return REAL


def _check_stored_sizes(source: str, infos: dict[str, zipfile.ZipInfo]) -> None:
    """Entries must be plain or deflated, and their sizes fit the file and what deflate can do."""
    stored = sum(info.compress_size for info in infos.values())
    if stored > os.path.getsize(source):
        raise LandscapeFileError(f"{source}: damaged, its directory claims more data than the file holds")
    for name, info in infos.items():
        if info.compress_type not in (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED) or info.flag_bits & 1:
            raise LandscapeFileError(
                f"{source}: entry {name!r} is encrypted or compressed by method {info.compress_type}; "
                "landscape files are deflated or stored"
            )
        most = info.compress_size * (_MOST_DEFLATE_EXPANDS if info.compress_type else 1) + 1024
        if info.file_size > most:
            raise LandscapeFileError(
                f"{source}: entry {name!r} claims {info.file_size} bytes from {info.compress_size} "
                "stored, more than compression can give"
            )


def _header(source: str, archive: zipfile.ZipFile, name: str, info: zipfile.ZipInfo) -> _Header:
    try:
        with archive.open(info) as member:
            version = npy.read_magic(member)
            if version == (1, 0):
                shape, _, dtype = npy.read_array_header_1_0(member)
            elif version == (2, 0):
                shape, _, dtype = npy.read_array_header_2_0(member)
            else:
                raise ValueError(f"array format {version} is not supported")
            offset = member.tell()
    except (ValueError, EOFError, zipfile.BadZipFile, zlib.error, NotImplementedError) as error:
        raise LandscapeFileError(f"{source}: entry {name!r} is not a readable array ({error})") from None
    check_kind(source, name, dtype)
    header = _Header(info, tuple(shape), dtype, offset)
    if info.file_size != offset + header.data_bytes:
        raise LandscapeFileError(
            f"{source}: entry {name!r} declares shape {header.shape} of {dtype}, "
            f"which does not match its {info.file_size - offset} bytes of data"
        )
    return header


def _check_shapes(source: str, headers: dict[str, _Header]) -> None:
    """Every array must have the shape that height and bedrock_types imply."""
    for name in SCALARS:
        if headers[name].shape != ():
            raise LandscapeFileError(
                f"{source}: entry {name!r} has shape {headers[name].shape}, expected a single value"
            )
    layers = headers[LAYER_TYPES].shape
    if len(layers) != 1 or layers[0] < 1:
        raise LandscapeFileError(
            f"{source}: entry {LAYER_TYPES!r} has shape {layers}, expected (n_layers,) with n_layers >= 1"
        )
    grid = headers["height"].shape
    if len(grid) != 2 or min(grid) < 1 or math.prod(grid) >= MAX_CELLS:
        raise LandscapeFileError(
            f"{source}: entry 'height' has shape {grid}, expected (size_x, size_y), "
            f"both at least 1 and fewer than {MAX_CELLS} cells"
        )
    for name, trailing in CELL_FIELDS.items():
        expected = grid + tuple(layers[0] if n is None else n for n in trailing)
        if headers[name].shape != expected:
            raise LandscapeFileError(
                f"{source}: entry {name!r} has shape {headers[name].shape}, but 'height' "
                f"{grid} and {LAYER_TYPES!r} {layers} call for {expected}"
            )
    sizes = {SIZE_X: grid[0], SIZE_Y: grid[1]}
    check_carried(source, {name: header.shape for name, header in headers.items() if is_carried(name)}, grid)
    for name, entry in OPTIONAL_ENTRIES.items():
        if name not in headers:
            continue
        expected = tuple(sizes[n] if isinstance(n, str) else n for n in entry.shape)
        if not _shape_fits(headers[name].shape, expected):
            raise LandscapeFileError(
                f"{source}: entry {name!r} has shape {headers[name].shape}, expected {expected}"
            )


def check_carried(source: str, shapes: Mapping[str, tuple[int, ...]], grid: tuple[int, ...]) -> None:
    """The shapes of the entries of a forcing and a schedule (:func:`is_carried`), by name, on a
    landscape of ``grid`` (size_x, size_y): the forcing's and each value of the schedule a single value
    or one per cell, the schedule's steps and its table of what each gives."""
    for name in _FORCING_ENTRIES & set(shapes):
        if shapes[name] not in ((), grid):
            raise LandscapeFileError(
                f"{source}: entry {name!r} has shape {shapes[name]}, expected a single value or {grid}")
    periods = [(name, _scheduled(name)) for name in shapes if _scheduled(name) is not None]
    if SCHEDULE_STEPS not in shapes:
        if periods or SCHEDULE_GIVEN in shapes:
            raise LandscapeFileError(f"{source}: holds entries of a schedule but not {SCHEDULE_STEPS!r}")
        return
    steps = shapes[SCHEDULE_STEPS]
    if len(steps) != 1 or not 1 <= steps[0] <= MAX_PERIODS:
        raise LandscapeFileError(f"{source}: entry {SCHEDULE_STEPS!r} has shape {steps}, expected (steps,) "
                                 f"of 1 to {MAX_PERIODS} steps")
    given = shapes.get(SCHEDULE_GIVEN)
    if given != (steps[0], len(FORCING_NAMES)):
        raise LandscapeFileError(f"{source}: entry {SCHEDULE_GIVEN!r} has shape {given}, expected "
                                 f"{(steps[0], len(FORCING_NAMES))}")
    for name, (index, _) in periods:  # type: ignore[misc]
        if index >= steps[0] or shapes[name] not in ((), grid):
            raise LandscapeFileError(f"{source}: entry {name!r} of shape {shapes[name]} is no value of "
                                     f"one of the {steps[0]} steps of the schedule (a single value or {grid})")


def check_kind(source: str, name: str, dtype: np.dtype[Any]) -> None:
    """Refuse values of ``dtype`` in the entry ``name``, unless of the kind it holds."""
    kinds = _kinds(name)
    if dtype.kind not in kinds or dtype.hasobject or dtype.fields:
        raise LandscapeFileError(f"{source}: entry {name!r} holds {dtype} values, expected {_kind_words(kinds)}")


def _check_load_fits(source: str, headers: dict[str, _Header]) -> None:
    """Refuse a file whose arrays, as its headers declare them, would not fit the memory available."""
    size_x, size_y = headers["height"].shape
    data_bytes = sum(header.data_bytes for header in headers.values())
    check_fits(source, f"loading a landscape of {size_x} x {size_y} cells", LOAD_COPIES * data_bytes)


def _shape_fits(shape: tuple[int, ...], pattern: tuple[int | str, ...]) -> bool:
    return len(shape) == len(pattern) and all(p in (-1, n) for n, p in zip(shape, pattern))


def _read_array(source: str, archive: zipfile.ZipFile, name: str, header: _Header) -> NDArray[Any]:
    try:
        with archive.open(header.info) as member:
            array: NDArray[Any] = npy.read_array(member, allow_pickle=False)
    except (ValueError, EOFError, zipfile.BadZipFile, zlib.error) as error:
        raise LandscapeFileError(f"{source}: entry {name!r} is damaged ({error})") from None
    return array


def _restored(source: str, name: str, entry: OptionalEntry, array: NDArray[Any]) -> Any:
    try:
        return entry.restore(array)
    except ValueError as error:
        raise LandscapeFileError(f"{source}: entry {name!r} is unfit: {error}") from None


def _not_an_archive(source: str, error: zipfile.BadZipFile) -> str:
    with open(source, "rb") as handle:
        start = handle.read(len(npy.MAGIC_PREFIX))
    if not start:
        return "empty file, not a landscape"
    if start == npy.MAGIC_PREFIX:
        return "a single NumPy array (.npy), not a landscape file (.npz)"
    return f"not a readable landscape file (.npz): damaged, truncated or of another kind ({error})"


def _names(names: list[str]) -> str:
    listed = ", ".join(repr(name[:40]) for name in names[:_NAMES_LISTED])
    rest = len(names) - _NAMES_LISTED
    return listed + (f" and {rest} more" if rest > 0 else "")


def _kind_words(kinds: str) -> str:
    if "f" in kinds:
        return "real numbers"
    return {"i": "integers", "b": "true or false", "U": "text"}[kinds[0]]


def _reason(error: OSError) -> str:
    return error.strerror or str(error)
