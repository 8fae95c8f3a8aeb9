"""The C library's random sequence as part of a landscape's state.

``erode`` draws the random factors of slides and plant growth from the C
library's ``rand``, whose position lives in the process.  On its own, a run
continued in a new process would therefore restart the sequence and differ
from one long run.  With glibc, ``rand`` reads and advances the buffer last
installed by ``initstate``/``setstate``; a :class:`RandomStream` is the content
of such a buffer (128 bytes, the C library's default size and kind), installed
for the length of each ``erode`` call and read back afterwards, so that the
sequence travels with the landscape: through ``run``, ``save`` and ``load``.

Only one buffer can be installed at a time in a process, so calls made through
:func:`call_with_stream` take turns on a process-wide lock: runs in several
threads of one process are serialised, never mixed.  A child forked while
another thread is inside such a call starts with the lock free and the
process's sequence where it stood before that call.  Direct ``tellon.erode``
calls from other threads, outside this module, draw from whatever buffer is
installed at the moment.

Other C libraries (musl, macOS) keep ``rand`` apart from this buffer; there a
stream cannot be installed and :class:`RandomStreamError` says so.
"""

from __future__ import annotations

import ctypes
import os
import platform
import sys
import threading
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any, TypeVar

import numpy as np
from numpy.typing import NDArray

from .checks import integer_in
from .errors import InvalidInputError, RandomStreamError

STATE_BYTES = 128
"""Size of the buffer: the C library's default, a lagged generator of 31 words."""
_WORDS = STATE_BYTES // 4
_DEGREE = _WORDS - 1
# The first word holds the generator kind (3, the one of a 128-byte buffer) plus
# five times the position of its rear pointer among the other 31 words.
_KIND = 3
_KINDS = 5
# initstate treats seed 0 as 1; shifting by one keeps every seed distinct, and
# makes seed 0 the C library's own starting point.
DEFAULT_SEED = 0
SEEDS = range(0, 2**32 - 1)

Result = TypeVar("Result")


class RandomStream:
    """A position in the C library's random sequence; immutable.

    Equal streams give equal draws.  ``RandomStream.seeded(n)`` starts the
    sequence of seed ``n``; seed 0 (:data:`DEFAULT_SEED`) is where the C
    library starts in a fresh process.
    """

    __slots__ = ("_state",)

    def __init__(self, state: bytes) -> None:
        state = bytes(state)
        problem = _state_problem(state)
        if problem:
            raise InvalidInputError(f"random_stream: {problem}")
        self._state = state

    @classmethod
    def seeded(cls, seed: int) -> RandomStream:
        """The start of the sequence of ``seed`` (an integer in 0 .. 2**32 - 2)."""
        number = integer_in("seed", seed, SEEDS.start, SEEDS.stop - 1)
        library = _library()
        buffer = ctypes.create_string_buffer(STATE_BYTES)
        with _INSTALL_LOCK:
            previous = library.initstate(number + 1, buffer, STATE_BYTES)
            library.setstate(previous)
        return cls(buffer.raw)

    @property
    def state(self) -> bytes:
        """The 128 bytes of the buffer, in the machine's byte order."""
        return self._state

    def to_words(self) -> NDArray[np.int32]:
        """The buffer as 32 little-endian 32-bit words, for storage."""
        words: NDArray[np.int32] = np.frombuffer(self._state, dtype=np.int32).astype("<i4")
        return words

    @classmethod
    def from_words(cls, words: NDArray[Any]) -> RandomStream:
        """Inverse of :meth:`to_words`."""
        return cls(np.asarray(words, dtype="<i4").astype(np.int32).tobytes())

    def __eq__(self, other: object) -> bool:
        return isinstance(other, RandomStream) and other._state == self._state

    def __hash__(self) -> int:
        return hash(self._state)

    def __reduce__(self) -> tuple[Any, ...]:
        return (RandomStream, (self._state,))

    def __repr__(self) -> str:
        return f"<RandomStream at position {_rear(self._state)} of {self._state[4:12].hex()}...>"


def starting_stream(own: RandomStream | None, seed: int | None) -> RandomStream | None:
    """The stream a run starts from: that of ``seed`` if given, else the landscape's
    ``own``, else the C library's starting point (None where streams are not
    available, so that such a run continues the process's sequence as before)."""
    if seed is not None:
        return RandomStream.seeded(seed)
    if own is not None:
        return own
    return RandomStream.seeded(DEFAULT_SEED) if streams_available() else None


