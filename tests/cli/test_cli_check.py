"""reports check: exactly the cells whose values fall in a band their color table marks
bad, found here from the report's own output and the table as loaded."""

from __future__ import annotations

import contextlib
import datetime as dt
import json
import math
from statistics import NormalDist

import pytest
import sqlalchemy

_TODAY = dt.date.today()
# A quarter well before the sample's retired gateways went (45 and 60 days ago), whose
# rows hold enough orders to be judged.
WINDOW = [
    "--start",
    str(_TODAY - dt.timedelta(days=275)),
    "--end",
    str(_TODAY - dt.timedelta(days=185)),
]
APPROVAL_LABELS = ["corporation_name", "processor", "mid_number", "cc_type"]


#: Orders a flag needs in these tests: the test warehouse's rows are small.
MIN_VOLUME = 5
Z95 = NormalDist().inv_cdf(0.975)


def _band(bands, value) -> tuple[str, str] | None:
    """(band, severity) of ``value``: the band with the highest lower bound holding it."""
    holding = bands[(bands["lower_bound"] <= value) & (value <= bands["upper_bound"])]
    if holding.empty:
        return None
    best = holding.sort_values("lower_bound").iloc[-1]
    return best["band"], best["severity"]


def _certain(bands, rate: float, orders: int) -> tuple[str, str] | None:
    """The band of ``rate`` where the score test at 95% rejects each of its inner bounds
    (the interval then lies inside the band), else None."""
    judged = _band(bands, rate)
    if judged is None:
        return None
    row = bands.set_index("band").loc[judged[0]]
    for bound in (float(row["lower_bound"]), float(row["upper_bound"])):
        if 0 < bound < 1 and abs(rate - bound) <= Z95 * math.sqrt(bound * (1 - bound) / orders):
            return None
    return judged


def _row_name(row, labels) -> str:
    return ", ".join(f"{c}={row[c]}" for c in labels)


def _bad_cells(rows, labels, bands, ratios: dict[str, str]) -> set[tuple]:
    """The cells of the ratios (name -> its count column) certainly in a bad band, with
    at least MIN_VOLUME orders behind them."""
    found = set()
    for row in rows:
        for column, count in ratios.items():
            orders = row[count]
            if row[column] is None or orders is None or orders < MIN_VOLUME:
                continue
            judged = _certain(bands, float(row[column]), orders)
            if judged and judged[1] == "bad":
                found.add((_row_name(row, labels), column, judged[0]))
    return found


APPROVAL_RATIOS = {
    "approval%": "order count",
    "approval C0%": "orders C0",
    "approval C1%": "orders C1",
    "approval C2+%": "orders C2+",
}


@contextlib.contextmanager
def _severities(db, table: str, changes: dict):
    """``table``'s severities changed for the block, restored after it."""
    before = db.tables[f"ui_tintora.{table}"].set_index("band")["severity"].to_dict()
    update = sqlalchemy.text(f"UPDATE ui_tintora.{table} SET severity = :s WHERE band = :b")
    with db.engine.begin() as connection:
        for band, severity in changes.items():
            connection.execute(update, {"s": severity, "b": band})
    try:
        yield
    finally:
        with db.engine.begin() as connection:
            for band, severity in before.items():
                connection.execute(update, {"s": severity, "b": band})


def test_flags_exactly_the_cells_certainly_in_bad_bands(run, db):
    report_rows = run("approval", *WINDOW, "--db", db.url, "--json", "--with-counts")
    assert report_rows.status == 0, report_rows.err
    rows = json.loads(report_rows.out)
    bands = db.tables["ui_tintora.approval_bands"]
    want = _bad_cells(rows, APPROVAL_LABELS, bands, APPROVAL_RATIOS)
    assert want, "a window with nothing bad proves nothing"
    # Cells that the bands alone call bad but that lack the orders: none of them flagged.
    empty = {
        (_row_name(row, APPROVAL_LABELS), column)
        for row in rows
        for column, count in APPROVAL_RATIOS.items()
        if row[count] == 0
    }
    assert empty

    check = ["check", "approval", *WINDOW, "--db", db.url, "--min-volume", str(MIN_VOLUME)]
    result = run(*check, "--json")
    assert result.status == 3, result.err
    flagged = json.loads(result.out)
    assert {(f["row"], f["column"], f["band"]) for f in flagged} == want
    assert len(flagged) == len(want)
    assert not {(f["row"], f["column"]) for f in flagged} & empty
    by_row = {_row_name(row, APPROVAL_LABELS): row for row in rows}
    for f in flagged:
        row = by_row[f["row"]]
        assert f["orders"] == row[APPROVAL_RATIOS[f["column"]]]
        assert f["value"] == f"{row[f['column']] * 100:.2f}%"
        low, high = (float(part.rstrip("%")) / 100 for part in f["interval"].split("–"))
        assert low <= row[f["column"]] <= high < 0.5

    # A stricter volume or confidence flags a subset; the default (30 orders) here none.
    strict = json.loads(run(*check, "--json", "--confidence", "99%").out)
    assert {(f["row"], f["column"]) for f in strict} < {(f["row"], f["column"]) for f in flagged}
    assert run("check", "approval", *WINDOW, "--db", db.url).status == 0


