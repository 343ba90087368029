"""The Excel download: the workbook is written a row at a time as the result's chunks
come from a server-side cursor (XlsxWriter's constant-memory mode keeps the rows in a
temporary file, not in memory), in a report thread, while the request holds its place
among the reports; the file is then sent from disk. So six workbooks of a million rows
take no more memory than six of a thousand.

A report whose rows are ordered after its query, a sorted page's download and a
comparison are read whole first, up to the row cap, as their pages are.

The file is removed as soon as it is open for sending: nothing is left behind, whether
the browser reads it to its end, leaves half-way, or the host stops.
"""

from __future__ import annotations

import contextlib
import functools
import tempfile
from collections.abc import AsyncIterator, Callable

import anyio.to_thread
from starlette.responses import StreamingResponse

from reports.core import CheckedRequest, check_table_names, result_chunks
from reports.core.store.result_cache import read_data_version
from reports.render.workbook import XLSX_MEDIA_TYPE, write_workbook

from ..core.evidence.unplaced_orders import read_unplaced
from .report_slots import ReportSlots
from .running import PageBox, VersionRecord, connected_page, held_version, page_sql, watched

__all__ = ["WorkbookFile", "send_workbook", "write_frame_workbook", "write_result_workbook"]

#: Bytes read from the workbook's file and sent at a time.
_SEND_BYTES = 1 << 16


class WorkbookFile:
    """A written workbook, open for reading and already unlinked."""

    def __init__(self, file, size: int):
        self.file = file
        self.size = size


def _written(frames, about: Callable, title: str) -> WorkbookFile:
    """``frames`` written as a workbook in a temporary file, which is unlinked at once."""
    file = tempfile.TemporaryFile(prefix="reports-", suffix=".xlsx")
    try:
        write_workbook(file, frames, about, title=title)
        size = file.tell()
        file.seek(0)
    except BaseException:
        file.close()
        raise
    return WorkbookFile(file, size)


def _write_chunks(
    engine, checked: CheckedRequest, slots, box, about, title, versions
) -> WorkbookFile:
    check_table_names(checked, engine)
    connection, page = connected_page(engine, slots, box)
    dbapi = connection.connection.dbapi_connection
    try:
        before = read_data_version(dbapi) if versions is not None else None
        # Counted first: the About sheet is written with the first rows.
        unplaced = read_unplaced(checked, page_sql(connection))
        with result_chunks(checked, connection) as result:
            written = _written(result.chunks, functools.partial(about, unplaced=unplaced), title)
        if versions is not None:
            versions.version = held_version(before, dbapi)
        return written
    finally:
        slots.untrack(page.cancel)
        page.close()


async def write_result_workbook(
    engine,
    checked: CheckedRequest,
    slots: ReportSlots,
    receive,
    about,
    title: str,
    versions: VersionRecord | None = None,
) -> WorkbookFile:
    """The workbook of ``checked`` read in chunks on a connection of its own; Cancelled
    (and the query cancelled) when the browser leaves first. ``about(rows, unplaced=)``
    gives the About sheet's lines. ``versions``: where to record
    the data version the queries read (see response_reuse); None: not read."""
    box: PageBox = {}
    return await watched(
        receive,
        box,
        lambda: slots.run(_write_chunks, engine, checked, slots, box, about, title, versions),
    )


async def write_frame_workbook(slots: ReportSlots, frame, about, title: str) -> WorkbookFile:
    """The workbook of a result held whole (at most the row cap)."""
    return await slots.run(_written, [frame], about, title)


def send_workbook(written: WorkbookFile, headers: dict) -> StreamingResponse:
    """The response that sends ``written`` and closes it, however the sending ends."""

    async def body() -> AsyncIterator[bytes]:
        try:
            while piece := await anyio.to_thread.run_sync(written.file.read, _SEND_BYTES):
                yield piece
        finally:
            with contextlib.suppress(OSError):
                written.file.close()

    headers = {**headers, "Content-Length": str(written.size)}
    return StreamingResponse(body(), media_type=XLSX_MEDIA_TYPE, headers=headers)
