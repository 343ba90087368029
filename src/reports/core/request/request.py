"""A report request, as either front end puts it, and its one check.

``ReportRequest.check()`` returns a ``CheckedRequest``: the report function's keyword
arguments, the query text they give, and how the result is shaped afterwards. Every
refusal is a RequestError that names the field at fault. Values may come as text (a
page's form) or already read (the command's parser): each is read the same way.
"""

from __future__ import annotations

import dataclasses
import datetime as dt
from collections.abc import Callable, Sequence
from typing import TYPE_CHECKING, ClassVar, Literal, TypeVar, cast

from ..evidence.denominators import count_columns
from ..shaping.rollup import RollupKey, read_rollup
from .catalog import REPORTS, Report
from .inputs import host_today, read_date, read_names, read_period
from .ordering import (
    Ordering,
    query_ordering,
    read_orderings,
    refuse_unknown,
    result_ordering,
)
from .output_plan import AS_READ, OutputPlan
from .refusals import Field, RequestError
from .report_call import ReportArguments, ReportFunction
from .texts import QueryTexts, report_texts

if TYPE_CHECKING:
    import sqlalchemy
from .request_columns import (
    as_named,
    check_filter_names,
    check_grouped_filters,
    check_source_columns,
    nearest_names,
    source_columns,
)
from .row_limit import uncut_report
from .where import Condition, min_volume_condition, read_condition
from .window import end_bound, last_day

__all__ = [
    "CheckedRequest",
    "ReportRequest",
    "check_table_names",
    "naming_columns",
    "report_named",
]

_T = TypeVar("_T")


def naming_columns(report: Report, group_by: Sequence[str]) -> list[str]:
    """The names of the leading columns that name a row of the report's result."""
    own = report.known_result_columns()[: report.label_columns]
    return [*(name.strip('"') for name in group_by), *own]


def report_named(name: str) -> Report:
    """The report called ``name``; a RequestError naming the nearest report otherwise."""
    if name in REPORTS:
        return REPORTS[name]
    nearest = nearest_names(name, REPORTS)
    hint = f"did you mean {nearest[0]}?" if nearest else f"reports: {', '.join(REPORTS)}"
    raise RequestError("report", f"no report {name!r}", notes=(hint,))


def _read(field: str, reader: Callable[[str], _T], value: _T | str) -> _T:
    if not isinstance(value, str):
        return value
    try:
        return reader(value)
    except ValueError as exc:
        raise RequestError(field, Field(field), f": {exc}") from None


def _listed(field: str, value: Sequence[str] | str) -> list[str]:
    """Names as a list; a text is a comma-separated list (an empty one names none)."""
    if isinstance(value, str):
        return _read(field, read_names, value) if value.strip() else []
    return list(value)


