"""Turning erode's printed step lines into a progress bar."""

from __future__ import annotations

import io
import re
import sys
from collections.abc import Callable
from typing import TextIO

from tqdm import tqdm

_STEP_LINE = re.compile(r"step no\. (\d+)")


class ProgressBar:
    """One bar over ``total`` steps on ``stream`` (stderr), carried across calls.

    It shows steps done, steps per second and the time left, and fits the
    width of the terminal.  ``enabled=None`` draws it only when ``stream`` is
    a terminal; ``True`` draws it anyway (a line every few seconds when the
    stream is a log or a pipe), ``False`` keeps it silent while it still counts.
    """

    def __init__(
        self,
        total: int,
        stream: TextIO | None = None,
        label: str = "eroding",
        enabled: bool | None = None,
    ) -> None:
        self.total = max(int(total), 0)
        stream = stream if stream is not None else sys.stderr
        interactive = bool(getattr(stream, "isatty", lambda: False)())
        show = interactive if enabled is None else enabled
        self._bar = tqdm(
            total=self.total,
            file=stream,
            desc=label,
            unit=" steps",
            disable=not show,
            dynamic_ncols=interactive,
            ncols=None if interactive else 80,
            mininterval=0.2 if interactive else 5.0,
            leave=True,
        )
        self.done = 0

    def update(self, done: int) -> None:
        """Mark ``done`` steps of ``total`` as finished."""
        done = min(max(done, 0), self.total)
        if done != self.done:
            self._bar.update(done - self.done)
            self.done = done

    def advance(self, steps: int = 1) -> None:
        self.update(self.done + steps)

    def render(self) -> str:
        """The bar as it reads now, for logs and tests."""
        return str(self._bar)

    def close(self) -> None:
        """End the bar's line (also after an interruption); safe to call twice."""
        self._bar.close()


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
