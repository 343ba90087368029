"""The story's week against the week before, as a rolled-up comparison ranks and explains
it: each MID's impact and whether its change is told apart from noise, ranked by cost,
and its change of approval split by card type into rate and mix parts. Every figure is
recomputed here in pandas from the report's own rows (approval per MID and card type)."""

from __future__ import annotations

import datetime as dt
import json
import math
from statistics import NormalDist

import pandas as pd
import pytest

from reports import cli
from reports.core import ComparedRequest, ReportRequest, run_request
from reports.core.evidence.difference_interval import difference_interval
from reports.core.shaping.explanation import explain_change
from reports.core.shaping.impact import impact_words
from reports.warehouse import STORY

# Published values of the hybrid score interval (Newcombe 1998, Table II, method 10).
PUBLISHED = [
    ((56, 70, 48, 80), (0.0524, 0.3339)),
    ((9, 10, 3, 10), (0.1705, 0.8090)),
    ((5, 56, 0, 29), (-0.0381, 0.1926)),
    ((0, 10, 0, 20), (-0.1611, 0.2775)),
    ((10, 10, 0, 20), (0.6791, 1.0000)),
]


def _wilson(successes: float, trials: float) -> tuple[float, float]:
    z = NormalDist().inv_cdf(0.975)
    p = successes / trials
    centre = (2 * trials * p + z * z) / (2 * (trials + z * z))
    half = z * math.sqrt(z * z + 4 * trials * p * (1 - p)) / (2 * (trials + z * z))
    return centre - half, centre + half


def _newcombe(a: float, m: float, b: float, n: float) -> tuple[float, float]:
    p1, p2 = a / m, b / n
    (l1, u1), (l2, u2) = _wilson(a, m), _wilson(b, n)
    return (
        p1 - p2 - math.hypot(p1 - l1, u2 - p2),
        p1 - p2 + math.hypot(u1 - p1, p2 - l2),
    )


@pytest.fixture(scope="module")
def cells(orvesta, sample, today) -> dict[str, pd.DataFrame]:
    """Orders and approved orders per MID and card type, the story's week and the one
    before, from the approval report's own rows."""
    first = today - dt.timedelta(days=STORY.days)
    windows = {"now": (first, today), "then": (first - dt.timedelta(days=7), first)}
    found = {}
    for name, (start, after) in windows.items():
        query = {
            "start_date": start,
            "end_date": dt.datetime.combine(after, dt.time()) - dt.timedelta(microseconds=1),
        }
        report = orvesta.approval_report(sample, reporting_query=query)
        orders = report["order count"].astype(int)
        approved = (report["approval%"].astype(float) * orders).round()
        frame = pd.DataFrame(
            {
                "mid": report["mid_number"],
                "card": report["cc_type"],
                "orders": orders,
                "approved": approved,
            }
        )
        found[name] = frame.groupby(["mid", "card"], dropna=False)[["orders", "approved"]].sum()
    return found


@pytest.fixture(scope="module")
def compared():
    request = ReportRequest("approval", period="last_7_days", rollup="mid_number")
    return ComparedRequest.of(request, "previous")


def _by_mid(frame: pd.DataFrame) -> pd.DataFrame:
    mids = frame.groupby(level="mid")[["orders", "approved"]].sum()
    return mids.assign(rate=mids["approved"] / mids["orders"])


def test_the_interval_of_a_difference_is_newcombes_hybrid_score():
    for counts, (low, high) in PUBLISHED:
        found = difference_interval(*counts)
        assert found == pytest.approx((low, high), abs=6e-5), counts
        assert found == pytest.approx(_newcombe(*counts), abs=1e-12), counts
    assert difference_interval(3, 0, 1, 4) is None  # nothing behind one window


