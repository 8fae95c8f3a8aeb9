"""MkDocs hooks: the reference pages show the parser's own help and the rates' own table, so they never
go stale, and docstrings' reStructuredText roles read as code."""

from __future__ import annotations

import argparse
import os
import re
from typing import Any

HELP_MARKER = "<!-- help of every subcommand -->"
RATES_MARKER = "<!-- table of the rates -->"
PIPE = "\ue000"    # a pipe inside a table's code span, kept from the table's columns until the page is made


def on_page_markdown(markdown: str, **_: Any) -> str:
    markdown = re.sub(r"^\|.*$", lambda row: row[0].replace("\\|", PIPE), markdown, flags=re.M)
    if HELP_MARKER in markdown:
        markdown = markdown.replace(HELP_MARKER, help_pages())
    if RATES_MARKER in markdown:
        markdown = markdown.replace(RATES_MARKER, rates_table())
    return markdown


def rates_table() -> str:
    from tellon_landscape import Rates

    rows = [f"| `{rate.name}` | {rate.default:g} | {rate.unit} | {rate.meaning} | {rate.sensible[0]:g} to {rate.sensible[1]:g} |"
            for rate in Rates.describe()]
    return "\n".join(["| rate | default | unit | meaning | sensible range |", "|---|---|---|---|---|", *rows]) + "\n"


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


ROLE = re.compile(r":(?:func|class|meth|data|mod|attr|exc|obj):<code>(~?)([\w.]+)</code>")


def on_page_content(html: str, **_: Any) -> str:
    """Docstrings name objects in reStructuredText roles (``:func:`run```); the reference shows their
    names as code, ``~`` keeping the last part only, as Sphinx would.  Pipes kept from a table's
    columns come back."""
    html = html.replace(PIPE, "|")
    return ROLE.sub(lambda found: f"<code>{found[2].rsplit('.', 1)[-1] if found[1] else found[2]}</code>", html)
