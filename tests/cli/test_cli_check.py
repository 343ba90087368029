"""reports check: exactly the cells whose values fall in a band their color table marks
bad, found here from the report's own output and the table as loaded."""

from __future__ import annotations

import contextlib
import json

import pytest
import sqlalchemy

WINDOW = ["--start", "2026-01-01", "--end", "2026-03-31"]
APPROVAL_LABELS = ["corporation_name", "processor", "mid_number", "cc_type"]


def _band(bands, value) -> tuple[str, str] | None:
    """(band, severity) of ``value``: the band with the highest lower bound holding it."""
    holding = bands[(bands["lower_bound"] <= value) & (value <= bands["upper_bound"])]
    if holding.empty:
        return None
    best = holding.sort_values("lower_bound").iloc[-1]
    return best["band"], best["severity"]


def _bad_cells(rows, labels, bands, applies) -> set[tuple]:
    found = set()
    for row in rows:
        for column, value in row.items():
            if not applies(column) or value is None:
                continue
            judged = _band(bands, float(value))
            if judged and judged[1] == "bad":
                found.add((" / ".join(str(row[c]) for c in labels), column, judged[0]))
    return found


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


def test_flags_exactly_the_cells_in_bad_bands(run, db):
    report_rows = run("approval", *WINDOW, "--db", db.url, "--json")
    assert report_rows.status == 0, report_rows.err
    rows = json.loads(report_rows.out)
    bands = db.tables["ui_tintora.approval_bands"]
    want = _bad_cells(rows, APPROVAL_LABELS, bands, lambda c: c.startswith("approval"))
    assert want, "a window with nothing bad proves nothing"

    result = run("check", "approval", *WINDOW, "--db", db.url, "--json")
    assert result.status == 3, result.err
    flagged = json.loads(result.out)
    assert {(f["row"], f["column"], f["band"]) for f in flagged} == want
    assert len(flagged) == len(want)
    by_cell = {(f["row"], f["column"]): f["value"] for f in flagged}
    for row in rows:
        for column in ("approval%",):
            key = (" / ".join(str(row[c]) for c in APPROVAL_LABELS), column)
            if key in by_cell:
                assert by_cell[key] == pytest.approx(row[column])


def test_chargeback_bands_flag_the_bin_report(run, db):
    rows = json.loads(run("bin", *WINDOW, "--db", db.url, "--json").out)
    bands = db.tables["ui_tintora.chargeback_bands"]
    labels = ["bin", "bin_category", "Card"]
    want = _bad_cells(rows, labels, bands, lambda c: c == "CB %")
    result = run("check", "bin", *WINDOW, "--db", db.url, "--json")
    flagged = {(f["row"], f["column"], f["band"]) for f in json.loads(result.out)}
    assert {cell for cell in flagged if cell[1] == "CB %"} == want
    assert result.status == (3 if flagged else 0)


def test_nothing_marked_bad_exits_0(run, db):
    with _severities(db, "approval_bands", {"low": "warn"}):
        result = run("check", "approval", *WINDOW, "--db", db.url, "--format", "markdown")
    assert result.status == 0, result.err
    assert result.out.splitlines()[0].startswith("| report | row | column | value | band |")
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
    now = json.loads(run("approval", *WINDOW, "--db", db.url, "--json").out)
    then_window = ["--start", "2025-10-03", "--end", "2025-12-31"]
    then = json.loads(run("approval", *then_window, "--db", db.url, "--json").out)
    bands = db.tables["ui_tintora.approval_bands"]
    rank = {"ok": 0, "warn": 1, "bad": 2}

    def name(row):
        return " / ".join(str(row[c]) for c in APPROVAL_LABELS)

    then_by = {name(row): row for row in then}
    want = set()
    for row in now:
        for column in ("approval%", "approval C0%", "approval C1%", "approval C2+%"):
            if row[column] is None:
                continue
            now_band = _band(bands, float(row[column]))
            before = then_by.get(name(row), {}).get(column)
            then_band = _band(bands, float(before)) if before is not None else None
            if now_band and rank[now_band[1]] > (rank[then_band[1]] if then_band else 0):
                want.add((name(row), column, now_band[0], then_band[0] if then_band else None))
    assert want
    result = run("check", "approval", *WINDOW, "--compare", "previous", "--db", db.url, "--json")
    assert result.status == 3, result.err
    got = {(f["row"], f["column"], f["band"], f["then band"]) for f in json.loads(result.out)}
    assert got == want


def test_refusals(run):
    for argv, message in [
        (["check", "mtd"], "no column a color table marks"),
        (["check", "nope"], "no report 'nope'"),
        (["check", "inactive", "--compare", "year"], "does not depend on dates"),
    ]:
        result = run(*argv)
        assert result.status == 2 and message in result.err, (argv, result.err)
