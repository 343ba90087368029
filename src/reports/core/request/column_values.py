"""The values a report's filter column holds: the most common ones with their counts
(``reports values``, the page's filter suggestions), whether given values occur at all,
and the existing values nearest to one that matched nothing.

Values are read from the table the report reads its rows from, on the report's date
window where it has one, so that they are the values a filter can match. Column and
table names are checked against the database's catalog (or, for the approval report,
against its own list) and go into SQLAlchemy Core queries, which the dialect quotes where
it must; every value is a bound parameter.
"""

from __future__ import annotations

import contextlib
import dataclasses
import datetime as dt
import difflib
from collections.abc import Iterator, Sequence
from typing import TYPE_CHECKING, Any, TypeAlias

if TYPE_CHECKING:
    import sqlalchemy

    from .catalog import Report

from ...database.catalog_reads import table_columns

__all__ = [
    "MAX_VALUES",
    "reading",
    "UnknownColumn",
    "ValueSource",
    "common_values",
    "has_any_value",
    "nearest_values",
    "value_source",
]

#: A date window (start, end), both included: dates, or their ISO texts.
Dates: TypeAlias = "Sequence[dt.date | str]"

#: The most values one listing returns, whatever is asked.
MAX_VALUES = 1000
#: Distinct values read to look for the nearest ones to a value that matched nothing.
_NEAREST_POOL = 1000

# Reports without a source table whose filters name result columns: where the query
# reads each of those columns from (through inner joins, so every value the result can
# show is there), and the other names a filter takes for one (the report renames them).
_RESULT_COLUMN_SOURCES = {
    "approval": {
        "corporation_name": ("ui_54407332_clients.corps", None),
        "processor": ("ui_54407332_clients.mids", None),
        "mid_number": ("ui_54407332_clients.steps", None),
        "cc_type": ("crm_global.orders", "month_date"),
    },
}
_ALIASES = {"corp": "corporation_name"}

# The column each table's reports select their date window on, with both ends included.
_DATE_COLUMNS = {
    "reporting.cpa_orders": "acquisition_date",
    "reporting.ui_revenue_transactions": "date",
}


class UnknownColumn(ValueError):
    """The report's table has no such column; ``known`` are the names it has."""

    def __init__(self, report: Report, column: str, known: Sequence[str]) -> None:
        self.column = column
        self.known = list(known)
        where = report.source or f"the {report.name} report's filters"
        super().__init__(f"no column {column!r} in {where}")


@dataclasses.dataclass(frozen=True)
class ValueSource:
    """Where a filter column's values are read: ``table`` (schema.name), ``column``,
    and the date column of the report's window (None: the values do not depend on
    dates)."""

    table: str
    column: str
    date_column: str | None = None


@contextlib.contextmanager
def reading(
    engine: sqlalchemy.Engine, timeout_seconds: float | None = None
) -> Iterator[sqlalchemy.Connection]:
    """A connection of ``engine`` in a transaction whose statements are cancelled after
    ``timeout_seconds`` (None: no limit), rolled back at the end: these reads change
    nothing."""
    import sqlalchemy

    with engine.connect() as connection, connection.begin() as transaction:
        if timeout_seconds is not None:
            milliseconds = max(1, int(float(timeout_seconds) * 1000))
            # set_config(..., true) is SET LOCAL with the value as a bound parameter.
            limit = sqlalchemy.text("SELECT set_config('statement_timeout', :limit, true)")
            connection.execute(limit, {"limit": f"{milliseconds}ms"})
        try:
            yield connection
        finally:
            transaction.rollback()


def _as_named(name: str) -> str:
    # An unquoted name means its lower-case form, as PostgreSQL folds it.
    name = name.strip()
    return name[1:-1] if len(name) > 1 and name[0] == name[-1] == '"' else name.lower()


def value_source(connection: sqlalchemy.Connection, report: Report, column: str) -> ValueSource:
    """Where the values of ``column`` (as a filter of ``report``, a catalog entry) are
    read; UnknownColumn when the report cannot filter on it, ValueError when the report
    takes no filters. ``connection`` is a SQLAlchemy connection."""
    named = _as_named(column)
    if report.source is None:
        sources = _RESULT_COLUMN_SOURCES.get(report.name)
        if sources is None:
            raise ValueError(f"the {report.name} report takes no grouping or filter columns")
        named = _ALIASES.get(named, named)
        if named not in sources:
            raise UnknownColumn(report, column, list(sources))
        name = next(known for known in sources if known == named)
        table, date_column = sources[name]
        return ValueSource(table, name, date_column if report.dates else None)
    known = table_columns(connection, report.source)
    if named not in known:
        raise UnknownColumn(report, column, known)
    date_column = _DATE_COLUMNS.get(report.source) if report.dates else None
    # The catalog's own name goes into the query, not the caller's equal one.
    return ValueSource(report.source, known[known.index(named)], date_column)


