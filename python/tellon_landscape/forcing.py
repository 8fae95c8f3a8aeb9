"""Rain and uplift, added to a landscape between calls of erode.

erode itself keeps the water and the rock it is given; forcing from outside
enters between its calls.  Every ``every`` steps the forcing of the next
``every`` steps is added at once: rain (a depth per step) to the water, uplift
(a rate per step) to the lowest bedrock layer and with it to the surface, so
that every layer boundary rises with the ground and the surface stays the top
of its column, as erode keeps it.  With ``every=1`` this is exact per step;
larger ``every`` trade that for fewer calls (each call converts the whole
state once).
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
from numpy.typing import ArrayLike

from .checks import integer_in
from .errors import InvalidInputError
from .state import FloatArray, Landscape


@dataclass(frozen=True)
class Forcing:
    """Rain and uplift per step, each a number or a (size_x, size_y) grid."""

    rain: FloatArray | None
    """Water depth added per step."""
    uplift: FloatArray | None
    """Rise of the rock and the surface per step."""
    every: int
    """Steps between two additions (and the length of each erode call)."""

    @classmethod
    def checked(
        cls, state: Landscape, rain: ArrayLike | None, uplift: ArrayLike | None, every: int
    ) -> Forcing | None:
        """The forcing for ``state``, or None when there is none; raises
        :class:`InvalidInputError` for values that cannot be applied."""
        period = integer_in("every", every, 1)
        if rain is None and uplift is None:
            return None
        return cls(
            rain=_checked_rate("rain", rain, state),
            uplift=_checked_rate("uplift", uplift, state),
            every=period,
        )

    def chunks(self, steps: int) -> list[int]:
        """Lengths of the erode calls that make up ``steps`` steps."""
        whole, rest = divmod(steps, self.every)
        return [self.every] * whole + ([rest] if rest else [])

    def applied(self, state: Landscape, steps: int) -> Landscape:
        """A copy of ``state`` with the forcing of ``steps`` steps added."""
        forced = state.copy()
        if self.rain is not None:
            forced.water += self.rain * steps
        if self.uplift is not None:
            rise = self.uplift * steps
            forced.bedrock[..., -1] += rise
            forced.height += rise
        return forced


def _checked_rate(name: str, value: ArrayLike | None, state: Landscape) -> FloatArray | None:
    """``value`` as float64, a single number or one per cell, finite and >= 0."""
    if value is None:
        return None
    grid = (state.size_x, state.size_y)
    given = np.asarray(value)
    if given.dtype.kind not in "fiu":
        raise InvalidInputError(f"{name}: expected real numbers, got {given.dtype} values")
    if given.shape not in ((), grid):
        raise InvalidInputError(
            f"{name}: expected a number or an array of shape {grid} = (size_x, size_y), "
            f"got shape {given.shape}"
        )
    rate = given.astype(np.float64)
    if not np.isfinite(rate).all():
        raise InvalidInputError(f"{name}: expected finite numbers, got {_first_bad(rate, ~np.isfinite(rate))}")
    if (rate < 0).any():
        raise InvalidInputError(f"{name}: expected numbers >= 0 per step, got {_first_bad(rate, rate < 0)}")
    return rate


def _first_bad(rate: FloatArray, bad: np.ndarray) -> str:
    if rate.ndim == 0:
        return f"{float(rate):g}"
    x, y = np.argwhere(bad)[0]
    return f"{rate[x, y]:g} at cell ({x}, {y})"
