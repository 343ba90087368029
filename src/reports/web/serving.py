"""The HTTP server of ``reports web``: uvicorn with bounds it lacks of its own.

uvicorn's h11 protocol has no limit on the time a client takes to send its request
headers (a connection that sends half a request line stays open for good, before any
token is checked) and none on the number of open connections (``limit_concurrency``
answers 503 only once a request's headers are complete). ``BoundedH11Protocol`` adds
both: a connection that has not sent complete headers within ``header_timeout`` seconds
of connecting, or of its previous response, is closed. At ``max_connections`` a new
connection takes the place of the one that has waited longest for headers, so that a
flood of half-sent requests cannot keep a real client out for the whole deadline; when
every connection is busy with a request, the new one is answered 503 at once and its
sending side closed. What the client sends is read and dropped until it closes, or for
``REFUSED_LINGER`` seconds: a socket closed with a request unread resets the connection,
and the client would see the reset instead of the 503.

The listening socket is bound before anything else starts, so that a busy port ends
``reports web`` with one line instead of after the database is ready.
"""

from __future__ import annotations

import asyncio
import socket

import h11
from uvicorn.protocols.http.h11_impl import H11Protocol

from .startup import DEFAULT_HEADER_TIMEOUT, DEFAULT_MAX_CONNECTIONS

__all__ = [
    "BoundedH11Protocol",
    "CannotListen",
    "bounded_protocol",
    "listening_socket",
]


#: Seconds a refused connection is read from before it is closed.
REFUSED_LINGER = 2.0


class CannotListen(Exception):
    """The address cannot be listened on (a busy port); the message is one line."""


_BUSY = (
    b"HTTP/1.1 503 Service Unavailable\r\n"
    b"content-type: text/plain; charset=utf-8\r\n"
    b"retry-after: 1\r\n"
    b"connection: close\r\n"
    b"content-length: 43\r\n\r\n"
    b"Too many open connections; try again soon.\n"
)


class BoundedH11Protocol(H11Protocol):
    """uvicorn's h11 protocol with a deadline for request headers and a bound on open
    connections; ``bounded_protocol`` sets both."""

    header_timeout: float = DEFAULT_HEADER_TIMEOUT
    max_connections: int = DEFAULT_MAX_CONNECTIONS

    _header_deadline: asyncio.TimerHandle | None = None
    #: Loop time since which the connection waits for a request's headers, else None.
    _waiting_since: float | None = None
    _refused = False

    def connection_made(self, transport) -> None:
        if len(self.connections) >= self.max_connections and not self._evict_one():
            self._refused = True
            self.transport = transport
            transport.write(_BUSY)
            if transport.can_write_eof():
                transport.write_eof()
            self._header_deadline = self.loop.call_later(REFUSED_LINGER, transport.close)
            return
        super().connection_made(transport)
        self._arm_header_deadline()

    def _evict_one(self) -> bool:
        """Close the open connection that has waited longest for headers; False when
        every one is busy with a request."""
        waiting = [
            c
            for c in self.connections
            if isinstance(c, BoundedH11Protocol) and c._waiting_since is not None
        ]
        if not waiting:
            return False
        oldest = min(waiting, key=lambda c: c._waiting_since or 0.0)  # None filtered out
        oldest._disarm_header_deadline()
        oldest.connections.discard(oldest)  # its place is taken now, not once it is gone
        oldest.transport.close()
        return True

    def connection_lost(self, exc) -> None:
        self._disarm_header_deadline()
        if self._refused:
            return
        super().connection_lost(exc)

    def data_received(self, data: bytes) -> None:
        if self._refused:
            return  # dropped: the answer is sent already
        super().data_received(data)
        if self.conn.their_state is not h11.IDLE:  # the headers of a request are in
            self._disarm_header_deadline()

    def on_response_complete(self) -> None:
        super().on_response_complete()
        if not self.transport.is_closing():
            self._arm_header_deadline()  # the next request's headers have as long

    def _arm_header_deadline(self) -> None:
        self._disarm_header_deadline()
        self._waiting_since = self.loop.time()
        self._header_deadline = self.loop.call_later(self.header_timeout, self._headers_late)

    def _disarm_header_deadline(self) -> None:
        self._waiting_since = None
        if self._header_deadline is not None:
            self._header_deadline.cancel()
            self._header_deadline = None

    def _headers_late(self) -> None:
        self._header_deadline = None
        self._waiting_since = None
        if self.conn.their_state is h11.IDLE and not self.transport.is_closing():
            self.transport.close()


def bounded_protocol(header_timeout: float, max_connections: int) -> type[H11Protocol]:
    """The protocol class to give uvicorn (``Config(http=...)``) for these bounds."""
    return type(
        "BoundedH11Protocol",
        (BoundedH11Protocol,),
        {"header_timeout": header_timeout, "max_connections": max_connections},
    )


def listening_socket(host: str, port: int) -> socket.socket:
    """A socket listening on ``host``:``port``, for uvicorn's ``Server.run(sockets=...)``;
    CannotListen with one line when the address cannot be had (a busy port)."""
    try:
        found = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM, flags=socket.AI_PASSIVE)
    except socket.gaierror as exc:
        raise CannotListen(f"cannot listen on {host}: {exc.strerror}") from None
    family, kind, proto, _, address = found[0]
    sock = socket.socket(family, kind, proto)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(address)
        sock.listen(2048)
    except OSError as exc:
        sock.close()
        shown = f"[{host}]" if ":" in host else host
        raise CannotListen(f"cannot listen on {shown}:{port}: {exc.strerror or exc}") from None
    sock.set_inheritable(True)
    return sock
