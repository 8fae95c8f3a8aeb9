"""The parser of ``tellon-landscape`` and the one place where errors become messages."""

from __future__ import annotations

import argparse
import importlib
import sys
from collections.abc import Sequence
from pathlib import Path
from typing import NoReturn

from .. import MODEL_VERSION, __version__
from ..checks import check_utf8_name
from ..errors import InvalidInputError, TellonLandscapeError
from ..interrupts import answered
from .options import INTERRUPTED

PROG = "tellon-landscape"
SUBCOMMANDS = ("demo", "resume", "render", "view", "erode", "export", "sweep")
"""The modules of the subcommands, in the order --help lists them."""


class Parser(argparse.ArgumentParser):
    """Reports a bad command line as one line, like every other user error."""

    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{PROG}: {message} (see {self.prog} --help)\n")


def build_parser(chosen: str | None = None) -> argparse.ArgumentParser:
    """The parser of every subcommand, or of ``chosen`` alone: a subcommand's module loads what it
    needs to run, which the others do without."""
    parser = Parser(
        prog=PROG,
        description="Long-term landscape evolution with tellon: generate, erode, resume and draw landscapes.",
    )
    parser.add_argument("--version", action="version", version=version_text())
    subparsers = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    for name in SUBCOMMANDS if chosen is None else (chosen,):
        importlib.import_module(f".{name}", __package__).add_parser(subparsers)
    return parser


def chosen_subcommand(argv: Sequence[str]) -> str | None:
    """The subcommand ``argv`` names (its first word that is no option), None when it names none."""
    first = next((word for word in argv if not word.startswith("-")), None)
    return first if first in SUBCOMMANDS else None


def version_text() -> str:
    return f"{PROG} {__version__} (model version {MODEL_VERSION})"


def main(argv: Sequence[str] | None = None) -> int:
    # Ctrl-C is answered from here on, before the subcommand loads what it needs
    with answered(PROG, INTERRUPTED, last=argv is None) as ctrl_c:
        try:
            return _run(sys.argv[1:] if argv is None else list(argv))
        except KeyboardInterrupt:
            pass
        except BaseException:
            if not ctrl_c.came:
                raise
            # a library answered the KeyboardInterrupt with an error of its own
    print(f"{PROG}: interrupted", file=sys.stderr)
    return INTERRUPTED


def _run(words: list[str]) -> int:
    args = build_parser(chosen_subcommand(words)).parse_args(words)
    try:
        _check_names(args)
        status: int = args.run(args)
    except TellonLandscapeError as error:
        return _fail(str(error))
    except OSError as error:
        return _fail(_describe(error))
    except MemoryError as error:
        return _fail(f"out of memory ({error or 'no details'}); take a smaller grid")
    return status


def _check_names(args: argparse.Namespace) -> None:
    """Every file or folder named on the command line is named in UTF-8."""
    for value in vars(args).values():
        for path in value if isinstance(value, list) else [value]:
            if isinstance(path, Path):
                check_utf8_name(path, InvalidInputError)


def _fail(message: str) -> int:
    print(f"{PROG}: {message}", file=sys.stderr)
    return 2


def _describe(error: OSError) -> str:
    if error.filename is not None and error.strerror:
        return f"{error.filename}: {error.strerror}"
    return str(error)
