"""A team's own FastAPI application with the report pages mounted under ``/reports``.

    REPORTS_DATABASE_URL=postgresql+psycopg://analyst@dbhost/warehouse \\
        uvicorn --factory fastapi_app:host_app

The pages' links, forms, downloads, charts and static files stay under the mount, and
the host's own routes, whatever their names, are its own.
"""

from __future__ import annotations

import contextlib
import os
from collections.abc import AsyncGenerator

import sqlalchemy
from fastapi import FastAPI
from fastapi.responses import HTMLResponse

from reports.web.app import LOOPBACK_HOSTS, create_app


def host_app(database_url: str | None = None) -> FastAPI:
    """The host's application on ``database_url`` (default: $REPORTS_DATABASE_URL).
    With $REPORTS_WEB_TOKEN set, every request to the reports must carry that token
    (its cookie, ``Authorization: Bearer``, or once ``/reports/?token=...``)."""
    engine = sqlalchemy.create_engine(database_url or os.environ["REPORTS_DATABASE_URL"])
    reports = create_app(
        engine,
        token=os.environ.get("REPORTS_WEB_TOKEN"),
        database_label="warehouse",
        # The names the team reaches the host by (reports.example.com), besides loopback.
        allowed_hosts=(*LOOPBACK_HOSTS, *os.environ.get("REPORTS_WEB_HOSTS", "").split()),
    )

    @contextlib.asynccontextmanager
    async def lifespan(app: FastAPI) -> AsyncGenerator[None]:
        yield
        # A mounted application has no lifespan of its own: stop its running reports
        # on the database when the host stops.
        reports.state.report_slots.cancel_all()
        engine.dispose()

    app = FastAPI(lifespan=lifespan)

    @app.get("/", response_class=HTMLResponse)
    def home() -> str:
        return '<h1>Our tools</h1><p><a href="/reports/">Reports</a></p>'

    app.mount("/reports", reports)
    return app
