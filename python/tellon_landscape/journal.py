"""Changing a file in one piece, whatever instant a kill or a power cut strikes.

A library that writes a file in place (HDF5 rewrites its indexes and headers
wherever they lie) leaves a file cut short in a change unreadable.
:class:`Changes` stands in for the file while the library works: it reads the
file as it will be and holds every write in memory.  :meth:`Changes.commit`
then first writes a rollback journal beside the file, holding what the file
had in every page about to be overwritten and its length, puts the journal on
the disk, writes the changes, puts the file on the disk and removes the
journal.  A journal found later (:func:`roll_back`) belongs to a change cut
short and puts the file back as it was before it; a journal that is itself
incomplete fails its checksum and is dropped, since the file was not touched
before the journal was whole.

Whoever changes or rolls back a file holds an exclusive ``flock`` on it.
"""

from __future__ import annotations

import fcntl
import os
import struct
from collections.abc import Iterator
from pathlib import Path
from typing import BinaryIO

import xxhash

from .disk import sync_folder

PAGE = 4096
JOURNAL_SUFFIX = "-journal"
_MAGIC = b"tellon-journal-1"
_HEADER = struct.Struct("<16sQQ")  # magic, length of the file, pages held
_PAGE_HEADER = struct.Struct("<QI")  # page number, bytes of it held
_DIGEST = struct.Struct("<Q")


class JournalError(OSError):
    """A journal that is there but cannot be read or applied."""


def journal_of(path: Path) -> Path:
    """Where the journal of a change to ``path`` lies."""
    return path.with_name(path.name + JOURNAL_SUFFIX)


def lock_exclusively(handle: BinaryIO) -> None:
    """Wait for the other writers of the file open as ``handle`` to finish."""
    fcntl.flock(handle.fileno(), fcntl.LOCK_EX)


