"""Cancelling the statement running on a connection, from another thread.

psycopg 3's ``cancel_safe`` sends the cancel request through libpq's non-blocking
cancel API and waits for the server in Python, with the interpreter lock released: a
server that stopped answering holds the thread that cancels, never the others (the web
host's event loop among them), and only for ``CANCEL_TIMEOUT`` seconds.

Once the connection is given back to its pool, a cancel must not reach the next
statement run on it. The cancel is sent while holding the lock that ``release`` takes,
so a release waits for a cancel under way and makes every later one a no-op; and a
connection that had a cancel sent is not pooled again (``release`` says so), since the
server may act on the request a moment after it took it.
"""

from __future__ import annotations

import threading

from .dbapi import DriverConnection

__all__ = ["CANCEL_TIMEOUT", "StatementCancel"]

#: Seconds a cancel request waits for the server to take it.
CANCEL_TIMEOUT = 10.0


class StatementCancel:
    """How to cancel what runs on one psycopg 3 connection (or, for a host's psycopg2
    engine, through psycopg2's own cancel)."""

    def __init__(self, dbapi_connection: DriverConnection) -> None:
        self._connection = dbapi_connection
        self._lock = threading.Lock()
        self._released = False
        self._sent = False

    def cancel(self) -> None:
        """Ask the server to cancel the running statement; blocks this thread until the
        server takes the request or ``CANCEL_TIMEOUT`` passes. A cancel that fails is
        dropped: the statement then ends as it would have."""
        with self._lock:
            if self._released:
                return
            self._sent = True
            cancel_safe = getattr(self._connection, "cancel_safe", None)
            try:
                if cancel_safe is not None:
                    cancel_safe(timeout=CANCEL_TIMEOUT)
                else:
                    self._connection.cancel()
            except Exception:  # a closed connection, a server gone: nothing to cancel
                return

    def release(self) -> bool:
        """The connection is done with: no cancel reaches it from now on. Waits for a
        cancel under way; whether a cancel was sent (then the connection must not be
        pooled again)."""
        with self._lock:
            self._released = True
            return self._sent