def call_with_stream(
    stream: RandomStream | None, call: Callable[[], Result]
) -> tuple[Result, RandomStream | None]:
    """Run ``call()`` with ``stream`` installed as the C library's random state.

    Returns what ``call`` returned and the stream where ``call`` left it.  The
    buffer that was installed before comes back on every way out, exceptions
    included; ``stream`` itself is not changed.  Without a stream, ``call``
    simply runs on the process's sequence.
    """
    if stream is None:
        return call(), None
    library = _library()
    buffer = ctypes.create_string_buffer(stream.state, STATE_BYTES)
    with _INSTALL_LOCK:
        previous = library.setstate(buffer)
        if previous is None:
            raise RandomStreamError("the C library refused the random stream's buffer")
        _INSTALLED.append(_Installed(buffer, previous, threading.get_ident()))
        try:
            result = call()
        finally:
            _INSTALLED.pop()
            # Installing another buffer writes the rear pointer back into ours.
            library.setstate(previous)
    return result, RandomStream(buffer.raw)


def streams_available() -> bool:
    """Whether this process's C library takes a stream (glibc does)."""
    try:
        _library()
    except RandomStreamError:
        return False
    return True


# Reentrant: erode prints through Python while the stream is installed, and
# code run from a print may itself run a landscape (which installs its own
# stream and gives the outer one back when done).
_INSTALL_LOCK = threading.RLock()
_LIBRARY: ctypes.CDLL | None = None


@dataclass(frozen=True)
class _Installed:
    buffer: ctypes.Array[ctypes.c_char]
    replaced: int
    thread: int


# The buffers installed now, innermost last; holding them here keeps them
# alive in a child forked meanwhile, where the C library still points at one.
_INSTALLED: list[_Installed] = []


def _after_fork_in_child() -> None:
    """A child forked while another thread was inside a call gets the lock free
    and the sequence back as it was before that call (the thread is gone)."""
    global _INSTALL_LOCK
    if _INSTALLED and _INSTALLED[-1].thread == threading.get_ident():
        return  # forked from inside the call itself, which goes on and cleans up
    _INSTALL_LOCK = threading.RLock()
    if _INSTALLED:
        assert _LIBRARY is not None
        _LIBRARY.setstate(_INSTALLED[0].replaced)
        _INSTALLED.clear()


os.register_at_fork(after_in_child=_after_fork_in_child)


def _library() -> ctypes.CDLL:
    global _LIBRARY
    if _LIBRARY is None:
        with _INSTALL_LOCK:
            if _LIBRARY is None:
                _LIBRARY = _checked_library()
    return _LIBRARY


def _checked_library() -> ctypes.CDLL:
    name, version = platform.libc_ver()
    if not sys.platform.startswith("linux") or name != "glibc":
        raise RandomStreamError(
            f"random streams need glibc, whose rand reads the buffer of initstate/setstate; "
            f"this process runs on {sys.platform} with {name or 'an unknown C library'} {version}. "
            "Run without seed= on a landscape whose random_stream is None to continue the "
            "process's own sequence instead"
        )
    library = ctypes.CDLL(None)
    library.initstate.argtypes = [ctypes.c_uint, ctypes.c_char_p, ctypes.c_size_t]
    library.initstate.restype = ctypes.c_void_p
    library.setstate.argtypes = [ctypes.c_void_p]
    library.setstate.restype = ctypes.c_void_p
    library.rand.argtypes = []
    library.rand.restype = ctypes.c_int
    _check_rand_follows_buffer(library)
    return library


def _check_rand_follows_buffer(library: ctypes.CDLL) -> None:
    """rand, read through a fresh buffer of seed 1, must give glibc's known first draws."""
    buffer = ctypes.create_string_buffer(STATE_BYTES)
    previous = library.initstate(1, buffer, STATE_BYTES)
    try:
        draws = [library.rand(), library.rand()]
    finally:
        library.setstate(previous)
    if draws != [1804289383, 846930886]:
        raise RandomStreamError(
            "this C library's rand does not follow the buffer installed by setstate; "
            "random streams cannot be used here"
        )


def _rear(state: bytes) -> int:
    return int.from_bytes(state[:4], sys.byteorder, signed=True) // _KINDS


def _state_problem(state: bytes) -> str:
    """Why ``state`` is not a buffer the C library can take, or '' if it is."""
    if len(state) != STATE_BYTES:
        return f"expected {STATE_BYTES} bytes, got {len(state)}"
    header = int.from_bytes(state[:4], sys.byteorder, signed=True)
    if header % _KINDS != _KIND or not 0 <= header // _KINDS < _DEGREE:
        # setstate trusts the position blindly; a bad one would read outside the buffer.
        return f"first word {header} is not kind {_KIND} with a position from 0 to {_DEGREE - 1}"
    return ""
