"""The fields of a landscape's state, each declared once.

Every per-cell array of a :class:`~tellon_landscape.state.Landscape` is a row
of :data:`FIELDS`: its name, its shape after the grid's ``(size_x, size_y)``,
the dimensions of that trailing shape in a dataset, the kind of quantity it is
(which fixes its units: cell units in the model, the terrain file's units in a
dataset), its long name, and the name ``tellon.erode`` gives it.  The state,
the datasets, the landscape files, the native engine and the tests read them
from here; the native engine's own lists are checked against it when
:mod:`tellon_landscape.engine` is imported.

The totals of a simulation (:data:`TOTALS`) are declared here too, as are the
positions of the items of erode's result (:data:`RESULT_ITEMS`).
"""

from __future__ import annotations

from dataclasses import dataclass

# Kinds of quantity, each converted to the file's units its own way.
LENGTH, DEPTH_TIME, VELOCITY, FLOW, SHARE, MARK = "length", "depth_time", "velocity", "flow", "share", "mark"
VOLUME = "volume"

CELL_UNITS = "cell sides"
UNITS_IN_CELLS = {
    LENGTH: CELL_UNITS,
    DEPTH_TIME: f"{CELL_UNITS} model time",
    VELOCITY: f"{CELL_UNITS} / model time",
    FLOW: "cell volumes / model time",
    VOLUME: "cell volumes",
    MARK: CELL_UNITS,
    SHARE: "1",
}
"""The unit of each kind of quantity in the model's own units (a cell is 1 x 1 x 1)."""

LAYERS = None
"""Stands for the number of bedrock layers in a trailing shape."""


@dataclass(frozen=True)
class Field:
    """One per-cell array of the state."""

    name: str
    """The :class:`~tellon_landscape.state.Landscape` attribute (and the native engine's name)."""
    trailing: tuple[int | None, ...]
    """Shape after ``(size_x, size_y)``; :data:`LAYERS` marks the layer count."""
    dims: tuple[str, ...]
    """Dataset dimensions of the trailing shape."""
    kind: str
    """Kind of quantity: LENGTH, DEPTH_TIME, VELOCITY, FLOW, SHARE or MARK."""
    long_name: str
    erode_name: str | None
    """erode's name for it: argument ``_<erode_name>``, result item ``<erode_name>``
    (``water`` aside, velocities only taken); None for what erode neither takes
    nor returns as an array of its own."""

    @property
    def units(self) -> str:
        """Its unit in the model's cell units."""
        return UNITS_IN_CELLS[self.kind]

    @property
    def native(self) -> bool:
        """Whether the native state holds it (the rest is made on the way out)."""
        return self.erode_name is not None


FIELDS: tuple[Field, ...] = (
    Field("height", (), (), LENGTH, "surface height (top of the soil)", "heightmap"),
    Field("water", (), (), LENGTH, "water depth", "water"),
    Field("previous_water", (), (), LENGTH, "water depth before the last flow phase", "previous_water"),
    Field("sediment", (5,), ("component",), LENGTH, "sediment suspended in the water, per component", "sediment"),
    Field("regolith", (2,), ("regolith_component",), LENGTH, "loose regolith held by the water, per component",
          "regolith"),
    Field("flow", (4,), ("direction",), FLOW,
          "outflow of water towards each edge neighbour, volume per model time", "flow"),
    Field("topsoil", (5,), ("component",), LENGTH, "topsoil thickness per component", "topsoil"),
    Field("subsoil", (5,), ("component",), LENGTH, "subsoil thickness per component", "subsoil"),
    Field("bedrock", (LAYERS,), ("layer",), LENGTH, "thickness of each bedrock layer, uppermost first", "bedrock"),
    Field("velocity_x", (), (), VELOCITY, "water velocity along x (towards increasing x)", "velocity_x"),
    Field("velocity_y", (), (), VELOCITY, "water velocity along the rows (towards increasing row index)",
          "velocity_y"),
    Field("wetness", (), (), DEPTH_TIME, "wetness: water depth accumulated over model time, decaying while dry",
          "wet"),
    Field("vegetation", (), (), SHARE, "plant cover, 0 to 1", "vegetation"),
    Field("dry_mark", (), (), MARK,
          "0 where wet; where dry, minus the height above the mean water level of the wet neighbours "
          "(cell sides), or -1", None),
)  # fmt: skip

BY_NAME: dict[str, Field] = {field.name: field for field in FIELDS}

TEXTURE_ITEMS = ("texture_type", "texture_velocity", "texture_organic", "texture_rocks", "texture_bedrocks",
                 "texture_water", "texture_vegetation")  # fmt: skip
RESULT_ITEMS = (
    "heightmap", "water", "previous_water", "sediment", "flow", "regolith", "topsoil", "subsoil", "bedrock",
    "bedrock_types", "wet", "vegetation", *TEXTURE_ITEMS,
)  # fmt: skip
"""The 19 items of erode's result, in order."""
RESULT_INDEX = {name: index for index, name in enumerate(RESULT_ITEMS)}

TOTALS = (
    "rain", "evaporation", "uplift", "base_level",
    "outlet_water", "outlet_regolith", "outlet_sediment",
    "sea_water",
    "river_source", "river_water", "river_regolith", "river_sediment",
)  # fmt: skip
"""Keys of a simulation's ``totals``, volumes since it was made: added by rain,
removed by evaporation, added by uplift, added (or removed, negative) by the
base level, removed by the outlets (water, regolith, sediment), added by the
sea level; the river's source water added (negative where the source cell held
more than the source height) and what its drain strip removed."""

RIVER_TOTALS = tuple(name for name in TOTALS if name.startswith("river_"))


def native_depth(field: Field) -> int:
    """The native engine's count of values after (size_x, size_y): -1 none, 0 the layer count."""
    if not field.trailing:
        return -1
    (depth,) = field.trailing
    return 0 if depth is LAYERS else depth


def native_mismatches(native_fields: dict[str, int], native_totals: tuple[str, ...]) -> list[str]:
    """What the native engine's lists say otherwise than the table, in words (empty when they agree)."""
    expected = {field.name: native_depth(field) for field in FIELDS if field.native}
    problems = []
    if native_fields != expected:
        problems.append(f"fields {native_fields} instead of {expected}")
    if tuple(native_totals) != TOTALS:
        problems.append(f"totals {tuple(native_totals)} instead of {TOTALS}")
    return problems
