"""Ctrl-C at any instant: how the command line answers it, and sections that finish before a Ctrl-C
that came meanwhile is answered.

Python answers Ctrl-C (SIGINT) with a KeyboardInterrupt wherever the main thread happens to be.  Most
places are fine: the command's own handlers save what the run reached and clean up.  Two kinds are not:
imports, where a library may catch the KeyboardInterrupt (trimesh's optional imports catch
BaseException) or be left half made, and sections that must not stop half-way, such as starting a
cluster (its processes would be left behind) or writing the results of a sweep that has finished.
"""

from __future__ import annotations

import contextlib
import os
import signal
import sys
import threading
from collections.abc import Iterable, Iterator
from dataclasses import dataclass
from types import FrameType
from typing import Any


@dataclass
class CtrlC:
    """Whether a Ctrl-C came during :func:`answered`."""

    came: bool = False


@contextlib.contextmanager
def answered(prog: str, status: int, last: bool = False) -> Iterator[CtrlC]:
    """Ctrl-C raises KeyboardInterrupt in the block, except inside an import: there the process
    ends at once with one line and exit ``status``, as after a kill, which no output folder or
    series takes harm from (each is written under a temporary name).  A Ctrl-C that a shell told
    this process to ignore (a background job) stays ignored.  With ``last`` (the block is all the
    process does) Ctrl-C is ignored after it: the work is done, and the interpreter's shutdown
    would otherwise end by the signal, without a word."""
    ctrl_c = CtrlC()

    def answer(signum: int, frame: FrameType | None) -> None:
        ctrl_c.came = True
        if _importing(frame):
            os.write(2, f"{prog}: interrupted\n".encode())
            os._exit(status)
        raise KeyboardInterrupt

    def answer_again(unraisable: Any) -> None:
        # A KeyboardInterrupt raised in a finalizer or a weak reference's callback (matplotlib has
        # many) is dropped where it was raised: it is sent once more, from a thread, to come where
        # the command can answer it.
        if isinstance(unraisable.exc_value, KeyboardInterrupt):
            threading.Timer(_AGAIN_SECONDS, os.kill, (os.getpid(), signal.SIGINT)).start()
        else:
            hook(unraisable)

    previous, hook = signal.getsignal(signal.SIGINT), sys.unraisablehook
    if previous is not signal.SIG_IGN:
        signal.signal(signal.SIGINT, answer)
        sys.unraisablehook = answer_again
    try:
        yield ctrl_c
    finally:
        if previous is not signal.SIG_IGN:
            signal.signal(signal.SIGINT, signal.SIG_IGN if last else previous)
            sys.unraisablehook = hook


_AGAIN_SECONDS = 0.01


def _importing(frame: FrameType | None) -> bool:
    while frame is not None:
        if frame.f_code.co_filename.startswith("<frozen importlib"):
            return True
        frame = frame.f_back
    return False


@contextlib.contextmanager
def deferred() -> Iterator[None]:
    """A section that Ctrl-C does not cut short: a Ctrl-C that comes meanwhile raises
    KeyboardInterrupt once the section is done.  The threads and processes started inside never
    get one (they start with SIGINT blocked).  Python answers signals in the main thread only;
    in another thread, or where Ctrl-C is ignored, the section just runs."""
    previous = signal.getsignal(signal.SIGINT)
    if threading.current_thread() is not threading.main_thread() or not callable(previous):
        yield
        return
    came: list[int] = []

    def record(signum: int, frame: Any) -> None:
        came.append(signum)

    signal.signal(signal.SIGINT, record)
    mask = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    try:
        yield
    except BaseException as error:
        if _answered(mask, previous, came) and isinstance(error, Exception):
            raise KeyboardInterrupt from error  # the error came of the Ctrl-C, say a worker process it stopped
        raise
    if _answered(mask, previous, came):
        raise KeyboardInterrupt


def _answered(mask: Iterable[int], previous: Any, came: list[int]) -> bool:
    """Whether a Ctrl-C came during a :func:`deferred` section, once its answer is back in place."""
    signal.pthread_sigmask(signal.SIG_SETMASK, mask)  # a Ctrl-C held back comes now, to record
    signal.signal(signal.SIGINT, previous)
    return bool(came)
