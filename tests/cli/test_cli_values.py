"""Help with values: ``reports values`` against the rows the sample warehouse was loaded
with, and the line that names the filter an empty result did not match."""

from __future__ import annotations

import datetime as dt
import json

import pandas as pd
import pytest


def _expected_counts(frame: pd.DataFrame, column: str, date_column=None, window=None) -> list:
    """[value, rows] pairs as the command should list them, computed with pandas."""
    if date_column is not None:
        day = pd.to_datetime(frame[date_column]).dt.normalize()
        start, end = (pd.Timestamp(d) for d in window)
        frame = frame[(day >= start) & (day <= end)]
    counts = frame[column].dropna().value_counts()
    ordered = sorted(counts.items(), key=lambda item: (-item[1], item[0]))
    return [[value, int(rows)] for value, rows in ordered]


@pytest.mark.parametrize(
    ("report", "table", "column", "date_column"),
    [
        ("affid", "reporting.cpa_orders", "cc_type", "acquisition_date"),
        ("mtd", "reporting.ui_revenue_transactions", "processor", "date"),
        ("continuity", "reporting.continuity", "cc_type", None),
        # approval filters on its result columns: each read from the table it joins.
        ("approval", "crm_global.orders", "cc_type", "month_date"),
    ],
)
def test_values_are_the_tables_counts_in_the_window(run, db, report, table, column, date_column):
    end = dt.date.today()
    window = (end - dt.timedelta(days=90), end)
    dates = ["--start", str(window[0]), "--end", str(window[1])] if date_column else []
    result = run("values", report, column, "--db", db.url, "--json", *dates)
    assert result.status == 0, result.err
    listed = [[row[column], row["rows"]] for row in json.loads(result.out)]
    expected = _expected_counts(db.tables[table], column, date_column, window)
    assert len(expected) > 1, "a listing of one value proves little"
    assert listed == expected[:20]


def test_values_like_ignores_case_and_takes_a_pattern(run, db):
    every = {row["cc_type"] for row in json.loads(run("values", "continuity", "cc_type",
                                                      "--db", db.url, "--json").out)}  # fmt: skip

    def listed(*options: str) -> set:
        result = run("values", "continuity", "cc_type", "--db", db.url, "--json", *options)
        assert result.status == 0, result.err
        return {row["cc_type"] for row in json.loads(result.out)}

    assert listed("--like", "IS") == {v for v in every if "is" in v.lower()} != set()
    assert listed("--like", "%r") == {v for v in every if v.lower().endswith("r")} != set()
    assert listed("--like", "_isa") == set()  # plain text: "_" is a character, not a wildcard
    assert len(listed("--limit", "2")) == 2


@pytest.mark.parametrize(
    ("argv", "message"),
    [
        (["affid", "cc_tpe"], "no column 'cc_tpe' in reporting.cpa_orders (did you mean cc_type?"),
        (["approval", "bin"], "no column 'bin' in the approval report's filters"),
        (["inactive", "crm_id"], "the inactive report takes no grouping or filter columns"),
        (["continuity", "cc_type", "--period", "7"], "takes no --period"),
    ],
)
def test_values_refused_with_one_line(run, db, argv, message):
    result = run("values", *argv, "--db", db.url)
    assert (result.status, result.out) == (2, "")
    assert result.err.startswith("reports values: error: ") and message in result.err


def test_empty_result_names_the_filter_that_matched_nothing(run, db, date_options):
    argv = ["affid", "--db", db.url, *date_options("affid"), "--json"]
    result = run(*argv, "--filter", "cc_type=visa", "--filter", "cc_type=mastercard")
    assert (result.status, json.loads(result.out)) == (0, [])
    assert result.err == "reports affid: cc_type has none of 'visa', 'mastercard'; it has " \
                         "'Visa', 'Master' (run with --filter cc_type=Visa)\n"  # fmt: skip
    # Only the filter that matched nothing is named; a value far from any says so alone.
    result = run(*argv, "--filter", "cc_type=Visa", "--filter", "affid=zz-nobody")
    assert result.err == "reports affid: affid has no 'zz-nobody'\n"
    # The approval report's table holds lower case.
    result = run("approval", "--db", db.url, *date_options("approval"), "--filter", "cc_type=Visa")
    assert result.err == (
        "reports approval: cc_type has no 'Visa'; it has 'visa' (run with --filter cc_type=visa)\n"
    )
    # Rows found: nothing said.
    assert run(*argv, "--filter", "cc_type=Visa").err == ""
