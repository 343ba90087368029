"""Small answers a page gives whatever its report: the report a URL names or 404, one
line for a failure, JSON text of a result, 503 when every report slot is taken, and the
guards every request passes."""

from __future__ import annotations

import json

from starlette.exceptions import HTTPException
from starlette.middleware import Middleware
from starlette.requests import Request
from starlette.responses import Response

from reports.core import REPORTS, CheckedRequest, ComparedRequest, database_message, sqlstate
from reports.database.urls import scrubbed
from reports.render.output import frame_records

from .guards import SafetyHeadersMiddleware, TokenMiddleware
from .origin import CrossSiteMiddleware, HostCheckMiddleware
from .report_slots import ReportsBusy

__all__ = ["busy", "first_line", "guard_middleware", "json_text", "query_failed", "report_or_404"]


def first_line(exc: BaseException) -> str:
    text = scrubbed(str(exc)).strip()
    return text.splitlines()[0] if text else type(exc).__name__


def report_or_404(request: Request):
    name = request.path_params["name"]
    if name not in REPORTS:
        raise HTTPException(404, f"no report {name!r}")
    return REPORTS[name]


def query_failed(exc: BaseException, checked: CheckedRequest | ComparedRequest) -> str:
    """One line for a failed query: the database's own message, with where the columns
    come from when a column is unknown."""
    from reports.database.warehouse_errors import warehouse_gap

    message = database_message(exc)
    orig = getattr(exc, "orig", None)
    gap = warehouse_gap(checked.report.name, sqlstate(orig), message)
    if gap:
        message += f" ({gap})"
    elif sqlstate(orig) == "42703" and checked.report.columns_hint:
        message += f" ({checked.report.columns_hint})"
    return f"the query failed: {message}"


def json_text(frame) -> str:
    return json.dumps(frame_records(frame), indent=2, ensure_ascii=False) + "\n"


async def busy(request: Request, exc: Exception) -> Response:
    # At once, without waiting for a turn: the client tries again later.
    return Response(
        "Too many reports are running; try again in a few seconds.\n",
        status_code=503,
        media_type="text/plain",
        headers={"Retry-After": str(ReportsBusy.retry_after)},
    )


def guard_middleware(allowed_hosts, token: str | None) -> list[Middleware]:
    """Safety headers, the host check (where hosts are named), the refusal of other
    sites' requests and the token (where one is set), in that order."""
    middleware = [Middleware(SafetyHeadersMiddleware)]
    if allowed_hosts is not None:
        middleware.append(Middleware(HostCheckMiddleware, allowed=tuple(allowed_hosts)))
    middleware.append(Middleware(CrossSiteMiddleware))
    if token is not None:
        middleware.append(Middleware(TokenMiddleware, token=token))
    return middleware
