"""The warehouse made a chunk of orders at a time: deterministic, its chunks one
warehouse (ids unique, each customer in one chunk, money that adds up), and what
``fill`` copies is what ``generate`` returns."""

from __future__ import annotations

import contextlib
import datetime as dt

import numpy as np
import pandas as pd
import pytest
import sqlalchemy
from psycopg import sql

from reports import warehouse

DAY = dt.date(2025, 3, 31)
SCALE, SEED, CHUNK = 3000, 5, 700  # five chunks
CPA = "reporting.cpa_orders"


@pytest.fixture(scope="module")
def chunked():
    return warehouse.generate(SCALE, SEED, today=DAY, chunk_orders=CHUNK)


def test_chunked_rows_depend_on_the_arguments_only(chunked):
    again = warehouse.generate(SCALE, SEED, today=DAY, chunk_orders=CHUNK)
    for name in warehouse.TABLES:
        pd.testing.assert_frame_equal(chunked[name], again[name])
    # Another chunk size draws other customers, as many orders.
    other = warehouse.generate(SCALE, SEED, today=DAY, chunk_orders=1000)[CPA]
    assert len(other) == SCALE
    assert not other["customer_id"].equals(chunked[CPA]["customer_id"])


def test_chunks_make_one_warehouse(chunked):
    cpa = chunked[CPA]
    every_order = set(range(1, SCALE + 1))
    for name in (CPA, "augmented_data.order_cycles", "crm_global.orders"):
        assert sorted(chunked[name]["order_id"]) == sorted(every_order), name
    assert chunked["reporting.continuity"]["continuity_id"].is_unique
    assert chunked["reporting.ui_revenue_transactions"]["transaction_id"].is_unique
    # A customer id names one customer: one instance, one affiliate, one acquisition.
    per_customer = cpa.groupby("customer_id")[["crm_id", "affid", "acquisition_date"]].nunique()
    assert (per_customer == 1).all().all()
    # Each chunk lies in acquisition order: the table is five date-ordered runs.
    dates = cpa["acquisition_date"].to_numpy()
    assert int((np.diff(dates) < np.timedelta64(0, "ns")).sum()) == -(-SCALE // CHUNK) - 1


def test_reserves_of_all_chunks_hold_back_the_share_of_each_months_revenue(chunked):
    money = chunked["reporting.ui_revenue_transactions"]
    month = money["date"].dt.to_period("M")
    revenue = money[money["type"] == "revenue"].groupby(["gateway_id", month])["value"].sum()
    reserves = money[money["type"] == "reserves"].groupby(["gateway_id", month])["value"].sum()
    assert len(reserves) > 0
    expected = -revenue.loc[reserves.index] * 0.05
    np.testing.assert_allclose(reserves, expected, atol=0.01 * 5)  # a cent per chunk


def test_fill_copies_what_generate_returns(postgres, chunked):
    name = "warehouse_in_chunks"
    with contextlib.closing(postgres.engine.raw_connection()) as raw:
        raw.driver_connection.autocommit = True
        with raw.cursor() as cur:
            cur.execute(sql.SQL("CREATE DATABASE {}").format(sql.Identifier(name)))
    engine = sqlalchemy.create_engine(sqlalchemy.make_url(postgres.url).set(database=name))
    try:
        counts = warehouse.fill(
            engine, SCALE, SEED, today=DAY, chunk_orders=CHUNK, tuned=False, partitioned=True
        )
        assert counts == {table: len(frame) for table, frame in chunked.items()}
        with engine.connect() as conn:
            loaded = pd.read_sql(
                "SELECT order_id, customer_id, acquisition_date, decline_reason, order_total,"
                " include_in_r FROM reporting.cpa_orders ORDER BY order_id",
                conn,
            )
    finally:
        engine.dispose()
    want = chunked[CPA].sort_values("order_id", ignore_index=True)
    for column in ("order_id", "customer_id", "acquisition_date"):
        assert loaded[column].tolist() == want[column].tolist(), column
    assert (
        loaded["decline_reason"].fillna("-").tolist() == want["decline_reason"].fillna("-").tolist()
    )
    # Money is held exactly: the cents generated are the cents stored.
    assert loaded["order_total"].astype(float).tolist() == want["order_total"].tolist()
    assert loaded["include_in_r"].tolist() == [
        None if pd.isna(v) else bool(v) for v in want["include_in_r"]
    ]


def test_copy_keeps_every_text_and_null_apart(postgres):
    texts = ["", None, r"\N", 'say "hi"', "a,b", "two\nlines", "tab\there", "O'Hara 100%"]
    frame = pd.DataFrame(
        {
            "id": range(len(texts)),
            "label": texts,
            "flag": pd.array([True, None, False, True, None, False, True, False], "boolean"),
            "at": pd.to_datetime(["2025-01-02 03:04:05"] * 4 + [None] * 4),
        }
    )
    with postgres.engine.begin() as conn:
        conn.exec_driver_sql(
            "DROP TABLE IF EXISTS public.copied; CREATE TABLE public.copied"
            " (id int, label text, flag boolean, at timestamp)"
        )
    warehouse.copy_frames(postgres.engine, {"public.copied": frame})
    with postgres.engine.connect() as conn:
        rows = conn.exec_driver_sql("SELECT label, flag, at FROM public.copied ORDER BY id").all()
    assert [r[0] for r in rows] == texts
    assert [r[1] for r in rows] == [None if pd.isna(v) else bool(v) for v in frame["flag"]]
    assert [r[2] for r in rows] == [None if pd.isna(v) else v.to_pydatetime() for v in frame["at"]]
