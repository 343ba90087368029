"""--format xlsx --output FILE: the workbook read back with openpyxl holds the CSV output's
values as typed cells (numbers, dates, percentages, money), with the header frozen and
filtered and an About sheet; the file rules of --csv hold for --output."""

from __future__ import annotations

import csv
import datetime as dt
import io
import json
import math
import os
from decimal import Decimal

import openpyxl
import pandas as pd
import pytest

from reports import cli
from reports.cli import about
from reports.cli.database import database_target
from reports.core.evidence.denominators import DENOMINATORS
from reports.render.workbook import MAX_TEXT, WorkbookError, workbook_bytes

# command arguments after the date options; a column that must come out as dates
CASES = [
    (["approval", "--filter", "cc_type=visa"], None),
    (["bin", "--group-by", "bin,cc_type"], None),
    (["affid", "--group-by", "crm_id,affid", "--order-by", '"gm %" desc'], None),
    (["mtd", "--group-by", "date,processor"], "date"),
    (["inactive"], "close_date"),  # the retired gateways closed on a date
    (["columns", "bin"], None),
]


def _expected_format(name: str, values: list) -> str:
    """The number format of a column from its values as --json gives them."""
    present = [v for v in values if v is not None]
    if not all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in present):
        return "@"
    if "%" in name:
        return "0.00%"
    if "$" in name:
        return "#,##0.00"
    return "#,##0" if all(isinstance(v, int) for v in present) else ""


def _width(sheet, column: int) -> float:
    # Neighbouring columns of one width are stored as one range.
    return next(d.width for d in sheet.column_dimensions.values() if d.min <= column <= d.max)


def _assert_cell_is(cell, text: str, where) -> None:
    if text == "":
        assert cell.value is None, where
    elif cell.is_date:
        assert cell.value.isoformat(sep=" ").removesuffix(" 00:00:00") == text, where
    elif cell.data_type == "n":
        assert cell.value == pytest.approx(float(text), rel=1e-12, abs=1e-12), where
    elif cell.data_type == "b":
        assert ("true" if cell.value else "false") == text, where
    else:
        assert (cell.data_type, cell.value) == ("s", text), where


