"""Month partitions of the time-ordered tables.

Each of the four tables the date-windowed reports read is partitioned by month on the
date column those reports filter it on. The reports' windows are literal dates, so the
planner keeps only the months a window touches (a 90-day report reads four months of
two years), and each month has statistics of its own, which is what the estimates of
the approval report's join need.
"""

from __future__ import annotations

import contextlib
import datetime as dt

import sqlalchemy
from psycopg import sql

#: "schema.table" -> the column its months are cut on.
PARTITION_KEYS = {
    "reporting.cpa_orders": "acquisition_date",
    "augmented_data.order_cycles": "month_date",
    "crm_global.orders": "month_date",
    "reporting.ui_revenue_transactions": "date",
}

# A primary key of a partitioned table must hold its partition column.
_PRIMARY_KEYS = {
    "reporting.cpa_orders": ("crm_id", "order_id", "acquisition_date"),
    "augmented_data.order_cycles": ("crm_id", "order_id", "month_date"),
    "crm_global.orders": ("crm_id", "order_id", "month_date"),
    "reporting.ui_revenue_transactions": ("transaction_id", "date"),
}

#: Months created beyond the last month holding rows, so that rows arriving tomorrow
#: have a partition to go to until the next maintenance run.
MONTHS_AHEAD = 3


def _month(day: dt.date) -> dt.date:
    return dt.date(day.year, day.month, 1)


def _next_month(month: dt.date) -> dt.date:
    return dt.date(month.year + month.month // 12, month.month % 12 + 1, 1)


def months(first: dt.date, last: dt.date) -> list[dt.date]:
    """The first days of the months from ``first``'s to ``last``'s, both included."""
    out, month = [], _month(first)
    while month <= last:
        out.append(month)
        month = _next_month(month)
    return out


def partition_name(table: str, month: dt.date) -> str:
    """The partition of "schema.table" ``table`` that holds ``month``: table_YYYY_MM."""
    return f"{table}_{month:%Y_%m}"


def partitioned_tables_sql() -> sql.Composed:
    """DDL that turns the four time-ordered tables, just created flat by the schema
    text, into partitioned tables with the same columns, defaults and checks (and no
    partitions yet). The flat definitions stay the one source of the columns."""
    steps: list[sql.Composable] = []
    for name, key in PARTITION_KEYS.items():
        schema, table = name.split(".")
        flat = sql.Identifier(schema, f"{table}_flat")
        steps.append(
            sql.SQL(
                "ALTER TABLE {name} RENAME TO {flat_name};\n"
                "CREATE TABLE {name} (LIKE {flat} INCLUDING DEFAULTS INCLUDING CONSTRAINTS)"
                " PARTITION BY RANGE ({key});\n"
                "ALTER TABLE {name} ADD PRIMARY KEY ({primary});\n"
                "DROP TABLE {flat};\n"
            ).format(
                name=sql.Identifier(schema, table),
                flat_name=sql.Identifier(f"{table}_flat"),
                flat=flat,
                key=sql.Identifier(key),
                primary=sql.SQL(", ").join(map(sql.Identifier, _PRIMARY_KEYS[name])),
            )
        )
    return sql.Composed(steps)


def month_partitions_sql(first: dt.date, last: dt.date) -> sql.Composed:
    """DDL creating, for each partitioned table, the partitions of the months from
    ``first``'s to ``last``'s that do not exist yet."""
    steps: list[sql.Composable] = []
    for name in PARTITION_KEYS:
        schema, table = name.split(".")
        steps.extend(
            sql.SQL(
                "CREATE TABLE IF NOT EXISTS {part} PARTITION OF {parent}"
                " FOR VALUES FROM ({start}) TO ({end});\n"
            ).format(
                part=sql.Identifier(schema, partition_name(table, month)),
                parent=sql.Identifier(schema, table),
                start=sql.Literal(month.isoformat()),
                end=sql.Literal(_next_month(month).isoformat()),
            )
            for month in months(first, last)
        )
    return sql.Composed(steps)


def add_month_partitions(
    engine: sqlalchemy.Engine, through: dt.date, *, since: dt.date | None = None
) -> None:
    """Create the missing month partitions of the partitioned tables from ``since``'s
    month (today's by default) to ``through``'s: the maintenance a live partitioned
    warehouse runs ahead of the months to come. Partitions that exist are kept."""
    for name, value in (("through", through), ("since", since)):
        if value is not None and (isinstance(value, dt.datetime) or not isinstance(value, dt.date)):
            raise TypeError(f"{name} must be a date, not {type(value).__name__}")
    first = dt.date.today() if since is None else since
    raw = engine.raw_connection()
    try:
        with contextlib.closing(raw.cursor()) as cur:
            cur.execute(month_partitions_sql(first, through).as_string())
        raw.commit()
    finally:
        raw.close()
