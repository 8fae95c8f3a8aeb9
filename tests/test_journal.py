"""A file changed behind a rollback journal reads, commits and rolls back exactly as a plain file."""
import io
import os

import pytest

from tellon_landscape.journal import PAGE, Changes, journal_of, roll_back

pytestmark = pytest.mark.companion_only

ORIGINAL = bytes(range(256)) * (3 * PAGE // 256) + b"tail"  # three pages and a bit


# Each change: ("write", offset, bytes), ("truncate", size); the same on a plain copy.
CHANGES = {
    "append": [("write", len(ORIGINAL), b"x" * (2 * PAGE + 5))],
    "overwrite across pages": [("write", PAGE - 3, b"y" * (PAGE + 7)), ("write", 10, b"z")],
    "whole page": [("write", PAGE, b"w" * PAGE)],
    "shorten then lengthen": [("truncate", PAGE + 100), ("write", 2 * PAGE + 50, b"v" * 10)],
    "shorten inside a changed page": [("write", PAGE + 10, b"u" * 300), ("truncate", PAGE + 20),
                                      ("write", PAGE + 200, b"t")],
    "write past the end": [("write", len(ORIGINAL) + 3 * PAGE, b"s" * 3)],
}


def apply(target, changes):
    for change in changes:
        if change[0] == "write":
            target.seek(change[1])
            target.write(change[2])
        else:
            target.truncate(change[1])


@pytest.fixture
def original(tmp_path):
    path = tmp_path / "file.nc"
    path.write_bytes(ORIGINAL)
    return path


@pytest.mark.parametrize("changes", CHANGES.values(), ids=CHANGES.keys())
def test_changes_read_and_commit_as_the_plain_file_would(original, changes):
    plain = io.BytesIO(ORIGINAL)
    apply(plain, changes)
    expected = plain.getvalue()
    with open(original, "r+b") as handle:
        staged = Changes(handle)
        apply(staged, changes)
        assert original.read_bytes() == ORIGINAL  # nothing reaches the file before the commit
        staged.seek(0)
        assert staged.read() == expected
        staged.seek(PAGE - 1)
        assert staged.read(PAGE + 2) == expected[PAGE - 1:2 * PAGE + 1]
        staged.commit(original, durable=True)
    assert original.read_bytes() == expected
    assert not journal_of(original).exists()


@pytest.mark.parametrize("changes", CHANGES.values(), ids=CHANGES.keys())
def test_change_cut_short_puts_the_file_back(original, changes, monkeypatch):
    with open(original, "r+b") as handle:
        staged = Changes(handle)
        apply(staged, changes)
        # The journal and its folder on the disk (fsync 1 and 2), every change written, stopped
        # before the file is on the disk (fsync 3).
        monkeypatch.setattr(os, "fsync", stopping_at(os.fsync, 3))
        with pytest.raises(KeyboardInterrupt):
            staged.commit(original, durable=True)
    assert original.read_bytes() == ORIGINAL
    assert not journal_of(original).exists()


def stopping_at(real, number):
    """``real`` that raises KeyboardInterrupt at its call ``number`` instead, and works before and after."""
    calls = []

    def stopping(*arguments):
        calls.append(arguments)
        if len(calls) == number:
            raise KeyboardInterrupt
        return real(*arguments)
    return stopping


@pytest.mark.parametrize("journal", [b"", b"tellon-journal-1" + bytes(20), b"garbage" * 10],
                         ids=["empty", "cut-short", "garbage"])
def test_journal_that_is_not_whole_is_dropped_and_the_file_left_as_it_is(original, journal):
    journal_of(original).write_bytes(journal)
    with open(original, "r+b") as handle:
        assert roll_back(original, handle) is False
    assert original.read_bytes() == ORIGINAL
    assert not journal_of(original).exists()
