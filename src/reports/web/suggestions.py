"""What a page tells about the values of a filter column: suggestions for a filter box
(the column's most common values in the form's date range), and, under a result without
rows, the filter that matched nothing with the values nearest to it.

Both read on the page's read-only engine, in a worker thread, each statement cancelled
after QUERY_SECONDS, and return a bounded number of values.
"""

from __future__ import annotations

import dataclasses

from reports.core.request.column_values import common_values, reading, value_source
from reports.core.request.hints import no_value_text, unmatched_filters

from .form import ReportForm

__all__ = ["MAX_SUGGESTIONS", "QUERY_SECONDS", "EmptyHint", "empty_hints", "suggestions"]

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


@dataclasses.dataclass(frozen=True)
class EmptyHint:
    """A filter that matched nothing: the line that says so, and for a value that
    exists but for its case, that value with the query string that runs it instead."""

    text: str
    offers: tuple[tuple[str, str], ...] = ()


def empty_hints(engine, checked, form: ReportForm) -> list[EmptyHint]:
    """What to say under a result of ``checked`` (from ``form``) without rows: which
    filter matched nothing, offering the value that matches but for case."""
    filters = checked.kwargs.get("filters")
    if not filters:
        return []
    dates = (checked.start, checked.end) if checked.report.dates else None
    with reading(engine, QUERY_SECONDS) as connection:
        found = unmatched_filters(connection, checked.report, filters, dates)
    hints = []
    for column, values, nearest in found:
        offers = []
        for value in values:
            cased = [n for n in nearest if n.casefold() == value.casefold() and n != value]
            changed = form.with_filter_value(column, value, cased[0]) if cased else None
            if changed is not None:
                offers.append((cased[0], changed.query_string()))
        hints.append(EmptyHint(no_value_text(column, values, nearest), tuple(offers)))
    return hints
