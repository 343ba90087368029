"""What a page tells about the values of a filter column: suggestions for a filter box
(the column's most common values in the form's date range), and, under a result without
rows, the filter that matched nothing with the values nearest to it.

Both read on the page's read-only engine, in a worker thread, each statement cancelled
after QUERY_SECONDS, and return a bounded number of values.
"""

from __future__ import annotations

from reports.requests.hints import empty_result_hints
from reports.requests.values import common_values, reading, value_source

__all__ = ["MAX_SUGGESTIONS", "QUERY_SECONDS", "empty_hints", "suggestions"]

#: Values offered in one filter box.
MAX_SUGGESTIONS = 50
#: The longest a statement for a suggestion or a hint may run.
QUERY_SECONDS = 10


def _text(value) -> str:
    # What a filter box holds: the text PostgreSQL reads back as the value.
    return value.isoformat() if hasattr(value, "isoformat") else str(value)


def suggestions(engine, report, column: str, dates, like: str | None) -> list[dict]:
    """[{"value": text, "rows": n}] for the most common values of ``column`` (a filter
    column of ``report``); ValueError for a column the report does not filter on."""
    with reading(engine, QUERY_SECONDS) as connection:
        source = value_source(connection, report, column)
        found = common_values(connection, source, dates=dates, like=like, limit=MAX_SUGGESTIONS)
    return [{"value": _text(value), "rows": rows} for value, rows in found]


def empty_hints(engine, checked) -> list[str]:
    """The lines that say which filter of ``checked`` (a checked request whose result
    has no rows) matched nothing."""
    filters = checked.kwargs.get("filters")
    if not filters:
        return []
    dates = (checked.start, checked.end) if checked.report.dates else None
    with reading(engine, QUERY_SECONDS) as connection:
        return empty_result_hints(connection, checked.report, filters, dates)
