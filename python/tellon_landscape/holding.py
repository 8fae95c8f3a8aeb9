"""Surfaces a run holds: the base level of its outlets and its protected cells.

The base-level action holds a cell's surface at its starting height at the
start of every step; the step's own processes then move it a little.  A run
hands out its landscapes (the result, every record, the state of Ctrl-C) with
that hold applied once more, so a held surface is where it was held and a
protected area is exactly as it began.  The hold is the action itself (the
same operations in the same order), so the next step's hold finds nothing to
do, and a run resumed from a landscape handed out goes on bit for bit as one
that never stopped.
"""

from __future__ import annotations

from collections.abc import Mapping

import numpy as np

from .actions import Actions, BoolArray, with_edge_outlets
from .driver import Stepper
from .erode_lists import Textures
from .reference import hold_base_level
from .state import Landscape


class HeldSurface:
    """``stepper`` whose landscapes have the base level of its actions held once more;
    its totals count the volume that hold moves."""

    def __init__(self, stepper: Stepper) -> None:
        self._stepper = stepper

    @property
    def step(self) -> int:
        return self._stepper.step

    @property
    def totals(self) -> Mapping[str, float]:
        return self._held()[1]

    @property
    def messages(self) -> list[str]:
        return self._stepper.messages

    @property
    def reports_steps(self) -> bool:
        return self._stepper.reports_steps

    @property
    def actions(self) -> Actions:
        return self._stepper.actions

    @actions.setter
    def actions(self, actions: Actions) -> None:
        self._stepper.actions = actions

    def advance(self, steps: int) -> None:
        self._stepper.advance(steps)

    def release_workspace(self) -> None:
        self._stepper.release_workspace()

    def landscape(self, *, lend: bool = False) -> Landscape:
        """The landscape with the hold applied; one with a base level to hold is
        always a copy, so that the textures stay those of the steps."""
        return self._held(lend)[0]

    def textures(self) -> Textures:
        return self._stepper.textures()

    def get(self, name: str) -> np.ndarray:
        """The array ``name`` of the state, its heights with the hold applied once more."""
        values = self._stepper.get(name)  # type: ignore[attr-defined]
        level = self._stepper.actions.base_level
        if name != "height" or level is None:
            return values
        held = ~np.isnan(level)
        heights = np.array(values, dtype=np.float64)
        heights[held] += (level - heights)[held]
        return heights

    def _held(self, lend: bool = False) -> tuple[Landscape, dict[str, float]]:
        level = self._stepper.actions.base_level
        state = self._stepper.landscape(lend=True) if lend and level is None else self._stepper.landscape()
        totals = dict(self._stepper.totals)
        if level is not None:
            hold_base_level(state, level, totals)
        return state, totals


def holds_surface(actions: Actions | None) -> bool:
    """Whether ``actions`` hold the surface of any cell."""
    return actions is not None and actions.base_level is not None and bool(np.any(~np.isnan(actions.base_level)))


def protected_cells(land: Landscape, actions: Actions | None) -> BoolArray | None:
    """The protected area of a run on ``land`` with ``actions``: the cells whose
    surface they hold that are not outlets (those of the open edges included);
    None for none."""
    if actions is None or not holds_surface(actions):
        return None
    held: BoolArray = ~np.isnan(actions.base_level)  # type: ignore[arg-type]
    outlets = with_edge_outlets(land, actions).outlets  # type: ignore[union-attr]
    if outlets is not None:
        held &= ~outlets
    return held if held.any() else None
