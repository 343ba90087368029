"""Conditions on result columns: --where keeps the rows whose cells meet every condition,
ratios in percent as the output shows them, before --limit, the same whether the rows
stream or are held whole; --min-volume is the report's volume column at N or more."""

from __future__ import annotations

import json

import pytest


def _rows(run, *argv) -> list[dict]:
    result = run(*argv)
    assert result.status == 0, result.err
    return json.loads(result.out)


def test_where_keeps_rows_meeting_every_condition_before_the_limit(
    run, db, date_options, monkeypatch
):
    monkeypatch.setattr("reports.core.request.result_chunks.CHUNK_ROWS", 7)  # across chunks
    options = ["bin", *date_options("bin"), "--db", db.url, "--json"]
    every = _rows(run, *options)
    ratio = "Natural Approval Initial %"
    high = [r for r in every if r[ratio] is not None and r[ratio] >= 0.505]
    assert 3 < len(high) < len(every)
    # A ratio's threshold as the table shows it: with or without the % sign.
    assert _rows(run, *options, "--where", f"{ratio} >= 50.5%") == high
    assert _rows(run, *options, "--where", f"{ratio}>=50.5") == high
    both = [r for r in high if r["initial"] > 1]
    assert both != high
    assert _rows(run, *options, "--where", f"{ratio} >= 50.5%", "--where", "initial>1") == both
    # The limit counts the rows kept; held whole (ordered after the query) alike.
    assert _rows(run, *options, "--where", f"{ratio} >= 50.5%", "--limit", "3") == high[:3]
    ordered = _rows(run, *options, "--where", f"{ratio} >= 50.5%", "--order-by=-initial")
    assert sorted(map(json.dumps, ordered)) == sorted(map(json.dumps, high))
    # Text cells by equality; a NULL meets no condition, != included.
    assert _rows(run, *options, "--where", "Card = VISA") == [
        r for r in every if r["Card"] == "VISA"
    ]
    assert _rows(run, *options, "--where", "pending != 1") == [
        r for r in every if r["pending"] is not None and r["pending"] != 1
    ]
    assert _rows(run, *options, "--min-volume", "2") == [r for r in every if r["initial"] >= 2]


def test_where_on_a_change_between_windows(run, db, date_options):
    options = ["approval", *date_options("approval"), "--compare", "year", "--db", db.url]
    every = _rows(run, *options, "--json")
    fallen = [r for r in every if r["Δ approval%"] is not None and r["Δ approval%"] < -0.05]
    assert 0 < len(fallen) < len(every)
    assert _rows(run, *options, "--json", "--where", "Δ approval% < -5") == fallen


@pytest.mark.parametrize(
    ("argv", "message"),
    [
        (["--where", "CBx > 1"], "--where: no result column 'CBx' (columns: bin, "),
        (["--where", "Card < VISA"], "--where 'Card < VISA': < compares numbers"),
        (["--where", "gm % >= 1e309"], "'gm % >= 1e309': >= compares numbers; '1e309'"),
        (["--where", "initial >= 5%"], "'initial' is not a ratio column"),
        (["--where", "Card > 1"], "'Card' is not a number column"),
        (["--where", "initial"], "expected COLUMN OP VALUE with OP one of"),
        (["--where", "initial == 2"], "expected COLUMN OP VALUE with OP one of"),
        (["--min-volume", "0"], "--min-volume: expected a positive whole number"),
    ],
)
def test_where_refusals_name_the_condition(run, db, argv, message):
    result = run("bin", "--period", "365", "--db", db.url, "--json", *argv)
    assert result.status == 2 and message in result.err, result.err
    assert result.out == ""


def test_min_volume_only_where_a_report_has_a_volume_column(run):
    result = run("mtd", "--min-volume", "3")
    assert result.status == 2 and "unrecognized arguments: --min-volume" in result.err
