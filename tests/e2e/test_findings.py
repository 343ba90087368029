"""Findings on the default sample, each figure worked out here from the report's own rows
(with its companion counts) by pandas: MIDs whose volume is split under the minimum
across card types are found at the MID; a MID bad for weeks is persistent since the
week its bad run began; a weak one-off flag that the weeks before contradict is not
raised."""

from __future__ import annotations

import datetime as dt
import json
import math
from statistics import NormalDist

import pandas as pd
import pytest
import sqlalchemy

from reports.core import ReportRequest, read_period
from reports.core.evidence.findings import find_problems
from reports.core.request.execution import run_request

#: The sample's deliberately poor MID (about a third of its peers' approval, busy) and
#: its dead one (declines everything); both retired 45 and 60 days ago.
POOR, DEAD = "MN700037", "MN700111"
COUNTS = {"approval%": "order count", "approval C0%": "orders C0",
          "approval C1%": "orders C1", "approval C2+%": "orders C2+"}  # fmt: skip
STORY_MID = "MN700000"
LABELS = ["corporation_name", "processor", "mid_number", "cc_type"]


def _wilson(k: float, n: float, confidence: float) -> tuple[float, float]:
    z = NormalDist().inv_cdf(1 - (1 - confidence) / 2)
    p = k / n
    centre = (p + z * z / (2 * n)) / (1 + z * z / n)
    half = z / (1 + z * z / n) * math.sqrt(p * (1 - p) / n + z * z / (4 * n * n))
    return max(0.0, centre - half), min(1.0, centre + half)


def _certainly_low(k: float, n: float, confidence: float = 0.95) -> bool:
    """Whether k of n lies wholly in the sample's bad approval band (below 50%) with the
    band table's default minimum of 30 orders."""
    return n >= 30 and _wilson(k, n, confidence)[1] <= 0.5


def _weeks(today: dt.date, first_back: int, last_back: int) -> list[tuple[dt.date, dt.date]]:
    monday = today - dt.timedelta(days=today.weekday())
    return [
        (monday - dt.timedelta(days=7 * b), monday - dt.timedelta(days=7 * b - 6))
        for b in range(max(first_back, last_back), min(first_back, last_back) - 1, -1)
    ]


def _rows(sample, start, end) -> pd.DataFrame:
    """The approval report's rows over start..end with their orders per cycle, and each
    ratio's approved orders beside it."""
    frame = run_request(
        ReportRequest("approval", start=start, end=end, counts=True).check(), sample
    )
    for ratio, count in COUNTS.items():
        frame[f"k {ratio}"] = (frame[ratio].astype(float) * frame[count].astype(float)).round()
    return frame


def _by(frame: pd.DataFrame, columns, ratio: str) -> pd.DataFrame:
    """Approved (k) and orders (n) of ``ratio`` per value of ``columns``."""
    return frame.groupby(columns, dropna=False).agg(
        k=(f"k {ratio}", "sum"), n=(COUNTS[ratio], "sum")
    )


# Per MID, its order cycles (n) and the approved ones (k), as the approval report joins
# them: the figures of a MID's approval% found in the base tables.
_CYCLES_PER_MID = sqlalchemy.text("""
    SELECT s.mid_number, count(*) AS n, count(*) FILTER (WHERE c.decline_reason IS NULL) AS k
    FROM augmented_data.order_cycles c
    JOIN crm_global.orders o USING (crm_id, order_id)
    JOIN ui_54407332_clients.steps s ON s.crm_id = o.crm_id AND s.gateway_id = o.gateway_id
    JOIN ui_54407332_clients.mids m ON m.mid_id = s.mid_id
    JOIN ui_54407332_clients.corps p ON p.corp_id = m.corp_id
    WHERE c.month_date BETWEEN :start AND :end AND o.month_date BETWEEN :start AND :end
    GROUP BY s.mid_number""")


def _per_mid(sample, start: dt.date, end: dt.date) -> pd.DataFrame:
    with sample.engine.connect() as connection:
        rows = connection.execute(_CYCLES_PER_MID, {"start": start, "end": end}).all()
    return pd.DataFrame(rows, columns=["mid_number", "n", "k"]).set_index("mid_number")


def _found(findings, grain: tuple, key_value, ratio: str):
    """The finding of that key at that grain, on its own or beneath a coarser one."""
    return next(
        (
            f
            for f in _every(findings)
            if f.grain == grain and dict(f.key).get(grain[-1]) == key_value and f.ratio == ratio
        ),
        None,
    )


