"""The web host: a page per report, CSV, JSON and Excel downloads of the same result.

    app = create_app(engine, database_label="warehouse")
    uvicorn.run(app, host="127.0.0.1", port=8000)

Every page runs its report on a read-only connection. A form that the report-request
core refuses comes back with its message in one line, naming the form's field, and the
form as sent; a query that fails in the database shows the database's message; nothing
shows a traceback. Sorting by a column header is done here, over all rows, and kept in
the URL (``sort=-CLTV $``).
"""

from __future__ import annotations

import contextlib
import functools
import time
from collections.abc import Callable, Sequence
from importlib import resources

import jinja2
import sqlalchemy
from starlette.applications import Starlette
from starlette.concurrency import run_in_threadpool
from starlette.exceptions import HTTPException
from starlette.requests import Request
from starlette.responses import Response
from starlette.routing import Mount, Route
from starlette.staticfiles import StaticFiles
from starlette.templating import Jinja2Templates

from reports.database.replicas import ReadPolicy, StaleStandby
from reports.render import workbook
from reports.render.output import format_csv
from reports.requests import (
    DEFAULT_ROW_CAP,
    PERIODS,
    REPORTS,
    ComparedRequest,
    RequestError,
    TooManyRows,
)
from reports.requests.about import report_about
from reports.requests.denominators import count_columns
from reports.requests.totals import result_totals

from .bad_values import bad_value_message, undecodable_field
from .chart_route import chart_route
from .downloads import open_download
from .evidence import (
    counted_request,
    note_doubts,
    shown_sql,
    unrolled_columns,
    without_counts,
)
from .form import ReportForm, page_message, period_label
from .page_answers import (
    busy,
    first_line,
    guard_middleware,
    json_text,
    query_failed,
    report_or_404,
)
from .page_engine import page_engine
from .report_slots import ReportsBusy, ReportSlots
from .running import Cancelled, first_rows, run_report, whole_result
from .saved import SavedLink
from .screens import SCREENS, install_filter_names
from .sorting import sort_links, sorted_by_header
from .startup import token_problem
from .suggestions import empty_hints
from .table import MAX_ROWS, build_table
from .values_route import suggestion_slots, values_route
from .workbook_download import send_workbook, write_frame_workbook, write_result_workbook

#: Rows a page reads whole to count the orders behind its ratios.
COUNTED_PAGE_ROWS = 20_000

__all__ = ["LOOPBACK_HOSTS", "create_app"]

LOOPBACK_HOSTS = ("127.0.0.1", "localhost", "::1")

_PACKAGE = resources.files(__package__)


