"""A report run for one request, whatever answers it (a page, a chart, a download): the
form read from the address, the request checked, the report run as a *start* gives it,
and either its result or the status and one line that say why there is none.

A start is an async function of an ``Asked`` (the request, its host's state, the form,
the checked request and where to record the data version its queries read) that
returns what its route makes a response of: the page's rows (``shown_result``), every
row (``whole_rows``), a streamed download, a written workbook.
"""

from __future__ import annotations

import contextlib
import dataclasses
from collections.abc import Awaitable, Callable
from typing import Any

import sqlalchemy
from starlette.concurrency import run_in_threadpool
from starlette.requests import Request

from reports.core import CheckedRequest, ComparedRequest, RequestError, TooManyRows
from reports.core.evidence.denominators import count_columns
from reports.database.replicas import StaleStandby
from reports.render import workbook

from .bad_values import bad_value_message, undecodable_field
from .common_responses import first_line, query_failed
from .evidence import without_counts
from .explanations import explained
from .form import ReportForm, page_message
from .host_state import HostState, host_state
from .report_slots import ReportsBusy
from .running import (
    Cancelled,
    ReportResult,
    RowReading,
    VersionRecord,
    first_rows,
    run_report,
    whole_result,
)
from .sorting import sorted_by_header
from .table import MAX_ROWS

__all__ = [
    "COUNTED_PAGE_ROWS",
    "Asked",
    "Failure",
    "RunOutcome",
    "run_request",
    "shown_result",
    "whole_rows",
]

#: Rows a page reads whole to count the orders behind its ratios.
COUNTED_PAGE_ROWS = 20_000


@dataclasses.dataclass(frozen=True)
class Asked:
    """A checked request, as a start runs it."""

    request: Request
    state: HostState
    form: ReportForm
    checked: CheckedRequest | ComparedRequest
    #: Where the queries put the data version they read, for a response that may be
    #: kept (see response_reuse); None when it will not be.
    versions: VersionRecord | None = None


@dataclasses.dataclass(frozen=True)
class Failure:
    """Why a request has no result: the HTTP status and one line."""

    status: int
    message: str


@dataclasses.dataclass
class RunOutcome:
    """The form as sent, the checked request (None when its checks refused it), and the
    start's result or the failure that stands instead of it."""

    form: ReportForm
    checked: CheckedRequest | ComparedRequest | None = None
    #: What the start returned (ReportResult, a streamed response, a workbook file).
    result: Any = None
    failure: Failure | None = None
    #: Filters the form named that the request grouped anew (shown on the page).
    regrouped: list = dataclasses.field(default_factory=list)


Start = Callable[[Asked], Awaitable[Any]]


def _whole(state: HostState, checked) -> RowReading:
    instead = (
        f"download it as CSV or JSON (or use the command: reports {checked.report.name} "
        "--csv FILE), or narrow the dates or filters"
    )
    return whole_result(state.row_cap, instead)


async def _run(asked: Asked, checked, read: RowReading) -> ReportResult:
    state = asked.state
    return await run_report(
        state.read_only,
        checked,
        asked.request.receive,
        state.slots,
        read,
        state.read_policy,
        state.result_cache,
    )


async def shown_result(asked: Asked) -> ReportResult:
    """The page's rows: the first ones and a count, or every one (up to the cap)
    when all are shown, sorted, ordered after the query, kept by conditions (which a
    count on the server cannot apply), or two windows joined."""
    form, state = asked.form, asked.state
    every_row = asked.request.query_params.get("rows") == "all"
    checked = asked.checked.with_evidence()
    if (
        every_row
        or form.sort
        or checked.compared
        or checked.result_ordering
        or checked.rollup
        or form.where.strip()
    ):
        read = _whole(state, checked)
    elif count_columns(checked.report.name):
        # The orders behind the ratios join every row: read whole while that is
        # cheap; a larger result shows its first rows with its ratios uncolored.
        read = whole_result(min(state.row_cap, COUNTED_PAGE_ROWS), "")
    else:
        read = first_rows(MAX_ROWS)
    try:
        result = await _run(asked, checked, read)
    except TooManyRows:
        result = await _run(asked, asked.checked, first_rows(MAX_ROWS))
        result.counted = False
    if form.sort:  # every row, in a report thread: a big result takes a while
        result.frame = await state.slots.run(sorted_by_header, result.frame, form.sort)
    return result


async def whole_rows(asked: Asked) -> ReportResult:
    """Every row (up to the cap): for a chart, a workbook, or a comparison's download."""
    form, checked, slots = asked.form, asked.checked, asked.state.slots
    # A chart and a workbook are read; a CSV or JSON download keeps the values.
    for_reading = asked.request.url.path.rsplit(".", 1)[-1] in ("svg", "xlsx")
    counted = checked.with_evidence(blank=for_reading)
    result = await _run(asked, counted, _whole(asked.state, counted))
    if asked.versions is not None:  # a response to keep
        asked.versions.version = result.version
    if not form.with_counts:
        result.frame = without_counts(checked, result.frame)
    if form.sort:
        result.frame = await slots.run(sorted_by_header, result.frame, form.sort)
    return result


async def run_request(
    request: Request,
    report,
    start: Start = shown_result,
    admit: bool | contextlib.AsyncExitStack = True,
    versions: VersionRecord | None = None,
) -> RunOutcome:
    """The outcome of ``request`` for ``report`` as ``start`` gives it. Cancelled when
    the browser left before the result was complete. ``admit``: take a place among the
    reports for ``start`` (False: the caller holds one; an AsyncExitStack: hold it
    there, for what the caller makes of the result). A request refused by its checks
    takes none. ``versions``: see Asked."""
    state = host_state(request)
    form = ReportForm.from_query(report.name, request.query_params)
    outcome = RunOutcome(form)
    undecodable = undecodable_field(request.scope.get("query_string", b""))
    if undecodable:
        outcome.failure = Failure(400, f"{undecodable}: the value is not UTF-8 text")
        return outcome
    try:
        checked, outcome.regrouped = await run_in_threadpool(form.checked, state.tintora)
    except RequestError as exc:
        outcome.failure = Failure(400, page_message(exc))
        return outcome
    outcome.checked = checked
    asked = Asked(request, state, form, checked, versions)
    try:
        outcome.result = await _admitted(asked, start, admit)
    except (Cancelled, ReportsBusy):
        raise
    except Exception as exc:
        outcome.failure = _failure(exc, asked)
    return outcome


async def _admitted(asked: Asked, start: Start, admit):
    if admit is True:
        async with asked.state.slots.admitted():
            return await _explained(asked, await start(asked))
    if admit:
        await admit.enter_async_context(asked.state.slots.admitted())
    return await _explained(asked, await start(asked))


async def _explained(asked: Asked, result):
    state = asked.state
    return await explained(asked.request, asked.checked, result, state.slots, state.read_only)


def _failure(exc: Exception, asked: Asked) -> Failure:
    """What a start's failure ``exc`` answers."""
    if isinstance(exc, workbook.WorkbookError):
        return Failure(422, f"cannot write the workbook: {exc}")
    if isinstance(exc, StaleStandby):  # the next page may reach another server
        return Failure(503, str(exc))
    if isinstance(exc, RequestError):  # a column the report's table lacks
        return Failure(400, page_message(exc))
    if isinstance(exc, sqlalchemy.exc.DBAPIError):
        refused = bad_value_message(exc, asked.form)
        if refused:
            return Failure(400, refused)
        return Failure(502, query_failed(exc, asked.checked))
    return Failure(500, f"the report failed: {type(exc).__name__}: {first_line(exc)}")
