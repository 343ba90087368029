"""A report page's form: read from the query string, shown again as it was sent, and
turned into a report request.

Filters arrive under the names the screens use (``f.card_type=visa``, several values
separated by commas) and go through ``Tintora.name_map`` to become columns, as the host
does it; the "more filters" box takes COLUMN=VALUE lines, as the command's --filter does.
"""

from __future__ import annotations

import dataclasses
from collections.abc import Mapping
from typing import Any
from urllib.parse import urlencode

from reports.core import (
    REPORTS,
    ComparedRequest,
    Field,
    ReportRequest,
    RequestError,
    read_filter,
    read_period,
)

from .screens import FILTER_COLUMNS, SCREENS

__all__ = ["FIELD_NAMES", "ReportForm", "page_message", "period_label"]

#: A request's fields as the form names them.
FIELD_NAMES = {
    "start": "start",
    "end": "end",
    "period": "period",
    "group_by": "grouping",
    "filters": "filter",
    "order_by": "ordering",
    "columns": "columns",
    "limit": "limit",
    "compare": "compare with",
    "where": "where",
    "min_volume": "min volume",
    "rollup": "roll up by",
}


def page_message(exc: RequestError) -> str:
    """A refusal as the page words it: fields by their names on the form."""
    return exc.worded(FIELD_NAMES)


_FILTER_PREFIX = "f."


@dataclasses.dataclass
class ReportForm:
    report: str
    period: str = ""
    start: str = ""
    end: str = ""
    group_by: str = ""
    order_by: str = ""
    #: The result column the table is sorted by, "-" in front for descending.
    sort: str = ""
    include_test_cards: bool = False
    #: Screen filter name -> values, in the order sent.
    filters: dict[str, list[str]] = dataclasses.field(default_factory=dict)
    more: str = ""
    #: The window to compare with: previous, year or START:END ("": none).
    compare: str = ""
    #: Conditions on result columns, one a line ("CB % >= 0.9%").
    where: str = ""
    #: Columns to roll the rows up by ("": none).
    rollup: str = ""
    #: Show the denominators of the ratios.
    with_counts: bool = False

    @classmethod
    def from_query(cls, report: str, query) -> ReportForm:
        """The form as sent; ``query`` is a multi-dict (Starlette's query params)."""

        def one(name: str) -> str:
            return str(query.get(name, ""))

        filters: dict[str, list[str]] = {}
        for key, value in query.multi_items():
            if key.startswith(_FILTER_PREFIX) and value.strip():
                filters.setdefault(key[len(_FILTER_PREFIX) :], []).append(value.strip())
        return cls(
            report,
            period=one("period"),
            start=one("start"),
            end=one("end"),
            group_by=one("group_by"),
            order_by=one("order_by"),
            sort=one("sort"),
            include_test_cards=one("test_cards") in ("on", "1", "true"),
            filters=filters,
            more=one("more"),
            compare=one("compare").strip(),
            where=one("where"),
            rollup=one("rollup").strip(),
            with_counts=one("counts") in ("on", "1", "true"),
        )

    def filter_pairs(self, tintora_class) -> list[tuple[str, str]]:
        """(column, value) for every filter: screen names translated by name_map, each
        box's values split at commas."""
        named: Mapping = tintora_class.name_map(self.filters)
        pairs = [
            (str(column), value.strip())
            for column, values in named.items()
            for text in values
            for value in text.split(",")
            if value.strip()
        ]
        for line in self.more.splitlines():
            if line.strip():
                try:
                    pairs.append(read_filter(line))
                except ValueError as exc:
                    raise RequestError("filters", Field("filters"), f": {exc}") from None
        return pairs

    def with_filter_value(self, column: str, old: str, new: str) -> ReportForm | None:
        """This form with the filter value ``old`` of ``column`` written ``new``, in the
        box or More line that holds it; None if no box holds it as it is."""
        filters = {name: list(values) for name, values in self.filters.items()}
        for name, values in filters.items():
            if FILTER_COLUMNS.get(name, name) != column:
                continue
            for i, text in enumerate(values):
                items = [item.strip() for item in text.split(",")]
                if old in items:
                    values[i] = ",".join(new if item == old else item for item in items)
                    return dataclasses.replace(self, filters=filters)
        lines = self.more.splitlines()
        for i, line in enumerate(lines):
            try:
                pair = read_filter(line) if line.strip() else None
            except ValueError:
                continue
            if pair == (column, old):
                lines[i] = f"{column}={new}"
                return dataclasses.replace(self, more="\n".join(lines))
        return None

    def request(self, tintora_class) -> tuple[ReportRequest, list[str]]:
        """The report request this form makes, and the columns added to its grouping
        because a filter names them (a report that filters its grouped rows)."""
        request = ReportRequest(
            self.report,
            start=self.start.strip() or None,
            end=self.end.strip() or None,
            period=self.period.strip() or None,
            group_by=self.group_by,
            filters=self.filter_pairs(tintora_class),
            order_by=self.order_by,
            include_test_cards=self.include_test_cards,
            where=[line for line in self.where.splitlines() if line.strip()],
            rollup=self.rollup,
            with_counts=self.with_counts,
        )
        return request.with_filters_grouped()

    def checked(self, tintora_class):
        """The checked request (a ComparedRequest when the form compares two windows of
        a report with dates) and the columns added to its grouping; RequestError when
        it is refused. Builds the query text: milliseconds, so not on the event loop."""
        asked, regrouped = self.request(tintora_class)
        if self.compare and REPORTS[self.report].dates:
            return ComparedRequest.of(asked, self.compare), regrouped
        return asked.check(), regrouped

    def screen_filters(self, grouping: list[str] | None = None) -> list[tuple[str, str, list[str]]]:
        """(name, label, values) for the screen's filter fields, then, for a report that
        filters its grouped rows, one per column of ``grouping`` (what ran) the screen
        does not offer, then any other filter name that was sent, so that nothing sent
        disappears from the form."""
        fields = [
            (name, label, self.filters.get(name, []))
            for name, label in SCREENS[self.report].filters
        ]
        report = REPORTS[self.report]
        if report.filters_grouped_rows:
            offered = {FILTER_COLUMNS.get(name, name) for name, _, _ in fields}
            missing = [c for c in grouping or report.group_by if c not in offered]
            fields += [(c, c, self.filters.get(c, [])) for c in missing]
        known = {name for name, _, _ in fields}
        fields += [(n, n, v) for n, v in self.filters.items() if n not in known]
        return fields

    def query_string(self, **changed: Any) -> str:
        """The query string that sends this form again (for the download and sorting
        links), with the fields in ``changed`` set to other values."""
        current = dataclasses.replace(self, **changed)
        items = [
            (name, value)
            for name, value in (
                ("period", current.period),
                ("start", current.start),
                ("end", current.end),
                ("group_by", current.group_by),
                ("order_by", current.order_by),
                ("more", current.more),
                ("sort", current.sort),
                ("compare", current.compare),
                ("where", current.where),
                ("rollup", current.rollup),
            )
            if value
        ]
        if current.include_test_cards:
            items.append(("test_cards", "on"))
        if current.with_counts:
            items.append(("counts", "on"))
        items += [(f"{_FILTER_PREFIX}{n}", v) for n, vs in current.filters.items() for v in vs]
        return urlencode(items)


def period_label(name: str) -> str:
    """A named period as the form lists it: its words and its dates today."""
    first, last = read_period(name)
    dates = str(first) if first == last else f"{first} to {last}"
    return f"{name.replace('_', ' ')} ({dates})"