class Changes:
    """The file open (for reading and writing) as ``handle``, seen with the
    writes made so far, none of which has reached the file yet.  Offers what a
    binary file object offers (``read``, ``readinto``, ``write``, ``seek``,
    ``tell``, ``truncate``, ``flush``)."""

    def __init__(self, handle: BinaryIO) -> None:
        self._handle = handle
        self.original = os.fstat(handle.fileno()).st_size
        self.size = self.original
        self._position = 0
        # Bytes of the file from here on read as zeros (a truncation that
        # shortened the file, which a later write may lengthen again).
        self._kept = self.original
        self._pages: dict[int, bytearray] = {}

    # The file object.

    def seek(self, offset: int, whence: int = os.SEEK_SET) -> int:
        start = {os.SEEK_SET: 0, os.SEEK_CUR: self._position, os.SEEK_END: self.size}[whence]
        self._position = max(0, start + offset)
        return self._position

    def tell(self) -> int:
        return self._position

    def readinto(self, buffer: bytearray | memoryview) -> int:
        view = memoryview(buffer).cast("B")
        count = max(0, min(len(view), self.size - self._position))
        for done, page, offset, length in self._spans(self._position, count):
            view[done:done + length] = self._page(page)[offset:offset + length]
        self._position += count
        return count

    def read(self, count: int = -1) -> bytes:
        buffer = bytearray(max(0, self.size - self._position) if count < 0 else count)
        return bytes(buffer[: self.readinto(buffer)])

    def write(self, data: bytes | bytearray | memoryview) -> int:
        view = memoryview(data).cast("B")
        for done, page, offset, length in self._spans(self._position, len(view)):
            if length == PAGE:
                self._pages[page] = bytearray(view[done:done + PAGE])
            else:
                target = self._pages.get(page)
                if target is None:
                    target = self._pages[page] = bytearray(self._page(page))
                target[offset:offset + length] = view[done:done + length]
        self._position += len(view)
        self.size = max(self.size, self._position)
        return len(view)

    def truncate(self, size: int | None = None) -> int:
        size = self._position if size is None else size
        if size < self.size:
            last, offset = divmod(size, PAGE)
            self._pages = {page: data for page, data in self._pages.items() if page <= last}
            if last in self._pages:
                self._pages[last][offset:] = bytes(PAGE - offset)
            self._kept = min(self._kept, size)
        self.size = size
        return size

    def flush(self) -> None:
        """Nothing reaches the file before :meth:`commit`."""

    # The change.

    def commit(self, path: Path, durable: bool) -> None:
        """Write the changes into the file at ``path`` (the one open as
        ``handle``) in one piece; ``durable`` puts each stage on the disk
        before the next (else a kill still cannot cut the change in two, but
        a power cut may)."""
        journal = journal_of(path)
        _write_journal(journal, self._handle, self._journaled_pages(), self.original, durable)
        try:
            self._apply(durable)
        except BaseException:
            roll_back(path, self._handle)
            raise
        _remove(journal, durable)

    def _apply(self, durable: bool) -> None:
        descriptor = self._handle.fileno()
        if self._kept < self.original:
            os.ftruncate(descriptor, self._kept)  # what lies beyond reads as zeros, unless written
        for page in sorted(self._pages):
            start = page * PAGE
            if start < self.size:
                os.pwrite(descriptor, self._pages[page][: self.size - start], start)
        os.ftruncate(descriptor, self.size)
        if durable:
            os.fsync(descriptor)

    def _journaled_pages(self) -> list[int]:
        """The pages of the file that the change overwrites or cuts off."""
        changed = {page for page in self._pages if page * PAGE < self.original}
        if self._kept < self.original:
            changed.update(range(self._kept // PAGE, -(-self.original // PAGE)))
        return sorted(changed)

    def _page(self, page: int) -> bytes | bytearray:
        held = self._pages.get(page)
        if held is not None:
            return held
        start = page * PAGE
        data = os.pread(self._handle.fileno(), max(0, min(PAGE, self._kept - start)), start)
        return data + bytes(PAGE - len(data))

    @staticmethod
    def _spans(position: int, count: int) -> Iterator[tuple[int, int, int, int]]:
        """(bytes done, page, offset in the page, bytes of it) over ``count`` bytes from ``position``."""
        done = 0
        while done < count:
            page, offset = divmod(position + done, PAGE)
            length = min(PAGE - offset, count - done)
            yield done, page, offset, length
            done += length


def roll_back(path: Path, handle: BinaryIO) -> bool:
    """Put the file at ``path`` (open as ``handle``, locked) back as it was
    before a change whose journal is left; True if there was one to apply."""
    journal = journal_of(path)
    try:
        content = journal.read_bytes()
    except FileNotFoundError:
        return False
    pages = _read_journal(content)
    if pages is not None:
        length, held = pages
        descriptor = handle.fileno()
        for start, data in held:
            os.pwrite(descriptor, data, start)
        os.ftruncate(descriptor, length)
        os.fsync(descriptor)
    _remove(journal, durable=True)
    return pages is not None


def _write_journal(journal: Path, handle: BinaryIO, pages: list[int], length: int, durable: bool) -> None:
    parts = [_HEADER.pack(_MAGIC, length, len(pages))]
    for page in pages:
        start = page * PAGE
        data = os.pread(handle.fileno(), max(0, min(PAGE, length - start)), start)
        parts += [_PAGE_HEADER.pack(page, len(data)), data]
    body = b"".join(parts)
    descriptor = os.open(journal, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        with os.fdopen(descriptor, "wb") as output:
            output.write(body + _DIGEST.pack(xxhash.xxh3_64_intdigest(body)))
            output.flush()
            if durable:
                os.fsync(output.fileno())
    except BaseException:
        journal.unlink(missing_ok=True)
        raise
    if durable:
        sync_folder(journal.parent)


def _read_journal(content: bytes) -> tuple[int, list[tuple[int, bytes]]] | None:
    """(length of the file, (offset, bytes) of each page) of a whole journal;
    None for one cut short or damaged, written before the file was touched."""
    body, digest = content[: -_DIGEST.size], content[-_DIGEST.size:]
    if len(content) < _HEADER.size + _DIGEST.size or _DIGEST.unpack(digest)[0] != xxhash.xxh3_64_intdigest(body):
        return None
    magic, length, count = _HEADER.unpack_from(body)
    if magic != _MAGIC:
        raise JournalError(f"not a journal of this package ({magic!r})")
    held, at = [], _HEADER.size
    for _ in range(count):
        page, size = _PAGE_HEADER.unpack_from(body, at)
        at += _PAGE_HEADER.size
        held.append((page * PAGE, body[at:at + size]))
        at += size
    return length, held


def _remove(journal: Path, durable: bool) -> None:
    journal.unlink(missing_ok=True)
    if durable:
        sync_folder(journal.parent)
