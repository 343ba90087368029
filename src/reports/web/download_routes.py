"""``/report/NAME.csv``, ``.json`` and ``.xlsx``: a report's downloads. CSV and JSON of
one window stream every row; a workbook is written a row at a time, holding its place
among the reports until it is written; two windows joined are made whole, from at most
the row cap."""

from __future__ import annotations

import contextlib
import functools

from starlette.requests import Request
from starlette.responses import Response, StreamingResponse
from starlette.routing import Route

from reports.core import CheckedRequest
from reports.core.request.result_about import report_about
from reports.core.request.row_limit import cut_note
from reports.render import workbook
from reports.render.output import format_csv

from .common_responses import json_text, report_or_404
from .downloads import open_download
from .host_state import host_state
from .report_run import Asked, run_request, whole_rows
from .response_reuse import reusing
from .running import Cancelled, VersionRecord
from .sorting import sorted_by_header
from .workbook_download import (
    WorkbookFile,
    send_workbook,
    write_frame_workbook,
    write_result_workbook,
)

__all__ = ["download", "download_routes"]


async def _streamed(asked: Asked) -> StreamingResponse:
    """The CSV or JSON download of one window, streamed."""
    request, checked, state = asked.request, asked.checked, asked.state
    assert isinstance(checked, CheckedRequest)  # two windows are joined whole (whole_rows)
    kind = request.url.path.rsplit(".", 1)[1]
    dates = f"-{checked.start}-{checked.end}" if checked.report.dates else ""
    name = f"{checked.report.name}{dates}.{kind}"
    sort = asked.form.sort
    return await open_download(
        state.read_only,
        checked,
        state.slots,
        kind=kind,
        # raw=1: text cells as they are, for programs rather than spreadsheets.
        formulas=request.query_params.get("raw") == "1",
        cap=state.row_cap,
        instead=f"narrow the dates or filters, or use the command: reports "
        f"{checked.report.name} --csv FILE",
        headers={"Content-Disposition": f'attachment; filename="{name}"'},
        receive=request.receive,
        sort=functools.partial(sorted_by_header, sort=sort) if sort else None,
        versions=asked.versions,
    )


async def _workbook(asked: Asked) -> WorkbookFile:
    """The workbook of the report, written a row at a time from its chunks, or from
    the whole result where it must be held whole (a comparison, a sort, an ordering
    after the query)."""
    form, checked, state = asked.form, asked.checked, asked.state
    ordering = [form.order_by.strip()] if form.order_by.strip() else []

    # A comparison: its window asked for.
    compared, one = (checked if checked.compared else None), checked.now

    def about(rows: int, unplaced=None):
        lines = report_about(
            one.report, one.kwargs, ordering=ordering, database=state.database_label, rows=rows,
            cut=cut_note(one.report, rows, read_whole=one.read_whole), unplaced=unplaced,
        )  # fmt: skip
        if compared is not None:
            then = ("Compared with", f"{compared.then.start} to {compared.then.end}")
            lines.insert(2, then)  # after the window
            lines += [("Note", compared.note)] if compared.note else []
        return lines

    title = f"reports {checked.report.name}"
    if form.sort or compared is not None or one.result_ordering:
        result = await whole_rows(asked)
        about = functools.partial(about, unplaced=result.unplaced)
        return await write_frame_workbook(state.slots, result.frame, about, title)
    return await write_result_workbook(
        state.read_only, one, state.slots, asked.request.receive, about, title,
        versions=asked.versions,
    )  # fmt: skip


async def download(request: Request, versions: VersionRecord | None) -> Response:
    """A report's CSV, JSON or Excel download, as the address's extension says; its
    queries' data version recorded in ``versions`` (see response_reuse)."""
    report = report_or_404(request)
    slots = host_state(request).slots
    kind = request.url.path.rsplit(".", 1)[1]
    if kind == "xlsx":
        missing = workbook.missing_library()
        if missing:
            message = f"the Excel download needs {missing}: pip install 'orvesta-reports[excel]'"
            return Response(message + "\n", status_code=422, media_type="text/plain")
    # CSV and JSON of one window stream every row; a workbook is written a row at a
    # time, holding its place among the reports until it is written; two windows
    # joined are made whole, from at most the row cap.
    compared = bool(request.query_params.get("compare"))
    start = _workbook if kind == "xlsx" else whole_rows if compared else _streamed
    try:
        async with contextlib.AsyncExitStack() as admission:
            # A place once the request is checked (a streamed one takes its own).
            admit = admission if start is not _streamed else False
            outcome = await run_request(request, report, start, admit, versions)
    except Cancelled:
        return Response(status_code=499)
    if outcome.failure:
        failure = outcome.failure
        return Response(failure.message + "\n", status_code=failure.status, media_type="text/plain")
    checked = outcome.checked
    assert checked is not None  # without a failure, the request was checked
    dates = f"-{checked.start}-{checked.end}" if report.dates else ""
    headers = {"Content-Disposition": f'attachment; filename="{report.name}{dates}.{kind}"'}
    if start is _streamed:
        return outcome.result
    if kind == "xlsx":
        return send_workbook(outcome.result, headers)
    frame = outcome.result.frame
    if kind == "csv":
        # raw=1: text cells as they are, for programs rather than spreadsheets.
        formulas = request.query_params.get("raw") == "1"
        body = await slots.run(functools.partial(format_csv, formulas=formulas), frame)
        media = "text/csv; charset=utf-8"
    else:
        body, media = await slots.run(json_text, frame), "application/json"
    return Response(body, media_type=media, headers=headers)


def download_routes() -> list[Route]:
    """The download routes, their responses reused where the host keeps them."""
    return [
        Route("/report/{name}.csv", reusing(download), name="csv"),
        Route("/report/{name}.json", reusing(download), name="json"),
        Route("/report/{name}.xlsx", reusing(download), name="xlsx"),
    ]
