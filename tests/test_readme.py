"""The README as a user meets it: its Python examples type-check strictly and run, and its
table of rates says what the code says."""
import re
import subprocess
import sys
from pathlib import Path

import pytest

from terrain_files import dem_heights, write_geotiff
from tellon_landscape import Rates, generate, save

README = (Path(__file__).parent.parent / "README.md").read_text()
BLOCKS = list(re.finditer(r"```python\n(.*?)```", README, re.S))
EXAMPLES = [block[1] for block in BLOCKS]
SECTIONS = [re.findall(r"^## (.+)$", README[:block.start()], re.M)[-1] for block in BLOCKS]
SWEEP_COMMAND = re.search(r"^    tellon-landscape (sweep valley\.npz .*--out sweep-results)$", README, re.M)[1]


@pytest.fixture
def example_files(tmp_path):
    paths = []
    for number, code in enumerate(EXAMPLES):
        path = tmp_path / f"readme_example_{number}.py"
        path.write_text(code)
        paths.append(path)
    return paths


@pytest.mark.companion_only
def test_examples_pass_strict_type_checks(example_files, tmp_path):
    done = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--follow-imports=silent",
                           "--cache-dir", str(tmp_path / "cache"), *map(str, example_files)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr


@pytest.mark.parametrize("code", EXAMPLES, ids=SECTIONS)
def test_example_runs(code, tmp_path):
    pytest.importorskip("tellon")
    if "dem.tif" in code:   # the terrain example reads a DEM of the user's: a small one here
        write_geotiff(tmp_path / "dem.tif", dem_heights(48, 40))
    if "sweep-results" in code:  # reads what the README's sweep command writes, from a small valley
        save(tmp_path / "valley.npz", generate(16, seed=1))
        swept = subprocess.run([sys.executable, "-m", "tellon_landscape", *SWEEP_COMMAND.split()], cwd=tmp_path,
                               capture_output=True, text=True, timeout=300)
        assert swept.returncode == 0, swept.stderr[-3000:]
    done = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]


def test_rates_table_gives_every_rate_with_its_default():
    rows = dict(re.findall(r"^\| `(\w+)` \| .* \| (\S+) \| \S+ to \S+ \|$", README, re.M))
    assert {name: float(default) for name, default in rows.items() if name in Rates.__dataclass_fields__} == {
        rate.name: rate.default for rate in Rates.describe()
    }
