"""A time limit on the check a pooled connection gets before it is handed out.

The pool sends a trivial statement on a connection it kept (``pool_pre_ping``) to find
out whether the server still holds it. With a server that stopped answering that
statement waits for good, and no cancel reaches it: the connection is not handed out
yet, so nobody holds it to cancel it. ``limit_ping`` gives the check ``seconds``: once
they pass, the connection's socket is shut down, which ends the wait at once as a lost
connection; the pool then discards it and opens a new one, which the connect timeout
bounds. Shutting a socket down is the one step this needs of the driver (its socket's
file descriptor), in ``cut_connection``.
"""

from __future__ import annotations

import contextlib
import os
import socket
import threading
from collections.abc import Callable

import sqlalchemy

from .dbapi import DriverConnection

__all__ = ["PING_SECONDS", "cut_connection", "limit_ping"]

#: Seconds a pooled connection's check may take before the connection is given up.
PING_SECONDS = 3.0


def cut_connection(dbapi_connection: DriverConnection) -> None:
    """End every wait on ``dbapi_connection`` at once, as a lost connection: its socket
    is shut down (not closed: the driver still owns the descriptor)."""
    with contextlib.suppress(OSError, ValueError, AttributeError):
        duplicate = socket.socket(fileno=os.dup(dbapi_connection.fileno()))
        try:
            duplicate.shutdown(socket.SHUT_RDWR)
        finally:
            duplicate.close()


class _TimedPing:
    def __init__(self, ping: Callable[[DriverConnection], bool], seconds: float) -> None:
        self.ping = ping
        self.seconds = seconds
        self.limited = True

    def __call__(self, dbapi_connection: DriverConnection) -> bool:
        lock = threading.Lock()
        done = False

        def cut() -> None:
            with lock:
                if not done:
                    cut_connection(dbapi_connection)

        timer = threading.Timer(self.seconds, cut)
        timer.daemon = True
        timer.start()
        try:
            return self.ping(dbapi_connection)
        finally:
            with lock:
                done = True
            timer.cancel()


def limit_ping(engine: sqlalchemy.Engine, seconds: float = PING_SECONDS) -> None:
    """Give the pre-use check of ``engine``'s pooled connections ``seconds`` at most
    (for every engine that shares its dialect); once is enough."""
    dialect = engine.dialect
    if getattr(dialect.do_ping, "limited", False):
        return
    # Wrapped in place: SQLAlchemy has no setting for how long its pre-ping may take.
    dialect.do_ping = _TimedPing(dialect.do_ping, seconds)  # type: ignore[method-assign]
