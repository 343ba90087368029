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


def _previous(start: dt.date, end: dt.date) -> tuple[dt.date, dt.date]:
    """The window --compare previous reads: as many whole calendar months before where
    the window is whole months, else as many days before."""
    after = end + dt.timedelta(days=1)
    if start.day == 1 and after.day == 1:
        months = (after.year - start.year) * 12 + after.month - start.month
        index = start.year * 12 + start.month - 1 - months
        return dt.date(index // 12, index % 12 + 1, 1), start - dt.timedelta(days=1)
    return start - (after - start), start - dt.timedelta(days=1)


THEN = _previous(*(dt.date.fromisoformat(WINDOW[i]) for i in (1, 3)))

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
    result = run(*check, "--cells", "--json")
    assert result.status == 3, result.err
    flagged = json.loads(result.out)
    assert {(f["row"], f["column"], f["band"]) for f in flagged} == want
    assert len(flagged) == len(want)
    assert not {(f["row"], f["column"]) for f in flagged} & empty
    by_row = {_row_name(row, APPROVAL_LABELS): row for row in rows}
    for f in flagged:
        row = by_row[f["row"]]
        assert f["orders"] == row[APPROVAL_RATIOS[f["column"]]]
        # JSON gives numbers as numbers, the percentages as text beside them.
        assert f["value"] == pytest.approx(row[f["column"]], rel=1e-12)
        assert f["value %"] == f"{row[f['column']] * 100:.2f}%"
        low, high = f["interval"]
        assert f["interval %"] == f"{low * 100:.2f}%–{high * 100:.2f}%"
        assert low <= row[f["column"]] <= high < 0.5

    # A stricter volume or confidence flags a subset; the default (30 orders) here none.
    strict = json.loads(run(*check, "--cells", "--json", "--confidence", "99%").out)
    assert {(f["row"], f["column"]) for f in strict} < {(f["row"], f["column"]) for f in flagged}
    assert run("check", "approval", *WINDOW, "--db", db.url, "--cells").status == 0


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
    window, blank, *table = result.out.splitlines()
    assert window == f"{WINDOW[1]} to {WINDOW[3]}" and not blank  # the window read, first
    assert table[0].startswith(header)
    assert len(table) == 2  # the header only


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
    then_window = ["--start", str(THEN[0]), "--end", str(THEN[1])]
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
    flagged = json.loads(result.out)
    got = {(f["row"], f["column"], f["band"], f["then band"]) for f in flagged}
    assert got == want
    # The other window's figures too, as numbers: its orders, numerator and interval
    # (with fewer orders asked for, a cell that had a band then is flagged here).
    loose = run(
        "check", "approval", *WINDOW, "--compare", "previous", "--db", db.url, "--json",
        "--min-volume", "1",
    )  # fmt: skip
    known_then = [f for f in json.loads(loose.out) if f["then band"] is not None]
    assert known_then, "nothing that had a band then proves nothing"
    for f in known_then:
        before = then_by[f["row"]]
        orders = before[APPROVAL_RATIOS[f["column"]]]
        approved = round(before[f["column"]] * orders)
        assert (f["then orders"], f["then numerator"]) == (orders, approved)
        assert f["then value"] == pytest.approx(before[f["column"]], rel=1e-12)
        assert f["then interval"] == pytest.approx(_wilson(approved, orders), rel=1e-9)


# Per approval row and cycle: the orders and the approved ones, in a window of whole days.
CYCLE_SQL = sqlalchemy.text(
    """
    SELECT e.corporation_name, m.processor, s.mid_number, o.cc_type,
           count(*) AS "approval%",
           count(*) FILTER (WHERE cy.bc_inferred = '0') AS "approval C0%",
           count(*) FILTER (WHERE cy.bc_inferred = '1') AS "approval C1%",
           count(*) FILTER (WHERE cy.bc_inferred >= '2') AS "approval C2+%",
           count(*) FILTER (WHERE cy.decline_reason IS NULL) AS "approved approval%",
           count(*) FILTER (WHERE cy.decline_reason IS NULL AND cy.bc_inferred = '0')
               AS "approved approval C0%",
           count(*) FILTER (WHERE cy.decline_reason IS NULL AND cy.bc_inferred = '1')
               AS "approved approval C1%",
           count(*) FILTER (WHERE cy.decline_reason IS NULL AND cy.bc_inferred >= '2')
               AS "approved approval C2+%"
    FROM augmented_data.order_cycles cy
    JOIN crm_global.orders o ON o.crm_id = cy.crm_id AND o.order_id = cy.order_id
    JOIN ui_54407332_clients.steps s ON s.crm_id = o.crm_id AND s.gateway_id = o.gateway_id
    JOIN ui_54407332_clients.mids m ON m.mid_id = s.mid_id
    JOIN ui_54407332_clients.corps e ON e.corp_id = m.corp_id
    WHERE cy.month_date >= :first AND cy.month_date < :after
      AND o.month_date >= :first AND o.month_date < :after
    GROUP BY 1, 2, 3, 4
    """
)


def _wilson(approved: int, orders: int) -> tuple[float, float]:
    rate, z2 = approved / orders, Z95 * Z95
    centre = (rate + z2 / (2 * orders)) / (1 + z2 / orders)
    half = Z95 / (1 + z2 / orders) * math.sqrt(rate * (1 - rate) / orders + z2 / (4 * orders**2))
    return max(0.0, centre - half), min(1.0, centre + half)


def test_compare_gives_the_orders_and_interval_of_each_cell_then(run, db):
    """With --compare, a flagged cell's row then carries the orders behind it then and
    the interval of its rate then, as the cell now does (0 orders where the row was
    found then without any). The band mid is marked bad too: the test warehouse is too
    small for cells of the low band with orders behind them in both windows."""
    first, last = THEN
    with db.engine.connect() as connection:
        window = {"first": first, "after": last + dt.timedelta(days=1)}
        counted = [row._asdict() for row in connection.execute(CYCLE_SQL, window)]
    then_by = {
        ", ".join(f"{c}={'NULL' if row[c] is None else row[c]}" for c in APPROVAL_LABELS): row
        for row in counted
    }
    with _severities(db, "approval_bands", {"mid": "bad"}):
        result = run(
            "check", "approval", *WINDOW, "--compare", "previous", "--db", db.url, "--json",
            "--min-volume", str(MIN_VOLUME),
        )  # fmt: skip
    assert result.status == 3, result.err
    flagged = json.loads(result.out)
    found_then = 0
    for flag in flagged:
        row = then_by.get(flag["row"])
        orders = row[flag["column"]] if row else None
        assert flag["then orders"] == orders, flag
        if not orders:
            assert flag["then interval"] is None and flag["then value"] is None, flag
            continue
        found_then += 1
        approved = row[f"approved {flag['column']}"]
        assert flag["then value"] == pytest.approx(approved / orders), flag
        assert flag["then value %"] == f"{approved / orders * 100:.2f}%", flag
        low, high = flag["then interval"]
        want = _wilson(approved, orders)
        assert (low, high) == pytest.approx(want, abs=5e-5), flag
    assert found_then, "no flagged cell with orders then: nothing was checked"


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


def _wilson(successes: int, trials: int) -> tuple[float, float]:
    rate, z2 = successes / trials, Z95 * Z95
    centre = (rate + z2 / (2 * trials)) / (1 + z2 / trials)
    half = Z95 / (1 + z2 / trials) * math.sqrt(rate * (1 - rate) / trials + z2 / (4 * trials**2))
    return max(0.0, centre - half), min(1.0, centre + half)


# Per MID, its cycles and the approved ones, as the approval report joins them.
_CYCLES_PER_MID = sqlalchemy.text("""
    SELECT s.mid_number, count(*) AS cycles, count(*) FILTER (WHERE c.decline_reason IS NULL) AS ok
    FROM augmented_data.order_cycles c
    JOIN crm_global.orders o USING (crm_id, order_id)
    JOIN ui_54407332_clients.steps s ON s.crm_id = o.crm_id AND s.gateway_id = o.gateway_id
    JOIN ui_54407332_clients.mids m ON m.mid_id = s.mid_id
    JOIN ui_54407332_clients.corps p ON p.corp_id = m.corp_id
    WHERE c.month_date BETWEEN :start AND :end AND o.month_date BETWEEN :start AND :end
    GROUP BY s.mid_number""")


def test_check_rolled_up_runs_every_report_and_gives_json_numbers(run, db):
    """--rollup mid_number: approval rolled up, its figures as JSON numbers equal to SQL's;
    bin and affid, whose rows no MID names, checked whole and said so, not left out."""
    options = [*WINDOW, "--db", db.url, "--min-volume", "1", "--json"]
    # Every chargeback band bad: the bin and affid checks have cells to flag.
    every_band = dict.fromkeys(db.tables["ui_tintora.chargeback_bands"]["band"], "bad")
    with _severities(db, "chargeback_bands", every_band):
        result = run("check", "--rollup", "mid_number", *options)
        alone = {
            name: json.loads(run("check", name, *options, "--cells").out)
            for name in ("bin", "affid")
        }
    assert result.status == 3, result.err
    flagged = json.loads(result.out)
    assert "names no rows of continuity, bin, affid" in result.err
    assert "checked without the roll-up" in result.err
    for name, cells in alone.items():
        assert cells, f"{name}: a window with nothing flagged proves nothing"
        assert [f for f in flagged if f["report"] == name] == cells

    start, end = (dt.date.fromisoformat(WINDOW[i]) for i in (1, 3))
    with db.engine.connect() as connection:
        rows = connection.execute(_CYCLES_PER_MID, {"start": start, "end": end}).all()
    per_mid = {f"mid_number={mid}": (cycles, ok) for mid, cycles, ok in rows}
    overall = [f for f in flagged if f["report"] == "approval" and f["column"] == "approval%"]
    assert overall, "nothing flagged over all cycles proves nothing"
    for f in overall:
        cycles, ok = per_mid[f["row"]]
        assert (f["orders"], f["numerator"]) == (cycles, ok)
        assert all(type(f[key]) is int for key in ("orders", "numerator"))
        assert type(f["value"]) is float and f["value"] == pytest.approx(ok / cycles, rel=1e-12)
        assert all(type(bound) is float for bound in f["interval"])
        assert f["interval"] == pytest.approx(_wilson(ok, cycles), rel=1e-9)
    # Named alone, a report the roll-up cannot name is refused, saying what names its rows.
    refused = run("check", "bin", "--rollup", "mid_number", *options)
    assert refused.status == 2 and "they are: bin, bin_category, Card" in refused.err


def test_findings_list_cells_judged_by_value_at_the_reports_grain(run, db):
    """A disabled gateway marked bad: each of the inactive report's rows on one is listed
    beside the findings, new, at the report's own grain."""
    labels = ["corporation_name", "mid_number", "gateway_id", "crm_id"]
    rows = json.loads(run("inactive", "--db", db.url, "--json").out)
    want = {_row_name(row, labels) for row in rows if row["enabled"] == "false"}
    assert want, "no disabled gateway: nothing to list"
    update = "UPDATE ui_tintora.gateway_status_colors SET severity = :s WHERE status = 'false'"
    with db.engine.begin() as connection:
        connection.execute(sqlalchemy.text(update), {"s": "bad"})
    try:
        result = run("check", "inactive", "--db", db.url, "--json")
        table = run("check", "inactive", "--db", db.url)
    finally:
        with db.engine.begin() as connection:
            connection.execute(sqlalchemy.text(update), {"s": "warn"})
    assert result.status == 3 and table.status == 3, result.err
    listed = json.loads(result.out)
    assert {f["row"] for f in listed} == want and len(listed) == len(want)
    assert all(
        (f["column"], f["band"], f["status"], f["grain"]) == ("enabled", "disabled", "new", labels)
        for f in listed
    )
    lines = [line.split() for line in table.out.splitlines()]
    assert sum(line[-1:] == ["new"] and "disabled" in line for line in lines) == len(want)
