"""Running one report for one page: on a connection of its own, in a report thread (see
report_slots), cancelled on the server when the browser goes away. A page reads the
rows it shows and counts the rest on the server; a sorted page, every row or a chart
read the whole result, up to the row cap.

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

import contextlib
import dataclasses
import threading
from collections.abc import Awaitable, Callable, Sequence
from typing import TYPE_CHECKING, TypedDict, TypeVar

import anyio
import sqlalchemy
from starlette.types import Receive

from reports.core import (
    CheckedRequest,
    ComparedRequest,
    capped_result,
    check_table_names,
    result_chunks,
)
from reports.core.store.result_cache import DataVersion, read_data_version
from reports.core.store.result_store import FrameStore, version_held
from reports.database.cancel import StatementCancel
from reports.database.data_versions import relations_read
from reports.database.dbapi import DriverConnection
from reports.database.replicas import ReadPolicy, ServerFacts, read_server_facts

from ..core.evidence.bands import Palette, ReadTable, change_color, read_palette
from ..core.evidence.unplaced_orders import Unplaced, read_unplaced
from ..core.request.where import kept_rows
from ..warehouse.reads import COLOR_TABLES
from .report_slots import ReportSlots, cancel_in_background
from .result_memory import KeptFrames

if TYPE_CHECKING:
    import pandas as pd

__all__ = [
    "Cancelled",
    "PageBox",
    "ReportResult",
    "RowReading",
    "VersionRecord",
    "connected_page",
    "first_rows",
    "held_version",
    "page_sql",
    "run_report",
    "watched",
    "whole_result",
]


class Cancelled(Exception):
    """The browser went away; the query was cancelled."""


_Result = TypeVar("_Result")


class _PageDatabase:
    """The database object handed to a report: ``engine`` is this page's connection,
    until the page is cancelled."""

    def __init__(self, connection: sqlalchemy.Connection) -> None:
        self._connection = connection
        self._lock = threading.Lock()
        self.cancelled = False
        self._statement = StatementCancel(connection.connection.dbapi_connection)

    @property
    def engine(self) -> sqlalchemy.Connection:
        if self.cancelled:
            raise Cancelled
        return self._connection

    def cancel(self) -> None:
        """Stop the running statement. Blocks this thread until the server takes the
        request."""
        with self._lock:
            if self.cancelled:
                return
            self.cancelled = True
        self._statement.cancel()

    def close(self) -> None:
        """Give the connection back; one that had a cancel sent is closed instead, so
        that a cancel the server acts on late reaches no other page's statement."""
        if self._statement.release():
            self._connection.invalidate()
        self._connection.close()


@dataclasses.dataclass
class ReportResult:
    frame: pd.DataFrame
    palette: Palette
    #: Rows of the whole result (the frame may hold only the first of them).
    total_rows: int
    #: The server that answered, when the page names it (see ReadPolicy).
    server: ServerFacts | None = None
    #: False where the orders behind the ratios were not counted (a large result).
    counted: bool = True
    #: The data version every query of the result read, when asked for and it held
    #: still (see reports.core.store.result_cache); None otherwise.
    version: DataVersion | None = None
    #: The orders of the window the report could not place (of the window now, for a
    #: comparison); None for a report that places every order it reads.
    unplaced: Unplaced | None = None


@dataclasses.dataclass(frozen=True)
class RowReading:
    """How a page reads its rows: the first ``rows`` of them and a count of all, or,
    ``whole``, every row up to ``rows`` (beyond them TooManyRows, suggesting
    ``instead``). Only a whole result is kept and taken from the result cache."""

    rows: int
    whole: bool = False
    instead: str = ""

    def __call__(
        self, checked: CheckedRequest, connection: sqlalchemy.Connection
    ) -> tuple[pd.DataFrame, int]:
        """The frame read on ``connection`` and how many rows the result has."""
        if self.whole:
            frame, _ = capped_result(checked, connection, self.rows, self.instead)
            return frame, len(frame)
        with result_chunks(checked, connection, chunk_rows=self.rows, plain=True) as result:
            frame = next(result.chunks)
            return frame, len(frame) + result.count_rest()


@dataclasses.dataclass
class VersionRecord:
    """Where the queries of a response that may be kept put the data version they read
    (see response_reuse): None until they have read it, or when it did not hold still."""

    version: DataVersion | None = None


def first_rows(shown: int) -> RowReading:
    """A page's reading: its first ``shown`` rows, and how many there are in all."""
    return RowReading(shown)


def whole_result(cap: int, instead: str) -> RowReading:
    """A page's reading when it needs every row: at most ``cap`` of them."""
    return RowReading(cap, whole=True, instead=instead)


class PageBox(TypedDict, total=False):
    """What a page's report thread and the watcher of its browser share."""

    #: The page's database, once its connection is had.
    page: _PageDatabase
    #: Set by the watcher when the browser left.
    departed: bool
    #: A download's exit stack, which gives back its connection (see downloads).
    stack: contextlib.ExitStack[bool | None]


def connected_page(
    engine: sqlalchemy.Engine, slots: ReportSlots, box: PageBox
) -> tuple[sqlalchemy.Connection, _PageDatabase]:
    """A connection from ``engine`` and its _PageDatabase, kept in ``box`` for the
    watcher and tracked by ``slots`` for cancelling; Cancelled if the browser left."""
    connection = engine.connect()
    try:
        page = _PageDatabase(connection)
    except BaseException:
        connection.close()
        raise
    box["page"] = page
    # Set before looking: either this sees the departure or the watcher sees page.
    if box.get("departed"):
        page.close()
        raise Cancelled
    slots.track(page.cancel)
    return connection, page