def _every(findings):
    for finding in findings:
        yield finding
        yield from _every(finding.finer)


def test_split_mids_are_found_at_their_own_grain(sample, today):
    missed_then_found = {POOR: 0, DEAD: 0}
    for start, end in _weeks(today, 16, 10):  # whole weeks before both were retired
        rows = _rows(sample, start, end)
        mids = _per_mid(sample, start, end)
        findings = find_problems(sample, "approval", start, end)
        for mid in (POOR, DEAD):
            own = rows[rows["mid_number"] == mid]
            # What a check at the report's grain sees: no card type certainly low.
            cells = [(r["k approval%"], r["order count"]) for _, r in own.iterrows()]
            missed = not any(_certainly_low(k, n) for k, n in cells)
            k, n = float(mids.loc[mid, "k"]), float(mids.loc[mid, "n"])
            found = _found(findings, ("mid_number",), mid, "approval%")
            assert found is not None, (start, mid)
            assert not [f for f in findings if f.grain == tuple(LABELS) and f.key[2][1] == mid]
            assert found.orders == n and found.value == pytest.approx(k / n, abs=1e-12)
            assert (found.lower, found.upper) == pytest.approx(_wilson(k, n, 0.95), abs=1e-9)
            # Beneath it, its card types whose rate is in the bad band, each by its own rows.
            low = {r["cc_type"]: (int(r["k approval%"]), int(r["order count"]))
                   for _, r in own.iterrows()
                   if r["order count"] and r["k approval%"] / r["order count"] < 0.5}  # fmt: skip
            finer = {dict(f.key)["cc_type"]: (round(f.value * f.orders), f.orders)
                     for f in found.finer}  # fmt: skip
            assert finer == low
            # The orders it lost against the band's edge (persistent) or the history's rate.
            if found.status == "persistent":
                assert found.impact_orders == pytest.approx((0.5 - k / n) * n)
            missed_then_found[mid] += missed
    assert missed_then_found[POOR] >= 2 and missed_then_found[DEAD] >= 2, missed_then_found

    # --where keeps the report's rows before they are pooled: the MID's card types with
    # 10 orders or more.
    kept = rows[(rows["mid_number"] == POOR) & (rows["order count"] >= 10)]
    assert 0 < len(kept) < len(rows[rows["mid_number"] == POOR])
    found = _found(
        find_problems(sample, "approval", start, end, history_weeks=0, where=["order count >= 10"]),
        ("mid_number",), POOR, "approval%",
    )  # fmt: skip
    assert found is not None and found.orders == kept["order count"].sum()
    assert found.value == pytest.approx(kept["k approval%"].sum() / kept["order count"].sum())


def test_a_mid_bad_for_weeks_is_persistent_since_its_run_began(sample, today):
    (start, end), *_ = _weeks(today, 10, 10)
    findings = find_problems(sample, "approval", start, end, history_weeks=4)
    weekly = []
    for back in range(4, 0, -1):
        first = start - dt.timedelta(days=7 * back)
        weekly.append((first, _per_mid(sample, first, first + dt.timedelta(days=6))))
    for mid in (POOR, DEAD):
        found = _found(findings, ("mid_number",), mid, "approval%")
        assert found is not None and found.status == "persistent"
        # The first week from which on every week is below 50% and the weeks from it,
        # pooled, are certainly so.
        want = None
        for index in range(3, -1, -1):
            k, n = (sum(float(p.loc[mid, c]) if mid in p.index else 0.0 for _, p in weekly[index:])
                    for c in ("k", "n"))  # fmt: skip
            first, part = weekly[index]
            if (
                mid in part.index
                and part.loc[mid, "n"]
                and part.loc[mid, "k"] / part.loc[mid, "n"] >= 0.5
            ):
                break
            if _certainly_low(k, n):
                want = first
        assert want is not None and found.since == want, (mid, found.since, want)
    # The story's MID, sound before its week, is nowhere.
    assert not [f for f in findings if dict(f.key).get("mid_number") == "MN700000"]


