"""Turning erode's printed step lines into a progress bar."""

from __future__ import annotations

import io
import re
import sys
import time
from collections.abc import Callable
from typing import TextIO

_STEP_LINE = re.compile(r"step no\. (\d+)")


class ProgressBar:
    """A one-line text bar over ``total`` steps, written to ``stream``.

    On a terminal the line is redrawn in place; elsewhere (logs, pipes) a line
    is written at every tenth of the way, so logs stay short.
    """

    def __init__(
        self, total: int, stream: TextIO | None = None, width: int = 30, label: str = "eroding"
    ) -> None:
        self.total = max(int(total), 0)
        self.stream = stream if stream is not None else sys.stderr
        self.width = width
        self.label = label
        self.done = 0
        self._start = time.monotonic()
        self._interactive = bool(getattr(self.stream, "isatty", lambda: False)())
        self._last_tenth = -1
        self._closed = False

    def update(self, done: int) -> None:
        """Mark ``done`` steps of ``total`` as finished."""
        done = min(max(done, 0), self.total)
        if done == self.done and self._last_tenth >= 0:
            return
        self.done = done
        if self._interactive:
            self.stream.write("\r" + self.render())
            self.stream.flush()
            return
        tenth = 10 * done // self.total if self.total else 10
        if tenth != self._last_tenth:
            self._last_tenth = tenth
            self.stream.write(self.render() + "\n")
            self.stream.flush()

    def advance(self, steps: int = 1) -> None:
        self.update(self.done + steps)

    def render(self) -> str:
        share = self.done / self.total if self.total else 1.0
        filled = int(round(share * self.width))
        bar = "#" * filled + "-" * (self.width - filled)
        elapsed = time.monotonic() - self._start
        return f"{self.label} [{bar}] {self.done}/{self.total} steps {elapsed:6.1f} s"

    def close(self) -> None:
        if self._closed:
            return
        self._closed = True
        if self._interactive:
            self.stream.write("\n")
            self.stream.flush()


class StepLineCapture(io.TextIOBase):
    """Stands in for ``sys.stdout`` during a call of erode.

    Complete lines of the form ``step no. N`` go to ``on_step(N)``; every
    other line is kept in ``lines``.
    """

    def __init__(self, on_step: Callable[[int], None]) -> None:
        super().__init__()
        self._on_step = on_step
        self._pending = ""
        self.lines: list[str] = []

    def writable(self) -> bool:
        return True

    def write(self, text: str) -> int:
        self._pending += text
        *complete, self._pending = self._pending.split("\n")
        for line in complete:
            self._take(line)
        return len(text)

    def finish(self) -> None:
        """Hand on a last line that was not ended by a newline."""
        if self._pending:
            self._take(self._pending)
            self._pending = ""

    def _take(self, line: str) -> None:
        match = _STEP_LINE.fullmatch(line.strip())
        if match:
            self._on_step(int(match.group(1)))
        else:
            self.lines.append(line)
