"""Names from the catalog that only quoting makes usable: a colon after a space (which a
SQL text would read as a bound parameter), a percent sign (a placeholder to the
driver), a double quote, capitals and spaces. The color tables and the filter values
read such tables as they read plain ones; the expected rows are worked out in pandas
from the frames written."""

from __future__ import annotations

import contextlib
import datetime as dt
import io

import pandas as pd
import pytest
import sqlalchemy

from reports.core.request.column_values import (
    ValueSource,
    common_values,
    has_any_value,
    nearest_values,
)

VALUE = 'Card :kind "50%"'
WHEN = "Paid :on"


@contextlib.contextmanager
def _table_of(engine, schema: str, table: str, frame: pd.DataFrame):
    """``frame`` as table ``schema.table`` for the duration (the schema made for it
    unless it exists), then gone."""
    made = not sqlalchemy.inspect(engine).has_schema(schema)
    if made:
        with engine.begin() as connection:
            connection.execute(sqlalchemy.schema.CreateSchema(schema))
    frame.to_sql(table, engine, schema=schema, index=False)
    try:
        yield
    finally:
        with engine.begin() as connection:
            if made:
                connection.execute(sqlalchemy.schema.DropSchema(schema, cascade=True))
            else:
                sqlalchemy.Table(table, sqlalchemy.MetaData(), schema=schema).drop(connection)


def test_a_color_table_with_names_that_need_quoting(run, db):
    frame = pd.DataFrame(
        {
            "Level: %": ["b", "a", "c", "d"],
            'say "hi"': ["x", None, "z", "w"],
            "sort_order": [2, 3, 1, None],
        }
    )
    with _table_of(db.engine, "ui_tintora", "odd :names", frame):
        result = run("colors", "odd :names", "--csv", "-", "--db", db.url)
        keyed = run("colors", "odd :names", "--key", 'say "hi"', "--csv", "-", "--db", db.url)
    assert result.status == 0, result.err
    assert keyed.status == 0, keyed.err
    # Their own order (sort_order, NULLs last), then by the key; the key column first.
    own = frame.sort_values(["sort_order", "Level: %"], na_position="last")
    shown = pd.read_csv(io.StringIO(result.out), dtype=str, keep_default_na=False)
    assert list(shown.columns) == list(frame.columns)
    assert list(shown["Level: %"]) == list(own["Level: %"]) == ["c", "b", "a", "d"]
    by_key = frame.sort_values('say "hi"', na_position="last")
    shown = pd.read_csv(io.StringIO(keyed.out), dtype=str, keep_default_na=False)
    assert list(shown.columns) == ['say "hi"', "Level: %", "sort_order"]
    assert list(shown["Level: %"]) == list(by_key["Level: %"]) == ["d", "b", "c", "a"]


@pytest.fixture
def odd_orders(db):
    """A table whose value and date columns need quoting, and the rows written to it."""
    start = dt.datetime(2024, 3, 1)
    kinds = ["visa", "mastercard", "amex", None, "visa", "visa", "amex", "discover"]
    frame = pd.DataFrame(
        {
            VALUE: [kinds[i % len(kinds)] for i in range(60)],
            # Every 7 hours over 17 days: the window's last day holds times of day.
            WHEN: [start + dt.timedelta(hours=7 * i) for i in range(60)],
        }
    )
    with _table_of(db.engine, "odd names", "Orders %", frame):
        yield frame


def test_filter_values_of_columns_that_need_quoting(db, odd_orders):
    dates = (dt.date(2024, 3, 4), dt.date(2024, 3, 12))
    source = ValueSource("odd names.Orders %", VALUE, WHEN)
    inside = odd_orders[
        (odd_orders[WHEN] >= pd.Timestamp(dates[0]))
        & (odd_orders[WHEN] < pd.Timestamp(dates[1]) + pd.Timedelta(days=1))
    ][VALUE].dropna()
    counts = inside.value_counts().reset_index()
    counts.columns = ["value", "rows"]
    expected = counts.sort_values(["rows", "value"], ascending=[False, True])
    holding_ar = expected[expected["value"].str.contains("ar", case=False)]
    with db.engine.connect() as connection:
        assert common_values(connection, source, dates=dates) == list(
            expected.itertuples(index=False, name=None)
        )
        assert common_values(connection, source, dates=dates, like="AR", limit=1) == list(
            holding_ar.head(1).itertuples(index=False, name=None)
        )
        everything = common_values(connection, source)
        assert sum(rows for _, rows in everything) == odd_orders[VALUE].notna().sum()
        assert has_any_value(connection, source, ["nope", "amex"], dates=dates) is (
            "amex" in set(inside)
        )
        assert has_any_value(connection, source, ["nope"], dates=dates) is False
        assert nearest_values(connection, source, ["VISA"], dates=dates) == ["visa"]
        assert nearest_values(connection, source, ["master"], dates=dates) == ["mastercard"]
