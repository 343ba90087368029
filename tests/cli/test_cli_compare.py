"""--compare: the joined rows equal two separate runs of the command joined by hand."""

from __future__ import annotations

import datetime as dt
import json

import pandas as pd
import pytest

from reports.core import read_compare, then_window

NOW = ("2026-01-01", "2026-03-31")


def _json_run(run, *argv: str) -> list[dict]:
    result = run(*argv)
    assert result.status == 0, result.err
    return json.loads(result.out)


def _key(row: dict, labels: list[str]) -> tuple:
    return tuple(row[c] for c in labels)


def _expected_change(name: str, now, then):
    if now is None or then is None:
        return None
    if "%" in name:
        return now - then
    return None if then == 0 else (now - then) / then


CASES = [
    # report, grouping options, the columns naming a row
    ("approval", [], ["corporation_name", "processor", "mid_number", "cc_type"]),
    ("affid", ["--group-by", "affid,bin"], ["affid", "bin"]),
    ("bin", ["--group-by", "bin"], ["bin", "bin_category", "Card"]),
]


@pytest.mark.parametrize("report, grouping, labels", CASES, ids=[c[0] for c in CASES])
def test_comparison_is_both_windows_joined(run, db, report, grouping, labels):
    dates = ["--start", NOW[0], "--end", NOW[1]]
    then_dates = ["--start", "2025-10-01", "--end", "2025-12-31"]  # the quarter before
    now_rows = _json_run(run, report, *grouping, *dates, "--db", db.url, "--json")
    then_rows = _json_run(run, report, *grouping, *then_dates, "--db", db.url, "--json")
    rows = _json_run(
        run, report, *grouping, *dates, "--compare", "previous", "--db", db.url, "--json"
    )

    now_by = {_key(r, labels): r for r in now_rows}
    then_by = {_key(r, labels): r for r in then_rows}
    got = {_key(r, labels): r for r in rows}
    assert len(got) == len(rows) == len(now_by.keys() | then_by.keys())
    marks = {r["windows"] for r in rows}
    assert {"both", "now only", "then only"} <= marks, "both kinds of one-window rows"
    measures = [c for c in now_rows[0] if c not in labels]
    for key, row in got.items():
        now, then = now_by.get(key), then_by.get(key)
        assert row["windows"] == ("both" if now and then else "now only" if now else "then only")
        for name in measures:
            now_value = now[name] if now else None
            then_value = then[name] if then else None
            assert row[name] == pytest.approx(now_value), (key, name)
            assert row[f"{name} then"] == pytest.approx(then_value), (key, name)
            change_name = f"Δ {name}" if "%" in name else None
            if change_name is None:
                change_name = "Δ% " + name.replace("$", "").strip(" _")
            want = _expected_change(name, now_value, then_value)
            if want is None:
                assert row[change_name] is None, (key, name)
            else:
                assert row[change_name] == pytest.approx(want, rel=1e-9, abs=1e-12), (key, name)
    # Rows found now come in the report's own order, those found then only after them.
    assert [_key(r, labels) for r in rows[: len(now_rows)]] == [_key(r, labels) for r in now_rows]


def test_ordering_and_limit_by_a_change(run, db):
    argv = ["approval", "--start", NOW[0], "--end", NOW[1], "--compare", "previous"]
    rows = _json_run(run, *argv, "--db", db.url, "--json")
    ordered = _json_run(
        run, *argv, "--order-by", "Δ approval% desc", "--limit", "5", "--db", db.url, "--json"
    )
    changes = [r["Δ approval%"] for r in rows if r["Δ approval%"] is not None]
    assert len(changes) > 5
    assert [r["Δ approval%"] for r in ordered] == sorted(changes, reverse=True)[:5]


def test_refusals(run):
    for argv, message in [
        (["affid", "--compare", "week"], "expected previous, year or START:END"),
        (["affid", "--compare", "2026-02-01:2026-01-01"], "starts after it ends"),
        (["inactive", "--compare", "previous"], "does not depend on dates"),
        (["affid", "--compare", "year", "--order-by", "Δ nope"], "has no column 'Δ nope'"),
        (["approval", "--compare", "year", "--order-by", '"Δ aproval%"'], "Δ approval%"),
    ]:
        result = run(*argv)
        assert result.status == 2 and message in result.err, (argv, result.err)
        assert len(result.err.strip().splitlines()) == 1