@dataclasses.dataclass(frozen=True)
class ReportRequest:
    """One report, asked for. Empty fields take the report's defaults."""

    report: str
    start: dt.date | str | None = None
    end: dt.date | str | None = None
    #: A period's name or number of days, or its (first, last) day already read.
    period: tuple[dt.date, dt.date] | str | None = None
    #: Column names, or one comma-separated text of them (as are order_by and columns).
    group_by: Sequence[str] | str = ()
    #: (column, value) pairs; several values of one column match any of them.
    filters: Sequence[tuple[str, str]] = ()
    #: Ordering items: COLUMN, 'COLUMN desc', -COLUMN.
    order_by: Sequence[str] | str = ()
    limit: int | None = None
    columns: Sequence[str] | str = ()
    include_test_cards: bool = False
    #: A totals row under the result (see ``totals``).
    totals: bool = False
    #: Conditions on result columns ("CB % >= 0.9%"), kept rows applied before ``limit``.
    where: Sequence[str | Condition] = ()
    #: At least this many in the report's volume column (a condition of its own).
    min_volume: int | None = None

    def conditions(self) -> tuple[Condition, ...]:
        """``where`` and ``min_volume`` as conditions on the result."""
        found = [read_condition(c) if isinstance(c, str) else c for c in self.where]
        if self.min_volume is not None:
            found.append(min_volume_condition(self.report, self.min_volume))
        return tuple(found)

    #: Columns to roll the result up by (see ``rollup``), or their text.
    rollup: Sequence[RollupKey] | str = ()
    #: Show the denominators of the ratios (see ``denominators``).
    with_counts: bool = False
    #: Run the companion count query even where the counts are not shown: for outputs
    #: that color or judge ratios by the orders behind them.
    counts: bool = False
    #: Ratios with nothing behind them shown empty (a table, page, workbook or chart),
    #: rather than as the report's own value (CSV, JSON).
    blank_no_data: bool = False
    #: Every row of a report that keeps only its first ones (see row_limit): set where
    #: the rows are summed (a comparison; a roll-up or totals row set it anyway).
    read_whole: bool = False

    def with_filters_grouped(self) -> tuple[ReportRequest, list[str]]:
        """For a report that filters its grouped rows: this request grouped also by every
        filter column it is not grouped by, and those columns."""
        report = report_named(self.report)
        if not report.filters_grouped_rows:
            return self, []
        grouping = _listed("group_by", self.group_by) or list(report.group_by)
        added = []
        for column, _ in self.filters:
            carried = {as_named(name) for name in grouping} | set(report.grouped_row_columns)
            if as_named(column) not in carried:
                grouping.append(column)
                added.append(column)
        if not added:
            return self, []
        return dataclasses.replace(self, group_by=tuple(grouping)), added

    def window(self) -> tuple[dt.date, dt.date] | None:
        """The (first, last) day asked for, or None for a report without dates."""
        report = report_named(self.report)
        dates = self._dates(report)
        return dates if report.dates else None

    def _dates(self, report: Report) -> tuple[dt.date, dt.date]:
        if not report.dates:
            given = [name for name in ("start", "end", "period") if getattr(self, name)]
            if given:
                raise RequestError(
                    given[0],
                    f"the {report.name} report does not depend on dates and takes no ",
                    Field(given[0]),
                )
        start = _read("start", read_date, self.start or None)
        end = _read("end", read_date, self.end or None)
        if self.period:
            period = _read("period", read_period, self.period)
            if start is not None or end is not None:
                raise RequestError(
                    "period",
                    Field("period"),
                    " cannot be combined with ",
                    Field("start"),
                    " or ",
                    Field("end"),
                )
            return period
        end = end if end is not None else host_today()
        start = start if start is not None else end.replace(day=1)
        if start > end:
            raise RequestError("start", f"the start date {start} is after the end date {end}")
        return start, end

    def _grouping(self, report: Report) -> list[str]:
        if not report.group_by:
            if self.group_by:
                raise RequestError("group_by", f"the {report.name} report takes no grouping")
            return []
        group_by = _listed("group_by", self.group_by) or list(report.group_by)
        required = report.required_group
        if required and required not in (name.strip('"') for name in group_by):
            raise RequestError(
                "group_by", f"the {report.name} report's grouping must include {required}"
            )
        return group_by

    def _filters(self, report: Report) -> dict[str, str | list[str]]:
        if not report.filters:
            if self.filters:
                raise RequestError("filters", f"the {report.name} report takes no filters")
            return {}
        values: dict[str, list[str]] = {}
        for column, value in self.filters:
            values.setdefault(column, []).append(value)
        return {column: found[0] if len(found) == 1 else found for column, found in values.items()}

    def check(self) -> CheckedRequest:
        report = report_named(self.report)
        start, end = self._dates(report)
        # The end bound covers the whole last day: the order tables hold times of day.
        kwargs: ReportArguments = {
            "reporting_query": {"start_date": start, "end_date": end_bound(end)}
        }
        group_by = self._grouping(report)
        if report.group_by:
            kwargs["group_by"] = group_by
        filters = self._filters(report)
        if report.filters:
            kwargs["filters"] = filters
        orderings = read_orderings(_listed("order_by", self.order_by))
        on_result = result_ordering(report, orderings, group_by)
        if report.query_ordering:
            taken = [] if orderings and on_result else orderings
            kwargs["order_by"] = query_ordering(report, taken) or False
        if report.test_cards:  # the others count every card
            kwargs["inc_test_cc"] = self.include_test_cards
        if self.limit is not None and self.limit < 1:
            raise RequestError(
                "limit", Field("limit"), f": expected a positive whole number, got {self.limit!r}"
            )
        from reports import orvesta

        function = getattr(orvesta, report.function_name)
        # Every text it may run, recorded once: arguments the report refuses end here.
        texts = report_texts(report, function, kwargs)
        check_filter_names(report, filters)
        check_grouped_filters(report, filters, group_by)
        if orderings and report.query_ordering != "sql":
            # The sql-ordered report also takes its table's columns: checked with them.
            known = [
                *(name.strip('"') for name in group_by),
                *report.known_result_columns(),
                *count_columns(report.name),
            ]
            refuse_unknown(orderings, known, report)
        rollup = self._rollup(report, group_by)
        if rollup:
            # The query's order is lost when rows are summed: the sums are ordered as
            # asked, then by their keys.
            asked = {o.column for o in orderings}
            keys = [Ordering(key.column, False) for key in rollup if key.column not in asked]
            on_result = [*orderings, *keys]
            if report.query_ordering and kwargs.get("order_by"):
                kwargs["order_by"] = False
                texts = report_texts(report, function, kwargs)
        read_whole = report.row_limit is not None and (
            self.read_whole or self.totals or bool(rollup)
        )
        if read_whole:
            function = uncut_report(function)
            texts = report_texts(report, function, kwargs)
        return CheckedRequest(
            report,
            function,
            kwargs,
            texts,
            orderings=orderings,
            result_ordering=on_result,
            limit=self.limit,
            totals=self.totals,
            where=self.conditions(),
            rollup=rollup,
            counts=self.counts or self.with_counts or bool(rollup),
            plan=OutputPlan(
                tuple(_listed("columns", self.columns)), self.with_counts, self.blank_no_data
            ),
            read_whole=read_whole,
        )

    def _rollup(self, report: Report, group_by: list[str]) -> tuple[RollupKey, ...]:
        if isinstance(self.rollup, str):
            keys = _read("rollup", read_rollup, self.rollup) if self.rollup.strip() else ()
        else:
            keys = tuple(self.rollup)
        if not keys:
            return ()
        naming = naming_columns(report, group_by)
        for key in keys:
            if key.column not in naming:
                nearest = nearest_names(key.column, naming)
                raise RequestError(
                    "rollup",
                    Field("rollup"),
                    f": {key.column!r} is not a column naming the {report.name} report's rows",
                    notes=(
                        *((f"did you mean {', '.join(nearest)}?",) if nearest else ()),
                        f"they are: {', '.join(naming)}",
                    ),
                )
        return tuple(keys)


