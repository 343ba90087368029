"""The web host: a page per report, CSV and JSON downloads of the same result.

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
import time
from importlib import resources

import jinja2
import markupsafe
import sqlalchemy
from starlette.applications import Starlette
from starlette.concurrency import run_in_threadpool
from starlette.exceptions import HTTPException
from starlette.middleware import Middleware
from starlette.requests import Request
from starlette.responses import Response
from starlette.routing import Mount, Route
from starlette.staticfiles import StaticFiles
from starlette.templating import Jinja2Templates

from reports.charts import chart_image
from reports.requests import (
    DEFAULT_ROW_CAP,
    PERIODS,
    REPORTS,
    CheckedRequest,
    Ordering,
    RequestError,
    ResultError,
    database_message,
    order_result,
)
from reports.urls import scrubbed

from .downloads import open_download
from .form import ReportForm, page_message
from .guards import SafetyHeadersMiddleware, TokenMiddleware
from .origin import CrossSiteMiddleware, HostCheckMiddleware
from .page_engine import page_engine
from .report_slots import ReportsBusy, ReportSlots
from .running import Cancelled, first_rows, run_report, whole_result
from .screens import SCREENS, install_filter_names
from .startup import token_problem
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


def _sorted(frame, sort: str):
    """``frame`` sorted by the header the page's ``sort`` names ("-" first: descending)."""
    if not sort:
        return frame
    name = sort[1:] if sort.startswith("-") else sort
    if name not in [str(column) for column in frame.columns]:
        raise RequestError(None, f"sort: no result column {name!r}")
    return order_result(frame, [Ordering(name, sort.startswith("-"))])


def _sort_links(form: ReportForm, table, every_row: bool) -> list[tuple[str, str]]:
    """Per column: the query string its header links to (ascending, or descending when
    the table is sorted ascending by it already; all rows still shown when they are)
    and its aria-sort state."""
    links = []
    shown = "&rows=all" if every_row else ""
    for name, _ in table.columns:
        state = (
            "ascending" if form.sort == name else "descending" if form.sort == f"-{name}" else ""
        )
        following = f"-{name}" if state == "ascending" else name
        links.append((form.query_string(sort=following) + shown, state))
    return links


def create_app(
    engine: sqlalchemy.Engine,
    *,
    token: str | None = None,
    database_label: str = "",
    allowed_hosts: tuple[str, ...] | None = LOOPBACK_HOSTS,
    slots: ReportSlots | None = None,
    row_cap: int = DEFAULT_ROW_CAP,
) -> Starlette:
    """The application on ``engine``. With ``token`` every request must carry it (see
    reports.web.guards); ``allowed_hosts`` are the Host headers accepted besides loopback
    addresses (None: any), which keeps pages on a loopback address from being read
    through a hostile DNS name. Requests that pages of other sites make are refused.
    ``slots`` bounds the reports run at once and queued (``app.state.report_slots``;
    its ``cancel_all`` stops them when the host stops). A page, chart or download that
    must hold every row at once holds at most ``row_cap``."""
    from reports.tintora import Tintora

    if token is not None and token_problem(token):
        raise ValueError(token_problem(token))
    install_filter_names(Tintora)
    read_only = page_engine(engine)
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
        return templates.TemplateResponse(request, "index.html", {"current": None})

    def instead(report) -> str:
        return (
            f"download it as CSV or JSON (or use the command: reports {report.name} "
            "--csv FILE), or narrow the dates or filters"
        )

    async def shown_result(request: Request, form: ReportForm, checked: CheckedRequest):
        """The page's rows: the first ones and a count, or every one (up to the cap)
        when all are shown, sorted, or ordered after the query."""
        every_row = request.query_params.get("rows") == "all"
        if every_row or form.sort or checked.result_ordering:
            read = whole_result(row_cap, instead(checked.report))
        else:
            read = first_rows(MAX_ROWS)
        result = await run_report(read_only, checked, request.receive, slots, read)
        if form.sort:  # every row, in a report thread: a big result takes a while
            result.frame = await slots.run(_sorted, result.frame, form.sort)
        return result

    async def charted_result(request: Request, form: ReportForm, checked: CheckedRequest):
        read = whole_result(row_cap, instead(checked.report))
        return await run_report(read_only, checked, request.receive, slots, read)

    async def run(request: Request, report, start=shown_result):
        """The form, the checked request (or None) and the result of the report as
        ``start`` gives it, or the status and one line that say why there is none.
        Cancelled when the browser left before the result was complete."""
        form = ReportForm.from_query(report.name, request.query_params)
        try:
            asked, regrouped = form.request(Tintora)
            # Building the query text takes milliseconds: off the event loop.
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
            "error": failure[1] if failure else None,
            "table": None,
            "downloads": form.query_string(),
            "regrouped": getattr(request.state, "regrouped", []),
        }
        if failure:
            return templates.TemplateResponse(
                request, "report.html", context, status_code=failure[0]
            )
        every_row = request.query_params.get("rows") == "all"
        context["table"] = build_table(
            result.frame, result.palette, None if every_row else MAX_ROWS, result.total_rows
        )
        context["sort_links"] = _sort_links(form, context["table"], every_row)
        context["missing_colors"] = result.palette.missing
        context["seconds"] = time.perf_counter() - started
        return templates.TemplateResponse(request, "report.html", context)

    async def streamed(request: Request, form: ReportForm, checked: CheckedRequest):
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
            sort=functools.partial(_sorted, sort=form.sort) if form.sort else None,
        )

    async def download(request: Request) -> Response:
        report = _report_or_404(request)
        try:
            _, _, response, failure = await run(request, report, streamed)
        except Cancelled:
            return Response(status_code=499)
        if failure:
            return Response(failure[1] + "\n", status_code=failure[0], media_type="text/plain")
        return response

    async def chart(request: Request) -> Response:
        report = _report_or_404(request)
        try:
            _, checked, result, failure = await run(request, report, charted_result)
        except Cancelled:
            return Response(status_code=499)
        if not failure:
            try:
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
        Route("/report/{name}.svg", chart, name="chart"),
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
