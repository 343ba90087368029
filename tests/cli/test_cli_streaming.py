"""Large results: CSV and JSON stream in chunks with the text written whole, a report's
retry runs when its first text fails, and a result held whole is capped."""

from __future__ import annotations

import json

import pytest

from reports import orvesta
from reports.render.output import format_csv, frame_records

GROUPING = ["--group-by", "order_id,crm_id", "--include-test-cards"]


@pytest.fixture
def small_chunks(monkeypatch):
    # Chunks of seven rows: every NULL pattern and chunk boundary shows on a small warehouse.
    monkeypatch.setattr("reports.core.request.result_chunks.CHUNK_ROWS", 7)


def test_streamed_output_is_the_text_of_the_whole_result(
    run, db, period, date_options, small_chunks
):
    options = [*GROUPING, *date_options("affid")]
    # What the report function itself returns, read whole.
    whole = orvesta.affid_report(db, ["order_id", "crm_id"], {}, period, inc_test_cc=True)
    assert len(whole) > 7 * 3, "the result must span several chunks"
    as_json = run("affid", *options, "--db", db.url, "--json")
    as_csv = run("affid", *options, "--db", db.url, "--csv", "-")
    assert (as_json.status, as_csv.status) == (0, 0), as_json.err + as_csv.err
    assert json.loads(as_json.out) == json.loads(json.dumps(frame_records(whole)))
    assert as_json.out == json.dumps(frame_records(whole), indent=2, ensure_ascii=False) + "\n"
    assert as_csv.out == format_csv(whole)


def test_streamed_limit_and_columns_cross_chunks(run, db, date_options, small_chunks):
    options = [*GROUPING, *date_options("affid"), "--db", db.url]
    full = json.loads(run("affid", *options, "--json").out)
    part = run("affid", *options, "--json", "--limit", "17", "--columns", "initials,crm_id")
    assert json.loads(part.out) == [
        {"initials": row["initials"], "crm_id": row["crm_id"]} for row in full[:17]
    ]


def test_integer_columns_stay_integers_in_chunks_with_nulls(run, db, date_options, small_chunks):
    # The report's counts are never NULL; a grouping column of integers can be.
    grouping = ["--group-by", "bin,retry_attempt_count"]
    options = ["bin", *grouping, *date_options("bin"), "--db", db.url]
    streamed = run(*options, "--csv", "-")
    assert streamed.status == 0, streamed.err
    header, *rows = [line.split(",") for line in streamed.out.splitlines()]
    names = ("retry_attempt_count", "initial", "pending", "C1 Approved", "chargeback")
    counts = [header.index(name) for name in names]
    cells = [row[i] for row in rows for i in counts]
    assert "" in cells and any(cell.isdigit() for cell in cells), "NULLs and counts both"
    assert all(cell == "" or cell.isdigit() for cell in cells), sorted(set(cells))[:5]


def test_month_to_date_retry_streams(run, db, date_options, small_chunks):
    # The sample revenue table has mid_id only: the first text fails, the second streams.
    options = ["--group-by", "crm_id,mid_number", *date_options("mtd"), "--db", db.url]
    streamed = run("mtd", *options, "--json")
    assert streamed.status == 0, streamed.err
    rows = json.loads(streamed.out)
    assert rows and list(rows[0])[:2] == ["crm_id", "mid_id"]


def test_result_beyond_the_cap_is_refused_with_a_way_out(run, db, date_options):
    options = [*GROUPING, *date_options("affid"), "--db", db.url]
    capped = run("affid", *options, "--max-rows", "10")
    assert (capped.status, capped.out) == (2, "")
    assert capped.err.count("\n") == 1
    assert "more than 10 rows" in capped.err and "--csv FILE" in capped.err
    # Streamed output is not capped.
    assert run("affid", *options, "--max-rows", "10", "--format", "csv").status == 0


KINDS = [["--json"], ["--format", "json"], ["--format", "csv"], ["--format", "xlsx"]]


@pytest.mark.parametrize("kind", KINDS)
def test_output_file_streams_every_format_beyond_the_cap(
    run, db, date_options, small_chunks, tmp_path, kind
):
    options = [*GROUPING, *date_options("affid"), "--db", db.url, "--max-rows", "10"]
    target = tmp_path / f"result.{kind[-1].lstrip('-')}"
    written = run("affid", *options, *kind, "--output", str(target))
    assert written.status == 0, written.err
    rows = json.loads(run("affid", *options, "--json").out)
    wrote = f"reports: wrote {len(rows):,} rows to {target}\n"
    if kind[-1] == "xlsx":  # held whole for the orders behind its ratios, where it fits
        assert written.err.startswith("reports: the result has more than 10 rows: the workbook")
        assert written.err.endswith(wrote) and written.err.count("\n") == 2
    else:
        assert written.err == wrote
    if kind[-1] != "xlsx":
        assert target.read_text() == run("affid", *options, *kind).out
        return
    import openpyxl

    sheet = openpyxl.load_workbook(target, read_only=True)["Report"]
    cells = list(sheet.values)
    assert list(cells[0]) == list(rows[0])
    assert [list(row[:2]) for row in cells[1:]] == [[r["order_id"], r["crm_id"]] for r in rows]
