"""A kept page as it is reused: its HTML made once, in the report thread that computed
it, and the same compressed once, so that reusing it renders nothing and compresses
next to nothing.

The HTML is the same under every address the host is asked by (its links and its
style sheet are paths), so one copy serves every ``Host:`` header. Its one part that
is read anew at each reuse, the note naming the server that answered (a standby's lag
moves while the data does not), is left out of the kept HTML: the page is kept as the
HTML before the note and the HTML after it, each compressed as a deflate stream of its
own flushed to a byte boundary, so that a reused page's gzip body is the head's stream,
the note's (a few dozen bytes), the tail's and a trailer, joined.

A kept page is never changed once it is made; its ``nbytes`` are every byte it holds.
"""

from __future__ import annotations

import dataclasses
import struct
import zlib
from collections.abc import AsyncIterator

from starlette.responses import Response, StreamingResponse

__all__ = ["SERVER_SLOT", "KeptPage", "kept_page"]

_HTML = "text/html; charset=utf-8"
# Deflate, no file name, no time, unknown system: a reused page's bytes are the same
# whenever they are made.
_GZIP_HEADER = b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff"
_OVERHEAD = 512  # the object and its five fields


class _ServerSlot:
    """Stands for the answering server while a page is rendered to be kept: its note
    renders as a marker where each reuse puts the server as it is then."""

    def describe(self) -> str:
        return "\x00the server that answers\x00"


SERVER_SLOT = _ServerSlot()


def _deflated(data: bytes, last: bool) -> bytes:
    """``data`` as raw deflate blocks, ending at a byte boundary: a stream that other
    such pieces may follow (``last``: the stream's end)."""
    compressor = zlib.compressobj(6, zlib.DEFLATED, -zlib.MAX_WBITS)
    return compressor.compress(data) + compressor.flush(
        zlib.Z_FINISH if last else zlib.Z_FULL_FLUSH
    )


def _trailer(crc: int, size: int) -> bytes:
    return struct.pack("<II", crc & 0xFFFFFFFF, size & 0xFFFFFFFF)


@dataclasses.dataclass(frozen=True)
class KeptPage:
    """A reused page's HTML around the server's note (``tail`` None: the page names no
    server, and ``head`` is the whole page, ``gz_head`` the whole page compressed)."""

    head: bytes
    tail: bytes | None
    gz_head: bytes
    gz_tail: bytes
    head_crc: int

    @property
    def nbytes(self) -> int:
        return (
            len(self.head)
            + len(self.tail or b"")
            + len(self.gz_head)
            + len(self.gz_tail)
            + (_OVERHEAD)
        )

    @property
    def names_server(self) -> bool:
        return self.tail is not None

    def html(self, note: bytes = b"") -> tuple[bytes, ...]:
        """The page's HTML in pieces, with ``note`` where the page names its server."""
        if self.tail is None:
            return (self.head,)
        return (self.head, note, self.tail)

    def gzipped(self, note: bytes = b"") -> tuple[bytes, ...]:
        """``html(note)`` as one gzip stream, in pieces."""
        if self.tail is None:
            return (self.gz_head,)
        crc = zlib.crc32(self.tail, zlib.crc32(note, self.head_crc))
        size = len(self.head) + len(note) + len(self.tail)
        return (self.gz_head, _deflated(note, last=False), self.gz_tail, _trailer(crc, size))

    def response(self, accept_encoding: str, note: bytes = b"") -> Response:
        """The page, with ``note`` (the server's, as it is now) where the page names its
        server; compressed for a browser that takes gzip. Sent as its pieces, never
        joined: a page of every row is tens of megabytes, copied on the event loop."""
        headers = {"Vary": "Accept-Encoding"}
        if "gzip" in accept_encoding.lower():
            headers["Content-Encoding"] = "gzip"
            pieces = self.gzipped(note)
        else:
            pieces = self.html(note)
        if len(pieces) == 1:
            return Response(pieces[0], media_type=_HTML, headers=headers)
        headers["Content-Length"] = str(sum(len(piece) for piece in pieces))
        return StreamingResponse(_sent(pieces), media_type=_HTML, headers=headers)


async def _sent(pieces: tuple[bytes, ...]) -> AsyncIterator[bytes]:
    for piece in pieces:
        yield piece


def kept_page(html: str, slot_note: str | None) -> KeptPage:
    """The page ``html`` to keep; ``slot_note``: the server's note as rendered for
    SERVER_SLOT, where the page names its server (None: it does not)."""
    whole = html.encode()
    if slot_note is not None:
        head, found, tail = whole.partition(slot_note.encode())
        if found:
            return KeptPage(
                head,
                tail,
                _GZIP_HEADER + _deflated(head, last=False),
                _deflated(tail, last=True),
                zlib.crc32(head),
            )
    gz = _GZIP_HEADER + _deflated(whole, last=True) + _trailer(zlib.crc32(whole), len(whole))
    return KeptPage(whole, None, gz, b"", 0)
