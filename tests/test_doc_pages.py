"""The README and the documentation site as a user meets them: every Python example type-checks strictly
and runs, every command line shown parses, the table of rates says what the code says, and the site
builds without a warning."""
import os
import re
import shlex
import subprocess
import sys
from pathlib import Path

import pytest

from terrain_files import dem_heights, write_geotiff
from tellon_landscape import Rates, generate, save
from tellon_landscape.cli.main import build_parser

ROOT = Path(__file__).parent.parent
PAGES = [ROOT / "README.md", ROOT / "CHANGELOG.md", *sorted((ROOT / "docs").rglob("*.md"))]
TEXTS = {page.relative_to(ROOT).as_posix(): page.read_text() for page in PAGES}


def python_examples() -> list[tuple[str, str]]:
    """(page and section, code) of every Python block of every page."""
    examples = []
    for name, text in TEXTS.items():
        for block in re.finditer(r"```python\n(.*?)```", text, re.S):
            headings = re.findall(r"^#+ (.+)$", text[:block.start()], re.M)
            examples.append((f"{name}: {headings[-1] if headings else 'top'}", block[1]))
    return examples


def command_lines() -> list[tuple[str, str]]:
    """(page, command) of every `tellon-landscape` command in an indented or fenced block."""
    commands = []
    for name, text in TEXTS.items():
        joined = re.sub(r"\\\n\s*", " ", text)
        for line in re.findall(r"^(?: {4}|\t)?(tellon-landscape .*)$", joined, re.M):
            commands.append((name, line.split("#")[0].strip()))
    return commands


EXAMPLES = python_examples()
COMMANDS = command_lines()
SWEEP_COMMAND = next(command for _, command in COMMANDS if "sweep valley.npz" in command and "sweep-results" in command)


@pytest.fixture
def example_files(tmp_path):
    paths = []
    for number, (_, code) in enumerate(EXAMPLES):
        path = tmp_path / f"example_{number}.py"
        path.write_text(code)
        paths.append(path)
    return paths


@pytest.mark.companion_only
def test_examples_pass_strict_type_checks(example_files, tmp_path):
    done = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--follow-imports=silent",
                           "--cache-dir", str(tmp_path / "cache"), *map(str, example_files)],
                          capture_output=True, text=True, timeout=600)
    names = "\n".join(f"example_{number}.py: {where}" for number, (where, _) in enumerate(EXAMPLES))
    assert done.returncode == 0, done.stdout + done.stderr + "\n" + names


@pytest.mark.companion_mostly
@pytest.mark.parametrize("code", [code for _, code in EXAMPLES], ids=[where for where, _ in EXAMPLES])
def test_example_runs(code, tmp_path):
    pytest.importorskip("tellon")
    if "dem.tif" in code:   # the terrain examples read a DEM of the user's: a small one here
        write_geotiff(tmp_path / "dem.tif", dem_heights(48, 40))
    if "sweep-results" in code:  # reads what the sweep command on the page writes, from a small valley
        save(tmp_path / "valley.npz", generate(16, seed=1))
        swept = subprocess.run([sys.executable, "-m", "tellon_landscape", *shlex.split(SWEEP_COMMAND)[1:]],
                               cwd=tmp_path, capture_output=True, text=True, timeout=300)
        assert swept.returncode == 0, swept.stderr[-3000:]
    done = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]


@pytest.mark.companion_only
@pytest.mark.parametrize("command", [command for _, command in COMMANDS],
                         ids=[f"{page}: {command}" for page, command in COMMANDS])
def test_command_lines_shown_parse(command):
    try:
        build_parser().parse_args(shlex.split(command)[1:])
    except SystemExit as stop:     # --version and --help end here, a wrong option with status 2
        assert stop.code == 0, f"{command!r} is not a valid command line"


@pytest.mark.companion_only
def test_readme_and_getting_started_give_the_commands_ci_runs():
    ci = (ROOT / ".ci" / "run").read_text()
    shown = {name: re.findall(r"^    (python3 -m venv \.venv && .*)$", TEXTS[name], re.M)
             for name in ("README.md", "docs/getting-started.md")}
    assert shown["README.md"] == shown["docs/getting-started.md"] and len(shown["README.md"]) == 2
    test_command = shown["README.md"][1].split(" && ", 2)[2]
    assert re.search(rf"^{re.escape(test_command)}$", ci, re.M), f"{test_command!r} is not what .ci/run calls"


@pytest.mark.companion_only
def test_readme_links_reach_files():
    targets = re.findall(r"\]\((?!https?:)([^)#]+)(?:#[^)]*)?\)", TEXTS["README.md"])
    assert targets and [target for target in targets if not (ROOT / target).exists()] == []


@pytest.mark.companion_only
def test_site_builds_without_warnings(tmp_path):
    done = subprocess.run([sys.executable, "-m", "mkdocs", "build", "--strict", "--site-dir", str(tmp_path / "site")],
                          cwd=ROOT, capture_output=True, text=True, timeout=600,
                          env={**os.environ, "NO_MKDOCS_2_WARNING": "1"})
    assert done.returncode == 0, done.stderr[-5000:]
    reference = (tmp_path / "site" / "reference" / "cli" / "index.html").read_text()
    assert all(f"usage: tellon-landscape {command}" in reference for command in ("demo", "erode", "sweep"))
    model = (tmp_path / "site" / "model" / "index.html").read_text()
    assert all(f"<td><code>{rate.name}</code></td>\n<td>{rate.default:g}</td>" in model for rate in Rates.describe())
