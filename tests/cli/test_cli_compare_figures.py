"""Comparisons as an analyst pastes them: the totals row of both windows, the change of an
amount in dollars and in its own direction, whole calendar months against whole calendar
months, and a running day said to be one. Every expected figure is recomputed here in SQL
over explicit whole days of the warehouse."""

from __future__ import annotations

import calendar
import datetime as dt
import json
from decimal import Decimal

import openpyxl
import pytest
import sqlalchemy

from reports import warehouse
from reports.core.request.inputs import fixed_today

TODAY = dt.date.today()


@pytest.fixture(autouse=True)
def _today():
    # The command reads its periods as of the day the expectations below were taken,
    # whenever midnight passes during the run.
    with fixed_today(TODAY):
        yield


DAY = dt.timedelta(days=1)

# The orders of the approval report (each cycle of an order of a known MID, both dated in
# the window) and the approved ones among them.
APPROVAL_SQL = sqlalchemy.text(
    """
    SELECT count(*) FILTER (WHERE cy.decline_reason IS NULL) AS approved, count(*) AS orders
    FROM augmented_data.order_cycles cy
    JOIN crm_global.orders o ON o.crm_id = cy.crm_id AND o.order_id = cy.order_id
    JOIN ui_54407332_clients.steps s ON s.crm_id = o.crm_id AND s.gateway_id = o.gateway_id
    JOIN ui_54407332_clients.mids m ON m.mid_id = s.mid_id
    JOIN ui_54407332_clients.corps c ON c.corp_id = m.corp_id
    WHERE cy.month_date >= :first AND cy.month_date < :after
      AND o.month_date >= :first AND o.month_date < :after
    """
)
# Per processor: revenue, refunds (negative amounts) and the sum of every value.
MONEY_SQL = sqlalchemy.text(
    """
    SELECT processor,
           coalesce(sum(value) FILTER (WHERE type = 'revenue'), 0) AS revenue,
           coalesce(sum(value) FILTER (WHERE type = 'refund'), 0) AS refunds,
           coalesce(sum(value), 0) AS total
    FROM reporting.ui_revenue_transactions
    WHERE date >= :first AND date < :after
    GROUP BY processor
    """
)


def _window(first: dt.date, last: dt.date) -> dict:
    return {"first": first, "after": last + DAY}


def _approval(db, first: dt.date, last: dt.date) -> tuple[int, int]:
    with db.engine.connect() as connection:
        row = connection.execute(APPROVAL_SQL, _window(first, last)).one()
    return row.approved, row.orders


def _money(db, first: dt.date, last: dt.date) -> dict[str, dict[str, Decimal]]:
    with db.engine.connect() as connection:
        rows = connection.execute(MONEY_SQL, _window(first, last)).all()
    return {
        r.processor: {"revenue": r.revenue, "refunds": r.refunds, "total": r.total} for r in rows
    }


def _summed(money: dict, name: str) -> Decimal:
    return sum((figures[name] for figures in money.values()), Decimal(0))


def _json(run, *argv: str):
    result = run(*argv)
    assert result.status == 0, result.err
    return json.loads(result.out), result.err


def _dates(first: dt.date, last: dt.date) -> list[str]:
    return ["--start", str(first), "--end", str(last)]


# Three weeks of whole days ending a month ago, and the three weeks before them.
NOW = (TODAY - dt.timedelta(days=51), TODAY - dt.timedelta(days=31))
THEN = (NOW[0] - dt.timedelta(days=21), NOW[0] - DAY)


