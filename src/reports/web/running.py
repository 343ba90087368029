"""Running one report for one page: on a connection of its own that only reads, in a
worker thread, cancelled on the server when the browser goes away.

The report functions block until ``pandas.read_sql`` returns, so they run in a thread
while the request's task listens for the browser's disconnect. On a disconnect the
running statement is cancelled through the connection's cancel request (which
PostgreSQL takes from any thread), and the database object stops handing out its
connection, so that a report that would try again (mtd does, once) fails at once.
"""

from __future__ import annotations

import dataclasses
import threading

import anyio
from starlette.concurrency import run_in_threadpool

from reports.replicas import ReadPolicy, ServerFacts, read_server_facts
from reports.requests import ComparedRequest, check_table_names, run_request

from .colors import Palette, change_color, read_palette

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
    #: The server that answered, when the page names it (see ReadPolicy).
    server: ServerFacts | None = None


def _run(engine, checked, policy, started: threading.Event, box: dict) -> ReportResult:
    from reports.tintora import Tintora

    compared = checked if isinstance(checked, ComparedRequest) else None
    check_table_names(compared.now if compared else checked, engine)
    with engine.connect() as connection:
        server = None
        if policy is not None:
            # On the report's own connection: the page names the server that answered.
            facts = read_server_facts(connection.connection.dbapi_connection)
            facts.check(policy)
            server = facts if facts.standby or policy.name_primary else None
        box["page"] = page = _PageDatabase(connection)
        started.set()
        if compared:
            frame = compared.joined(
                run_request(compared.now, page), run_request(compared.then, page)
            )
        else:
            frame = run_request(checked, page)
        colors = Tintora(page)

        def read_table(name: str, key: str) -> dict:
            try:
                return colors.get(name, key)
            except Exception:
                connection.rollback()  # a failed read leaves the transaction unusable
                raise

        if compared is None:
            return ReportResult(
                frame, read_palette(read_table, [str(c) for c in frame.columns]), server
            )
        # The bands color a measure now and then alike; a change by its direction.
        names = [str(c) for c in frame.columns]
        changes = [name for name in names if name.startswith("Δ")]
        palette = read_palette(read_table, [name for name in names if name not in changes])
        for name in names:
            if name.endswith(" then") and name[: -len(" then")] in palette.columns:
                palette.columns[name] = palette.columns[name[: -len(" then")]]
        for name in changes:
            palette.columns[name] = change_color
        return ReportResult(frame, palette, server)


async def run_report(engine, checked, receive, policy: ReadPolicy | None = None) -> ReportResult:
    """Run ``checked`` (a checked report request) on a connection of its own from ``engine`` (the
    pages pass a read-only one) and read its colors; Cancelled when ``receive`` (the
    request's ASGI receive) reports a disconnect before the result is complete. With a
    ``policy``, a standby too far behind is refused (StaleStandby) and the result names
    the server as the policy asks."""
    started = threading.Event()
    box: dict = {}

    async def watch() -> None:
        while True:
            message = await receive()
            if message["type"] == "http.disconnect":
                break
        # The thread has a connection by now or gets one soon; wait without blocking.
        while not started.is_set():
            await anyio.sleep(0.01)
        box["page"].cancel()

    async with anyio.create_task_group() as group:
        group.start_soon(watch)
        try:
            result, error = (
                await run_in_threadpool(_run, engine, checked, policy, started, box),
                None,
            )
        except Exception as exc:
            result, error = None, exc
        group.cancel_scope.cancel()
    page = box.get("page")
    if page is not None and page.cancelled:
        raise Cancelled
    if error is not None:
        raise error
    return result
