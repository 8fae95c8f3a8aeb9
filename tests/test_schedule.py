"""Forcing that changes during a run: schedules read from CSV tables and checked, the periods they cut a run into."""
import csv
import re

import pytest

from tellon_landscape.errors import InvalidInputError
from tellon_landscape.schedule import Schedule, read_schedule

pytestmark = pytest.mark.companion_only


def test_a_table_names_the_steps_where_forcing_changes_and_keeps_what_it_leaves_empty(tmp_path):
    path = tmp_path / "schedule.csv"
    path.write_text("step,rain,uplift\n0,0.05,0.001\n500,0.01,\n800,,none\n")
    schedule = read_schedule(path)
    assert schedule.changes == {0: {"rain": 0.05, "uplift": 0.001}, 500: {"rain": 0.01}, 800: {"uplift": None}}
    base = {"rain": 0.2, "sea_level": 10.0}
    assert schedule.forcing_at(499, base) == {"rain": 0.05, "uplift": 0.001, "sea_level": 10.0}
    assert schedule.forcing_at(500, base) == {"rain": 0.01, "uplift": 0.001, "sea_level": 10.0}
    assert schedule.forcing_at(900, base) == {"rain": 0.01, "uplift": None, "sea_level": 10.0}
    assert read_schedule(_written(tmp_path, schedule)) == schedule  # its rows read back as the same schedule


def _written(tmp_path, schedule):
    rows = schedule.rows()
    path = tmp_path / "again.csv"
    with path.open("w", newline="") as handle:
        writer = csv.DictWriter(handle, fieldnames=list(rows[0]))
        writer.writeheader()
        writer.writerows(rows)
    return path


@pytest.mark.parametrize("first, steps, periods", [
    (0, 1000, [(0, 500), (500, 300), (800, 200)]),
    (600, 100, [(600, 100)]),
    (400, 500, [(400, 100), (500, 300), (800, 100)]),
    (800, 10, [(800, 10)]),
])
def test_periods_cut_a_run_where_the_forcing_changes(first, steps, periods):
    schedule = Schedule.checked({0: {"rain": 1.0}, 500: {"rain": 2.0}, 800: {"rain": 0.0}})
    assert list(schedule.periods(first, steps)) == periods


@pytest.mark.parametrize("text, words", [
    ("rain\n0,1\n", "the first row must be a header starting with 'step'"),
    ("step,snow\n0,1\n", "step 0: 'snow' is not a forcing; forcings are rain, uplift, evaporation, sea_level"),
    ("step,rain\nten,1\n", "row 2: step expected a whole number, got 'ten'"),
    ("step,rain\n0,lots\n", "row 2: rain expected a number or none, got 'lots'"),
    ("step,rain\n0,-1\n", "step 0: rain expected a finite number >= 0, got -1.0"),
    ("step,rain\n0,nan\n", "step 0: rain expected a finite number >= 0, got nan"),
    ("step,rain\n0,1\n0,2\n", "row 3: step 0 named twice"),
    ("step,rain\n-5,1\n", "steps are whole numbers >= 0, got -5"),
    ("step,rain\n0,1,2\n", "row 2 has 3 cells, the header 2"),
    ("step,rain\n", "expected a mapping of steps to forcings, with one step at least"),
])
def test_tables_that_cannot_be_taken_are_refused_naming_the_row(tmp_path, text, words):
    path = tmp_path / "schedule.csv"
    path.write_text(text)
    with pytest.raises(InvalidInputError, match=re.escape(words)):
        read_schedule(path)


def test_a_sea_level_may_be_negative_and_a_missing_table_is_named(tmp_path):
    assert Schedule.checked({3: {"sea_level": -20.0}}).changes == {3: {"sea_level": -20.0}}
    with pytest.raises(InvalidInputError, match="schedule .*missing.csv: cannot be read"):
        read_schedule(tmp_path / "missing.csv")
