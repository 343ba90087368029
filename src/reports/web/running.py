"""Running one report for one page: on a connection of its own, in a report thread (see
report_slots), cancelled on the server when the browser goes away.

The report functions block until ``pandas.read_sql`` returns, so they run in a thread
while the request's task listens for the browser's disconnect. On a disconnect the
running statement is cancelled through the connection's cancel request (which
PostgreSQL takes from any thread, and which is sent from a thread of its own: it waits
for the server), and the database object stops handing out its connection, so that a
report that would try again (mtd does, once) fails at once.

The pages' engine runs each statement on its own (autocommit, read-only): a statement
that fails leaves the next one free to run, which the month-to-date report's retry
needs.
"""

from __future__ import annotations

import dataclasses
import threading

import anyio

from reports.requests import check_table_names, run_request

from .colors import Palette, read_palette
from .report_slots import ReportSlots, cancel_in_background

__all__ = ["Cancelled", "ReportResult", "run_report"]


class Cancelled(Exception):
    """The browser went away; the query was cancelled."""


class _PageDatabase:
    """The database object handed to a report: ``engine`` is this page's connection,
    until the page is cancelled."""

    def __init__(self, connection):
        self._connection = connection
        self._lock = threading.Lock()
        self.cancelled = False

    @property
    def engine(self):
        if self.cancelled:
            raise Cancelled
        return self._connection

    def cancel(self) -> None:
        """Stop the running statement. Blocks until the server takes the request."""
        with self._lock:
            if self.cancelled:
                return
            self.cancelled = True
            dbapi = self._connection.connection.dbapi_connection
        if dbapi is not None:
            dbapi.cancel()


@dataclasses.dataclass
class ReportResult:
    frame: object
    palette: Palette


def _run(engine, checked, slots: ReportSlots, box: dict) -> ReportResult:
    from reports.tintora import Tintora

    check_table_names(checked, engine)
    with engine.connect() as connection:
        box["page"] = page = _PageDatabase(connection)
        # Set before looking: either this sees the departure or the watcher sees page.
        if box.get("departed"):
            raise Cancelled
        slots.track(page.cancel)
        try:
            frame = run_request(checked, page)
            palette = read_palette(Tintora(page).get, [str(c) for c in frame.columns])
        finally:
            slots.untrack(page.cancel)
        return ReportResult(frame, palette)


async def run_report(engine, checked, receive, slots: ReportSlots) -> ReportResult:
    """Run ``checked`` (a checked report request) on a connection of its own from
    ``engine`` (the pages pass a read-only one) and read its colors; Cancelled when
    ``receive`` (the request's ASGI receive) reports a disconnect before the result is
    complete."""
    box: dict = {}

    async def watch() -> None:
        while True:
            message = await receive()
            if message["type"] == "http.disconnect":
                break
        box["departed"] = True  # a thread that has no connection yet will not start
        page = box.get("page")
        if page is not None:
            cancel_in_background(page.cancel)

    async with anyio.create_task_group() as group:
        group.start_soon(watch)
        try:
            result, error = await slots.run(_run, engine, checked, slots, box), None
        except Exception as exc:
            result, error = None, exc
        group.cancel_scope.cancel()
    page = box.get("page")
    if box.get("departed") or (page is not None and page.cancelled):
        raise Cancelled
    if error is not None:
        raise error
    return result