@pytest.mark.parametrize(
    "compare, start, end, then",
    [
        ("previous", "2026-03-01", "2026-03-31", ("2026-02-01", "2026-02-28")),
        ("previous", "2026-01-01", "2026-03-31", ("2025-10-01", "2025-12-31")),
        ("previous", "2026-03-02", "2026-03-31", ("2026-01-31", "2026-03-01")),
        ("year", "2024-02-01", "2024-02-29", ("2023-02-01", "2023-02-28")),
        ("2025-05-01:2025-05-03", "2026-01-01", "2026-01-31", ("2025-05-01", "2025-05-03")),
    ],
)
def test_other_window(compare, start, end, then):
    window = then_window(
        read_compare(compare), dt.date.fromisoformat(start), dt.date.fromisoformat(end)
    )
    assert window == tuple(dt.date.fromisoformat(day) for day in then)
    if compare == "previous":
        assert window[1] + dt.timedelta(days=1) == dt.date.fromisoformat(start)
    if compare == "previous" and start.endswith("-02"):  # days, not whole months
        now_days = (dt.date.fromisoformat(end) - dt.date.fromisoformat(start)).days
        assert (window[1] - window[0]).days == now_days


def test_whole_numbers_stay_whole(run, db):
    result = run(
        "affid", "--start", NOW[0], "--end", NOW[1], "--compare", "previous",
        "--columns", "affid,windows,initials,initials then", "--csv", "-", "--db", db.url,
    )  # fmt: skip
    assert result.status == 0, result.err
    frame = pd.read_csv(pd.io.common.StringIO(result.out), dtype=str, keep_default_na=False)
    cells = [c for c in [*frame["initials"], *frame["initials then"]] if c]
    assert cells and all(c.isdigit() for c in cells), cells


def _per_mid(rows: list[dict], ratio: str, count: str) -> dict[str, tuple[int, int]]:
    """MID -> (approved, orders) summed by hand from rows with their counts."""
    sums: dict[str, tuple[int, int]] = {}
    for row in rows:
        approved, orders = sums.get(row["mid_number"], (0, 0))
        sums[row["mid_number"]] = (
            approved + round(row[ratio] * row[count]),
            orders + row[count],
        )
    return sums


def test_rolled_up_comparison_is_the_per_mid_sums_by_hand(run, db):
    """Which MIDs' approval fell most: approved over orders per MID in each window, from
    the rows and their counts, against --compare --rollup mid_number."""
    dates = ["--start", NOW[0], "--end", NOW[1], "--db", db.url]
    then_dates = ["--start", "2025-10-01", "--end", "2025-12-31", "--db", db.url]
    counted = ["--with-counts", "--json"]
    now_rows = _json_run(run, "approval", *dates, *counted)
    then_rows = _json_run(run, "approval", *then_dates, *counted)
    rows = _json_run(
        run, "approval", *dates, "--compare", "previous", "--rollup", "mid_number",
        "--order-by", "Δ approval%", "--json", "--with-counts",
    )  # fmt: skip
    assert list(rows[0])[:2] == ["mid_number", "windows"]
    for ratio, count in [("approval%", "order count"), ("approval C1%", "orders C1")]:
        now, then = _per_mid(now_rows, ratio, count), _per_mid(then_rows, ratio, count)
        assert len(rows) == len(now.keys() | then.keys())
        for row in rows:
            mid = row["mid_number"]
            rates = []
            for sums, suffix in ((now, ""), (then, " then")):
                approved, orders = sums.get(mid, (None, None))
                assert row[f"{count}{suffix}"] == orders
                if orders is None:
                    rates.append(None)
                    continue
                # The report's own value for a cycle without orders: 0.
                rates.append(approved / orders if orders else 0.0)
                assert row[f"{ratio}{suffix}"] == pytest.approx(rates[-1], abs=1e-12)
            want = None if None in rates else rates[0] - rates[1]
            assert row[f"Δ {ratio}"] == (want if want is None else pytest.approx(want, abs=1e-12))
    # The MID whose approval fell most comes first; MIDs of one window only come last.
    changes = [row["Δ approval%"] for row in rows]
    known = [c for c in changes if c is not None]
    assert known == sorted(known) and changes[: len(known)] == known and known[0] < -0.05