def _filtered(source: ValueSource, dates: Dates | None) -> tuple[Any, Any, list[Any]]:
    """The column of ``source`` as a Core column, and the conditions that keep the rows
    of the date window whose column is not NULL (a filter never matches NULL). The names
    were checked against the catalog; the dialect quotes them where it must."""
    import sqlalchemy

    schema, _, name = source.table.partition(".")
    names = [source.column]
    if source.date_column is not None and dates is not None:
        names.append(source.date_column)
    columns: list[Any] = [sqlalchemy.column(n) for n in dict.fromkeys(names)]
    table = sqlalchemy.table(name, *columns, schema=schema)
    column = table.c[source.column]
    conditions: list[Any] = [column.is_not(None)]
    if source.date_column is not None and dates is not None:
        date_column = table.c[source.date_column]
        # The last day read whole: the column may hold times of day.
        start = sqlalchemy.bindparam("start", _date(dates[0]), type_=sqlalchemy.Date)
        after = sqlalchemy.bindparam(
            "after", _date(dates[1]) + dt.timedelta(days=1), type_=sqlalchemy.Date
        )
        conditions += [date_column >= start, date_column < after]
    return table, column, conditions


def _date(value: object) -> dt.date:
    # Exactly a date, whatever the caller passed (a datetime would move the window).
    if isinstance(value, dt.datetime):
        return dt.date(value.year, value.month, value.day)
    if isinstance(value, dt.date):
        return dt.date(value.year, value.month, value.day)
    return dt.date.fromisoformat(str.__str__(value))


def _like_pattern(text: str) -> str:
    """``text`` with a ``%`` in it as the LIKE pattern it is (``%`` any run, ``_`` one
    character); any other text as a pattern that finds it anywhere, literally."""
    if "%" in text:
        return text
    literal = text.replace("\\", "\\\\").replace("_", "\\_")
    return f"%{literal}%"


def common_values(
    connection: sqlalchemy.Connection,
    source: ValueSource,
    *,
    dates: Dates | None = None,
    like: str | None = None,
    limit: int = 20,
) -> list[tuple[object, int]]:
    """(value, rows) for the most common values of ``source`` in the window ``dates``
    ((start, end), both included; None: all rows), most rows first, equal counts in
    value order; at most ``limit`` (and MAX_VALUES). ``like`` keeps the values whose
    text matches it, case-insensitively (see _like_pattern)."""
    import sqlalchemy

    table, column, conditions = _filtered(source, dates)
    if like:
        pattern: Any = sqlalchemy.bindparam("like", _like_pattern(str.__str__(like)))
        conditions.append(sqlalchemy.cast(column, sqlalchemy.Text).ilike(pattern))
    rows = sqlalchemy.func.count()
    query = (
        sqlalchemy.select(column.label("value"), rows.label("rows"))
        .select_from(table)
        .where(*conditions)
        .group_by(column)
        .order_by(rows.desc(), column)
        .limit(sqlalchemy.bindparam("limit", max(1, min(int(limit), MAX_VALUES))))
    )
    return [(value, int(count)) for value, count in connection.execute(query)]


def has_any_value(
    connection: sqlalchemy.Connection,
    source: ValueSource,
    values: Sequence[str],
    *,
    dates: Dates | None = None,
) -> bool | None:
    """Whether a row of the window holds one of ``values``, compared as the reports
    compare a filter (a quoted literal read as the column's type); None when a value is
    not of the column's type, as the report itself would then fail."""
    import sqlalchemy
    from sqlalchemy.types import NullType

    table, column, conditions = _filtered(source, dates)
    # Untyped, so that the server reads each value as the column's type.
    texts = sqlalchemy.bindparam(
        "values", [str.__str__(v) for v in values], type_=NullType(), expanding=True
    )
    found = sqlalchemy.exists().select_from(table).where(*conditions, column.in_(texts))
    query = sqlalchemy.select(found)
    try:
        with connection.begin_nested():
            return bool(connection.execute(query).scalar())
    except sqlalchemy.exc.DataError:
        return None


def nearest_values(
    connection: sqlalchemy.Connection,
    source: ValueSource,
    values: Sequence[str],
    *,
    dates: Dates | None = None,
    count: int = 3,
) -> list[str]:
    """Existing values (as text) nearest to ``values``: those equal but for case; else
    those that hold the value or that it holds ("master" for "mastercard"); else the
    closest spellings; among the most common values of the window."""
    import sqlalchemy

    table, column, conditions = _filtered(source, dates)
    query = (
        sqlalchemy.select(sqlalchemy.cast(column, sqlalchemy.Text))
        .select_from(table)
        .where(*conditions)
        .group_by(column)
        .order_by(sqlalchemy.func.count().desc(), column)
        .limit(sqlalchemy.bindparam("pool", _NEAREST_POOL))
    )
    existing = list(connection.execute(query).scalars())
    by_folded: dict[str, list[str]] = {}
    for text in existing:
        by_folded.setdefault(text.casefold(), []).append(text)
    found: list[str] = []
    for value in values:
        folded = str.__str__(value).casefold()
        matches = [folded] if folded in by_folded else []
        matches = matches or [k for k in by_folded if k and folded and (k in folded or folded in k)]
        matches = matches or difflib.get_close_matches(folded, list(by_folded), n=count, cutoff=0.6)
        close = [text for match in matches for text in by_folded[match]]
        found += [text for text in close if text not in found]
    return found[:count]
