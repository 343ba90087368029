"""``/report/NAME.svg``: a report's chart, drawn from every row of its result in a report
thread, holding its place until it is drawn; where there is no chart, an image that
says why, where the chart would be."""

from __future__ import annotations

import contextlib
from collections.abc import Awaitable, Callable

import markupsafe
from starlette.requests import Request
from starlette.responses import Response

from reports.core import ComparedRequest, ResultError
from reports.render.charts import chart_image
from reports.render.compare_chart import comparison_chart_image

from .report_slots import ReportSlots
from .running import Cancelled

__all__ = ["chart_route"]


def chart_route(slots: ReportSlots, run_whole: Callable[..., Awaitable], report_or_404):
    """The route's function: ``run_whole(request, report, admit=admission)`` runs the
    page's request for every row, as ``(form, checked, result, failure)``, taking a
    place among the reports (held in ``admission``) once the request is checked."""

    async def chart(request: Request) -> Response:
        report = report_or_404(request)
        try:
            async with contextlib.AsyncExitStack() as admission:
                return await drawn_chart(request, report, admission)
        except Cancelled:
            return Response(status_code=499)

    async def drawn_chart(request: Request, report, admission) -> Response:
        _, checked, result, failure = await run_whole(request, report, admit=admission)
        if not failure:
            try:
                if isinstance(checked, ComparedRequest):
                    svg = await slots.run(comparison_chart_image, checked, result.frame)
                    return Response(svg, media_type="image/svg+xml")
                svg = await slots.run(
                    chart_image,
                    checked.report,
                    result.frame,
                    checked.labels,
                    checked.kwargs["reporting_query"],
                )
                return Response(svg, media_type="image/svg+xml")
            except ResultError as exc:
                failure = (422, str(exc))
        text = markupsafe.escape(failure[1])
        svg = (
            '<svg xmlns="http://www.w3.org/2000/svg" width="640" height="32">'
            f'<text x="4" y="20" font-family="sans-serif" font-size="13">{text}</text></svg>'
        )
        return Response(svg, status_code=failure[0], media_type="image/svg+xml")

    return chart