def test_a_weak_one_off_flag_that_the_history_contradicts_is_not_raised(sample, today):
    """A sound MID's week planted in a copy of the sample's rows: a dip to 15 of 48 is
    flagged alone but not against four good weeks; a fall to 3 of 60 is raised, new."""
    (start, end), *_ = _weeks(today, 3, 3)
    # The four weeks before, each read on its own and their orders summed.
    weeks = [start - dt.timedelta(days=7 * back) for back in range(4, 0, -1)]
    parts = [_per_mid(sample, w, w + dt.timedelta(days=6)) for w in weeks]
    history = pd.concat(parts).groupby(level=0).sum()
    lows = [_wilson(r.k, r.n, 0.95)[0] for r in history.itertuples()]
    history = history.assign(low=lows)
    # Its four weeks pooled lie wholly above 50%: in bands not marked bad.
    sound = history[history["low"] > 0.5].sort_values("n").index[-1]
    window = run_request(ReportRequest("approval", start=start, end=end, counts=True).check(),
                         sample)  # fmt: skip

    def planted(k: int, n: int):
        frame = window.copy()
        rows = frame.index[frame["mid_number"] == sound]
        frame = frame.drop(rows[1:])
        frame.loc[rows[0], ["order count", "approval%"]] = [n, k / n]
        return lambda checked: frame if checked.start == start else run_request(checked, sample)

    def found(k, n, weeks):
        problems = find_problems(sample, "approval", start, end, history_weeks=weeks,
                                 run=planted(k, n))  # fmt: skip
        return [f for f in _every(problems)
                if dict(f.key).get("mid_number") == sound and f.ratio == "approval%"]  # fmt: skip

    assert _wilson(15, 48, 0.95)[1] <= 0.5 < _wilson(15, 48, 0.999)[1]  # weak evidence
    assert found(15, 48, 0) and not found(15, 48, 4)
    strong = found(3, 60, 4)
    assert [f.status for f in strong if f.grain == ("mid_number",)] == ["new"]
    # Its cost: the approvals the four weeks' rate would have made of its orders now.
    rate = history.loc[sound, "k"] / history.loc[sound, "n"]
    impact = next(f.impact_orders for f in strong if f.grain == ("mid_number",))
    assert impact == pytest.approx((rate - 3 / 60) * 60)


@pytest.fixture(scope="module")
def sample_url(postgres, sample):
    url = sqlalchemy.make_url(postgres.url).set(database="default_sample")
    return url.render_as_string(hide_password=False)


def test_check_lists_findings_biggest_cost_first(sample, sample_url, today, capsys, monkeypatch):
    from reports.cli.main import main

    monkeypatch.delenv("REPORTS_DATABASE_URL", raising=False)
    argv = ["check", "approval", "--period", "last_7_days", "--db", sample_url]
    assert main([*argv, "--json"]) == 3
    found = json.loads(capsys.readouterr().out)
    impacts = [f["impact orders"] for f in found]
    assert impacts == sorted(impacts, reverse=True)
    first = found[0]
    assert (first["grain"], first["key"], first["column"], first["status"]) == (
        ["mid_number"], {"mid_number": STORY_MID}, "approval%", "new"
    )  # fmt: skip
    # Its figures from the report's rows: the week, and the four whole weeks before it.
    start, end = read_period("last_7_days", today)
    now = _per_mid(sample, start, end).loc[STORY_MID]
    assert (first["orders"], first["value"]) == (now["n"], pytest.approx(now["k"] / now["n"]))
    sunday = start - dt.timedelta(days=start.weekday() + 1)
    weeks = [sunday - dt.timedelta(days=7 * back + 6) for back in range(4)]
    parts = [_per_mid(sample, w, w + dt.timedelta(days=6)) for w in weeks]
    before = pd.concat(parts).groupby(level=0).sum().loc[STORY_MID]
    lost = (before["k"] / before["n"] - now["k"] / now["n"]) * now["n"]
    assert first["impact orders"] == pytest.approx(lost) and lost > 50
    assert [f["key"]["cc_type"] for f in first["finer"]]  # its card types beneath it

    # Without a history, the cost is counted against the bad band's edge (50%).
    assert main([*argv, "--json", "--history", "0"]) == 3
    alone = json.loads(capsys.readouterr().out)[0]
    assert alone["key"] == {"mid_number": STORY_MID} and alone["status"] == "new"
    assert alone["impact orders"] == pytest.approx((0.5 - now["k"] / now["n"]) * now["n"])

    assert main([*argv, "--format", "markdown"]) == 3
    table = capsys.readouterr().out.splitlines()
    columns = "report row column value interval orders band grain status since impact"
    assert "| " + " | ".join(columns.split()) + " |" in table
    # Markdown escapes the underscores of names.
    line = next(row for row in table if f"| mid\\_number={STORY_MID} |" in row)
    assert f"≈ {lost:,.0f} approvals lost" in line and "| mid\\_number | new |" in line
