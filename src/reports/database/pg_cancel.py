"""Cancelling a running statement without holding the interpreter lock.

psycopg2's ``connection.cancel()`` calls libpq's PQcancel while it holds the
interpreter lock, and PQcancel connects to the server and waits for its answer: with a
server that stopped answering, every thread of the process stops with it, the web host's
event loop among them. ``CancelKey`` makes the same request through libpq itself, via
ctypes, which lets go of the lock for the length of the call; the wait then holds only
the thread that makes it.

The key is taken when a connection is handed out, while nothing runs on it; it stays
valid for that connection's server process, and is freed once no cancel can still use
it.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import functools
import threading

__all__ = ["CancelKey"]


@functools.cache
def _libpq() -> ctypes.CDLL | None:
    """The libpq this process has loaded (psycopg2's), or None."""
    try:
        with open("/proc/self/maps") as maps:
            paths = {line.split()[-1] for line in maps if "/libpq" in line}
    except OSError:
        paths = set()
    found = sorted(paths) or [ctypes.util.find_library("pq")]
    if not found[0]:
        return None
    try:
        lib = ctypes.CDLL(found[0])
    except OSError:
        return None
    lib.PQgetCancel.restype = ctypes.c_void_p
    lib.PQgetCancel.argtypes = [ctypes.c_void_p]
    lib.PQcancel.restype = ctypes.c_int
    lib.PQcancel.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    lib.PQfreeCancel.restype = None
    lib.PQfreeCancel.argtypes = [ctypes.c_void_p]
    return lib


class CancelKey:
    """What it takes to cancel the statement running on one psycopg2 connection."""

    def __init__(self, dbapi_connection):
        self._connection = dbapi_connection
        self._lock = threading.Lock()
        self._handle: int | None = None
        self._in_use = False
        self._released = False
        lib = _libpq()
        pointer = getattr(dbapi_connection, "pgconn_ptr", None)
        if lib is not None and pointer:
            self._handle = lib.PQgetCancel(pointer) or None

    def cancel(self) -> None:
        """Ask the server to cancel the running statement; blocks this thread (only)
        until the server takes the request."""
        with self._lock:
            if self._handle is None:
                fallback = not self._released
            else:
                fallback = False
                self._in_use = True
        if fallback:  # no libpq to call: psycopg2's own, which holds the lock
            self._connection.cancel()
            return
        if self._handle is None:
            return
        try:
            errors = ctypes.create_string_buffer(256)
            _libpq().PQcancel(self._handle, errors, len(errors))
        finally:
            with self._lock:
                self._in_use = False
                if self._released:
                    self._free()

    def release(self) -> None:
        """The connection goes back: free the key now, or once a cancel still under
        way is done with it."""
        with self._lock:
            self._released = True
            if not self._in_use:
                self._free()

    def _free(self) -> None:
        if self._handle is not None:
            _libpq().PQfreeCancel(self._handle)
            self._handle = None