@dataclasses.dataclass(frozen=True)
class CheckedRequest:
    """A request that passed its checks: the report call, every text it may run, and how
    its result is shaped."""

    report: Report
    function: ReportFunction
    kwargs: ReportArguments
    texts: QueryTexts
    orderings: list[Ordering] = dataclasses.field(default_factory=list)
    #: The ordering applied to the result rather than in the query (None: none).
    result_ordering: list[Ordering] | None = None
    limit: int | None = None
    totals: bool = False
    #: Conditions the result's rows must meet (see where.py).
    where: tuple[Condition, ...] = ()
    rollup: tuple[RollupKey, ...] = ()
    counts: bool = False
    #: How the rows are shown once read: never read by the query.
    plan: OutputPlan = dataclasses.field(default_factory=OutputPlan)
    #: Whether the report's own row limit was taken off (see row_limit).
    read_whole: bool = False

    @property
    def sql(self) -> str:
        """The report's own query text, as PostgreSQL receives it."""
        return self.texts.sql

    # What a comparison names the same way, so that a front end reads either alike.
    @property
    def now(self) -> CheckedRequest:
        """The window asked for: this request."""
        return self

    @property
    def windows(self) -> tuple[CheckedRequest, ...]:
        """Each window the request reads: this one."""
        return (self,)

    #: Which of the two a front end holds (a comparison's is True): type checkers
    #: narrow by it.
    compared: ClassVar[Literal[False]] = False
    note: ClassVar[str] = ""

    # The requests a run derives from this one. Front ends ask for them here rather
    # than rewrite a request's fields: what they shape is this module's to say.
    def as_read(self) -> CheckedRequest:
        """The rows this request reads before they are shaped (see execution.shaped):
        every row and column, the counts kept and the ratios as read. What a kept
        result is read as, whatever it is shaped into after."""
        return dataclasses.replace(self, limit=None, totals=False, where=(), plan=AS_READ)

    def with_evidence(self, blank: bool = True) -> CheckedRequest:
        """This request run with the orders behind its ratios, every count column kept
        (to color and judge the ratios by); ratios with no orders made empty unless not
        ``blank`` (a CSV or JSON download keeps them)."""
        return dataclasses.replace(self, counts=True, plan=self.plan.with_evidence(blank))

    def uncounted(self) -> CheckedRequest:
        """This request without its counts: a result too large to count, read as the
        report's own text gives it."""
        return dataclasses.replace(self, counts=False)

    @property
    def start(self) -> dt.date:
        return cast("dt.date", self.kwargs["reporting_query"]["start_date"])

    @property
    def end(self) -> dt.date:
        """The window's last day (read whole)."""
        return last_day(self.kwargs["reporting_query"]["end_date"])

    @property
    def group_by(self) -> list[str]:
        return cast("list[str]", self.kwargs.get("group_by", []))

    @property
    def labels(self) -> int:
        """How many leading result columns name a row (of the rolled-up result, when it
        is rolled up)."""
        return len(self.rollup) if self.rollup else self.report.labels(self.group_by)

    @property
    def report_labels(self) -> int:
        """How many leading columns of the report's own rows name a row."""
        return self.report.labels(self.group_by)


def check_table_names(checked: CheckedRequest, engine: sqlalchemy.Engine) -> None:
    """Refuse, before the report's query, the names only the database can check: grouping
    and filter columns of the report's table (the grouped rows' filters are checked
    already), and for a report whose query takes SQL ordering text, its ordering."""
    report = checked.report
    filters = [] if report.filters_grouped_rows else list(checked.kwargs.get("filters", {}))
    check_source_columns(
        report, [("group_by", "grouping", checked.group_by), ("filters", "filter", filters)], engine
    )
    if checked.orderings and report.query_ordering == "sql" and report.source:
        table = list(source_columns(engine, report.source))
        if table:
            known = [*table, *report.known_result_columns()]
            refuse_unknown(checked.orderings, known, report)
