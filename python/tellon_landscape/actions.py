"""What a run does to a landscape at the start of every step, before the river.

:class:`Actions` are uplift, base level, rain, evaporation, outlets and sea
level, in this order.  Amounts are in cell units: heights in cell sides,
volumes in cell sides cubed (a cell's area is 1), so that a depth summed over
cells is a volume.  Every volume an action moves is added to a simulation's
``totals`` (keys :data:`tellon_landscape.fields.TOTALS`).
"""

from __future__ import annotations

import dataclasses
from dataclasses import dataclass, fields
from typing import Any, Protocol

import numpy as np
from numpy.typing import ArrayLike, NDArray

from .errors import InvalidInputError
from .state import FloatArray, Landscape

BoolArray = NDArray[np.bool_]


class Grid(Protocol):
    """What actions are checked against: a landscape, or a simulation's description of one."""

    @property
    def size_x(self) -> int: ...

    @property
    def size_y(self) -> int: ...

    @property
    def n_layers(self) -> int: ...


@dataclass(frozen=True)
class Actions:
    """What happens to every cell at the start of every step, before the river.

    Numbers are taken for every cell alike; arrays have the grid's shape
    (size_x, size_y).  None leaves the action out.
    """

    rain: float | FloatArray | None = None
    """Water depth added per step, >= 0."""
    uplift: float | FloatArray | None = None
    """Rise per step, >= 0, of the lowest bedrock layer and with it of the
    surface: every layer boundary rises with the ground."""
    base_level: FloatArray | None = None
    """Surface height held at these values (NaN where not held): the lowest
    bedrock layer and the surface move by ``base_level - height``."""
    evaporation: float | FloatArray | None = None
    """Water depth taken away per step, >= 0 (never more than there is)."""
    outlets: BoolArray | None = None
    """Cells whose water, regolith and sediment leave the grid every step."""
    sea_level: float | FloatArray | None = None
    """Water surface of the sea: cells lower than this fill up to it."""

    def is_empty(self) -> bool:
        """Whether no action is set."""
        return all(getattr(self, f.name) is None for f in fields(self))

    @classmethod
    def checked(cls, state: Grid, **given: Any) -> Actions:
        """Actions for ``state`` from plain values (numbers, array-likes, None);
        raises :class:`InvalidInputError` naming the argument that cannot be taken."""
        unknown = sorted(set(given) - {f.name for f in fields(cls)})
        if unknown:
            raise InvalidInputError(f"{unknown[0]}: not an action; actions are {_names()}")
        if given.get("uplift") is not None or given.get("base_level") is not None:
            _check_has_layers(state, "uplift" if given.get("uplift") is not None else "base_level")
        return cls(
            rain=_amount("rain", given.get("rain"), state),
            uplift=_amount("uplift", given.get("uplift"), state),
            base_level=_base_level(given.get("base_level"), state),
            evaporation=_amount("evaporation", given.get("evaporation"), state),
            outlets=_outlets(given.get("outlets"), state),
            sea_level=_sea_level(given.get("sea_level"), state),
        )


def with_edge_outlets(land: Landscape, actions: Actions | None) -> Actions | None:
    """``actions`` with the outlets of ``land``'s open edges (:meth:`Landscape.edge_outlets`) added to its own."""
    edges = land.edge_outlets()
    if edges is None:
        return actions
    given = actions if actions is not None else Actions()
    own = given.outlets
    return dataclasses.replace(given, outlets=edges if own is None else edges | own)


def forcing_of(actions: Actions) -> dict[str, Any]:
    """``actions`` by their names (None for those left out), as landscape files and series carry them."""
    return {f.name: getattr(actions, f.name) for f in fields(actions)}


def _names() -> str:
    return ", ".join(f.name for f in fields(Actions))


def checked_actions(actions: Any, state: Grid) -> Actions:
    """``actions`` (an :class:`Actions`, or None for none) checked against the grid of ``state``."""
    if actions is None:
        return Actions()
    if not isinstance(actions, Actions):
        raise InvalidInputError(f"actions: expected an Actions or None, got {type(actions).__name__}")
    return Actions.checked(state, **{f.name: getattr(actions, f.name) for f in fields(Actions)})


def _check_has_layers(state: Grid, name: str) -> None:
    if state.n_layers == 0:
        raise InvalidInputError(f"{name}: the landscape has no bedrock layer to raise")


def _grid_array(name: str, value: ArrayLike, state: Grid, kinds: str, what: str) -> np.ndarray:
    """``value`` as an array of dtype kind in ``kinds``, a number or of the grid's shape."""
    grid = (state.size_x, state.size_y)
    given = np.asarray(value)
    if given.dtype.kind not in kinds:
        raise InvalidInputError(f"{name}: expected {what}, got {given.dtype} values")
    if given.shape != grid and not (given.shape == () and "b" not in kinds):
        number = "" if "b" in kinds else "a number or "
        raise InvalidInputError(
            f"{name}: expected {number}an array of shape {grid} = (size_x, size_y), got shape {given.shape}"
        )
    return given


def _amount(name: str, value: ArrayLike | None, state: Grid) -> FloatArray | None:
    """A depth per step: float64, one number or one per cell, finite and >= 0."""
    if value is None:
        return None
    amount = _grid_array(name, value, state, "fiu", "real numbers").astype(np.float64)
    _check_finite(name, amount, ~np.isfinite(amount))
    if (amount < 0).any():
        raise InvalidInputError(f"{name}: expected numbers >= 0 per step, got {_first_bad(amount, amount < 0)}")
    return amount


def _base_level(value: ArrayLike | None, state: Grid) -> FloatArray | None:
    if value is None:
        return None
    given = _grid_array("base_level", value, state, "fiu", "real numbers")
    if given.shape == ():
        raise InvalidInputError(
            f"base_level: expected an array of shape {(state.size_x, state.size_y)} = (size_x, size_y) "
            "with NaN where the height is not held, got a single number"
        )
    level = given.astype(np.float64)
    _check_finite("base_level", level, np.isinf(level))
    return level


def _outlets(value: ArrayLike | None, state: Grid) -> BoolArray | None:
    if value is None:
        return None
    mask: BoolArray = _grid_array("outlets", value, state, "b", "booleans").copy()
    return mask


def _sea_level(value: Any, state: Grid) -> float | FloatArray | None:
    """A number, or one level per cell with NaN where there is no sea."""
    if value is None:
        return None
    if isinstance(value, np.ndarray) and value.ndim:
        level = _grid_array("sea_level", value, state, "fiu", "real numbers").astype(np.float64)
        _check_finite("sea_level", level, np.isinf(level))
        return level
    if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise InvalidInputError(f"sea_level: expected a number or an array, got {value!r}")
    number = float(value)
    if not np.isfinite(number):
        raise InvalidInputError(f"sea_level: expected a finite number, got {number!r}")
    return number


def _check_finite(name: str, values: FloatArray, bad: NDArray[np.bool_]) -> None:
    if bad.any():
        raise InvalidInputError(f"{name}: expected finite numbers, got {_first_bad(values, bad)}")


def _first_bad(values: FloatArray, bad: NDArray[np.bool_]) -> str:
    if values.ndim == 0:
        return f"{float(values):g}"
    x, y = np.argwhere(bad)[0]
    return f"{values[x, y]:g} at cell ({x}, {y})"


__all__ = ["Actions", "Grid", "checked_actions", "forcing_of", "with_edge_outlets"]
