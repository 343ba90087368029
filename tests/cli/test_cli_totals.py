"""--totals against the sample warehouse (sums of the rows; a ratio only where its parts
are returned), ratios shown as percentages, and what --csv FILE says."""

from __future__ import annotations

import io
import json
import re
from decimal import Decimal

import pandas as pd
import pytest

from reports import cli
from reports.core.evidence.denominators import DENOMINATORS, count_columns
from reports.core.shaping.totals import TOTALS, with_totals_row

ARGV = {
    "inactive": [],
    "continuity": ["--group-by", "cc_type"],
    "approval": [],
    "bin": ["--group-by", "bin,crm_id"],
    "affid": ["--group-by", "crm_id"],
    "mtd": ["--group-by", "processor"],
}


@pytest.mark.parametrize("report", list(ARGV))
def test_totals_row_holds_the_sums_of_the_rows_and_exact_ratios_only(run, db, date_options, report):
    argv = [report, "--db", db.url, "--json", "--with-counts", *ARGV[report], *date_options(report)]
    rows = json.loads(run(*argv).out)
    result = run(*argv, "--totals")
    assert result.status == 0, result.err
    found = json.loads(result.out)
    same, total = found["rows"], found["totals"]
    assert same == rows and len(rows) > 1
    names = list(rows[0])
    assert total[names[0]] == "total"
    known = TOTALS[report]
    denominators = {d.ratio: d for d in DENOMINATORS.get(report, ()) if d.denominator in names}
    entry = cli.REPORTS[report]
    labels = entry.labels(ARGV[report][1].split(",") if ARGV[report] else entry.group_by)
    summed = [name for name in names if known.summed(name) or name in count_columns(report)]
    # Every column the table names is one the report returns.
    assert set(known.sums) <= set(names) and summed
    for name in names[1:]:
        if name in summed:
            present = [row[name] for row in rows if row[name] is not None]
            want = sum(present) if present else None
            assert total[name] == (want if want is None else pytest.approx(want, rel=1e-12)), name
        elif name in denominators:
            # Σ numerator / Σ denominator: the numerator a column, or ratio × denominator.
            d = denominators[name]
            if any(row[d.denominator] is None or row[name] is None for row in rows):
                continue
            tops = [
                row[d.numerator] if d.numerator else row[name] * row[d.denominator] for row in rows
            ]
            base = sum(row[d.denominator] for row in rows)
            assert total[name] == pytest.approx(sum(tops) / base, rel=1e-9), name
        elif name not in names[:labels]:
            assert total[name] is None, f"{name} has no total, not a sum or an average"
    if report == "approval":
        assert total["approval%"] is not None and total["approval C0%"] is not None


def test_totals_row_is_labelled_whatever_columns_are_kept(run, db, date_options):
    argv = ["approval", "--db", db.url, *date_options("approval"), "--totals"]
    argv += ["--columns", "processor,order count,approval%"]
    found = json.loads(run(*argv, "--json").out)
    assert set(found) == {"rows", "totals"} and found["rows"]
    assert found["totals"]["order count"] == sum(r["order count"] for r in found["rows"])
    csv = pd.read_csv(io.StringIO(run(*argv, "--csv", "-").out), keep_default_na=False)
    assert list(csv.columns) == ["row", "processor", "order count", "approval%"]
    assert csv["row"].tolist() == [""] * len(found["rows"]) + ["total"]
    table = run(*argv[:-2], "--columns", "order count,approval%").out.splitlines()
    assert table[0].split()[0] == "row" and table[-1].split()[0] == "total"


def test_totals_add_amounts_exactly_and_leave_a_ratio_without_its_parts_empty():
    frame = pd.DataFrame({
        "processor": ["a", "b", "c"], "revenue_$": [0.1, 0.2, 0.0],
        "total_$": [Decimal("0.10"), Decimal("0.05"), Decimal("0")], "gm_%": [0.5, 0.25, 0.0],
    })  # fmt: skip
    total = with_totals_row("mtd", frame, labels=1).iloc[-1].to_dict()
    assert total == {"processor": "total", "revenue_$": 0.3, "total_$": Decimal("0.15"),
                     "gm_%": pytest.approx(0.5)}  # fmt: skip
    # A denominator totalling zero gives what the report gives for it (0 for gm_%).
    zero = with_totals_row("mtd", frame.iloc[2:], labels=1).iloc[-1]
    assert zero["gm_%"] == 0.0
    # Without its denominator among the columns, the ratio has no total.
    assert pd.isna(with_totals_row("mtd", frame.drop(columns="revenue_$"), 1).iloc[-1]["gm_%"])


def _percent(cell: str) -> float:
    assert re.fullmatch(r"-?[\d,]+\.\d\d%", cell), cell
    return float(cell[:-1].replace(",", "")) / 100


def test_ratios_as_percentages_in_table_and_markdown_fractions_on_request(run, db, date_options):
    argv = ["mtd", "--db", db.url, "--group-by", "processor", *date_options("mtd")]
    rows = json.loads(run(*argv, "--json").out)
    table = run(*argv).out.splitlines()[2:]
    markdown = [
        # After the window and a blank line, the header and its rule.
        line.split("|")[1:-1]
        for line in run(*argv, "--format", "markdown").out.splitlines()[4:]
    ]
    fractions = run(*argv, "--fractions").out.splitlines()[2:]
    assert len(rows) == len(table) == len(markdown) == len(fractions) > 1
    for row, line, cells, plain in zip(rows, table, markdown, fractions, strict=True):
        assert _percent(line.split()[-1]) == pytest.approx(row["gm_%"], abs=5e-5)
        assert _percent(cells[-1].strip()) == pytest.approx(row["gm_%"], abs=5e-5)
        assert float(plain.split()[-1]) == pytest.approx(row["gm_%"], abs=5e-5)
        assert not plain.endswith("%")
    # CSV keeps the fractions the report returns.
    csv = pd.read_csv(io.StringIO(run(*argv, "--csv", "-").out))
    assert csv["gm_%"].tolist() == pytest.approx([row["gm_%"] for row in rows], rel=1e-12)


def test_csv_file_says_what_it_wrote(run, db, date_options, tmp_path):
    target = tmp_path / "affid.csv"
    argv = ["affid", "--db", db.url, *date_options("affid"), "--csv", str(target)]
    result = run(*argv, "--limit", "3")
    assert (result.status, result.out) == (0, "")
    assert result.err == f"reports: wrote 3 rows to {target}\n"
    assert len(pd.read_csv(target)) == 3
    assert run(*argv, "--limit", "1").err == f"reports: wrote 1 row to {target}\n"


def test_reports_listed_in_totals_are_the_commands():
    assert set(TOTALS) == set(cli.REPORTS)