@pytest.mark.parametrize(("argv", "date_column"), CASES, ids=[c[0][0] for c in CASES])
def test_workbook_holds_the_csv_values_as_typed_cells(
    run, db, date_options, tmp_path, argv, date_column
):
    dates = date_options(argv[0]) if argv[0] in cli.REPORTS else []
    options = [*argv, *dates, "--db", db.url]
    path = tmp_path / "result.xlsx"
    counted = ["--with-counts"] if argv[0] in cli.REPORTS else []
    result = run(*options, "--format", "xlsx", "--output", str(path), *counted)
    assert (result.status, result.out) == (0, ""), result.err
    assert os.listdir(tmp_path) == ["result.xlsx"]
    printed = run(*options, "--csv", "-", *counted)
    assert printed.status == 0, printed.err
    header, *rows = csv.reader(io.StringIO(printed.out))
    assert rows, "a comparison over no rows proves nothing"
    records = json.loads(run(*options, "--json", *counted).out)

    denominators = {d.ratio: d.denominator for d in DENOMINATORS.get(argv[0], ())}
    book = openpyxl.load_workbook(path)
    assert book.sheetnames == ["Report", "About"]
    sheet = book["Report"]
    assert [cell.value for cell in sheet[1]] == header
    assert sheet.max_row == len(rows) + 1 and sheet.max_column == len(header)
    for number, (row, cells) in enumerate(
        zip(rows, sheet.iter_rows(min_row=2), strict=True), start=2
    ):
        for name, text, cell in zip(header, row, cells, strict=True):
            base = denominators.get(name)
            if base in header and row[header.index(base)] and float(row[header.index(base)]) == 0:
                # A ratio with no orders behind it: CSV keeps the report's value, a
                # workbook is read, and shows it empty.
                assert cell.value is None, (name, number)
                continue
            _assert_cell_is(cell, text, (name, number))
    for index, name in enumerate(header):
        cells = [sheet.cell(row=r, column=index + 1) for r in range(2, len(rows) + 2)]
        written = {cell.number_format for cell in cells if cell.value is not None}
        if name == date_column:
            assert written == {"yyyy-mm-dd"}
            assert all(cell.is_date for cell in cells if cell.value is not None)
            continue
        expected = _expected_format(name, [record[name] for record in records])
        if expected:
            assert written <= {expected}, name
        else:  # other fractions: with decimals, as the table shows them
            assert len(written) == 1 and written.pop().startswith("#,##0"), name
        assert _width(sheet, index + 1) >= len(name) + 3, name
    assert sheet.freeze_panes == "A2"
    last = openpyxl.utils.get_column_letter(len(header))
    assert sheet.auto_filter.ref == f"A1:{last}{len(rows) + 1}"

    described = dict(book["About"].values)
    assert described["Rows"] == f"{len(rows):,}"
    assert db.url.split("@")[-1] in described["Database"]
    if argv[0] in cli.REPORTS:  # the sample warehouse says so, though reached by URL
        assert described["Database"].startswith(f"{about.SAMPLE_LABEL}, ")
    if dates:
        window = f"{dates[1]} to {dates[3]}"
        assert described["Window"] == window and book.properties.subject == window
        assert book.properties.title == f"reports {argv[0]}"
    if argv[0] == "approval":
        assert described["Filters"] == "cc_type = visa"
    if argv[0] == "affid":
        assert described["Grouping"] == "crm_id, affid"
        assert described["Ordering"] == '"gm %" desc'
        assert described["Test cards"] == "left out"


def test_database_is_named_without_its_password_or_as_the_sample(monkeypatch):
    monkeypatch.delenv(cli.ENV_URL, raising=False)
    given = about.database_label(
        database_target(
            "postgresql://ann:s3cret@dbhost/wh", statement_seconds=None, scale=None, max_lag=None
        )
    )
    assert "s3cret" not in given and "dbhost/wh" in given
    sample = database_target(None, statement_seconds=None, scale=None, max_lag=None)
    assert about.database_label(sample) == about.SAMPLE_LABEL


def test_only_a_database_marked_as_the_sample_is_named_one(db):
    import sqlalchemy

    args = database_target(db.url, statement_seconds=None, scale=None, max_lag=None)
    assert about.database_label(args, db.engine) == f"{about.SAMPLE_LABEL}, " + (
        about.database_label(args)
    )
    comment = "COMMENT ON SCHEMA reporting IS {}"
    with db.engine.begin() as connection:
        connection.execute(sqlalchemy.text(comment.format("'the warehouse'")))
    try:
        assert about.database_label(args, db.engine) == about.database_label(args)
    finally:
        with db.engine.begin() as connection:
            connection.execute(sqlalchemy.text(comment.format(f"'{about.SAMPLE_LABEL}'")))


