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
import datetime as dt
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

from reports.core import (
    DEFAULT_ROW_CAP,
    PERIODS,
    REPORTS,
    ComparedRequest,
    RequestError,
    TooManyRows,
)
from reports.core.evidence.denominators import count_columns
from reports.core.request.row_limit import cut_note
from reports.core.request.window import window_notes
from reports.core.shaping.comparison import totals_of
from reports.core.store.result_cache import ResultCache
from reports.database.engines import page_engine, read_only_engine
from reports.database.replicas import ReadPolicy, StaleStandby
from reports.render import workbook

from .bad_values import bad_value_message, undecodable_field
from .chart_route import chart_route
from .common_responses import (
    busy,
    first_line,
    guard_middleware,
    query_failed,
    report_or_404,
)
from .download_routes import download_routes
from .evidence import (
    counted_request,
    note_doubts,
    shown_sql,
    unrolled_columns,
    without_counts,
)
from .explanations import explained
from .form import ReportForm, page_message, period_label
from .kept_pages import SERVER_SLOT, kept_page
from .links import install_links
from .morning import morning_page
from .page_cache import PageCache, PageToKeep
from .report_slots import ReportsBusy, ReportSlots
from .response_reuse import VERSIONS, reusing
from .running import Cancelled, first_rows, run_report, whole_result
from .saved import SavedLink
from .screens import SCREENS, install_filter_names
from .sorting import sort_links, sorted_by_header
from .startup import token_problem
from .suggestions import empty_hints
from .table import MAX_ROWS, build_table
from .values_route import suggestion_slots, values_route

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
    result_cache: ResultCache | None = None,
) -> Starlette:
    """The application on ``engine``, to serve as it is or to mount under any prefix in
    a host's own Starlette or FastAPI application: its links, forms, downloads, charts,
    static files and redirects are made under the request's ``root_path``. Mounted, it
    has no lifespan of its own: the host calls ``app.state.report_slots.cancel_all()``
    when it stops. With ``token`` every request must carry it (see
    reports.web.guards); ``allowed_hosts`` are the Host headers accepted besides loopback
    addresses (None: any), which keeps pages on a loopback address from being read
    through a hostile DNS name. Requests that pages of other sites make are refused.
    ``saved`` are the saved reports the index page links to. ``read_policy``: how far
    behind a standby may be, and whether pages name the server that answered (see
    reports.database.replicas); None for a sample warehouse. ``slots`` bounds the reports run at
    once and queued (``app.state.report_slots``; its ``cancel_all`` stops them when the
    host stops). A page, chart or download that must hold every row at once holds at
    most ``row_cap``. With ``result_cache``, a page is reused while the database has
    written no change since it was computed (see page_cache)."""
    from reports.tintora import Tintora

    if token is not None and token_problem(token):
        raise ValueError(token_problem(token))
    install_filter_names(Tintora)
    read_only = page_engine(engine)
    # Suggestions and hints read in one transaction each (with savepoints), read-only.
    reading_only = read_only_engine(engine)
    slots = slots or ReportSlots()
    pages = result_cache and PageCache(result_cache, read_only, read_policy)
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
            result = await run_report(
                read_only, checked, request.receive, slots, read, read_policy, result_cache
            )
        except TooManyRows:
            result = await run_report(
                read_only, asked, request.receive, slots, first_rows(MAX_ROWS), read_policy,
                result_cache,
            )  # fmt: skip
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
            read_only, counted, request.receive, slots, whole(counted), read_policy, result_cache
        )
        versions = getattr(request.state, VERSIONS, None)  # a response to keep
        if versions is not None:
            versions["version"] = result.version
        if not form.with_counts:
            result.frame = without_counts(checked, result.frame)
        if form.sort:
            result.frame = await slots.run(sorted_by_header, result.frame, form.sort)
        return result

    async def run(request: Request, report, start=shown_result, admit=True):
        """The form, the checked request (or None) and the result of the report as
        ``start`` gives it, or the status and one line that say why there is none.
        Cancelled when the browser left before the result was complete. ``admit``:
        take a place among the reports for ``start`` (False: the caller holds one; an
        AsyncExitStack: hold it there, for what the caller makes of the result). A
        request refused by its checks takes none."""
        form = ReportForm.from_query(report.name, request.query_params)
        undecodable = undecodable_field(request.scope.get("query_string", b""))
        if undecodable:
            return form, None, None, (400, f"{undecodable}: the value is not UTF-8 text")
        try:
            checked, regrouped = await run_in_threadpool(form.checked, Tintora)
        except RequestError as exc:
            return form, None, None, (400, page_message(exc))
        request.state.regrouped = regrouped
        try:
            if admit is True:
                async with slots.admitted():
                    result = await start(request, form, checked)
                    result = await explained(request, checked, result, slots, read_only)
            else:
                if admit:
                    await admit.enter_async_context(slots.admitted())
                result = await start(request, form, checked)
                result = await explained(request, checked, result, slots, read_only)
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

        async def computed(keep=None, watch=None) -> Response:
            # Computed for others too (see page_cache): told of the browser's departure
            # through ``watch``.
            asking = request if watch is None else Request(request.scope, watch(request.receive))
            # The page holds its place until it is rendered: a page of every row takes
            # as long to make, and as much memory, as its query.
            async with contextlib.AsyncExitStack() as admission:
                return await answered_page(asking, report, admission, keep)

        async def reused(kept, reading) -> Response:
            return reused_page(request, kept.value, reading.server)

        try:
            key = pages and await pages.key(request, report, Tintora)
            if key is None:
                return await computed()
            return await pages.answer(key, reused, computed)
        except Cancelled:
            return Response(status_code=499)  # nobody is listening any more

    def reused_page(request: Request, kept, server) -> Response:
        """A kept page as it is, with the note on the server that answers now."""
        note = b""
        if kept.names_server and server is not None:
            note = templates.get_template("server_note.html").render(server=server).encode()
        return kept.response(request.headers.get("accept-encoding", ""), note)

    async def answered_page(request: Request, report, admission, keep=None) -> Response:
        started = time.perf_counter()
        form, checked, result, failure = await run(request, report, admit=admission)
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
            "unplaced": None,
            "shown_sql": "",
            "reused_from": None,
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
        context["unplaced"] = result.unplaced
        every_row = request.query_params.get("rows") == "all"
        # The table and its HTML grow with the rows: made in a report thread, never on
        # the event loop, which serves every other request meanwhile.
        keeping = keep is not None and result.version is not None
        page, to_keep = await slots.run(
            rendered_page, request, context, result, every_row, started, keeping
        )
        if to_keep is not None:
            kept, computed_at = to_keep
            keep(PageToKeep(kept, kept.nbytes, computed_at), result.version)
        return page

    def page_to_keep(request: Request, context: dict):
        """The page of ``context`` as it is reused (see kept_pages), and its time."""
        computed_at = dt.datetime.now(dt.timezone.utc)
        named = context["server"] is not None
        reused = {
            **context,
            "request": request,
            "reused_from": computed_at,
            "server": SERVER_SLOT if named else None,
        }
        html = templates.get_template("report.html").render(reused)
        slot = templates.get_template("server_note.html").render(server=SERVER_SLOT)
        return kept_page(html, slot if named else None), computed_at

    def rendered_page(
        request: Request, context: dict, result, every_row: bool, started, keeping: bool
    ):
        """The page's response, and what to keep of it (``keeping``) and its time, else
        None."""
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
            window_notes(checked.start, checked.end, dt.date.today())
            if checked.report.dates
            else []
        )
        context["elapsed_ms"] = f"{(time.perf_counter() - started) * 1000:.0f}"
        response = templates.TemplateResponse(request, "report.html", dict(context))
        return response, (page_to_keep(request, context) if keeping else None)

    async def not_found(request: Request, exc: HTTPException) -> Response:
        context = {"current": None, "message": exc.detail, "status": exc.status_code}
        return templates.TemplateResponse(
            request, "error.html", context, status_code=exc.status_code
        )

    middleware = guard_middleware(allowed_hosts, token)
    routes = [
        Route("/", morning_page(templates, read_only, result_cache), name="index"),
        Route("/reports", index, name="report_list"),
        # Before the page route, whose {name} would take "approval.csv" whole.
        *download_routes(
            read_only,
            slots,
            run,
            whole_rows,
            row_cap=row_cap,
            database_label=database_label,
            reused=functools.partial(reusing, pages, tintora_class=Tintora),
        ),
        Route(
            "/report/{name}.svg",
            reusing(
                pages,
                chart_route(slots, functools.partial(run, start=whole_rows), report_or_404),
                Tintora,
            ),
            name="chart",
        ),
        Route(
            "/report/{name}/values.json",
            values_route(reading_only, suggestion_slots(), Tintora),
            name="values",
        ),
        Route("/report/{name}", report_page, name="report"),
        Mount("/static", StaticFiles(directory=str(_PACKAGE / "static")), name="static"),
    ]
    app = Starlette(
        routes=routes,
        middleware=middleware,
        exception_handlers={HTTPException: not_found, ReportsBusy: busy},
    )
    app.state.report_slots = slots
    install_links(environment, app.router)
    return app
