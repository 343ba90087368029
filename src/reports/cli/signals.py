"""Interrupts: Ctrl-C and SIGTERM unwind the command like an exception, so that every
clean-up (a sample server stopped, a temporary file removed) runs.

psycopg 3 waits for the server in Python, where the interrupt lands: a connection
attempt is given up at once, and a running query is cancelled on the server before the
interrupt goes on (not as the database's "canceling statement" error, which a report
might retry)."""

from __future__ import annotations

import contextlib
import signal
import threading
from collections.abc import Iterator

from .errors import EXIT_INTERRUPTED, EXIT_TERMINATED

__all__ = ["Terminated", "interrupt_status", "terminate_as_interrupt"]


class Terminated(KeyboardInterrupt):
    """SIGTERM: unwinds as Ctrl-C does, and ends the command with 128 + SIGTERM."""


def interrupt_status(exc: KeyboardInterrupt) -> int:
    return EXIT_TERMINATED if isinstance(exc, Terminated) else EXIT_INTERRUPTED


def _terminate(signum, frame):
    raise Terminated


@contextlib.contextmanager
def terminate_as_interrupt() -> Iterator[None]:
    """SIGTERM unwinds like Ctrl-C while inside, so that a sample server is stopped and
    removed. Only the main thread can set signal handlers; elsewhere nothing changes."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = signal.signal(signal.SIGTERM, _terminate)
    try:
        yield
    finally:
        signal.signal(signal.SIGTERM, previous)