def test_cells_keep_texts_as_texts_and_refuse_what_excel_would_cut():
    frame = pd.DataFrame(
        {
            "label": ['=HYPERLINK("http://x")', "https://example.com", "+1", None],
            "id": [2**62, 7, -(10**15), 1],
            "seen": pd.to_datetime(["2026-01-02 03:04:05+01:00"] * 4),
            "rate %": [math.inf, float("nan"), 0.5, 0.25],
            "cost $": [Decimal("-Infinity"), Decimal("1.5"), None, Decimal("2")],
            "old": [dt.date(1899, 12, 31), dt.date(2026, 1, 1), None, None],
        }
    )
    book = openpyxl.load_workbook(io.BytesIO(workbook_bytes(frame, [], title="t")))
    sheet = book["Report"]
    labels = [sheet.cell(row=r, column=1) for r in range(2, 6)]
    assert [(c.data_type, c.value) for c in labels[:3]] == [
        ("s", '=HYPERLINK("http://x")'),
        ("s", "https://example.com"),
        ("s", "+1"),
    ]
    assert labels[3].value is None and not sheet.cell(row=3, column=1).hyperlink
    # Integers Excel cannot hold exactly stay text, digit for digit.
    assert [sheet.cell(row=r, column=2).value for r in range(2, 5)] == [
        str(2**62),
        7,
        "-" + "1" + "0" * 15,
    ]
    # Excel has no time zones and no dates before 1900: those stay text.
    assert sheet.cell(row=2, column=3).value == "2026-01-02 03:04:05+01:00"
    assert sheet.cell(row=2, column=6).value == "1899-12-31"
    assert sheet.cell(row=3, column=6).is_date
    # Excel's numbers have no infinity: it is written as the CSV shows it; NaN is empty.
    assert sheet.cell(row=2, column=4).value == "inf"
    assert sheet.cell(row=3, column=4).value is None
    assert [sheet.cell(row=r, column=5).value for r in (2, 3)] == ["-inf", 1.5]
    too_long = pd.DataFrame({"note": ["x" * (MAX_TEXT + 1)]})
    with pytest.raises(WorkbookError, match="'note' is longer than"):
        workbook_bytes(too_long, [], title="t")


@pytest.mark.parametrize(
    ("options", "message"),
    [
        (["--format", "xlsx"], "--format xlsx writes a workbook: name its file with --output FILE"),
        (["--format", "xlsx", "--output", "{tmp}"], "--output {tmp}: is a directory"),
        (["--format", "xlsx", "--output", "{tmp}/no/such.xlsx"], "no such directory"),
        (["--format", "xlsx", "--output", "{tmp}/r.xlsx", "--null", "-"], "--null does not apply"),
        (["--csv", "{tmp}/r.csv", "--output", "{tmp}/r.xlsx"], "--output cannot be combined"),
        (["--output", ""], "--output needs a file name"),
        (["--output", "{tmp}/c.svg", "--chart", "{tmp}/c.svg"], "--chart writes the same file"),
    ],
)
def test_output_is_refused_before_any_database_work(run, tmp_path, options, message):
    # No --db and no sample database: a refusal after any database work would say so.
    argv = [o.replace("{tmp}", str(tmp_path)) for o in options]
    result = run("affid", "--db", "postgresql://nobody@127.0.0.1:1/none", *argv)
    assert result.status == 2
    assert message.replace("{tmp}", str(tmp_path)) in result.err
    assert result.err.count("\n") == 1
    assert os.listdir(tmp_path) == []


def test_failed_run_keeps_the_earlier_workbook(run, db, tmp_path):
    path = tmp_path / "kept.xlsx"
    path.write_bytes(b"earlier result")
    path.chmod(0o640)
    result = run("affid", "--group-by", "affidd", "--db", db.url, "--format", "xlsx",
                 "--output", str(path))  # fmt: skip
    assert result.status == 2 and "no grouping column 'affidd'" in result.err
    assert path.read_bytes() == b"earlier result"
    assert os.listdir(tmp_path) == ["kept.xlsx"]
    assert run("affid", "--db", db.url, "--format", "xlsx", "--output", str(path)).status == 0
    assert openpyxl.load_workbook(path)["Report"]["A1"].value == "affid"
    assert path.stat().st_mode & 0o777 == 0o640


@pytest.mark.parametrize("kind", ["markdown", "json", "table"])
def test_output_writes_what_stdout_would_show(run, db, tmp_path, kind):
    path = tmp_path / f"result.{kind}"
    options = ["mtd", "--db", db.url, "--format", kind, "--no-pager"]
    assert run(*options, "--output", str(path)).status == 0
    assert path.read_text(encoding="utf-8") == run(*options).out
