"""Checks of the plain values a caller passes, with the error that names the argument."""

from __future__ import annotations

import operator

from .errors import InvalidInputError


def integer_in(name: str, value: object, lowest: int, highest: int | None = None) -> int:
    """``value`` as an int from ``lowest`` to ``highest`` (both included; no upper
    limit if None); bools and non-integral numbers are refused."""
    limits = f">= {lowest}" if highest is None else f"from {lowest} to {highest}"
    try:
        if isinstance(value, bool):
            raise TypeError
        number = operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise InvalidInputError(f"{name}: expected an integer {limits}, got {value!r}") from None
    if number < lowest or (highest is not None and number > highest):
        raise InvalidInputError(f"{name}: expected an integer {limits}, got {number}")
    return number