def test_totals_row_totals_each_window_from_its_own_rows(run, db, tmp_path):
    """Approval's ratio total is Σ approved / Σ orders of each window, never a mean of
    ratios; the month-to-date amounts are each window's sums; the changes are those of
    the totals. The workbook's totals row holds the same figures."""
    compared = [*_dates(*NOW), "--compare", "previous", "--totals", "--db", db.url]
    answer, _ = _json(run, "approval", *compared, "--json")
    totals = answer["totals"]
    (approved, orders), (approved_then, orders_then) = _approval(db, *NOW), _approval(db, *THEN)
    assert orders > 0 and orders_then > 0 and orders != orders_then
    assert {r["windows"] for r in answer["rows"]} > {"both"}, "rows of one window only count"
    assert totals["order count"] == orders and totals["order count then"] == orders_then
    assert totals["approval%"] == pytest.approx(approved / orders, abs=1e-12)
    assert totals["approval% then"] == pytest.approx(approved_then / orders_then, abs=1e-12)
    want = approved / orders - approved_then / orders_then
    assert totals["Δ approval%"] == pytest.approx(want, abs=1e-12)
    assert totals["Δ% order count"] == pytest.approx((orders - orders_then) / orders_then)

    money, money_then = _money(db, *NOW), _money(db, *THEN)
    revenue, revenue_then = _summed(money, "revenue"), _summed(money_then, "revenue")
    total, total_then = _summed(money, "total"), _summed(money_then, "total")
    assert revenue and revenue_then and revenue != revenue_then
    mtd = [*_dates(*NOW), "--group-by", "processor", "--compare", "previous", "--totals"]
    answer, _ = _json(run, "mtd", *mtd, "--db", db.url, "--json")
    totals = answer["totals"]
    assert Decimal(str(totals["revenue_$ then"])) == revenue_then
    assert Decimal(str(totals["Δ revenue_$"])) == revenue - revenue_then
    assert totals["Δ% revenue"] == pytest.approx(float((revenue - revenue_then) / revenue_then))
    assert totals["gm_% then"] == pytest.approx(float(total_then / revenue_then), abs=1e-12)
    assert totals["Δ gm_%"] == pytest.approx(float(total / revenue - total_then / revenue_then))

    path = tmp_path / "mtd.xlsx"
    columns = ["processor", "revenue_$", "revenue_$ then", "Δ revenue_$", "gm_% then"]
    result = run(
        "mtd", *mtd, "--columns", ",".join(columns), "--db", db.url,
        "--format", "xlsx", "--output", str(path),
    )  # fmt: skip
    assert result.status == 0, result.err
    sheet = openpyxl.load_workbook(path)["Report"]
    assert [cell.value for cell in sheet[1]] == columns
    last = dict(zip(columns, [cell.value for cell in sheet[sheet.max_row]], strict=True))
    assert last["processor"] == "total"
    assert last["revenue_$ then"] == pytest.approx(float(revenue_then), abs=1e-6)
    assert last["Δ revenue_$"] == pytest.approx(float(revenue - revenue_then), abs=1e-6)
    assert last["gm_% then"] == pytest.approx(float(total_then / revenue_then), abs=1e-12)


# Half a year of whole days ending yesterday, and the half year before: the sample's
# refunds are rare.
HALF = (TODAY - dt.timedelta(days=180), TODAY - DAY)
HALF_BEFORE = (HALF[0] - dt.timedelta(days=180), HALF[0] - DAY)
MONEY = (("revenue", "revenue_$"), ("refunds", "total_refunds_$"))


def _compared_money(run, db, *options: str):
    money, money_then = _money(db, *HALF), _money(db, *HALF_BEFORE)
    assert money.keys() == money_then.keys()
    argv = ["mtd", "--group-by", "processor", *_dates(*HALF), "--compare", "previous"]
    rows, _ = _json(run, *argv, *options, "--db", db.url, "--json")
    return rows, money, money_then


def test_a_signed_amount_changes_relative_to_then_in_its_own_direction(run, db):
    """Refunds are negative amounts: refunds that grew (more negative) change by a
    positive Δ%, as a revenue that grew does; one that shrank by a negative one."""
    rows, money, money_then = _compared_money(run, db)
    signed = 0
    for row in rows:
        figures, before = money[row["processor"]], money_then[row["processor"]]
        for name, column in MONEY:
            moved, relative = figures[name] - before[name], row["Δ% " + column.rstrip("_$")]
            if before[name] == 0:
                assert relative is None
                continue
            assert relative == pytest.approx(float(moved / before[name]), abs=1e-12)
            if figures[name] and (figures[name] > 0) == (before[name] > 0) and moved:
                assert (relative > 0) == (abs(figures[name]) > abs(before[name])), column
                signed += before[name] < 0
    assert signed, "no negative amount then that changed: nothing was checked"


