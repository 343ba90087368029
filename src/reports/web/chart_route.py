"""``/report/NAME.svg``: a report's chart, drawn from every row of its result in a report
thread, holding its place until it is drawn; where there is no chart, an image that
says why, where the chart would be."""

from __future__ import annotations

import contextlib

import markupsafe
from starlette.requests import Request
from starlette.responses import Response

from reports.core import ResultError
from reports.render.charts import chart_image
from reports.render.compare_chart import comparison_chart_image

from .common_responses import report_or_404
from .host_state import host_state
from .report_run import Failure, run_request, whole_rows
from .running import Cancelled, VersionRecord

__all__ = ["chart"]


async def chart(request: Request, versions: VersionRecord | None) -> Response:
    """The report's chart; its queries' data version recorded in ``versions`` (see
    response_reuse)."""
    report = report_or_404(request)
    try:
        async with contextlib.AsyncExitStack() as admission:
            return await _drawn_chart(request, report, admission, versions)
    except Cancelled:
        return Response(status_code=499)


async def _drawn_chart(request: Request, report, admission, versions) -> Response:
    # A place among the reports (held in ``admission``) once the request is checked.
    outcome = await run_request(request, report, whole_rows, admission, versions)
    failure, checked, slots = outcome.failure, outcome.checked, host_state(request).slots
    if failure is None and checked is not None:
        frame = outcome.result.frame
        try:
            if checked.compared:
                svg = await slots.run(comparison_chart_image, checked, frame)
                return Response(svg, media_type="image/svg+xml")
            svg = await slots.run(
                chart_image,
                checked.report,
                frame,
                checked.labels,
                checked.kwargs["reporting_query"],
            )
            return Response(svg, media_type="image/svg+xml")
        except ResultError as exc:
            failure = Failure(422, str(exc))
    assert failure is not None  # a request is either checked or refused
    text = markupsafe.escape(failure.message)
    svg = (
        '<svg xmlns="http://www.w3.org/2000/svg" width="640" height="32">'
        f'<text x="4" y="20" font-family="sans-serif" font-size="13">{text}</text></svg>'
    )
    return Response(svg, status_code=failure.status, media_type="image/svg+xml")
