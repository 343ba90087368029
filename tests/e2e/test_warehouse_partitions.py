"""A month-partitioned warehouse: the same rows as the flat one, so every report gives
the same frame, and the reports' literal date windows keep the planner to the months
they touch."""

from __future__ import annotations

import contextlib
import datetime as dt
import json
import re
import types

import pandas as pd
import pytest
import sqlalchemy
from e2e_support import REPORT_CALLS
from psycopg import sql
from sqlalchemy import event

from reports import warehouse


@pytest.fixture(scope="module")
def partitioned(postgres, tables, load_arguments):
    """A second database in the same cluster, loaded partitioned from the same seed."""
    name = "warehouse_by_month"
    with contextlib.closing(postgres.engine.raw_connection()) as raw:
        raw.driver_connection.autocommit = True
        with raw.cursor() as cur:
            cur.execute(sql.SQL("CREATE DATABASE {}").format(sql.Identifier(name)))
    url = sqlalchemy.make_url(postgres.url).set(database=name)
    engine = sqlalchemy.create_engine(url)
    try:
        warehouse.load(engine, **load_arguments, partitioned=True)
        yield types.SimpleNamespace(engine=engine)
    finally:
        engine.dispose()


@pytest.mark.parametrize("report", sorted(REPORT_CALLS))
def test_every_report_gives_the_same_frame_on_months_as_on_flat_tables(
    report, orvesta, db, partitioned, period
):
    call = REPORT_CALLS[report]
    flat, by_month = call(orvesta, db, period), call(orvesta, partitioned, period)
    assert len(flat) > 0
    # Row order is the plan's where a report does not sort: compare the rows as a whole.
    pd.testing.assert_frame_equal(_in_order(by_month), _in_order(flat))


def _in_order(frame: pd.DataFrame) -> pd.DataFrame:
    return frame.sort_values(list(frame.columns), kind="stable").reset_index(drop=True)


def _relations_read(engine, call) -> list[str]:
    """The relations in the plan of the report's statement."""
    sent = []

    def record(conn, cursor, statement, parameters, context, executemany):
        sent.append((statement, parameters))

    event.listen(engine, "before_cursor_execute", record)
    try:
        call(types.SimpleNamespace(engine=engine))
    finally:
        event.remove(engine, "before_cursor_execute", record)
    statement, parameters = sent[-1]
    with contextlib.closing(engine.raw_connection()) as raw, raw.cursor() as cur:
        cur.execute("EXPLAIN (FORMAT JSON) " + statement, dict(parameters))
        plan = json.dumps(cur.fetchone()[0])
    return re.findall(r'"Relation Name": "([^"]+)"', plan)


def _months_of(window) -> set[str]:
    first, last = window["start_date"], window["end_date"]
    return {f"{d:%Y_%m}" for d in pd.date_range(first, last, freq="D")}


@pytest.mark.parametrize(
    ("report", "table"),
    [
        ("approval", "order_cycles"),
        ("approval", "orders"),
        ("affid", "cpa_orders"),
        ("bin", "cpa_orders"),
        ("mtd", "ui_revenue_transactions"),
    ],
)
def test_a_date_window_reads_only_the_months_it_touches(report, table, orvesta, partitioned, today):
    window = {"start_date": today - dt.timedelta(days=20), "end_date": today}
    read = _relations_read(partitioned.engine, lambda db: REPORT_CALLS[report](orvesta, db, window))
    pattern = re.compile(rf"{table}_(\d{{4}}_\d\d)")
    months = {m.group(1) for m in map(pattern.fullmatch, read) if m}
    assert months == _months_of(window)
    with partitioned.engine.connect() as conn:
        existing = conn.execute(
            sqlalchemy.text(
                "SELECT count(*) FROM pg_inherits WHERE inhparent = CAST(:t AS regclass)"
            ),
            {"t": _qualified(table)},
        ).scalar_one()
    assert existing > len(months) + warehouse.MONTHS_AHEAD


def _qualified(table: str) -> str:
    return next(name for name in warehouse.PARTITION_KEYS if name.endswith("." + table))


def test_maintenance_adds_the_months_to_come_and_keeps_the_existing(partitioned, today):
    far = today + dt.timedelta(days=400)
    row = sqlalchemy.text(
        "INSERT INTO crm_global.orders (crm_id, order_id, gateway_id, month_date)"
        " VALUES (1, -1, 1, :day)"
    )
    with partitioned.engine.connect() as conn:
        with pytest.raises(sqlalchemy.exc.IntegrityError, match="no partition"):
            conn.execute(row, {"day": far})
        conn.rollback()
    warehouse.add_month_partitions(partitioned.engine, far, since=today)
    warehouse.add_month_partitions(partitioned.engine, far, since=today)  # again: no-op
    with partitioned.engine.connect() as conn:
        conn.execute(row, {"day": far})
        conn.rollback()
    with pytest.raises(TypeError, match="through must be a date"):
        warehouse.add_month_partitions(partitioned.engine, "2030-01-01")