def _server(connection: sqlalchemy.Connection, policy: ReadPolicy | None) -> ServerFacts | None:
    """The server of the page's connection, when the page names it; StaleStandby when it
    is a standby further behind than ``policy`` allows."""
    if policy is None:
        return None
    facts = read_server_facts(connection.connection.dbapi_connection)
    facts.check(policy)
    return facts if facts.standby or policy.name_primary else None


def _compared_palette(read_table: ReadTable, names: list[str]) -> Palette:
    """The bands color a measure now and then alike; a change by its direction."""
    changes = [name for name in names if name.startswith("Δ")]
    palette = read_palette(read_table, [name for name in names if name not in changes])
    for name in names:
        if name.endswith(" then") and name[: -len(" then")] in palette.columns:
            palette.columns[name] = palette.columns[name[: -len(" then")]]
    for name in changes:
        palette.columns[name] = change_color
    return palette


def held_version(
    before: DataVersion | None, dbapi_connection: DriverConnection, texts: Sequence[str] = ()
) -> DataVersion | None:
    """``before``, with the relations ``texts`` and the color tables read where the
    warehouse counts writes, if the data those read is still as it was then (and, under
    the WAL position, no write was in progress when it was read); else None."""
    if before is None:
        return None
    reads = None
    if before.counters is not None and texts:
        reads = relations_read(dbapi_connection, texts, COLOR_TABLES)
    return version_held(before, lambda: read_data_version(dbapi_connection), reads)


def _run(
    engine: sqlalchemy.Engine,
    checked: CheckedRequest | ComparedRequest,
    slots: ReportSlots,
    box: PageBox,
    read: RowReading,
    policy: ReadPolicy | None,
    store: FrameStore | None,
) -> ReportResult:
    from reports.tintora import Tintora

    # A comparison's window asked for, or the one request.
    compared, one = ((checked if checked.compared else None), checked.now)
    check_table_names(one, engine)
    connection, page = connected_page(engine, slots, box)
    dbapi = connection.connection.dbapi_connection
    try:
        server = _server(connection, policy)
        before = read_data_version(dbapi) if store is not None else None
        frames = None
        if store is not None and before is not None and read.whole:
            frames = KeptFrames(store, before)

        def window(request: CheckedRequest) -> tuple[pd.DataFrame, int]:
            if frames is None:
                return read(request, connection)
            return frames.frame(request, lambda: read(request, connection))

        if compared is not None:  # both windows whole (``read`` is whole), then joined
            now, _ = window(compared.now)
            then, _ = window(compared.then)
            frame = kept_rows(compared.joined(now, then), compared.where)
            palette = _compared_palette(Tintora(page).get, [str(c) for c in frame.columns])
            total = len(frame)
        else:
            frame, total = window(one)
            palette = read_palette(Tintora(page).get, [str(c) for c in frame.columns])
        unplaced = read_unplaced(one, page_sql(connection))
        texts = [compared.now.sql, compared.then.sql] if compared is not None else [one.sql]
        version = held_version(before, dbapi, texts)
        if frames is not None:
            frames.commit(version)
        return ReportResult(frame, palette, total, server, version=version, unplaced=unplaced)
    finally:
        slots.untrack(page.cancel)
        page.close()


def page_sql(connection: sqlalchemy.Connection) -> Callable[[str], pd.DataFrame]:
    """``pandas.read_sql`` of a text on a page's ``connection``, which runs each statement
    on its own."""
    import pandas as pd

    return lambda text: pd.read_sql(text, connection)


async def watched(
    receive: Receive, box: PageBox, call: Callable[[], Awaitable[_Result]]
) -> _Result:
    """``await call()`` while listening on ``receive`` (the request's ASGI receive): on a
    disconnect the page in ``box`` is cancelled, and this raises Cancelled."""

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
        error: Exception | None = None
        try:
            result = await call()
        except Exception as exc:
            error = exc
        group.cancel_scope.cancel()
    page = box.get("page")
    if box.get("departed") or (page is not None and page.cancelled):
        raise Cancelled
    if error is not None:
        raise error
    return result


async def run_report(
    engine: sqlalchemy.Engine,
    checked: CheckedRequest | ComparedRequest,
    receive: Receive,
    slots: ReportSlots,
    read: RowReading,
    policy: ReadPolicy | None = None,
    store: FrameStore | None = None,
) -> ReportResult:
    """Run ``checked`` (a checked report request) on a connection of its own from
    ``engine`` (the pages pass a read-only one), take its rows as ``read`` says, and
    read its colors; Cancelled when ``receive`` (the request's ASGI receive) reports a
    disconnect before the result is complete. With a ``policy``, a standby too far
    behind is refused (StaleStandby) and the result names the server as the policy
    asks. With a ``store``, the data version is read before and after the
    queries (ReportResult.version), and whole results are kept in it and taken from it
    (see result_memory)."""
    box: PageBox = {}
    return await watched(
        receive,
        box,
        lambda: slots.run(_run, engine, checked, slots, box, read, policy, store),
    )
