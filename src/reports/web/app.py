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

from collections.abc import Sequence

import sqlalchemy
from starlette.applications import Starlette
from starlette.exceptions import HTTPException
from starlette.middleware import Middleware
from starlette.routing import Mount, Route
from starlette.staticfiles import StaticFiles

from reports.core import DEFAULT_ROW_CAP, REPORTS
from reports.core.store.result_cache import ResultCache
from reports.database.replicas import ReadPolicy

from .chart_route import chart
from .common_responses import busy, guard_middleware
from .download_routes import download_routes
from .host_state import PACKAGE, HostState
from .links import install_links
from .morning import morning_page
from .refresh_ahead import INTERVAL, RefreshAhead, morning_paths
from .report_slots import ReportsBusy, ReportSlots
from .response_reuse import reusing
from .routes_pages import index, not_found, report_page
from .saved import SavedLink
from .values_route import values

__all__ = ["LOOPBACK_HOSTS", "create_app"]

LOOPBACK_HOSTS = ("127.0.0.1", "localhost", "::1")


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
    refresh_every: float | None = INTERVAL,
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
    written no change since it was computed (see page_cache), and the morning pages are
    computed again ahead of the team, every ``refresh_every`` seconds at most, when
    their data moved (see refresh_ahead; None: never)."""
    state = HostState.start(
        engine, token=token, database_label=database_label, saved=saved,
        read_policy=read_policy, slots=slots, row_cap=row_cap, result_cache=result_cache,
    )  # fmt: skip
    routes = [
        Route("/", morning_page(state.templates, state.read_only, result_cache), name="index"),
        Route("/reports", index, name="report_list"),
        # Before the page route, whose {name} would take "approval.csv" whole.
        *download_routes(),
        Route("/report/{name}.svg", reusing(chart), name="chart"),
        Route("/report/{name}/values.json", values, name="values"),
        Route("/report/{name}", report_page, name="report"),
        Mount("/static", StaticFiles(directory=str(PACKAGE / "static")), name="static"),
    ]
    middleware = guard_middleware(allowed_hosts, token)
    if state.pages is not None and refresh_every is not None:
        paths = morning_paths(list(REPORTS), [link.href for link in state.saved])
        middleware.insert(0, Middleware(RefreshAhead, state.pages, paths, refresh_every))
    app = Starlette(
        routes=routes,
        middleware=middleware,
        exception_handlers={HTTPException: not_found, ReportsBusy: busy},
    )
    app.state.host = state
    app.state.report_slots = state.slots
    install_links(state.templates.env, app.router)
    return app