def test_min_volume_comes_from_the_band_table(run, db):
    """A band's own min_volume stands where --min-volume is not given."""
    table = "ui_tintora.approval_bands"
    with db.engine.begin() as connection:
        connection.execute(sqlalchemy.text(f"ALTER TABLE {table} ADD COLUMN min_volume integer"))
        connection.execute(
            sqlalchemy.text(f"UPDATE {table} SET min_volume = {MIN_VOLUME} WHERE band = 'low'")
        )
    try:
        by_table = run("check", "approval", *WINDOW, "--db", db.url, "--json")
    finally:
        with db.engine.begin() as connection:
            connection.execute(sqlalchemy.text(f"ALTER TABLE {table} DROP COLUMN min_volume"))
    given = ["--min-volume", str(MIN_VOLUME)]
    by_option = run("check", "approval", *WINDOW, "--db", db.url, "--json", *given)
    assert by_table.status == 3, by_table.err
    assert json.loads(by_table.out) == json.loads(by_option.out)


def test_chargeback_bands_flag_the_bin_report(run, db):
    rows = json.loads(run("bin", *WINDOW, "--db", db.url, "--json", "--with-counts").out)
    bands = db.tables["ui_tintora.chargeback_bands"]
    labels = ["bin", "bin_category", "Card"]
    want = _bad_cells(rows, labels, bands, {"CB %": "approved orders"})
    check = ["check", "bin", *WINDOW, "--db", db.url, "--min-volume", str(MIN_VOLUME)]
    result = run(*check, "--json")
    flagged = {(f["row"], f["column"], f["band"]) for f in json.loads(result.out)}
    assert {cell for cell in flagged if cell[1] == "CB %"} == want
    assert result.status == (3 if flagged else 0)


def test_nothing_marked_bad_exits_0(run, db):
    with _severities(db, "approval_bands", {"low": "warn"}):
        result = run(
            "check", "approval", *WINDOW, "--db", db.url, "--format", "markdown",
            "--min-volume", str(MIN_VOLUME),
        )  # fmt: skip
    assert result.status == 0, result.err
    header = "| report | row | column | value | interval | orders | band |"
    assert result.out.splitlines()[0].startswith(header)
    assert len(result.out.splitlines()) == 2  # the header only


@pytest.mark.parametrize(
    "changes, message",
    [
        ({"mid": None}, "does not mark its band 'mid'"),
        ({"mid": "awful"}, "marks 'mid' as 'awful'"),
    ],
)
def test_unmarked_band_table_is_an_error(run, db, changes, message):
    with _severities(db, "approval_bands", changes):
        result = run("check", "approval", *WINDOW, "--db", db.url)
    assert result.status == 1
    assert message in result.err and len(result.err.strip().splitlines()) == 1


def test_compare_flags_cells_that_moved_into_a_worse_band(run, db):
    counted = ["--db", db.url, "--json", "--with-counts"]
    now = json.loads(run("approval", *WINDOW, *counted).out)
    # The window of the same number of days just before (--compare previous).
    start, end = (dt.date.fromisoformat(WINDOW[i]) for i in (1, 3))
    days = end - start + dt.timedelta(days=1)
    then_window = ["--start", str(start - days), "--end", str(start - dt.timedelta(days=1))]
    then = json.loads(run("approval", *then_window, *counted).out)
    bands = db.tables["ui_tintora.approval_bands"]
    rank = {"ok": 0, "warn": 1, "bad": 2}

    then_by = {_row_name(row, APPROVAL_LABELS): row for row in then}
    want = set()
    for row in now:
        for column, count in APPROVAL_RATIOS.items():
            if row[count] < MIN_VOLUME:
                continue
            now_band = _certain(bands, float(row[column]), row[count])
            before = then_by.get(_row_name(row, APPROVAL_LABELS))
            then_band = None
            if before is not None and before[count]:  # a cycle without orders then: ok
                then_band = _band(bands, float(before[column]))
            if now_band and rank[now_band[1]] > (rank[then_band[1]] if then_band else 0):
                want.add(
                    (
                        _row_name(row, APPROVAL_LABELS),
                        column,
                        now_band[0],
                        then_band and then_band[0],
                    )
                )
    assert want
    result = run(
        "check", "approval", *WINDOW, "--compare", "previous", "--db", db.url, "--json",
        "--min-volume", str(MIN_VOLUME),
    )  # fmt: skip
    assert result.status == 3, result.err
    got = {(f["row"], f["column"], f["band"], f["then band"]) for f in json.loads(result.out)}
    assert got == want


def test_refusals(run):
    for argv, message in [
        (["check", "mtd"], "no column a color table marks"),
        (["check", "nope"], "no report 'nope'"),
        (["check", "inactive", "--compare", "year"], "does not depend on dates"),
        (["check", "--confidence", "0.999999999"], "expected a level from 0.5 to 0.999"),
        (["check", "--confidence", "99.95%"], "expected a level from 0.5 to 0.999"),
    ]:
        result = run(*argv)
        assert result.status == 2 and message in result.err, (argv, result.err)
