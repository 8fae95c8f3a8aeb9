"""Process rates handed to erode with every call."""

from __future__ import annotations

import dataclasses
import math
import numbers
from dataclasses import dataclass, field
from typing import Any, cast

from .errors import InvalidInputError


def _rate(default: float, meaning: str, unit: str, sensible: tuple[float, float]) -> Any:
    """A rate field whose meaning, unit and sensible range travel with it
    (the command line's help is made from them, and the documentation's table
    is checked against them)."""
    return field(default=default, metadata={"meaning": meaning, "unit": unit, "sensible": sensible})


@dataclass(frozen=True)
class Rates:
    """Rates of the processes, in erode's order.

    Heights are in units of a cell's side; ``delta_t`` is the length of one
    step in the model's time unit, and every rate below acts per unit time,
    so halving ``delta_t`` and doubling the steps covers the same time.
    ``Rates.describe()`` lists meaning, unit and sensible range of each.

    Parameters
    ----------
    delta_t : float
        Length of one step, in model time.
    erosion_constant : float
        Carrying power of flowing water, 1 / time.
    max_penetration_depth : float
        Greatest thickness of the regolith layer, cell sides.
    inertial_erosion_constant : float
        Rate at which water scrapes the banks it runs against, 1 / time.
    downhill_creep_constant : float
        Rate of soil creep down slopes, cell sides / time.
    vegetation_spread_speed : float
        How fast plant cover grows, dies back and spreads, 1 / time.
    vegetation_base : float
        Soil quality plants need to hold their own, a share 0 to 1.
    organification_speed : float
        How fast plants weather soil rock finer and into organic matter, 1 / time.
    soilification_speed : float
        How fast plants turn bedrock under thin soil into subsoil, cell sides / time.
    """

    delta_t: float = _rate(
        0.1,
        "length of one step; water accelerates by 9.81 x slope x delta_t per step, "
        "and above about 0.1 the outflow overshoots and the water sloshes",
        "model time",
        (0.01, 0.1),
    )
    erosion_constant: float = _rate(
        3.0,
        "carrying power of flowing water per unit speed and slope: how much soil "
        "and rock running water takes up before it deposits",
        "1 / time",
        (0.5, 6.0),
    )
    max_penetration_depth: float = _rate(
        0.2,
        "greatest thickness of the loose regolith layer that water keeps stirred "
        "up from the ground beneath it",
        "cell sides",
        (0.05, 0.5),
    )
    inertial_erosion_constant: float = _rate(
        0.5,
        "rate at which water running against a higher bank scrapes its wall",
        "1 / time",
        (0.0, 2.0),
    )
    downhill_creep_constant: float = _rate(
        0.1,
        "rate of soil creep down slopes (scaled by the organic share of the soil)",
        "cell sides / time",
        (0.0, 0.5),
    )
    vegetation_spread_speed: float = _rate(
        0.1,
        "how fast plant cover grows, dies back and spreads to its neighbours",
        "1 / time",
        (0.0, 0.5),
    )
    vegetation_base: float = _rate(
        0.3,
        "soil quality plants need to hold their own: cover grows where the organic "
        "(and fine rock) share exceeds this and shrinks elsewhere",
        "share, 0 to 1",
        (0.1, 0.6),
    )
    organification_speed: float = _rate(
        1.0,
        "how fast plants weather soil rock one class finer and into organic matter",
        "1 / time",
        (0.0, 3.0),
    )
    soilification_speed: float = _rate(
        1.0,
        "how fast plants turn the bedrock under thin soil into new subsoil",
        "cell sides / time",
        (0.0, 3.0),
    )

    def __post_init__(self) -> None:
        for rate in dataclasses.fields(self):
            check_rate(rate.name, getattr(self, rate.name))

    def erode_values(self) -> tuple[float, ...]:
        """The nine rates in the order of erode's parameters 2 to 10."""
        return tuple(float(getattr(self, field.name)) for field in dataclasses.fields(self))

    def replace(self, **changes: float) -> Rates:
        return dataclasses.replace(self, **changes)

    @staticmethod
    def describe() -> list[RateInfo]:
        """Name, default, meaning, unit and sensible range of every rate, in erode's order."""
        return [
            RateInfo(f.name, cast(float, f.default), f.metadata["meaning"], f.metadata["unit"], f.metadata["sensible"])
            for f in dataclasses.fields(Rates)
        ]


def check_rate(name: str, value: Any) -> None:
    """Raise :class:`InvalidInputError` naming the rate unless ``value`` is a
    finite real number >= 0 (> 0 for ``delta_t``: a step has a length)."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise InvalidInputError(f"{name}: expected a number, got {value!r}")
    number = float(value)
    least, above = ("> 0", number > 0) if name == "delta_t" else (">= 0", number >= 0)
    if not (math.isfinite(number) and above):
        raise InvalidInputError(f"{name}: expected a finite number {least}, got {number!r}")


@dataclass(frozen=True)
class RateInfo:
    name: str
    default: float
    meaning: str
    unit: str
    sensible: tuple[float, float]
