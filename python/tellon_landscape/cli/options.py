"""Options shared by the subcommands, each with its check and its default shown."""

from __future__ import annotations

import argparse
import math
import os
import re
import sys
from collections.abc import Callable
from pathlib import Path
from typing import Any

from ..errors import InvalidInputError
from ..checks import MAX_STEPS, MAX_THREADS
from ..memory import RUN_BYTES_PER_CELL
from ..rates import Rates

INTERRUPTED = 130
"""Exit status after Ctrl-C (128 + SIGINT), as shells report it."""
MIN_SIZE = 4
MAX_SIZE = 2048


def landscape_file(path: Path, name: str | None = None) -> Any:
    """The landscape saved at ``path``, refused unless every value is one the
    model computes with (NaN or infinity would turn into garbage maps);
    ``name`` is what messages call it (the path by default)."""
    from ..inputs import checked_landscape
    from ..storage import load

    return checked_landscape(load(path), str(path) if name is None else name)


def whole_number(low: int, high: int) -> Callable[[str], int]:
    """An argparse type: a whole number from ``low`` to ``high``."""

    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"expected a whole number, got {text!r}") from None
        if not low <= value <= high:
            raise argparse.ArgumentTypeError(f"expected a whole number from {low} to {high}, got {text}")
        return value

    parse.__name__ = "whole number"
    return parse


def parsed_number(text: str) -> float:
    """``text`` as a float, or the argparse error that says it is not a number."""
    try:
        return float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number, got {text!r}") from None


def finite_number(text: str) -> float:
    """An argparse type: a finite number."""
    value = parsed_number(text)
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"expected a finite number, got {text}")
    return value


def rate_value(text: str) -> float:
    """An argparse type: a finite number >= 0."""
    value = parsed_number(text)
    if not math.isfinite(value) or value < 0:
        raise argparse.ArgumentTypeError(f"expected a finite number >= 0, got {text}")
    return value


def add_size(parser: argparse.ArgumentParser, default: int) -> None:
    parser.add_argument(
        "--size", type=whole_number(MIN_SIZE, MAX_SIZE), default=default, metavar="N",
        help=f"cells along each side, {MIN_SIZE} to {MAX_SIZE} (a cell takes about "
        f"{RUN_BYTES_PER_CELL / 1000:.1f} kB while it runs; default %(default)s)",
    )


def add_steps(parser: argparse.ArgumentParser, default: int | None) -> None:
    """``--steps``; ``default=None`` makes it required."""
    parser.add_argument(
        "--steps", type=whole_number(0, MAX_STEPS), default=default, required=default is None,
        metavar="N", help="time steps to run" + ("" if default is None else " (default %(default)s)"),
    )


def add_chunks(parser: argparse.ArgumentParser, default: int, after_each: str) -> None:
    """``--chunks``; ``after_each`` says what the command keeps after each part."""
    parser.add_argument(
        "--chunks", type=whole_number(1, 10_000), default=default, metavar="N",
        help=f"parts the steps are run in, {after_each} after each (default %(default)s)",
    )


def add_run(parser: argparse.ArgumentParser, results: str, chunks: int, after_each: str) -> None:
    """The options of a run from a given landscape: ``--steps`` (required),
    ``--out`` (beside the input), ``--chunks``, ``--progress`` and the rates."""
    add_steps(parser, None)
    add_out(parser, None, results)
    add_chunks(parser, chunks, after_each)
    add_progress(parser)
    add_rates(parser)


def add_every(parser: argparse.ArgumentParser) -> None:
    """``--every K``, no longer needed (rain falls every step): taken, checked and
    ignored with a warning (:func:`warn_every`), so that old scripts run on."""
    parser.add_argument("--every", type=whole_number(1, MAX_STEPS), default=None, help=argparse.SUPPRESS)


def warn_every(args: argparse.Namespace) -> None:
    if args.every is not None:
        print("warning: --every is no longer needed and is ignored: rain falls every step", file=sys.stderr)


def add_out(parser: argparse.ArgumentParser, default: str | None, what: str) -> None:
    """``--out FOLDER``; ``default=None`` puts it beside the input (see ``output_folder``)."""
    parser.add_argument(
        "--out", type=Path, default=None if default is None else Path(default), metavar="FOLDER",
        help=f"folder for {what}; made when the run starts and filled when it ends "
        + ("(default: next to the input file)" if default is None else "(default %(default)s)"),
    )
    parser.add_argument(
        "--overwrite", action="store_true",
        help="replace the --out folder whole if it already holds files (default: refuse "
        "before any work)",
    )


def add_rates(
    parser: argparse.ArgumentParser, value: Callable[[str], Any] = rate_value, metavar: str = "X"
) -> None:
    """One option per process rate, ``--delta-t`` to ``--soilification-speed``,
    each read by ``value``."""
    group = parser.add_argument_group(
        "process rates", "heights in cell sides, time in the model's unit (one step is delta_t)"
    )
    for rate in Rates.describe():
        low, high = rate.sensible
        group.add_argument(
            "--" + rate.name.replace("_", "-"), dest=rate.name, type=value, default=rate.default,
            metavar=metavar, help=f"{rate.meaning} [{rate.unit}; sensible {low:g} to {high:g}; "
            "default %(default)s]",
        )


def rates_from(args: argparse.Namespace) -> Rates:
    values = {rate.name: getattr(args, rate.name) for rate in Rates.describe()}
    check_delta_t(values["delta_t"])
    return Rates(**values)


def check_delta_t(value: float) -> None:
    if value == 0:
        raise InvalidInputError("--delta-t: a step must have a length > 0")


def add_progress(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--progress", action=argparse.BooleanOptionalAction, default=None,
        help="show a progress bar on stderr (default: only when stderr is a terminal)",
    )


def check_output_folder(folder: Path) -> None:
    """Fail before any work if ``folder`` cannot become a folder of results."""
    if folder.exists() and not folder.is_dir():
        raise InvalidInputError(f"--out {folder}: exists and is not a folder")
    existing = folder
    while not existing.exists():
        existing = existing.parent
    if not existing.is_dir():
        raise InvalidInputError(f"--out {folder}: {existing} is not a folder")
    if not os.access(existing, os.W_OK | os.X_OK):
        raise InvalidInputError(f"--out {folder}: cannot write into {existing}")


KEYWORD_OPTIONS = (
    ("size=(columns, rows)", "--raw-size COLUMNS ROWS"),
    ("height_range=(low, high)", "--height-range LOW HIGH"),
    ("height_range", "--height-range"),
    ("cell_size", "--cell-size"),
    ("vertical_scale", "--vertical-scale"),
    ("pad_width", "--pad-width"),
    ("soil_depth", "--soil-depth"),
    ("max_cells", "--max-cells"),
    ("client", "--scheduler"),
)
"""Keywords of the Python functions behind the commands, as the command line spells them."""


def as_options(message: str) -> str:
    """A message of the Python API with its keywords spelled as command-line options."""
    pattern = "|".join(re.escape(keyword) for keyword, _ in KEYWORD_OPTIONS)
    options = dict(KEYWORD_OPTIONS)
    return re.sub(rf"(?<![\w-])(?:{pattern})(?![\w])", lambda match: options[match.group(0)], message)