def test_an_amount_changes_in_dollars_and_orders_by_it(run, db):
    """Δ NAME of an amount is now - then in dollars: ordering by it lists who lost the
    most first."""
    rows, money, money_then = _compared_money(run, db, "--order-by", "Δ revenue_$")
    lost = sorted(money, key=lambda p: money[p]["revenue"] - money_then[p]["revenue"])
    assert [r["processor"] for r in rows] == lost
    for row in rows:
        figures, before = money[row["processor"]], money_then[row["processor"]]
        for name, column in MONEY:
            # To the cent, as the amounts print: no binary fraction of a cent.
            assert Decimal(str(row[f"Δ {column}"])) == figures[name] - before[name], column
    assert any(row["Δ total_refunds_$"] for row in rows)


def _months_after_shorter_ones(today: dt.date, back: int):
    """Whole calendar months of 31 days that follow a shorter month, latest first, whose
    month before starts at most ``back`` days ago."""
    year, month = today.year, today.month
    while True:
        year, month = (year, month - 1) if month > 1 else (year - 1, 12)
        first = dt.date(year, month, 1)
        before = (first - DAY).replace(day=1)
        if (today - before).days > back:
            return
        if calendar.monthrange(year, month)[1] == 31 and (first - before).days < 31:
            yield first, first.replace(day=31)


def _month_figures(db, first: dt.date, last: dt.date) -> tuple[Decimal, Decimal]:
    money = _money(db, first, last)
    return _summed(money, "revenue"), _summed(money, "total")


def test_a_calendar_month_compares_with_the_whole_calendar_month_before(run, db):
    """last_month, and a month of 31 days after a shorter one (where as many days just
    before would reach into the month before that), against the month before whole."""
    last = TODAY.replace(day=1) - DAY
    cases = [((last.replace(day=1), last), ["--period", "last_month"])]
    for now in _months_after_shorter_ones(TODAY, warehouse.DEFAULT_SPAN_DAYS):
        days = now[1] - now[0] + DAY
        as_many_days = _month_figures(db, now[0] - days, now[0] - DAY)
        if as_many_days != _month_figures(db, (now[0] - DAY).replace(day=1), now[0] - DAY):
            cases.append((now, _dates(*now)))
            break
    assert len(cases) == 2, "no month where as many days before read other figures"
    for now, dates in cases:
        then = ((now[0] - DAY).replace(day=1), now[0] - DAY)
        mtd = ["mtd", "--group-by", "processor", *dates, "--compare", "previous"]
        rows = _json(run, *mtd, "--db", db.url, "--json")[0]
        money, money_then = _money(db, *now), _money(db, *then)
        assert {r["processor"] for r in rows} == money.keys() | money_then.keys()
        for row in rows:
            for name, column in (("revenue", "revenue_$"), ("total", "total_$")):
                for figures, shown in ((money, row[column]), (money_then, row[f"{column} then"])):
                    want = figures[row["processor"]][name] if row["processor"] in figures else None
                    assert (None if shown is None else Decimal(str(shown))) == want, (dates, row)


@pytest.mark.parametrize("period", ["today", "month_to_date"])
def test_a_running_day_is_said_to_be_compared_with_whole_ones(run, db, tmp_path, period):
    first = TODAY if period == "today" else TODAY.replace(day=1)
    days = TODAY - first + DAY
    then = (first - days, first - DAY)
    if period == "month_to_date" and (TODAY + DAY).day == 1:  # the month is whole by its dates
        then = ((first - DAY).replace(day=1), first - DAY)
    argv = ["approval", "--period", period, "--compare", "previous", "--totals", "--json"]
    answer, err = _json(run, *argv, "--db", db.url)
    assert (
        f"reports: {first} to {TODAY} includes today, a day still running, and is compared "
        f"with {then[0]} to {then[1]}, whole days" in err
    )
    approved, orders = _approval(db, *then)
    assert answer["totals"]["order count then"] == (orders or None)
    if orders:
        assert answer["totals"]["approval% then"] == pytest.approx(approved / orders, abs=1e-12)
    path = tmp_path / "approval.xlsx"
    result = run(*argv[:-1], "--db", db.url, "--format", "xlsx", "--output", str(path))
    assert result.status == 0, result.err
    about = {row[0]: row[1] for row in openpyxl.load_workbook(path)["About"].values}
    assert about["Note"].startswith(f"{first} to {TODAY} includes today, a day still running")
    # Whole days against whole days: nothing to say.
    _, err = _json(run, "approval", "--period", "yesterday", "--compare", "previous", "--json",
                   "--db", db.url)  # fmt: skip
    assert "still running" not in err
