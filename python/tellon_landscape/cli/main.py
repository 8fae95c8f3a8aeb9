"""The parser of ``tellon-landscape`` and the one place where errors become messages."""

from __future__ import annotations

import argparse
import sys
from collections.abc import Sequence
from typing import NoReturn

from .. import MODEL_VERSION, __version__
from ..errors import TellonLandscapeError
from . import demo, erode, export, render, resume, sweep, view
from .running import INTERRUPTED

PROG = "tellon-landscape"
SUBCOMMANDS = (demo, resume, render, view, erode, export, sweep)


class Parser(argparse.ArgumentParser):
    """Reports a bad command line as one line, like every other user error."""

    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{PROG}: {message} (see {self.prog} --help)\n")


def build_parser() -> argparse.ArgumentParser:
    parser = Parser(
        prog=PROG,
        description="Long-term landscape evolution with tellon: generate, erode, resume and draw landscapes.",
    )
    parser.add_argument("--version", action="version", version=version_text())
    subparsers = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    for command in SUBCOMMANDS:
        command.add_parser(subparsers)
    return parser


def version_text() -> str:
    return f"{PROG} {__version__} (model version {MODEL_VERSION})"


def main(argv: Sequence[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    try:
        status: int = args.run(args)
    except TellonLandscapeError as error:
        return _fail(str(error))
    except OSError as error:
        return _fail(_describe(error))
    except MemoryError as error:
        return _fail(f"out of memory ({error or 'no details'}); take a smaller grid")
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return INTERRUPTED
    return status


def _fail(message: str) -> int:
    print(f"{PROG}: {message}", file=sys.stderr)
    return 2


def _describe(error: OSError) -> str:
    if error.filename is not None and error.strerror:
        return f"{error.filename}: {error.strerror}"
    return str(error)
