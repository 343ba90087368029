"""How many reports the web host runs at once, and what waits for them.

A report holds a database connection and a worker thread for as long as its query
runs, which may be minutes when it waits on a lock. So reports run on threads of their
own (never the pool that serves static files), at most ``running`` at a time, with at
most ``queued`` more waiting for a turn; a request beyond that is refused at once
(ReportsBusy: the page answers 503 with Retry-After) rather than left to time out.

Cancelling a query sends a request to the database's server and waits for its answer:
with a server that stopped answering, that wait has no end. So every cancel runs on a
thread of its own, never on the event loop, and nobody waits for it.
"""

from __future__ import annotations

import contextlib
import threading
from collections.abc import AsyncIterator, Callable
from typing import Any

import anyio
import anyio.to_thread

from .startup import DEFAULT_QUEUED_REPORTS, DEFAULT_RUNNING_REPORTS

__all__ = [
    "DEFAULT_QUEUED_REPORTS",
    "DEFAULT_RUNNING_REPORTS",
    "ReportSlots",
    "ReportsBusy",
    "cancel_in_background",
]


class ReportsBusy(Exception):
    """Every report slot and every place in the queue is taken."""

    retry_after = 5


def cancel_in_background(cancel: Callable[[], None]) -> None:
    """Call ``cancel`` on a thread of its own, without waiting for it."""
    threading.Thread(target=cancel, name="reports-cancel", daemon=True).start()


class ReportSlots:
    """The bound on concurrent report runs, and the runs to cancel on shutdown."""

    def __init__(
        self, running: int = DEFAULT_RUNNING_REPORTS, queued: int = DEFAULT_QUEUED_REPORTS
    ):
        if running < 1 or queued < 0:
            raise ValueError(f"running reports must be >= 1, queued >= 0: {running}, {queued}")
        self.running = running
        self.queued = queued
        self._threads = anyio.CapacityLimiter(running)
        #: Requests admitted and not yet finished: running or waiting for a thread.
        self._admitted = 0
        self._cancels: set[Callable[[], None]] = set()
        self._cancels_lock = threading.Lock()
        self._closing = False

    @contextlib.asynccontextmanager
    async def admitted(self) -> AsyncIterator[None]:
        """A place for one report request, or ReportsBusy at once. Counted on the event
        loop only, so it needs no lock."""
        if self._admitted >= self.running + self.queued:
            raise ReportsBusy
        self._admitted += 1
        try:
            yield
        finally:
            self._admitted -= 1

    async def run(self, function: Callable[..., Any], *args: Any) -> Any:
        """``function(*args)`` on a report thread; waits for a free one."""
        return await anyio.to_thread.run_sync(function, *args, limiter=self._threads)

    @property
    def closing(self) -> bool:
        """Whether the host is stopping: an open download ends at its next chunk."""
        return self._closing

    def track(self, cancel: Callable[[], None]) -> None:
        """Remember how to cancel a running report, for ``cancel_all``; cancelled at
        once when the host is shutting down already."""
        with self._cancels_lock:
            closing = self._closing
            if not closing:
                self._cancels.add(cancel)
        if closing:
            cancel_in_background(cancel)

    def untrack(self, cancel: Callable[[], None]) -> None:
        with self._cancels_lock:
            self._cancels.discard(cancel)

    def cancel_all(self) -> None:
        """Cancel every running report, and every one that starts from now on (the host
        is stopping). Safe from any thread and from a signal handler: nothing waits."""
        with self._cancels_lock:
            self._closing = True
            cancels, self._cancels = list(self._cancels), set()
        for cancel in cancels:
            cancel_in_background(cancel)
