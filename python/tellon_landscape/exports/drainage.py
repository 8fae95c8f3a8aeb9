"""The hydrology export: drainage area, discharge, the terrain's channel
network and the model's own as GeoTIFF on the file's grid, the main channel's
profile and the hypsometric curve as CSV tables."""

from __future__ import annotations

import csv
import io
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import NDArray

from .. import diagnostics
from .files import replacing
from .maps import FileView

if TYPE_CHECKING:
    from .writer import ExportWriter


def write_hydrology(writer: ExportWriter, before: FileView | None) -> None:
    view = writer.view
    unit = diagnostics.length_unit(view)
    routing = diagnostics.drainage(view)
    threshold = routing.default_threshold()
    writer.raster("drainage_area.tif", routing.area, units=f"square {unit}",
                  routing="D8, depressions filled, the border cells the outlets")
    writer.raster("discharge.tif", diagnostics.discharge(view),
                  units=f"cubic {unit} per unit of model time", dry_cells=0)
    channels = diagnostics.channel_agreement(routing, view, threshold)
    writer.raster("channels.tif", channels.terrain.astype(np.int16),
                  units="1 channel, 0 not", threshold=threshold, threshold_units=f"square {unit}",
                  meaning="cells that drain at least the threshold's area of the terrain (D8)")
    writer.raster("model_channels.tif", channels.model.astype(np.int16), units="1 channel, 0 not",
                  meaning="the cells of the highest discharge in the model, as many as channels.tif has",
                  agreement_with_channels=channels.jaccard, agreement="Jaccard index: cells in both over "
                  "cells in either")
    profile = diagnostics.main_channel_profile(routing, view, before)
    columns: dict[str, NDArray[Any]] = {"distance": profile.distance, "row": profile.rows, "column": profile.columns,
               "elevation_after": profile.after}
    if profile.before is not None:
        columns["elevation_before"] = profile.before
    _table(writer, "profile.csv", columns, units=unit, outlet="first row")
    relative, above = diagnostics.hypsometry(view)
    hypsometry: dict[str, NDArray[Any]] = {"relative_height": relative, "area_above_after": above}
    if before is not None:
        hypsometry["area_above_before"] = diagnostics.hypsometry(before)[1]
    _table(writer, "hypsometry.csv", hypsometry, integral_after=diagnostics.hypsometric_integral(view),
           **({} if before is None else {"integral_before": diagnostics.hypsometric_integral(before)}))


def _table(writer: ExportWriter, name: str, columns: dict[str, NDArray[Any]], **description: Any) -> None:
    text = io.StringIO()
    table = csv.writer(text, lineterminator="\n")
    table.writerow(columns)
    table.writerows(zip(*(np.asarray(values).tolist() for values in columns.values())))
    writer.write(name, lambda path: _write_text(path, text.getvalue()), columns=list(columns), **description)


def _write_text(path: Path, text: str) -> None:
    with replacing(path) as temporary:
        temporary.write_text(text)