def test_rows_carry_their_impact_and_rank_by_cost(sample, compared, cells):
    """Impact is Δ approval × orders now; a change whose interval holds zero is not
    significant and ranks after every significant one; the story's MID, which lost most,
    ranks first."""
    frame = compared.joined(run_request(compared.now, sample), run_request(compared.then, sample))
    now, then = _by_mid(cells["now"]), _by_mid(cells["then"])
    both = now.join(then, rsuffix="_then", how="inner")
    rows = frame.set_index("mid_number")
    verdicts = []
    for mid, want in both.iterrows():
        row = rows.loc[mid]
        change = want["rate"] - want["rate_then"]
        assert row["impact approvals"] == pytest.approx(change * want["orders"], abs=1e-9), mid
        low, high = _newcombe(
            want["approved"], want["orders"], want["approved_then"], want["orders_then"]
        )
        told = low > 0 or high < 0
        assert row["significance"] == ("significant" if told else "not significant"), mid
        verdicts.append(told)
    assert any(verdicts) and not all(verdicts), "the sample holds both kinds of change"
    assert frame["mid_number"].iloc[0] == STORY.mid_number
    lost = (then.loc[STORY.mid_number, "rate"] - now.loc[STORY.mid_number, "rate"]) * now.loc[
        STORY.mid_number, "orders"
    ]
    assert impact_words("approval", frame["impact approvals"].iloc[0]) == (
        f"\u2248 {round(lost)} approvals lost"
    )
    # Significant changes first, losses before gains, each by size; unknown last.
    seen = frame[frame["windows"] == "both"]
    order = list(seen["significance"])
    assert order == sorted(order, key=lambda s: s == "not significant")
    for verdict in ("significant", "not significant"):
        part = seen[seen["significance"] == verdict]["impact approvals"].tolist()
        losses = [v for v in part if v < 0]
        gains = [v for v in part if v >= 0]
        assert part == losses + gains
        assert losses == sorted(losses) and gains == sorted(gains, reverse=True)


def _shift_share(now: pd.DataFrame, then: pd.DataFrame) -> pd.DataFrame:
    """Per card type: w̄ Δr and r̄ Δw, a card type found in one window moving by mix."""
    cards = now.join(then, rsuffix="_then", how="outer").fillna(0.0)
    w1 = cards["orders"] / cards["orders"].sum()
    w0 = cards["orders_then"] / cards["orders_then"].sum()
    r1 = (cards["approved"] / cards["orders"]).where(cards["orders"] > 0)
    r0 = (cards["approved_then"] / cards["orders_then"]).where(cards["orders_then"] > 0)
    r1, r0 = r1.fillna(r0), r0.fillna(r1)
    return pd.DataFrame({"rate": (w1 + w0) / 2 * (r1 - r0), "mix": (r1 + r0) / 2 * (w1 - w0)})


def test_a_mids_change_splits_exactly_into_rate_and_mix(sample, compared, cells):
    explained = explain_change(sample, compared, "card_type")
    now, then = _by_mid(cells["now"]), _by_mid(cells["then"])
    mids = sorted(set(now.index) & set(then.index))
    assert len(mids) > 10 and set(explained) >= {(mid,) for mid in mids}
    for mid in mids:
        found = explained[(mid,)]
        total = now.loc[mid, "rate"] - then.loc[mid, "rate"]
        assert found.total == pytest.approx(total, abs=1e-12), mid
        assert found.rate_part + found.mix_part == pytest.approx(found.total, abs=1e-12), mid
        parts = _shift_share(cells["now"].loc[mid], cells["then"].loc[mid])
        assert found.rate_part == pytest.approx(parts["rate"].sum(), abs=1e-12), mid
        assert found.mix_part == pytest.approx(parts["mix"].sum(), abs=1e-12), mid
        named = {value: (rate, mix) for value, rate, mix in found.contributors}
        assert set(named) == set(parts.index), mid
        for card, (rate, mix) in named.items():
            assert (rate, mix) == pytest.approx(tuple(parts.loc[card]), abs=1e-12), (mid, card)
    # The story: the acquirer declines every card type, the mix barely moved.
    story = explained[(STORY.mid_number,)]
    assert story.rate_part < -0.35 and abs(story.mix_part) < abs(story.rate_part) / 10
    parts = _shift_share(cells["now"].loc[STORY.mid_number], cells["then"].loc[STORY.mid_number])
    big = parts["rate"].abs().sort_values(ascending=False).index[:2]
    assert all(parts.loc[card, "rate"] < 0 for card in big)
    points = f"{story.total * 100:.1f}".replace("-", "\u2212")
    rate = f"{story.rate_part * 100:.1f}".replace("-", "\u2212")
    top = f"{big[0]} {parts.loc[big[0], 'rate'] * 100:.1f}".replace("-", "\u2212")
    assert story.text().startswith(f"{STORY.mid_number} {points} pts: rate {rate} ({top}, ")


