"""MkDocs hook: the command-line reference shows the parser's own help, so it never goes stale."""

from __future__ import annotations

import argparse
import os
from typing import Any

MARKER = "<!-- help of every subcommand -->"


def on_page_markdown(markdown: str, **_: Any) -> str:
    if MARKER not in markdown:
        return markdown
    return markdown.replace(MARKER, help_pages())


def help_pages() -> str:
    os.environ["COLUMNS"] = "100"      # argparse wraps its help to the terminal; one width for the site
    from tellon_landscape.cli.main import build_parser

    parser = build_parser()
    sections = []
    for name, subparser in subcommands(parser).items():
        sections.append(f"## `{name}`\n\n```text\n{subparser.format_help().rstrip()}\n```\n")
    return "\n".join(sections)


def subcommands(parser: argparse.ArgumentParser) -> dict[str, argparse.ArgumentParser]:
    for action in parser._actions:
        if isinstance(action, argparse._SubParsersAction):
            return dict(action.choices)
    raise LookupError("the parser has no subcommands")
