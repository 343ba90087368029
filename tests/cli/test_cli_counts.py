"""The orders behind the ratios: the companion count query, ratios without orders shown
empty where read, and roll-ups by a date period."""

from __future__ import annotations

import datetime as dt
import io
import json

import pandas as pd
import pytest

DATES = ["--start", "2026-01-01", "--end", "2026-03-31"]


def test_sql_prints_the_report_query_unchanged_then_the_one_that_counts(run):
    plain = run("approval", *DATES, "--sql", "--csv", "-")  # CSV: nothing is counted
    shown = run("approval", *DATES, "--sql")
    assert plain.status == shown.status == 0
    label = "-- as it runs, with the denominators of the ratios added to its columns:\n"
    assert label not in plain.out
    report, counting = shown.out.split("\n" + label)
    assert report == plain.out
    # The report's own text with the counts after its last column, and nothing else.
    lines, own = counting.rstrip().splitlines(), report.rstrip().splitlines()
    changed = [line for line in lines if line not in own]
    last = next(line for line in own if line.rstrip().endswith('"approval C2+%"'))
    assert changed[0] == last.rstrip() + "," and len(lines) == len(own) + 3
    assert [line.split('"')[-2] for line in changed[1:]] == ["orders C0", "orders C1", "orders C2+"]
    assert [line for line in lines if line not in changed] == [line for line in own if line != last]


def test_ratios_without_orders_are_empty_where_read_and_kept_for_programs(run, db):
    argv = ["approval", *DATES, "--db", db.url, "--with-counts"]
    rows = json.loads(run(*argv, "--json").out)
    empty = [row for row in rows if row["orders C0"] == 0]
    assert empty and all(row["approval C0%"] == 0 for row in empty)
    csv = pd.read_csv(io.StringIO(run(*argv, "--csv", "-").out))
    assert (csv.loc[csv["orders C0"] == 0, "approval C0%"] == 0).all()
    window, blank, *markdown = run(*argv, "--format", "markdown").out.splitlines()
    assert window[:1].isdigit() and " to " in window and not blank
    header = [cell.strip() for cell in markdown[0].split("|")[1:-1]]
    cells = [[cell.strip() for cell in line.split("|")[1:-1]] for line in markdown[2:]]
    at = header.index("approval C0%")
    assert len(cells) == len(rows)
    for row, line in zip(rows, cells, strict=True):
        assert (line[at] == "") == (row["orders C0"] == 0), line


def test_rollup_by_week_sums_counts_and_says_once_what_it_leaves_empty(run, db):
    argv = ["bin", *DATES, "--db", db.url, "--group-by", "bin,acquisition_date", "--json"]
    rows = json.loads(run(*argv, "--with-counts").out)
    result = run(*argv, "--rollup", "acquisition_date:week", "--with-counts")
    assert result.status == 0, result.err
    weeks = json.loads(result.out)
    want: dict[str, list[int]] = {}
    for row in rows:
        day = dt.date.fromisoformat(str(row["acquisition_date"])[:10])
        monday = str(day - dt.timedelta(days=day.weekday()))
        initial, approved = want.setdefault(monday, [0, 0])
        want[monday] = [initial + row["initial"], approved + (row["approved orders"] or 0)]
    assert {
        str(w["acquisition_date"])[:10]: [w["initial"], w["approved orders"]] for w in weeks
    } == want
    for week in weeks:  # CB % is chargebacks over approved orders, summed first
        assert week["CB %"] == pytest.approx(week["chargeback"] / week["approved orders"])
        assert week["CLTV $"] is None
    notes = [line for line in result.err.splitlines() if "left empty" in line]
    assert len(notes) == 1 and "CLTV $" in notes[0]
    refused = run(*argv, "--rollup", "crm_id")
    assert refused.status == 2 and "--rollup" in refused.err and "crm_id" in refused.err
