"""The ``tellon-landscape`` command (also ``python -m tellon_landscape``).

``main.py`` assembles the parser, ``options.py`` holds the options that
several subcommands share, and every subcommand is one module with
``add_parser(subparsers)`` and ``run(args) -> int``.
"""

from .main import main

__all__ = ["main"]
