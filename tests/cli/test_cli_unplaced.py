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


# Per gateway of inactive orders (no longer active, no retry date): the first of its
# step, cap, trailing-cap and settings rows it lacks, as the inactive report joins them.
_INACTIVE = sqlalchemy.text("""
    WITH inactive AS (
        SELECT crm_id, destination_gateway AS gateway_id, count(*) AS orders
        FROM processing.recurring_orders
        WHERE active IS FALSE AND retry_date IS NULL
        GROUP BY 1, 2),
    step AS (
        SELECT DISTINCT ON (crm_id, gateway_id) crm_id, gateway_id, mid_number, mid_id, step
        FROM ui_54407332_clients.steps)
    SELECT CASE
             WHEN s.gateway_id IS NULL THEN 'their gateway in ui_54407332_clients.steps'
             WHEN NOT EXISTS (SELECT 1 FROM processing.cap c
                              WHERE c.mid_id = s.mid_id::numeric AND c.step = s.step)
               THEN 'their MID and step in processing.cap'
             WHEN NOT EXISTS (SELECT 1 FROM processing.trailing_cap t
                              WHERE t.mid_id = s.mid_id AND t.step = s.step)
               THEN 'their MID and step in processing.trailing_cap'
             WHEN NOT EXISTS (SELECT 1 FROM ui_54407332_clients.gateway_settings g
                              WHERE g.crm_id = i.crm_id
                                AND g.gateway_id::numeric = i.gateway_id)
               THEN 'their gateway in ui_54407332_clients.gateway_settings'
           END AS missing,
           sum(i.orders) AS orders,
           string_agg(s.mid_number, ', ' ORDER BY s.mid_number) AS mids
    FROM inactive i
    LEFT JOIN step s ON s.crm_id = i.crm_id AND s.gateway_id = i.gateway_id
    GROUP BY 1""")


def test_inactive_orders_on_gateways_without_caps_or_settings_are_said(run, db):
    with db.engine.connect() as connection:
        rows = {
            missing: (int(orders), mids) for missing, orders, mids in connection.execute(_INACTIVE)
        }
    placed = rows.pop(None)[0]
    assert rows, "the test warehouse has gateways without caps or settings"
    result = run("inactive", "--db", db.url, "--json")
    assert result.status == 0, result.err
    # The report's orders and those it cannot place are every inactive order.
    assert sum(row["total_inactive"] for row in json.loads(result.out)) == placed
    total = sum(orders for orders, _ in rows.values())
    assert f"reports: inactive: {total:,} inactive recurring orders are not in the result" in (
        result.err
    )
    for missing, (orders, mids) in rows.items():
        assert f"{orders:,} have no row for {missing} (MID {mids})" in result.err
