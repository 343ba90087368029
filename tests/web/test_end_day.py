"""The window's last day is read whole: an order at 15:00 on it is in the reports that
read a column with times of day, on every face (the command, a page, a workbook), and
the window named is the one read."""

from __future__ import annotations

import datetime as dt
import io
import types
import warnings

import openpyxl
import pandas as pd
import pytest
import sqlalchemy

from reports import cli, warehouse
from reports.database.pg import EmbeddedPostgres
from reports.web.app import create_app

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    from starlette.testclient import TestClient

PLANTED_BIN = "999991"
PLANTED_AFFID = "AFF-LASTDAY"


@pytest.fixture(scope="module")
def planted():
    """A warehouse with one approved initial order moved to 15:00 on its last day,
    under a BIN and an affiliate of its own; the (day, its order_total)."""
    with EmbeddedPostgres(dbname="endday") as pg:
        warehouse.load(pg.engine, scale=150, seed=11)
        day = dt.date.today() - dt.timedelta(days=1)
        with pg.engine.begin() as conn:
            order_id, total = conn.execute(
                sqlalchemy.text(
                    "SELECT order_id, order_total FROM reporting.cpa_orders WHERE "
                    "bc_inferred = 0 AND step = 1 AND refund_amount = 0 AND "
                    "decline_reason IS NULL AND cc_type IS NOT NULL AND NOT cap_fill "
                    "AND pp_customer = '0' AND cc_type <> 'TESTCARD' "
                    "AND crm_id IN (SELECT crm_id FROM ui_54407332_clients.instance_data "
                    "WHERE NOT coalesce(archived, false)) ORDER BY order_id LIMIT 1"
                )
            ).one()
            conn.execute(
                sqlalchemy.text(
                    "UPDATE reporting.cpa_orders SET acquisition_date = :at, bin = :bin, "
                    "affid = :affid WHERE order_id = :id"
                ),
                {
                    "at": dt.datetime.combine(day, dt.time(15)),
                    "bin": PLANTED_BIN,
                    "affid": PLANTED_AFFID,
                    "id": order_id,
                },
            )
        yield types.SimpleNamespace(pg=pg, day=day, total=float(total))


def _command(monkeypatch, capsys, *argv: str) -> str:
    monkeypatch.delenv(cli.ENV_URL, raising=False)
    assert cli.main(list(argv)) == 0
    return capsys.readouterr().out


@pytest.mark.parametrize(
    ("report", "column", "value", "group"),
    [("bin", "bin", PLANTED_BIN, "bin"), ("affid", "affid", PLANTED_AFFID, "affid")],
)
def test_an_order_on_the_last_day_counts_everywhere(
    planted, monkeypatch, capsys, tmp_path, report, column, value, group
):
    day = str(planted.day)
    window = ["--db", planted.pg.url, "--start", day, "--end", day, "--group-by", group]
    # Independently: the order is the only one of its group, that day.
    with planted.pg.engine.connect() as conn:
        found = conn.execute(
            sqlalchemy.text(
                f"SELECT count(*) FROM reporting.cpa_orders WHERE {column} = :v "
                "AND acquisition_date >= :day AND acquisition_date < :next"
            ),
            {"v": value, "day": planted.day, "next": planted.day + dt.timedelta(days=1)},
        ).scalar()
    assert found == 1

    csv = _command(monkeypatch, capsys, report, *window, "--format", "csv")
    rows = pd.read_csv(io.StringIO(csv), dtype=str)
    assert value in set(rows[column]), csv

    book_path = tmp_path / f"{report}.xlsx"
    _command(monkeypatch, capsys, report, *window, "--format", "xlsx", "--output", str(book_path))
    book = openpyxl.load_workbook(book_path)
    cells = {str(cell) for row in book.worksheets[0].values for cell in row}
    assert value in cells
    assert dict(book["About"].values)["Window"] == f"{day} to {day}"

    app = create_app(planted.pg.engine, database_label="planted")
    with TestClient(app, base_url="http://127.0.0.1") as client:
        page = client.get(f"/report/{report}", params={"start": day, "end": day, "group_by": group})
    assert page.status_code == 200
    assert f">{value}<" in page.text


def test_a_window_past_today_or_still_running_on_the_database_clock_is_said(planted):
    """The host's clock says what the periods mean; a database 26 hours behind it
    (PGTZ, the session's time zone) is still running the host's yesterday, and a window
    ending after today holds days with no orders yet: both said on stderr and the page."""
    import os
    import subprocess
    import sys

    env = {k: v for k, v in os.environ.items() if k != cli.ENV_URL}
    env.update(TZ="Etc/GMT-14", PGTZ="Etc/GMT+12")  # UTC+14 here, UTC-12 there
    ran = subprocess.run(
        [sys.executable, "-m", "reports", "affid", "--db", planted.pg.url,
         "--period", "yesterday", "--format", "csv"],
        env=env, capture_output=True, text=True, timeout=120,
    )  # fmt: skip
    assert ran.returncode == 0, ran.stderr
    assert "is still running there" in ran.stderr

    ahead = dt.date.today() + dt.timedelta(days=3)
    later = ["affid", "--db", planted.pg.url, "--end", str(ahead), "--format", "csv"]
    ran = subprocess.run(
        [sys.executable, "-m", "reports", *later], env={**env, "TZ": "UTC", "PGTZ": "UTC"},
        capture_output=True, text=True, timeout=120,
    )  # fmt: skip
    assert ran.returncode == 0 and f"the window ends on {ahead}, after today" in ran.stderr
    app = create_app(planted.pg.engine, database_label="planted")
    with TestClient(app, base_url="http://127.0.0.1") as client:
        page = client.get("/report/affid", params={"end": str(ahead)})
    assert page.status_code == 200 and f"the window ends on {ahead}, after today" in page.text
