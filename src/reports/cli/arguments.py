"""From parsed options to a report request, and the request's refusals worded as the
command's options."""

from __future__ import annotations

from ..requests import ReportRequest, RequestError
from .errors import UsageError

__all__ = ["OPTION_NAMES", "report_request", "usage_error"]

#: A request's fields as the command's options.
OPTION_NAMES = {
    "start": "--start",
    "end": "--end",
    "period": "--period",
    "group_by": "--group-by",
    "filters": "--filter",
    "order_by": "--order-by",
    "columns": "--columns",
    "limit": "--limit",
    "compare": "--compare",
    "where": "--where",
    "min_volume": "--min-volume",
    "rollup": "--rollup",
}


def _joined(lists: list[list[str]] | None) -> list[str]:
    return [name for names in lists or [] for name in names]


def report_request(args) -> ReportRequest:
    """The request that parsed arguments ``args`` make."""
    return ReportRequest(
        args.report.name,
        start=args.start,
        end=args.end,
        period=args.period,
        group_by=_joined(getattr(args, "group_by", None)),
        filters=list(getattr(args, "filter", None) or []),
        order_by=_joined(getattr(args, "order_by", None)),
        limit=args.limit,
        columns=_joined(args.columns),
        include_test_cards=getattr(args, "include_test_cards", False),
        totals=getattr(args, "totals", False),
        where=list(getattr(args, "where", None) or []),
        min_volume=getattr(args, "min_volume", None),
        rollup=getattr(args, "rollup", None) or (),
        with_counts=getattr(args, "with_counts", False),
        counts=_for_reading(args) or getattr(args, "chart", None) is not None,
        blank_no_data=_for_reading(args),
    )


def _for_reading(args) -> bool:
    """Whether the result is shown for reading (a table, Markdown, a workbook), where a
    ratio with nothing behind it is shown empty, rather than written for a program (CSV,
    JSON), which keeps the report's own value."""
    if getattr(args, "json", False) or getattr(args, "csv", None) is not None:
        return False
    return getattr(args, "format", None) in (None, "table", "markdown", "xlsx")


def usage_error(exc: RequestError, report_name: str) -> UsageError:
    """A refusal as the command words it: fields as options, and where to look up the
    columns a report takes."""
    more = (f"see 'reports columns {report_name}'",) if exc.lists_columns else ()
    return UsageError(exc.worded(OPTION_NAMES, more))