def test_the_command_ranks_and_explains_a_rolled_up_comparison(sample, cells, capsys, monkeypatch):
    monkeypatch.delenv(cli.ENV_URL, raising=False)
    url = sample.engine.url.render_as_string(hide_password=False)
    argv = [
        "approval",
        "--period",
        "last_7_days",
        "--compare",
        "previous",
        "--rollup",
        "mid_number",
    ]
    assert cli.main([*argv, "--explain", "card_type", "--json", "--db", url]) == 0
    rows = json.loads(capsys.readouterr().out)
    assert rows[0]["mid_number"] == STORY.mid_number  # the default order: impact
    now, then = _by_mid(cells["now"]), _by_mid(cells["then"])
    total = now.loc[STORY.mid_number, "rate"] - then.loc[STORY.mid_number, "rate"]
    points = f"{total * 100:.1f}".replace("-", "\u2212")
    assert rows[0]["explanation"].startswith(f"{points} pts: rate \u2212")
    assert cli.main([*argv[:3], "--explain", "card_type", "--db", url]) == 2
    assert "--explain explains a change: add --compare" in capsys.readouterr().err
    assert cli.main([*argv, "--explain", "mid_number", "--db", url]) == 2
    assert "'mid_number' already names the compared rows" in capsys.readouterr().err
    # A column added to the grouping is checked against the report's table first.
    affid = ["affid", "--period", "last_7_days", "--compare", "previous", "--db", url]
    assert cli.main([*affid, "--explain", "card_typo"]) == 2
    assert "no grouping column 'card_typo'" in capsys.readouterr().err


def test_money_reports_weigh_changes_in_dollars(sample):
    """Affiliates: the chargebacks moved (Δ chargeback % × approved orders now) at the
    window's revenue per approved order, a rise a cost; month-to-date: total_$'s change."""
    request = ReportRequest("affid", period="last_7_days", counts=True)
    compared = ComparedRequest.of(request, "previous")
    frame = compared.joined(run_request(compared.now, sample), run_request(compared.then, sample))
    both = frame[(frame["windows"] == "both") & (frame["approved orders"] > 0)]
    assert len(both) > 3
    moved = both["Δ chargeback %"].astype(float) * both["approved orders"].astype(float)
    assert both["impact chargebacks"].tolist() == pytest.approx(moved.tolist(), abs=1e-9)
    value = -moved * both["revenue $"].astype(float) / both["approved orders"].astype(float)
    assert both["impact $"].tolist() == pytest.approx(value.tolist(), abs=1e-6)
    assert both.loc[both["affid"] == STORY.affid, "impact chargebacks"].iloc[0] > 0

    compared = ComparedRequest.of(ReportRequest("mtd", period="last_7_days"), "previous")
    frame = compared.joined(run_request(compared.now, sample), run_request(compared.then, sample))
    change = frame["total_$"].astype(float) - frame["total_$ then"].astype(float)
    assert frame["impact $"].tolist() == pytest.approx(change.tolist(), abs=1e-6)
