"""The landscape state as NumPy arrays."""

from __future__ import annotations

from collections.abc import Iterable, Iterator
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

from .errors import InvalidInputError, LandscapeHandedOverError
from .fields import FIELDS
from .random_stream import RandomStream
from .source_grid import SourceGrid

FloatArray = NDArray[np.float64]

# A soil mixture holds the four rock classes (finest first) and organic matter
# last, the order erode uses for its soil entries.
ROCK0, ROCK1, ROCK2, ROCK3, ORGANIC = range(5)
SOIL_COMPONENTS = ("rock0", "rock1", "rock2", "rock3", "organic")
# Regolith carries organic matter and class-0 rock only.
REGOLITH_COMPONENTS = ("organic", "rock0")
# Outflow directions.
DIRECTIONS = ("+x", "+y", "-x", "-y")
BEDROCK_TYPES = (0, 1, 2)

CELL_FIELDS: dict[str, tuple[int | None, ...]] = {field.name: field.trailing for field in FIELDS}
"""name -> trailing shape after (size_x, size_y); None marks the layer count."""
_TRAILING_NAMES: dict[tuple[int | None, ...], str] = {
    (5,): "5 soil components",
    (2,): "2 regolith components",
    (4,): "4 directions",
    (None,): "n_layers",
}


