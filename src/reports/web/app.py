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

import functools
import json
import time
from collections.abc import Callable, Sequence
from importlib import resources

import jinja2
import markupsafe
import sqlalchemy
from starlette.applications import Starlette
from starlette.concurrency import run_in_threadpool
from starlette.exceptions import HTTPException
from starlette.middleware import Middleware
from starlette.requests import Request
from starlette.responses import JSONResponse, Response
from starlette.routing import Mount, Route
from starlette.staticfiles import StaticFiles
from starlette.templating import Jinja2Templates

from reports.database.replicas import ReadPolicy, StaleStandby
from reports.database.urls import scrubbed
from reports.render import workbook
from reports.render.charts import chart_image
from reports.render.compare_chart import comparison_chart_image
from reports.render.output import format_csv, frame_records
from reports.requests import (
    DEFAULT_ROW_CAP,
    PERIODS,
    REPORTS,
    CheckedRequest,
    ComparedRequest,
    ReportRequest,
    RequestError,
    ResultError,
    database_message,
)
from reports.requests.about import report_about
from reports.requests.result_cache import ResultCache
from reports.requests.totals import result_totals

from .downloads import open_download
from .form import ReportForm, page_message
from .guards import SafetyHeadersMiddleware, TokenMiddleware
from .origin import CrossSiteMiddleware, HostCheckMiddleware
from .page_engine import page_engine
from .report_slots import ReportsBusy, ReportSlots
from .result_reuse import ReusedReading, table_bytes
from .running import Cancelled, first_rows, run_report, whole_result
from .saved import SavedLink
from .screens import SCREENS, install_filter_names
from .sorting import sort_links, sorted_by_header
from .startup import token_problem
from .suggestions import empty_hints, suggestions
from .table import MAX_ROWS, build_table

__all__ = ["LOOPBACK_HOSTS", "create_app"]

LOOPBACK_HOSTS = ("127.0.0.1", "localhost", "::1")

_PACKAGE = resources.files(__package__)


def _first_line(exc: BaseException) -> str:
    text = scrubbed(str(exc)).strip()
    return text.splitlines()[0] if text else type(exc).__name__


def _report_or_404(request: Request):
    name = request.path_params["name"]
    if name not in REPORTS:
        raise HTTPException(404, f"no report {name!r}")
    return REPORTS[name]


def _query_failed(exc: BaseException, checked: CheckedRequest) -> str:
    """One line for a failed query: the database's own message, with where the columns
    come from when a column is unknown."""
    message = database_message(exc)
    orig = getattr(exc, "orig", None)
    if getattr(orig, "pgcode", None) == "42703" and checked.report.columns_hint:
        message += f" ({checked.report.columns_hint})"
    return f"the query failed: {message}"


