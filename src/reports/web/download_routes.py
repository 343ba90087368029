"""``/report/NAME.csv``, ``.json`` and ``.xlsx``: a report's downloads. CSV and JSON of
one window stream every row; a workbook is written a row at a time, holding its place
among the reports until it is written; two windows joined are made whole, from at most
the row cap."""

from __future__ import annotations

import contextlib
import functools
from collections.abc import Awaitable, Callable

from starlette.requests import Request
from starlette.responses import Response
from starlette.routing import Route

from reports.core import ComparedRequest
from reports.core.request.result_about import report_about
from reports.core.request.row_limit import cut_note
from reports.render import workbook
from reports.render.output import format_csv

from .common_responses import json_text, report_or_404
from .downloads import open_download
from .form import ReportForm
from .report_slots import ReportSlots
from .response_reuse import VERSIONS
from .running import Cancelled
from .sorting import sorted_by_header
from .workbook_download import send_workbook, write_frame_workbook, write_result_workbook

__all__ = ["download_routes"]


def download_routes(
    read_only,
    slots: ReportSlots,
    run: Callable[..., Awaitable],
    whole_rows: Callable[..., Awaitable],
    *,
    row_cap: int,
    database_label: str,
    reused: Callable = lambda route: route,
) -> list[Route]:
    """The routes on the pages' engine ``read_only``: ``run(request, report, start,
    admit=False)`` runs the page's request as ``start`` gives it, as ``(form, checked,
    result, failure)``; ``whole_rows`` is the start that reads every row. ``reused``
    wraps the route to reuse its responses (see response_reuse)."""

    async def streamed(request: Request, form: ReportForm, checked):
        kind = request.url.path.rsplit(".", 1)[1]
        dates = f"-{checked.start}-{checked.end}" if checked.report.dates else ""
        name = f"{checked.report.name}{dates}.{kind}"
        return await open_download(
            read_only,
            checked,
            slots,
            kind=kind,
            # raw=1: text cells as they are, for programs rather than spreadsheets.
            formulas=request.query_params.get("raw") == "1",
            cap=row_cap,
            instead=f"narrow the dates or filters, or use the command: reports "
            f"{checked.report.name} --csv FILE",
            headers={"Content-Disposition": f'attachment; filename="{name}"'},
            receive=request.receive,
            sort=functools.partial(sorted_by_header, sort=form.sort) if form.sort else None,
            versions=getattr(request.state, VERSIONS, None),
        )

    async def workbook_start(request: Request, form: ReportForm, checked):
        """The workbook of the report, written a row at a time from its chunks, or from
        the whole result where it must be held whole (a comparison, a sort, an ordering
        after the query)."""
        ordering = [form.order_by.strip()] if form.order_by.strip() else []

        compared = isinstance(checked, ComparedRequest)
        one = checked.now if compared else checked  # a comparison: its window asked for

        def about(rows: int, unplaced=None):
            lines = report_about(
                one.report, one.kwargs, ordering=ordering, database=database_label, rows=rows,
                cut=cut_note(one.report, rows, read_whole=one.read_whole), unplaced=unplaced,
            )  # fmt: skip
            if compared:
                then = ("Compared with", f"{checked.then.start} to {checked.then.end}")
                lines.insert(2, then)  # after the window
                lines += [("Note", checked.note)] if checked.note else []
            return lines

        title = f"reports {checked.report.name}"
        if form.sort or compared or checked.result_ordering:
            result = await whole_rows(request, form, checked)
            about = functools.partial(about, unplaced=result.unplaced)
            return await write_frame_workbook(slots, result.frame, about, title)
        return await write_result_workbook(
            read_only, checked, slots, request.receive, about, title,
            versions=getattr(request.state, VERSIONS, None),
        )  # fmt: skip

    async def download(request: Request) -> Response:
        report = report_or_404(request)
        kind = request.url.path.rsplit(".", 1)[1]
        if kind == "xlsx":
            missing = workbook.missing_library()
            if missing:
                message = (
                    f"the Excel download needs {missing}: pip install 'orvesta-reports[excel]'"
                )
                return Response(message + "\n", status_code=422, media_type="text/plain")
        # CSV and JSON of one window stream every row; a workbook is written a row at a
        # time, holding its place among the reports until it is written; two windows
        # joined are made whole, from at most the row cap.
        compared = bool(request.query_params.get("compare"))
        start = workbook_start if kind == "xlsx" else whole_rows if compared else streamed
        try:
            async with contextlib.AsyncExitStack() as admission:
                # A place once the request is checked (a streamed one takes its own).
                admit = admission if start is not streamed else False
                _, checked, result, failure = await run(request, report, start, admit=admit)
        except Cancelled:
            return Response(status_code=499)
        if failure:
            return Response(failure[1] + "\n", status_code=failure[0], media_type="text/plain")
        dates = f"-{checked.start}-{checked.end}" if report.dates else ""
        headers = {"Content-Disposition": f'attachment; filename="{report.name}{dates}.{kind}"'}
        if start is streamed:
            return result
        if kind == "xlsx":
            return send_workbook(result, headers)
        if kind == "csv":
            # raw=1: text cells as they are, for programs rather than spreadsheets.
            formulas = request.query_params.get("raw") == "1"
            body = await slots.run(functools.partial(format_csv, formulas=formulas), result.frame)
            media = "text/csv; charset=utf-8"
        else:
            body, media = await slots.run(json_text, result.frame), "application/json"
        return Response(body, media_type=media, headers=headers)

    return [
        Route("/report/{name}.csv", reused(download), name="csv"),
        Route("/report/{name}.json", reused(download), name="json"),
        Route("/report/{name}.xlsx", reused(download), name="xlsx"),
    ]
