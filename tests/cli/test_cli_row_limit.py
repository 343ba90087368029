"""The BIN report keeps its first 1,000 groups: a roll-up or totals row over its rows
reads them all, and a result that may have been cut says so."""

from __future__ import annotations

import datetime as dt
import io
import types

import pandas as pd
import pytest
import sqlalchemy

from reports import warehouse
from reports.database.pg import EmbeddedPostgres

#: The BIN report's initial order, as its text counts one (an approved first order).
INITIALS = """
    SELECT date_trunc('week', acquisition_date)::date AS week, count(*) AS initial
    FROM reporting.cpa_orders
    WHERE acquisition_date >= :start AND acquisition_date < :after
      AND bc_inferred = 0 AND step = 1 AND refund_amount = 0 AND decline_reason IS NULL
      AND crm_id IN (SELECT crm_id FROM ui_54407332_clients.instance_data
                     WHERE NOT coalesce(archived, false))
    GROUP BY 1 ORDER BY 1
"""


@pytest.fixture(scope="module")
def grown():
    """A warehouse with more than 1,000 approved initial orders in its whole span."""
    with EmbeddedPostgres(dbname="rowlimit") as pg:
        warehouse.load(pg.engine, scale=8000, seed=3)
        yield types.SimpleNamespace(engine=pg.engine, url=pg.url)


def test_a_rollup_over_more_rows_than_the_limit_sums_them_all(grown, run, period):
    db = grown
    start, end = period["start_date"], period["end_date"]
    window = ["--db", db.url, "--start", str(start), "--end", str(end)]
    with db.engine.connect() as conn:
        weeks = pd.read_sql(
            sqlalchemy.text(INITIALS),
            conn,
            params={"start": start, "after": end + dt.timedelta(days=1)},
        )
    # Each initial order is a group of its own when grouped by its timestamp.
    assert weeks["initial"].sum() > 1000

    plain = run("bin", *window, "--group-by", "bin,acquisition_date", "--format", "csv")
    assert plain.status == 0
    assert len(pd.read_csv(io.StringIO(plain.out))) == 1000
    assert "at most 1,000 rows" in plain.err

    rolled = run(
        "bin", *window, "--group-by", "bin,acquisition_date",
        "--rollup", "acquisition_date:week", "--totals", "--format", "csv",
    )  # fmt: skip
    assert rolled.status == 0, rolled.err
    assert "at most" not in rolled.err
    frame = pd.read_csv(io.StringIO(rolled.out), dtype={"acquisition_date": str})
    total = frame[frame["row"].notna()]  # the totals row is marked, the others not
    assert len(total) == 1 and int(total["initial"].iloc[0]) == int(weeks["initial"].sum())
    by_week = frame[frame["row"].isna()].set_index("acquisition_date")["initial"].astype(int)
    expected = weeks.set_index(weeks["week"].astype(str))["initial"].astype(int)
    assert by_week.to_dict() == expected.to_dict()


def test_a_result_at_the_limit_says_so_on_the_page_and_in_the_workbook(
    grown, run, period, tmp_path
):
    import warnings

    import openpyxl

    from reports.web.app import create_app

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        from starlette.testclient import TestClient

    start, end = str(period["start_date"]), str(period["end_date"])
    book = tmp_path / "bin.xlsx"
    written = run(
        "bin", "--db", grown.url, "--start", start, "--end", end,
        "--group-by", "bin,acquisition_date", "--format", "xlsx", "--output", str(book),
    )  # fmt: skip
    assert written.status == 0, written.err
    assert "at most 1,000 rows" in dict(openpyxl.load_workbook(book)["About"].values)["Cut"]

    form = {"start": start, "end": end, "group_by": "bin,acquisition_date"}
    with TestClient(create_app(grown.engine), base_url="http://127.0.0.1") as client:
        cut = client.get("/report/bin", params=form)
        rolled = client.get("/report/bin", params={**form, "rollup": "acquisition_date:week"})
    assert cut.status_code == rolled.status_code == 200
    assert 'id="cut"' in cut.text and "at most 1,000 rows" in cut.text
    assert 'id="cut"' not in rolled.text
