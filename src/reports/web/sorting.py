"""Sorting a page by a click on a header: on the server, over every row of the result,
kept in the URL (``sort=-CLTV $``) and shown on the header. The sort is an ordering item
as the Order-by box reads it, and a header writes it as that box takes it."""

from __future__ import annotations

import re

from reports.core import Ordering, RequestError, order_result, read_orderings

from .form import ReportForm

__all__ = ["sort_links", "sorted_by_header"]


# A name the Order-by box would read otherwise: quoted in the link.
_NEEDS_QUOTES = re.compile(r'"|^-|^\s|\s$|\s(?:asc|desc)$', re.IGNORECASE)


def _item(name: str) -> str:
    """``name`` as an ordering item that names it exactly."""
    return '"' + name.replace('"', '""') + '"' if _NEEDS_QUOTES.search(name) else name


def header_sort(sort: str) -> Ordering | None:
    """The ordering the page's ``sort`` names (None: none); a RequestError if it is not
    one ordering item."""
    if not sort.strip():
        return None
    try:
        orderings = read_orderings([sort])
    except RequestError as exc:
        raise RequestError(None, f"sort: {exc}") from None
    return orderings[0]


def sorted_by_header(frame, sort: str):
    """``frame`` sorted by the header the page's ``sort`` names ("-" first: descending)."""
    ordering = header_sort(sort)
    if ordering is None:
        return frame
    if ordering.column not in [str(column) for column in frame.columns]:
        raise RequestError(None, f"sort: no result column {ordering.column!r}")
    return order_result(frame, [Ordering(ordering.column, ordering.descending)])


def sort_links(form: ReportForm, table, every_row: bool) -> list[tuple[str, str]]:
    """Per column: the query string its header links to (ascending, or descending when
    the table is sorted ascending by it already; all rows still shown when they are)
    and its aria-sort state."""
    links = []
    shown = "&rows=all" if every_row else ""
    try:
        current = header_sort(form.sort)
    except RequestError:  # the page says so; the headers start afresh
        current = None
    for name, _ in table.columns:
        state = ""
        if current is not None and current.column == name:
            state = "descending" if current.descending else "ascending"
        following = f"-{_item(name)}" if state == "ascending" else _item(name)
        links.append((form.query_string(sort=following) + shown, state))
    return links
