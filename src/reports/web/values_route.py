"""``/report/NAME/values.json``: suggestions for a filter box, sent as the user types.

Each one reads the database, so they are bounded as reports are, by a small pool of
their own (host_state's ``SUGGESTIONS_RUNNING`` at a time, ``SUGGESTIONS_QUEUED``
waiting): a burst of typing, or a database that stopped answering, holds at most that
many threads and connections, and a suggestion beyond them is answered 503 with
Retry-After at once. A suggestion never takes a place a report could have.
"""

from __future__ import annotations

import sqlalchemy
from starlette.concurrency import run_in_threadpool
from starlette.exceptions import HTTPException
from starlette.requests import Request
from starlette.responses import JSONResponse, Response

from reports.core import REPORTS, ReportRequest, RequestError, database_message

from .form import page_message
from .host_state import host_state
from .report_slots import ReportsBusy
from .suggestions import suggestions

__all__ = ["values"]


async def values(request: Request) -> Response:
    """Suggestions for a filter box: ?column= (a screen's filter name or a column) with
    the form's dates and an optional like=, as JSON [{"value", "rows"}], read on the
    host's read-only engine within its suggestion slots."""
    state = host_state(request)
    name = request.path_params["name"]
    if name not in REPORTS:
        raise HTTPException(404, f"no report {name!r}")
    report = REPORTS[name]
    params = request.query_params
    asked = params.get("column", "").strip()
    if not asked:
        return JSONResponse({"error": "name a column"}, status_code=400)
    column = str(next(iter(state.tintora.name_map({asked: ""}))))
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
        async with state.suggestion_slots.admitted():
            found = await state.suggestion_slots.run(
                suggestions, state.reading_only, report, column, dates, params.get("like") or None
            )
    except RequestError as exc:
        return JSONResponse({"error": page_message(exc)}, status_code=400)
    except sqlalchemy.exc.TimeoutError:  # no pooled connection came free in time
        raise ReportsBusy from None
    except sqlalchemy.exc.DBAPIError as exc:
        return JSONResponse({"error": database_message(exc)}, status_code=502)
    except ValueError as exc:  # not a column the report filters on
        return JSONResponse({"error": str(exc)}, status_code=400)
    return JSONResponse(found)
