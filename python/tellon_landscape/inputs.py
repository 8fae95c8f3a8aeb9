"""The checks of what a run is given, one function per kind of value.

Every way into a run (``run``, the engine's ``Simulation`` and its setters,
``resume``, series, sweeps, the BMI model and the Landlab component) checks
steps, threads, rates and landscapes through these functions, so a value
refused on one path is refused on every path, with the same message naming
the argument.  Actions have theirs beside them, :meth:`Actions.checked
<tellon_landscape.actions.Actions.checked>`.
"""

from __future__ import annotations

import math
from typing import Any

import numpy as np
from numpy.typing import ArrayLike

from .checks import MAX_STEPS, MAX_THREADS, integer_in
from .errors import InvalidInputError
from .rates import Rates
from .state import Landscape

CELL_UNITS_RANGE = (1e-100, 1e100)
"""Magnitudes of heights and depths in cell units that the model computes with:
their squares and sums neither overflow nor turn subnormal.  Zero is taken too."""


def whole_steps(name: str, value: Any, least: int, most: int = MAX_STEPS) -> int:
    """``value`` as a whole number of steps from ``least`` to ``most``;
    integral floats are taken, bools, strings and fractions refused."""
    try:
        whole = not isinstance(value, (bool, str)) and int(value) == value
    except (TypeError, ValueError, OverflowError):
        whole = False
    if not whole or value < least:
        raise InvalidInputError(f"{name}: expected a whole number of steps >= {least}, got {value!r}")
    if value > most:
        raise InvalidInputError(f"{name}: expected at most {most} steps, got {value!r}")
    return int(value)


def checked_steps(steps: Any) -> int:
    """The steps of a run: a whole number from 0 to :data:`MAX_STEPS`."""
    return whole_steps("steps", steps, 0)


def checked_threads(threads: Any) -> int | None:
    """A run's team: None (the default team) or 1 to :data:`MAX_THREADS` threads."""
    return None if threads is None else integer_in("threads", threads, 1, MAX_THREADS)


def checked_rates(rates: Any) -> Rates:
    """A run's rates: a :class:`Rates` (whose values its constructor checks), or None for the defaults."""
    if rates is None:
        return Rates()
    if not isinstance(rates, Rates):
        raise InvalidInputError(f"rates: expected a Rates or None, got {type(rates).__name__}")
    return rates


def checked_landscape(state: Any, name: str = "state") -> Landscape:
    """A landscape to run: a :class:`Landscape` whose arrays have the shapes its
    height and layers imply and hold only values the model computes with."""
    if not isinstance(state, Landscape):
        raise InvalidInputError(f"{name}: expected a Landscape, got {type(state).__name__}")
    high = CELL_UNITS_RANGE[1]
    for field, values in state.arrays():
        expected = (state.n_layers,) if field == "bedrock_types" else state.expected_shape(field)
        if not isinstance(values, np.ndarray) or values.shape != expected:
            shape = getattr(values, "shape", type(values).__name__)
            raise InvalidInputError(f"{name}: entry {field!r} has shape {shape}, expected {expected}")
        if not np.all(np.abs(values) <= high):
            raise InvalidInputError(
                f"{name}: entry {field!r} holds NaN, infinity or values beyond {high:g}, out of the model's range"
            )
    return state


def check_ground_in_range(
    height: ArrayLike, uplift: ArrayLike | None, steps: int, highest: float = CELL_UNITS_RANGE[1],
    name: str = "uplift",
) -> None:
    """Refuse, before the run, an ``uplift`` per step that lifts some cell of
    ``height`` above ``highest`` within ``steps`` steps: nothing in the model
    takes the ground down fast enough to stop it."""
    if uplift is None or steps == 0:
        return
    ground = np.asarray(height, dtype=np.float64)
    lift = np.broadcast_to(np.asarray(uplift, dtype=np.float64), ground.shape)
    with np.errstate(over="ignore"):
        reached = ground + lift * float(steps)
    over = ~(np.abs(reached) <= highest)
    if over.any():
        cell = tuple(np.argwhere(over)[0])
        raise InvalidInputError(
            f"{name}: {lift[cell]:g} per step over {steps} steps lifts the ground to "
            f"{_magnitude(reached[cell])}, beyond {highest:g}, out of the range the results hold"
        )


def _magnitude(value: float) -> str:
    return "more than the largest float" if not math.isfinite(value) else f"{value:g}"
