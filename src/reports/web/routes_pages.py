"""The index page, a report's page, and the page that says a report or address does not
exist. A report's page is reused while the data is unchanged, where the host keeps
results (see page_cache and kept_pages)."""

from __future__ import annotations

import contextlib
import datetime as dt
import time

import sqlalchemy
from starlette.concurrency import run_in_threadpool
from starlette.exceptions import HTTPException
from starlette.requests import Request
from starlette.responses import Response

from reports.core.request.row_limit import cut_note
from reports.core.request.window import window_notes
from reports.core.shaping.comparison import totals_of

from .common_responses import report_or_404
from .evidence import note_doubts, shown_sql, unrolled_columns, without_counts
from .host_state import HostState, host_state
from .kept_pages import SERVER_SLOT, KeptPage, kept_page
from .page_cache import PageToKeep
from .report_run import run_request
from .running import Cancelled, ReportResult
from .screens import SCREENS
from .sorting import sort_links
from .suggestions import empty_hints
from .table import MAX_ROWS, build_table

__all__ = ["index", "not_found", "report_page"]


async def index(request: Request) -> Response:
    state = host_state(request)
    context = {"current": None, "saved": state.saved}
    return state.templates.TemplateResponse(request, "index.html", context)


async def not_found(request: Request, exc: Exception) -> Response:
    assert isinstance(exc, HTTPException)  # the application's handler of HTTPException
    context = {"current": None, "message": exc.detail, "status": exc.status_code}
    return host_state(request).templates.TemplateResponse(
        request, "error.html", context, status_code=exc.status_code
    )


async def report_page(request: Request) -> Response:
    report = report_or_404(request)
    state = host_state(request)
    pages = state.pages

    async def computed(keep=None, watch=None) -> Response:
        # Computed for others too (see page_cache): told of the browser's departure
        # through ``watch``.
        asking = request if watch is None else Request(request.scope, watch(request.receive))
        # The page holds its place until it is rendered: a page of every row takes
        # as long to make, and as much memory, as its query.
        async with contextlib.AsyncExitStack() as admission:
            return await _answered_page(asking, report, admission, keep)

    async def reused(kept, reading) -> Response:
        return _reused_page(request, kept.value, reading.server)

    try:
        key = None if pages is None else await pages.key(request, report, state.tintora)
        if pages is None or key is None:
            return await computed()
        return await pages.answer(key, reused, computed)
    except Cancelled:
        return Response(status_code=499)  # nobody is listening any more


def _reused_page(request: Request, kept: KeptPage, server) -> Response:
    """A kept page as it is, with the note on the server that answers now."""
    note = b""
    if kept.names_server and server is not None:
        template = host_state(request).templates.get_template("server_note.html")
        note = template.render(server=server).encode()
    return kept.response(request.headers.get("accept-encoding", ""), note)


async def _answered_page(request: Request, report, admission, keep=None) -> Response:
    started = time.perf_counter()
    state = host_state(request)
    outcome = await run_request(request, report, admit=admission)
    checked, result, failure = outcome.checked, outcome.result, outcome.failure
    context = {
        "current": report,
        "report": report,
        "screen": SCREENS[report.name],
        "form": outcome.form,
        "checked": checked,
        "compared": checked if checked is not None and checked.compared else None,
        "error": failure.message if failure else None,
        "table": None,
        "downloads": outcome.form.query_string(),
        "regrouped": outcome.regrouped,
        "hints": [],
        "server": None,
        "unrolled": [],
        "unplaced": None,
        "shown_sql": "",
        "reused_from": None,
    }
    if checked is not None:
        # The command's --sql text: a retrying report's second text and the companion
        # count query, labelled.
        context["shown_sql"] = await run_in_threadpool(shown_sql, checked)
    if failure:
        return state.templates.TemplateResponse(
            request, "report.html", context, status_code=failure.status
        )
    if result.frame.empty:
        try:
            context["hints"] = await state.slots.run(
                empty_hints, state.reading_only, checked, outcome.form
            )
        except (sqlalchemy.exc.SQLAlchemyError, ValueError):
            pass  # the hint is a courtesy; the empty result stands without it
    context["missing_colors"] = result.palette.missing
    context["server"] = result.server
    context["unplaced"] = result.unplaced
    every_row = request.query_params.get("rows") == "all"
    # The table and its HTML grow with the rows: made in a report thread, never on
    # the event loop, which serves every other request meanwhile.
    keeping = keep is not None and result.version is not None
    page, to_keep = await state.slots.run(
        _rendered_page, state, request, context, result, every_row, started, keeping
    )
    if to_keep is not None:
        keep(to_keep, result.version)
    return page


def _page_to_keep(state: HostState, request: Request, context: dict) -> PageToKeep:
    """The page of ``context`` as it is reused (see kept_pages), with its time."""
    computed_at = dt.datetime.now(dt.timezone.utc)
    named = context["server"] is not None
    reused = {
        **context,
        "request": request,
        "reused_from": computed_at,
        "server": SERVER_SLOT if named else None,
    }
    html = state.templates.get_template("report.html").render(reused)
    slot = state.templates.get_template("server_note.html").render(server=SERVER_SLOT)
    kept = kept_page(html, slot if named else None)
    return PageToKeep(kept, kept.nbytes, computed_at)


def _rendered_page(
    state: HostState,
    request: Request,
    context: dict,
    result: ReportResult,
    every_row: bool,
    started: float,
    keeping: bool,
) -> tuple[Response, PageToKeep | None]:
    """The page's response, and what to keep of it (``keeping``), else None."""
    checked = context["checked"]
    # Totals of every row, where the page holds every row (else "show all" has them).
    whole_result_held = result.total_rows == len(result.frame)
    totals = totals_of(checked, result.frame) if whole_result_held else None
    note_doubts(checked, result.frame, result.palette, counted=result.counted)
    with_counts = context["form"].with_counts
    shown = result.frame if with_counts else without_counts(checked, result.frame)
    context["table"] = build_table(
        shown, result.palette, None if every_row else MAX_ROWS, totals, result.total_rows
    )
    context["sort_links"] = sort_links(context["form"], context["table"], every_row)
    context["unrolled"] = unrolled_columns(checked)
    context["cut"] = cut_note(checked.report, result.total_rows, read_whole=checked.read_whole)
    context["window_notes"] = (
        window_notes(checked.start, checked.end, dt.date.today()) if checked.report.dates else []
    )
    context["elapsed_ms"] = f"{(time.perf_counter() - started) * 1000:.0f}"
    response = state.templates.TemplateResponse(request, "report.html", dict(context))
    return response, (_page_to_keep(state, request, context) if keeping else None)
