"""Orders the approval report cannot place (a MID without its row, a MID whose corporation
has none): counted in SQL here, over explicit whole days, and said by the command on
stderr and in its workbook, and by check."""

from __future__ import annotations

import datetime as dt
import json

import openpyxl
import pytest
import sqlalchemy

_TODAY = dt.date.today()
START, END = _TODAY - dt.timedelta(days=120), _TODAY - dt.timedelta(days=1)
DAYS = ["--start", str(START), "--end", str(END)]

# The window's cycles whose order is in the window too (approval's definition), per MID
# number, with what the report's inner joins would miss for it.
_CYCLES = sqlalchemy.text("""
    SELECT s.mid_number,
           CASE WHEN NOT EXISTS (SELECT 1 FROM ui_54407332_clients.mids m
                                 WHERE m.mid_id = s.mid_id) THEN 'no MID row'
                WHEN NOT EXISTS (SELECT 1 FROM ui_54407332_clients.mids m
                                 JOIN ui_54407332_clients.corps p USING (corp_id)
                                 WHERE m.mid_id = s.mid_id) THEN 'no corporation row'
           END AS missing,
           count(*) AS cycles
    FROM augmented_data.order_cycles c
    JOIN crm_global.orders o USING (crm_id, order_id)
    JOIN ui_54407332_clients.steps s ON s.crm_id = o.crm_id AND s.gateway_id = o.gateway_id
    WHERE c.month_date >= :start AND c.month_date < :after
      AND o.month_date >= :start AND o.month_date < :after
    GROUP BY 1, 2""")


@pytest.fixture(scope="module")
def cycles(db) -> list[tuple[str, str | None, int]]:
    with db.engine.connect() as connection:
        found = connection.execute(_CYCLES, {"start": START, "after": END + dt.timedelta(days=1)})
        return [tuple(row) for row in found]


def _missing(cycles, reason: str, mids=None) -> tuple[int, list[str]]:
    rows = [row for row in cycles if row[1] == reason and (mids is None or row[0] in mids)]
    return sum(row[2] for row in rows), sorted(row[0] for row in rows)


def _said(cycles, mids=None, filtered=False) -> str:
    """The note, from the SQL counts."""
    no_mid, mid_numbers = _missing(cycles, "no MID row", mids)
    no_corp, corp_numbers = _missing(cycles, "no corporation row", mids)
    assert no_mid and no_corp, "the test warehouse has both kinds of unplaced MIDs"
    where = "in the window matching the filters" if filtered else "in the window"
    return (
        f"{no_mid + no_corp:,} order cycles {where} are not in the result (the report "
        f"cannot place them): {no_mid:,} have no row for their MID in "
        f"ui_54407332_clients.mids (MID {', '.join(mid_numbers)}); {no_corp:,} have no "
        f"row for their MID's corporation in ui_54407332_clients.corps (MID "
        f"{', '.join(corp_numbers)})"
    )


def test_unplaced_cycles_are_counted_and_said(run, db, cycles, tmp_path):
    said = _said(cycles)
    # Nothing lost: the report's cycles and those it cannot place are the window's.
    result = run("approval", *DAYS, "--db", db.url, "--json")
    assert result.status == 0 and f"reports: approval: {said}\n" in result.err
    placed = sum(row["order count"] for row in json.loads(result.out))
    assert placed + int(said.split()[0].replace(",", "")) == sum(row[2] for row in cycles)

    # The table, and the workbook's About sheet.
    table = run("approval", *DAYS, "--db", db.url)
    assert f"reports: approval: {said}\n" in table.err
    path = tmp_path / "approval.xlsx"
    assert (
        run("approval", *DAYS, "--db", db.url, "--format", "xlsx", "--output", str(path)).status
        == 0
    )
    assert dict(openpyxl.load_workbook(path)["About"].values)["Not placed"] == said

    # check says it per report, whatever it flags.
    checked = run("check", "approval", *DAYS, "--db", db.url, "--json")
    assert checked.status in (0, 3) and f"reports: approval: {said}\n" in checked.err

    # Filtered by an unplaced MID: only its cycles, and the report has no row for it.
    lost = _missing(cycles, "no MID row")[1][0]
    alone = run("approval", *DAYS, "--db", db.url, "--filter", f"mid_number={lost}", "--json")
    count = _missing(cycles, "no MID row", {lost})[0]
    assert alone.out.strip() == "[]"
    assert (
        f"{count:,} order cycles in the window matching the filters are not in the result"
        in alone.err
    )
    # A report that places every order says nothing of it.
    assert "not in the result" not in run("mtd", *DAYS, "--db", db.url, "--json").err
