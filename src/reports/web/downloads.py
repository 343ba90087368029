"""CSV and JSON downloads, streamed: the rows go to the browser a chunk at a time from a
server-side cursor, so that a download of millions of rows takes no more memory than
one of a thousand. A report whose rows are ordered after its query (the order it cannot
take), that carries its counts or is rolled up is read whole instead, up to the row cap.

The download holds its report slot, its thread turns and its connection until the last
chunk is sent, the browser leaves or the host stops; then its query is cancelled on the
server and the connection given back.
"""

from __future__ import annotations

import contextlib
import functools
from collections.abc import AsyncIterator, Callable

import anyio
from starlette.responses import StreamingResponse

from reports.core import CheckedRequest, capped_result, check_table_names, result_chunks
from reports.core.store.result_cache import read_data_version
from reports.render.streamed_output import csv_pieces, json_pieces

from .report_slots import ReportSlots, cancel_in_background
from .running import PageBox, VersionRecord, connected_page, held_version, watched

__all__ = ["open_download"]


class _HostStopping(Exception):
    """The host is stopping: the download ends before its last chunk."""


class _CutOffResponse(StreamingResponse):
    """A streamed response that a stopping host ends without its closing chunk, so that
    the browser sees a broken download rather than a complete-looking part of one."""

    async def stream_response(self, send) -> None:
        try:
            await super().stream_response(send)
        except _HostStopping:
            return  # uvicorn closes the connection of an unfinished response


def _pieces(kind: str, frames, formulas: bool):
    if kind == "csv":
        return csv_pieces(frames, formulas=formulas)
    return json_pieces(frames)


def _opened(
    engine,
    checked: CheckedRequest,
    slots: ReportSlots,
    box: PageBox,
    cap,
    instead,
    sort,
    versions: VersionRecord | None,
):
    """In a report thread: the connection, its page and the result's chunks (or the
    whole result, for a report ordered after its query or a sorted page), with the exit
    stack that gives them back and what reads whether the data version held (None where
    ``versions`` is None)."""
    check_table_names(checked, engine)
    stack = contextlib.ExitStack()
    try:
        connection, page = connected_page(engine, slots, box)
        box["stack"] = stack  # given back by the caller if the browser left meanwhile
        stack.callback(page.close)
        stack.callback(slots.untrack, page.cancel)
        held = None
        if versions is not None:
            dbapi = connection.connection.dbapi_connection
            before = read_data_version(dbapi)
            # Read again once the last chunk is sent, before the connection goes back.
            held = functools.partial(held_version, before, dbapi)
        if checked.result_ordering or sort is not None or checked.counts:
            frame, _ = capped_result(checked, connection, cap, instead)
            return stack, iter([frame if sort is None else sort(frame)]), held
        result = stack.enter_context(result_chunks(checked, connection))
        return stack, result.chunks, held
    except BaseException:
        stack.close()
        raise


async def open_download(
    engine,
    checked: CheckedRequest,
    slots: ReportSlots,
    *,
    kind: str,
    formulas: bool,
    cap: int,
    instead: str,
    headers: dict,
    receive,
    sort: Callable | None = None,
    versions: VersionRecord | None = None,
) -> StreamingResponse:
    """The streamed response of ``checked`` as ``kind`` (csv or json). The query runs
    and its first chunk is read before this returns, so that a query that fails (or a
    slot that cannot be had: ReportsBusy; a browser that left: Cancelled) raises here,
    before any byte is sent. ``sort``: how to sort the whole result (a sorted page's
    download), or None. ``versions``: where to record the data version the queries read,
    once the last chunk is sent (see response_reuse); None: not read."""
    admission = contextlib.AsyncExitStack()
    await admission.enter_async_context(slots.admitted())
    box: PageBox = {}
    try:
        stack, frames, held = await watched(
            receive,
            box,
            lambda: slots.run(_opened, engine, checked, slots, box, cap, instead, sort, versions),
        )
    except BaseException:
        with anyio.CancelScope(shield=True):
            if "stack" in box:
                await slots.run(box["stack"].close)
            await admission.aclose()
        raise
    pieces = _pieces(kind, frames, formulas)

    async def body() -> AsyncIterator[str]:
        finished = False
        try:
            while True:
                # Between two fetches no statement runs for a cancel to stop: a host
                # that is stopping ends the download here.
                if slots.closing:
                    raise _HostStopping
                try:
                    piece = await slots.run(next, pieces, None)
                except Exception:
                    # A stopping host cancels the statements still running: a fetch
                    # it cut short ends the download as a stop, not as a failure.
                    if slots.closing:
                        raise _HostStopping from None
                    raise
                if piece is None:
                    if versions is not None:
                        versions.version = await slots.run(held)
                    finished = True
                    return
                yield piece
        finally:
            if not finished:  # the browser left, or a chunk failed: stop the query
                page = box.get("page")
                if page is not None:
                    cancel_in_background(page.cancel)
            with anyio.CancelScope(shield=True):
                await slots.run(stack.close)
                await admission.aclose()

    media = "text/csv; charset=utf-8" if kind == "csv" else "application/json"
    return _CutOffResponse(body(), media_type=media, headers=headers)