class Landscape:
    """Complete state of a landscape of ``size_x`` by ``size_y`` cells.

    Every per-cell array is indexed ``[x, y]``, heights and depths in cell sides.
    The model's grid wraps at all four edges; a landscape made from a terrain file
    carries a mirrored pad whose edges are open, closed or wrap (``source_grid``).
    All arrays are copied to float64 on construction and checked against the
    shape implied by ``height`` and ``bedrock_types``; omitted arrays start at 0.

    Parameters
    ----------
    height : array_like, (size_x, size_y)
        Surface height, the top of the soil.
    bedrock : array_like, (size_x, size_y, L)
        Thickness of each rock layer, uppermost first.
    bedrock_types : array_like, (L,)
        Rock type 0, 1 or 2 of each layer.
    topsoil, subsoil : array_like, (size_x, size_y, 5), optional
        Upper and lower soil: rock0 .. rock3 (finest to coarsest), organic.
    water : array_like, (size_x, size_y), optional
        Water depth, 0 where dry.
    previous_water : array_like, (size_x, size_y), optional
        Depth before the last flow phase.
    sediment : array_like, (size_x, size_y, 5), optional
        Suspended load: rock0 .. rock3, organic.
    regolith : array_like, (size_x, size_y, 2), optional
        Loose layer in the water: organic, rock0.
    flow : array_like, (size_x, size_y, 4), optional
        Outflow rates towards +x, +y, -x, -y.
    velocity_x, velocity_y : array_like, (size_x, size_y), optional
        Water velocity, read for the velocity texture only.
    wetness : array_like, (size_x, size_y), optional
        Water depth accumulated over model time while wet, decaying while dry.
    vegetation : array_like, (size_x, size_y), optional
        Plant cover, 0 to 1.
    dry_mark : array_like, (size_x, size_y), optional
        0 where wet; where dry, minus the height above the mean water level of
        the wet neighbours, or -1.
    river : bool
        Switches on the river source at cell (size_x // 2, size_y // 16), whose
        water depth is held at ``source_height``, and the drain over the rows
        y >= 15 * size_y // 16.
    source_height : float
        Water depth held at the river source.
    step : int
        The time steps run so far.
    random_stream : RandomStream, optional
        Where the C library's random sequence stands for this landscape; None
        starts a run at the C library's own starting point.
    source_grid : SourceGrid, optional
        The terrain file the landscape was built from (cell size, georeference,
        pad and edges); None for a generated one.
    nodata : array_like of bool, (size_x, size_y), optional
        The cells the terrain file had no heights for.

    Raises
    ------
    ValueError
        For an array of the wrong shape or of values that cannot be float64.
    """

    height: FloatArray
    water: FloatArray
    previous_water: FloatArray
    sediment: FloatArray
    regolith: FloatArray
    flow: FloatArray
    topsoil: FloatArray
    subsoil: FloatArray
    bedrock: FloatArray
    bedrock_types: NDArray[np.int64]
    velocity_x: FloatArray
    velocity_y: FloatArray
    wetness: FloatArray
    vegetation: FloatArray
    dry_mark: FloatArray
    random_stream: RandomStream | None
    source_grid: SourceGrid | None
    nodata: NDArray[np.bool_] | None

    def __init__(
        self,
        height: ArrayLike,
        bedrock: ArrayLike,
        bedrock_types: ArrayLike,
        *,
        topsoil: ArrayLike | None = None,
        subsoil: ArrayLike | None = None,
        water: ArrayLike | None = None,
        previous_water: ArrayLike | None = None,
        sediment: ArrayLike | None = None,
        regolith: ArrayLike | None = None,
        flow: ArrayLike | None = None,
        velocity_x: ArrayLike | None = None,
        velocity_y: ArrayLike | None = None,
        wetness: ArrayLike | None = None,
        vegetation: ArrayLike | None = None,
        dry_mark: ArrayLike | None = None,
        river: bool = False,
        source_height: float = 0.0,
        step: int = 0,
        random_stream: RandomStream | None = None,
        source_grid: SourceGrid | None = None,
        nodata: ArrayLike | None = None,
    ) -> None:
        self.height = _float_array("height", height)
        if self.height.ndim != 2 or 0 in self.height.shape:
            raise InvalidInputError(
                "height: expected a 2-D array of shape (size_x, size_y) with both "
                f"sizes at least 1, got shape {self.height.shape}"
            )
        self.bedrock_types = _layer_types(bedrock_types)
        given: dict[str, ArrayLike | None] = {
            "water": water,
            "previous_water": previous_water,
            "sediment": sediment,
            "regolith": regolith,
            "flow": flow,
            "topsoil": topsoil,
            "subsoil": subsoil,
            "bedrock": bedrock,
            "velocity_x": velocity_x,
            "velocity_y": velocity_y,
            "wetness": wetness,
            "vegetation": vegetation,
            "dry_mark": dry_mark,
        }
        for name, value in given.items():
            shape = self.expected_shape(name)
            if value is None:
                array = np.zeros(shape)
            else:
                array = _float_array(name, value)
                if array.shape != shape:
                    raise InvalidInputError(
                        f"{name}: expected shape {shape} = {self._shape_words(name)}, "
                        f"got {array.shape}"
                    )
            setattr(self, name, array)
        self.river = bool(river)
        self.source_height = float(source_height)
        self.step = int(step)
        if random_stream is not None and not isinstance(random_stream, RandomStream):
            raise InvalidInputError(
                f"random_stream: expected a RandomStream or None, got {type(random_stream).__name__}"
            )
        self.random_stream = random_stream
        self.source_grid, self.nodata = _source_grid(source_grid, nodata, self.height.shape)

    @property
    def size_x(self) -> int:
        return int(self.height.shape[0])

    @property
    def size_y(self) -> int:
        return int(self.height.shape[1])

    @property
    def n_layers(self) -> int:
        return int(self.bedrock_types.shape[0])

    def expected_shape(self, name: str) -> tuple[int, ...]:
        """Shape that the per-cell array ``name`` must have."""
        trailing = CELL_FIELDS[name]
        return (self.size_x, self.size_y) + tuple(
            self.n_layers if n is None else n for n in trailing
        )

    def _shape_words(self, name: str) -> str:
        trailing = CELL_FIELDS[name]
        words = ["size_x", "size_y"]
        if trailing:
            words.append(_TRAILING_NAMES[trailing])
        return "(" + ", ".join(words) + ")"

    def arrays(self) -> Iterator[tuple[str, NDArray[Any]]]:
        """(name, array) for every array of the state, ``bedrock_types`` included."""
        yield "bedrock_types", self.bedrock_types
        for name in CELL_FIELDS:
            yield name, getattr(self, name)

    @classmethod
    def adopting(
        cls,
        arrays: dict[str, NDArray[Any]],
        *,
        river: bool,
        source_height: float,
        step: int,
        random_stream: RandomStream | None,
        source_grid: SourceGrid | None,
        nodata: NDArray[np.bool_] | None,
    ) -> Landscape:
        """A landscape that holds ``arrays`` (every array of :meth:`arrays`, of the
        right dtypes and shapes, made for it alone) as they are, without copies or
        checks: for code that makes the arrays itself, such as the engine."""
        land = cls.__new__(cls)
        for name, array in arrays.items():
            setattr(land, name, array)
        land.river, land.source_height, land.step = river, source_height, step
        land.random_stream, land.source_grid, land.nodata = random_stream, source_grid, nodata
        return land

    def copy(self) -> Landscape:
        return Landscape(**self._constructor_arguments())

    def keeping(self, names: Iterable[str]) -> Landscape:
        """A landscape of copies of the per-cell arrays ``names`` alone, with this
        one's step, river, random stream, source grid and nodata mask: what is
        compared with a later state of a landscape handed over to a run.  Its
        other arrays are refused (:class:`LandscapeHandedOverError`)."""
        kept = tuple(names)
        part = _PartialLandscape.__new__(_PartialLandscape)
        vars(part).update({name: getattr(self, name).copy() for name in kept}, bedrock_types=self.bedrock_types,
                          river=self.river, source_height=self.source_height, step=self.step,
                          random_stream=self.random_stream, source_grid=self.source_grid, nodata=self.nodata,
                          kept=kept)
        return part

    def handed_over(self) -> Landscape:
        """A landscape holding this one's arrays as they are, without copies; this
        one refuses every use from then on (:class:`LandscapeHandedOverError`),
        so that nothing reads or writes arrays that are no longer its own.  For
        code that takes a landscape over, such as ``run(..., consume=True)``."""
        taken = Landscape.__new__(Landscape)
        vars(taken).update(vars(self))
        vars(self).clear()
        self.__class__ = _HandedOverLandscape
        return taken

    def _constructor_arguments(self) -> dict[str, Any]:
        arguments: dict[str, Any] = dict(self.arrays())
        arguments.update(
            river=self.river,
            source_height=self.source_height,
            step=self.step,
            random_stream=self.random_stream,
            source_grid=self.source_grid,
            nodata=self.nodata,
        )
        return arguments

    def __repr__(self) -> str:
        river = f", river at depth {self.source_height:g}" if self.river else ""
        return (
            f"<Landscape {self.size_x} x {self.size_y}, {self.n_layers} bedrock layers"
            f"{river}, step {self.step}>"
        )

    # Derived quantities used by summaries and rendering.

    def soil_depth(self) -> FloatArray:
        """Topsoil plus subsoil thickness per cell."""
        depth: FloatArray = self.topsoil.sum(axis=2) + self.subsoil.sum(axis=2)
        return depth

    def exposed_layer(self) -> NDArray[np.int64]:
        """Index of the uppermost bedrock layer with rock left, -1 where none."""
        has_rock = self.bedrock > 0
        first = np.argmax(has_rock, axis=2)
        return np.where(has_rock.any(axis=2), first, -1).astype(np.int64)

    def water_volume(self) -> float:
        return float(self.water.sum())

    def edge_outlets(self) -> NDArray[np.bool_] | None:
        """The outlet cells of the landscape's open edges: the pad strip of each
        open side of the file it was made from, or the file's border row or
        column when it has no pad; None when no side is open (a generated
        landscape wraps)."""
        grid = self.source_grid
        return None if grid is None else grid.outlet_ring(self.size_x, self.size_y)