def _json_text(frame) -> str:
    return json.dumps(frame_records(frame), indent=2, ensure_ascii=False) + "\n"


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
    result_cache: ResultCache | None = None,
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
    most ``row_cap``. With ``result_cache`` every page, chart and download of one
    request reuses its result while the data is unchanged (see result_reuse)."""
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
    templates.env.globals.update(reports=REPORTS, periods=PERIODS, database_label=database_label)

    async def index(request: Request) -> Response:
        context = {"current": None, "saved": saved}
        return templates.TemplateResponse(request, "index.html", context)

    def instead(report) -> str:
        return (
            f"download it as CSV or JSON (or use the command: reports {report.name} "
            "--csv FILE), or narrow the dates or filters"
        )

    def whole(checked) -> Callable:
        return reused(whole_result(row_cap, instead(checked.report)))

    def reused(read: Callable, shown: int | None = None) -> Callable:
        if result_cache is None:
            return read
        return ReusedReading(result_cache, read, row_cap, shown)

    async def shown_result(request: Request, form: ReportForm, checked):
        """The page's rows: the first ones and a count, or every one (up to the cap)
        when all are shown, sorted, ordered after the query, or two windows joined."""
        every_row = request.query_params.get("rows") == "all"
        compared = isinstance(checked, ComparedRequest)
        if every_row or form.sort or compared or checked.result_ordering:
            read = whole(checked)
        else:
            read = reused(first_rows(MAX_ROWS), MAX_ROWS)
        result = await run_report(read_only, checked, request.receive, slots, read, read_policy)
        if form.sort:  # every row, in a report thread: a big result takes a while
            result.frame = await slots.run(sorted_by_header, result.frame, form.sort)
        return result

    async def whole_rows(request: Request, form: ReportForm, checked):
        """Every row (up to the cap): for a chart, a workbook, or a comparison's download."""
        result = await run_report(
            read_only, checked, request.receive, slots, whole(checked), read_policy
        )
        if form.sort:
            result.frame = await slots.run(sorted_by_header, result.frame, form.sort)
        return result

    async def run(request: Request, report, start=shown_result):
        """The form, the checked request (or None) and the result of the report as
        ``start`` gives it, or the status and one line that say why there is none.
        Cancelled when the browser left before the result was complete."""
        form = ReportForm.from_query(report.name, request.query_params)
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
            if start is streamed:
                result = await start(request, form, checked)
            else:
                async with slots.admitted():
                    result = await start(request, form, checked)
        except (Cancelled, ReportsBusy):
            raise
        except StaleStandby as exc:  # the next page may reach another server
            return form, checked, None, (503, str(exc))
        except RequestError as exc:  # a column the report's table lacks
            return form, checked, None, (400, page_message(exc))
        except sqlalchemy.exc.DBAPIError as exc:
            return form, checked, None, (502, _query_failed(exc, checked))
        except Exception as exc:
            message = f"the report failed: {type(exc).__name__}: {_first_line(exc)}"
            return form, checked, None, (500, message)
        return form, checked, result, None

    async def report_page(request: Request) -> Response:
        report = _report_or_404(request)
        started = time.perf_counter()
        try:
            form, checked, result, failure = await run(request, report)
        except Cancelled:
            return Response(status_code=499)  # nobody is listening any more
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
            "reused_from": None,
        }
        if failure:
            return templates.TemplateResponse(
                request, "report.html", context, status_code=failure[0]
            )
        every_row = request.query_params.get("rows") == "all"

        def table_parts():
            # Totals of every row, where the page holds every row (else "show all" has them).
            whole_result_held = result.total_rows == len(result.frame)
            totals = (
                result_totals(report.name, result.frame, checked.labels)
                if whole_result_held
                else None
            )
            rows = None if every_row else MAX_ROWS
            table = build_table(result.frame, result.palette, rows, totals, result.total_rows)
            return table, sort_links(form, table, every_row)

        if result.kept is not None:  # made once per kept result and page
            context["table"], context["sort_links"] = result_cache.made_of(
                result.kept, ("page", str(request.query_params)), table_parts, table_bytes
            )
        else:
            context["table"], context["sort_links"] = table_parts()
        if result.frame.empty:
            try:
                context["hints"] = await run_in_threadpool(empty_hints, reading_only, checked)
            except (sqlalchemy.exc.SQLAlchemyError, ValueError):
                pass  # the hint is a courtesy; the empty result stands without it
        context["missing_colors"] = result.palette.missing
        context["seconds"] = time.perf_counter() - started
        context["server"] = result.server
        context["reused_from"] = result.reused_from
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
            reuse=result_cache and ReusedReading(result_cache, None, row_cap),
        )

    async def download(request: Request) -> Response:
        report = _report_or_404(request)
        kind = request.url.path.rsplit(".", 1)[1]
        # CSV and JSON of one window stream every row; a workbook or two windows joined
        # are made whole, from at most the row cap.
        whole_download = kind == "xlsx" or bool(request.query_params.get("compare"))
        try:
            form, checked, result, failure = await run(
                request, report, whole_rows if whole_download else streamed
            )
        except Cancelled:
            return Response(status_code=499)
        if failure:
            return Response(failure[1] + "\n", status_code=failure[0], media_type="text/plain")
        if not whole_download:
            return result
        if kind == "csv":
            # raw=1: text cells as they are, for programs rather than spreadsheets.
            formulas = request.query_params.get("raw") == "1"
            body = format_csv(result.frame, formulas=formulas)
            media = "text/csv; charset=utf-8"
        elif kind == "xlsx":
            missing = workbook.missing_library()
            if missing:
                message = f"the Excel download needs {missing}: pip install 'reports[excel]'"
                return Response(message + "\n", status_code=422, media_type="text/plain")
            about = report_about(
                report,
                checked.kwargs,
                ordering=[form.order_by.strip()] if form.order_by.strip() else [],
                database=database_label,
                rows=len(result.frame),
            )
            try:
                body = await run_in_threadpool(
                    workbook.workbook_bytes, result.frame, about, title=f"reports {report.name}"
                )
            except workbook.WorkbookError as exc:
                message = f"cannot write the workbook: {exc}"
                return Response(message + "\n", status_code=422, media_type="text/plain")
            media = workbook.XLSX_MEDIA_TYPE
        else:
            body, media = _json_text(result.frame), "application/json"
        dates = f"-{checked.start}-{checked.end}" if report.dates else ""
        headers = {"Content-Disposition": f'attachment; filename="{report.name}{dates}.{kind}"'}
        return Response(body, media_type=media, headers=headers)

    async def chart(request: Request) -> Response:
        report = _report_or_404(request)
        try:
            _, checked, result, failure = await run(request, report, whole_rows)
        except Cancelled:
            return Response(status_code=499)
        if not failure:
            try:
                if isinstance(checked, ComparedRequest):
                    svg = await run_in_threadpool(comparison_chart_image, checked, result.frame)
                    return Response(svg, media_type="image/svg+xml")
                svg = await run_in_threadpool(
                    chart_image,
                    checked.report,
                    result.frame,
                    checked.labels,
                    checked.kwargs["reporting_query"],
                )
                return Response(svg, media_type="image/svg+xml")
            except ResultError as exc:
                failure = (422, str(exc))
        # An image that says why there is no chart, where the chart would be.
        text = markupsafe.escape(failure[1])
        svg = (
            '<svg xmlns="http://www.w3.org/2000/svg" width="640" height="32">'
            f'<text x="4" y="20" font-family="sans-serif" font-size="13">{text}</text></svg>'
        )
        return Response(svg, status_code=failure[0], media_type="image/svg+xml")

    async def values(request: Request) -> Response:
        """Suggestions for a filter box: ?column= (a screen's filter name or a column)
        with the form's dates and an optional like=, as JSON [{"value", "rows"}]."""
        report = _report_or_404(request)
        params = request.query_params
        name = params.get("column", "").strip()
        if not name:
            return JSONResponse({"error": "name a column"}, status_code=400)
        column = str(next(iter(Tintora.name_map({name: ""}))))
        try:
            checked = await run_in_threadpool(
                ReportRequest(
                    report.name,
                    start=params.get("start", ""),
                    end=params.get("end", ""),
                    period=params.get("period", ""),
                ).check
            )
            dates = (checked.start, checked.end) if report.dates else None
            found = await run_in_threadpool(
                suggestions, reading_only, report, column, dates, params.get("like") or None
            )
        except RequestError as exc:
            return JSONResponse({"error": page_message(exc)}, status_code=400)
        except sqlalchemy.exc.DBAPIError as exc:
            return JSONResponse({"error": database_message(exc)}, status_code=502)
        except ValueError as exc:  # not a column the report filters on
            return JSONResponse({"error": str(exc)}, status_code=400)
        return JSONResponse(found)

    async def busy(request: Request, exc: Exception) -> Response:
        # At once, without waiting for a turn: the client tries again later.
        return Response(
            "Too many reports are running; try again in a few seconds.\n",
            status_code=503,
            media_type="text/plain",
            headers={"Retry-After": str(ReportsBusy.retry_after)},
        )

    async def not_found(request: Request, exc: HTTPException) -> Response:
        context = {"current": None, "message": exc.detail, "status": exc.status_code}
        return templates.TemplateResponse(
            request, "error.html", context, status_code=exc.status_code
        )

    middleware = [Middleware(SafetyHeadersMiddleware)]
    if allowed_hosts is not None:
        middleware.append(Middleware(HostCheckMiddleware, allowed=tuple(allowed_hosts)))
    middleware.append(Middleware(CrossSiteMiddleware))
    if token is not None:
        middleware.append(Middleware(TokenMiddleware, token=token))
    routes = [
        Route("/", index),
        # Before the page route, whose {name} would take "approval.csv" whole.
        Route("/report/{name}.csv", download, name="csv"),
        Route("/report/{name}.json", download, name="json"),
        Route("/report/{name}.xlsx", download, name="xlsx"),
        Route("/report/{name}.svg", chart, name="chart"),
        Route("/report/{name}/values.json", values, name="values"),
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
