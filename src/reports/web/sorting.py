"""Sorting a page by a click on a header: on the server, over every row of the result,
kept in the URL (``sort=-CLTV $``) and shown on the header."""

from __future__ import annotations

from reports.requests import Ordering, RequestError, order_result

from .form import ReportForm

__all__ = ["sort_links", "sorted_by_header"]


def sorted_by_header(frame, sort: str):
    """``frame`` sorted by the header the page's ``sort`` names ("-" first: descending)."""
    if not sort:
        return frame
    name = sort[1:] if sort.startswith("-") else sort
    if name not in [str(column) for column in frame.columns]:
        raise RequestError(None, f"sort: no result column {name!r}")
    return order_result(frame, [Ordering(name, sort.startswith("-"))])


def sort_links(form: ReportForm, table, every_row: bool) -> list[tuple[str, str]]:
    """Per column: the query string its header links to (ascending, or descending when
    the table is sorted ascending by it already; all rows still shown when they are)
    and its aria-sort state."""
    links = []
    shown = "&rows=all" if every_row else ""
    for name, _ in table.columns:
        state = (
            "ascending" if form.sort == name else "descending" if form.sort == f"-{name}" else ""
        )
        following = f"-{name}" if state == "ascending" else name
        links.append((form.query_string(sort=following) + shown, state))
    return links