class _HandedOverLandscape(Landscape):
    """What a landscape becomes once handed over: every attribute refused."""

    def __getattribute__(self, name: str) -> Any:
        if name in ("__class__", "__repr__"):
            return object.__getattribute__(self, name)
        raise LandscapeHandedOverError(
            f"{name}: this landscape was handed over to a run (consume=True) and holds nothing any more; "
            f"use the run's result (result.state), or load the landscape again")

    def __setattr__(self, name: str, value: Any) -> None:
        _HandedOverLandscape.__getattribute__(self, name)

    def __repr__(self) -> str:
        return "<Landscape handed over to a run>"


class _PartialLandscape(Landscape):
    """The arrays of a landscape that a caller kept of it (:meth:`Landscape.keeping`)."""

    kept: tuple[str, ...]

    def __getattr__(self, name: str) -> Any:
        raise LandscapeHandedOverError(
            f"{name}: of the landscape handed over to the run, only {', '.join(self.kept)} were kept")


def _float_array(name: str, value: ArrayLike) -> FloatArray:
    try:
        array: FloatArray = np.array(value, dtype=np.float64)
    except (TypeError, ValueError) as error:
        raise InvalidInputError(f"{name}: expected a rectangular array of numbers ({error})") from None
    return array


def _source_grid(
    grid: SourceGrid | None, nodata: ArrayLike | None, shape: tuple[int, ...]
) -> tuple[SourceGrid | None, NDArray[np.bool_] | None]:
    if grid is not None:
        if not isinstance(grid, SourceGrid):
            raise InvalidInputError(f"source_grid: expected a SourceGrid or None, got {type(grid).__name__}")
        grid.check_fits(*shape)
    if nodata is None:
        return grid, None
    mask = np.asarray(nodata)
    if mask.dtype != np.bool_ or mask.shape != shape:
        raise InvalidInputError(f"nodata: expected booleans of shape {shape}, got {mask.dtype} {mask.shape}")
    return grid, mask.copy()


def _layer_types(value: ArrayLike) -> NDArray[np.int64]:
    raw = _float_array("bedrock_types", value)
    if raw.ndim != 1 or raw.shape[0] == 0:
        raise InvalidInputError(
            f"bedrock_types: expected shape (n_layers,) with at least one layer, got {raw.shape}"
        )
    for layer, kind in enumerate(raw):
        if kind not in BEDROCK_TYPES:
            raise InvalidInputError(f"bedrock_types: layer {layer} has type {kind:g}; types are 0, 1 or 2")
    return raw.astype(np.int64)