def create_app(
    engine: sqlalchemy.Engine,
    *,
    token: str | None = None,
    database_label: str = "",
    allowed_hosts: tuple[str, ...] | None = LOOPBACK_HOSTS,
    saved: Sequence[SavedLink] = (),
    read_policy: ReadPolicy | None = None,
    slots: ReportSlots | None = None,
    row_cap: int = DEFAULT_ROW_CAP,
) -> Starlette:
    """The application on ``engine``. With ``token`` every request must carry it (see
    reports.web.guards); ``allowed_hosts`` are the Host headers accepted besides loopback
    addresses (None: any), which keeps pages on a loopback address from being read
    through a hostile DNS name. Requests that pages of other sites make are refused.
    ``saved`` are the saved reports the index page links to. ``read_policy``: how far
    behind a standby may be, and whether pages name the server that answered (see
    reports.database.replicas); None for a sample warehouse. ``slots`` bounds the reports run at
    once and queued (``app.state.report_slots``; its ``cancel_all`` stops them when the
    host stops). A page, chart or download that must hold every row at once holds at
    most ``row_cap``."""
    from reports.tintora import Tintora

    if token is not None and token_problem(token):
        raise ValueError(token_problem(token))
    install_filter_names(Tintora)
    read_only = page_engine(engine)
    # Suggestions and hints read in one transaction each (with savepoints), read-only.
    reading_only = engine.execution_options(postgresql_readonly=True)
    slots = slots or ReportSlots()
    # Every template is HTML: escape every value, whatever its file name.
    # A name the templates use that the context lacks is an error, not an empty text.
    environment = jinja2.Environment(
        loader=jinja2.FileSystemLoader(str(_PACKAGE / "templates")),
        autoescape=True,
        undefined=jinja2.StrictUndefined,
    )
    templates = Jinja2Templates(env=environment)
    templates.env.globals.update(
        reports=REPORTS, periods=PERIODS, database_label=database_label, period_label=period_label
    )

    async def index(request: Request) -> Response:
        context = {"current": None, "saved": saved}
        return templates.TemplateResponse(request, "index.html", context)

    def instead(report) -> str:
        return (
            f"download it as CSV or JSON (or use the command: reports {report.name} "
            "--csv FILE), or narrow the dates or filters"
        )

    def whole(checked) -> Callable:
        return whole_result(row_cap, instead(checked.report))

    async def shown_result(request: Request, form: ReportForm, checked):
        """The page's rows: the first ones and a count, or every one (up to the cap)
        when all are shown, sorted, ordered after the query, kept by conditions (which a
        count on the server cannot apply), or two windows joined."""
        every_row = request.query_params.get("rows") == "all"
        compared = isinstance(checked, ComparedRequest)
        asked, checked = checked, counted_request(checked)
        if (
            every_row
            or form.sort
            or compared
            or checked.result_ordering
            or checked.rollup
            or form.where.strip()
        ):
            read = whole(checked)
        elif count_columns(checked.report.name):
            # The orders behind the ratios join every row: read whole while that is
            # cheap; a larger result shows its first rows with its ratios uncolored.
            read = whole_result(min(row_cap, COUNTED_PAGE_ROWS), "")
        else:
            read = first_rows(MAX_ROWS)
        try:
            result = await run_report(read_only, checked, request.receive, slots, read, read_policy)
        except TooManyRows:
            result = await run_report(
                read_only, asked, request.receive, slots, first_rows(MAX_ROWS), read_policy
            )
            result.counted = False
        if form.sort:  # every row, in a report thread: a big result takes a while
            result.frame = await slots.run(sorted_by_header, result.frame, form.sort)
        return result

    async def whole_rows(request: Request, form: ReportForm, checked):
        """Every row (up to the cap): for a chart, a workbook, or a comparison's download."""
        # A chart and a workbook are read; a CSV or JSON download keeps the values.
        for_reading = request.url.path.rsplit(".", 1)[-1] in ("svg", "xlsx")
        counted = counted_request(checked, blank=for_reading)
        result = await run_report(
            read_only, counted, request.receive, slots, whole(counted), read_policy
        )
        if not form.with_counts:
            result.frame = without_counts(checked, result.frame)
        if form.sort:
            result.frame = await slots.run(sorted_by_header, result.frame, form.sort)
        return result

    async def run(request: Request, report, start=shown_result, admit=True):
        """The form, the checked request (or None) and the result of the report as
        ``start`` gives it, or the status and one line that say why there is none.
        Cancelled when the browser left before the result was complete. ``admit``:
        take a place among the reports (False: the caller holds one)."""
        form = ReportForm.from_query(report.name, request.query_params)
        undecodable = undecodable_field(request.scope.get("query_string", b""))
        if undecodable:
            return form, None, None, (400, f"{undecodable}: the value is not UTF-8 text")
        try:
            asked, regrouped = form.request(Tintora)
            # Building the query text takes milliseconds: off the event loop.
            if form.compare and report.dates:
                checked = await run_in_threadpool(ComparedRequest.of, asked, form.compare)
            else:
                checked = await run_in_threadpool(asked.check)
        except RequestError as exc:
            return form, None, None, (400, page_message(exc))
        request.state.regrouped = regrouped
        try:
            if not admit:
                result = await start(request, form, checked)
            else:
                async with slots.admitted():
                    result = await start(request, form, checked)
        except (Cancelled, ReportsBusy):
            raise
        except workbook.WorkbookError as exc:
            return form, checked, None, (422, f"cannot write the workbook: {exc}")
        except StaleStandby as exc:  # the next page may reach another server
            return form, checked, None, (503, str(exc))
        except RequestError as exc:  # a column the report's table lacks
            return form, checked, None, (400, page_message(exc))
        except sqlalchemy.exc.DBAPIError as exc:
            refused = bad_value_message(exc, form)
            if refused:
                return form, checked, None, (400, refused)
            return form, checked, None, (502, query_failed(exc, checked))
        except Exception as exc:
            message = f"the report failed: {type(exc).__name__}: {first_line(exc)}"
            return form, checked, None, (500, message)
        return form, checked, result, None

    async def report_page(request: Request) -> Response:
        report = report_or_404(request)
        try:
            # The page holds its place until it is rendered: a page of every row takes
            # as long to make, and as much memory, as its query.
            async with slots.admitted():
                return await answered_page(request, report)
        except Cancelled:
            return Response(status_code=499)  # nobody is listening any more

    async def answered_page(request: Request, report) -> Response:
        started = time.perf_counter()
        form, checked, result, failure = await run(request, report, admit=False)
        context = {
            "current": report,
            "report": report,
            "screen": SCREENS[report.name],
            "form": form,
            "checked": checked,
            "compared": checked if isinstance(checked, ComparedRequest) else None,
            "error": failure[1] if failure else None,
            "table": None,
            "downloads": form.query_string(),
            "regrouped": getattr(request.state, "regrouped", []),
            "hints": [],
            "server": None,
            "unrolled": [],
            "shown_sql": "",
        }
        if checked is not None:
            # The command's --sql text: a retrying report's second text and the companion
            # count query, labelled.
            context["shown_sql"] = await run_in_threadpool(shown_sql, checked)
        if failure:
            return templates.TemplateResponse(
                request, "report.html", context, status_code=failure[0]
            )
        if result.frame.empty:
            try:
                context["hints"] = await slots.run(empty_hints, reading_only, checked, form)
            except (sqlalchemy.exc.SQLAlchemyError, ValueError):
                pass  # the hint is a courtesy; the empty result stands without it
        context["missing_colors"] = result.palette.missing
        context["server"] = result.server
        every_row = request.query_params.get("rows") == "all"
        # The table and its HTML grow with the rows: made in a report thread, never on
        # the event loop, which serves every other request meanwhile.
        return await slots.run(rendered_page, request, context, result, every_row, started)

    def rendered_page(request: Request, context: dict, result, every_row: bool, started):
        checked = context["checked"]
        # Totals of every row, where the page holds every row (else "show all" has them).
        whole_result_held = result.total_rows == len(result.frame)
        totals = (
            result_totals(checked.report.name, result.frame, checked.labels)
            if whole_result_held
            else None
        )
        note_doubts(checked, result.frame, result.palette, counted=result.counted)
        with_counts = context["form"].with_counts
        shown = result.frame if with_counts else without_counts(checked, result.frame)
        context["table"] = build_table(
            shown, result.palette, None if every_row else MAX_ROWS, totals, result.total_rows
        )
        context["sort_links"] = sort_links(context["form"], context["table"], every_row)
        context["unrolled"] = unrolled_columns(checked)
        context["seconds"] = time.perf_counter() - started
        return templates.TemplateResponse(request, "report.html", context)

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
        )

    async def workbook_start(request: Request, form: ReportForm, checked):
        """The workbook of the report, written a row at a time from its chunks, or from
        the whole result where it must be held whole (a comparison, a sort, an ordering
        after the query)."""
        ordering = [form.order_by.strip()] if form.order_by.strip() else []

        def about(rows: int):
            return report_about(
                checked.report, checked.kwargs, ordering=ordering, database=database_label,
                rows=rows,
            )  # fmt: skip

        title = f"reports {checked.report.name}"
        compared = isinstance(checked, ComparedRequest)
        if form.sort or compared or checked.result_ordering:
            result = await whole_rows(request, form, checked)
            return await write_frame_workbook(slots, result.frame, about, title)
        return await write_result_workbook(read_only, checked, slots, request.receive, about, title)

    async def download(request: Request) -> Response:
        report = report_or_404(request)
        kind = request.url.path.rsplit(".", 1)[1]
        if kind == "xlsx":
            missing = workbook.missing_library()
            if missing:
                message = f"the Excel download needs {missing}: pip install 'reports[excel]'"
                return Response(message + "\n", status_code=422, media_type="text/plain")
        # CSV and JSON of one window stream every row; a workbook is written a row at a
        # time, holding its place among the reports until it is written; two windows
        # joined are made whole, from at most the row cap.
        compared = bool(request.query_params.get("compare"))
        start = workbook_start if kind == "xlsx" else whole_rows if compared else streamed
        try:
            async with contextlib.AsyncExitStack() as admission:
                if start is not streamed:
                    await admission.enter_async_context(slots.admitted())
                form, checked, result, failure = await run(request, report, start, admit=False)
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

    async def not_found(request: Request, exc: HTTPException) -> Response:
        context = {"current": None, "message": exc.detail, "status": exc.status_code}
        return templates.TemplateResponse(
            request, "error.html", context, status_code=exc.status_code
        )

    middleware = guard_middleware(allowed_hosts, token)
    routes = [
        Route("/", index),
        # Before the page route, whose {name} would take "approval.csv" whole.
        Route("/report/{name}.csv", download, name="csv"),
        Route("/report/{name}.json", download, name="json"),
        Route("/report/{name}.xlsx", download, name="xlsx"),
        Route(
            "/report/{name}.svg",
            chart_route(slots, functools.partial(run, start=whole_rows), report_or_404),
            name="chart",
        ),
        Route(
            "/report/{name}/values.json",
            values_route(reading_only, suggestion_slots(), Tintora),
            name="values",
        ),
        Route("/report/{name}", report_page),
        Mount("/static", StaticFiles(directory=str(_PACKAGE / "static")), name="static"),
    ]
    app = Starlette(
        routes=routes,
        middleware=middleware,
        exception_handlers={HTTPException: not_found, ReportsBusy: busy},
    )
    app.state.report_slots = slots
    return app
