"""The default sample tells its story: in the last 7 whole days one MID's approval falls,
one BIN's chargebacks rise and one affiliate's refunds jump, each with the volume to
judge it by, while the rest of the business holds steady. Read from the reports' own
frames over the sample the command starts."""

from __future__ import annotations

import datetime as dt

import pandas as pd
import pytest
import sqlalchemy

from reports import warehouse
from reports.core import read_period

STORY = warehouse.STORY


@pytest.fixture(scope="module")
def weeks(today) -> dict[str, dict]:
    """The story's week (the last 7 whole days) and the whole week before it."""
    first, last = read_period("last_7_days", today)
    assert (first, last) == (today - dt.timedelta(days=STORY.days), today - dt.timedelta(days=1))
    before = (first - dt.timedelta(days=7), first - dt.timedelta(days=1))
    return {
        "story": {"start_date": first, "end_date": last},
        "before": {"start_date": before[0], "end_date": before[1]},
    }


def _approval_by_mid(orvesta, db, query) -> pd.DataFrame:
    """Orders and approval per MID, its card types' rows summed by their orders."""
    report = orvesta.approval_report(db, reporting_query=query)
    orders = report["order count"].astype(int)
    approved = report["approval%"].astype(float) * orders
    frame = pd.DataFrame({"mid": report["mid_number"], "orders": orders, "approved": approved})
    by_mid = frame.groupby("mid")[["orders", "approved"]].sum()
    by_mid["approval"] = by_mid["approved"] / by_mid["orders"]
    return by_mid


def test_the_mid_falls_and_the_others_hold(orvesta, sample, weeks):
    now = _approval_by_mid(orvesta, sample, weeks["story"])
    then = _approval_by_mid(orvesta, sample, weeks["before"])
    # A week's rows are worth reading: the median MID holds 30 orders or more.
    assert now["orders"].median() >= 30 and then["orders"].median() >= 30
    story = STORY.mid_number
    assert now.loc[story, "orders"] >= 30 and then.loc[story, "orders"] >= 30
    fall = then.loc[story, "approval"] - now.loc[story, "approval"]
    assert now.loc[story, "approval"] < 0.25 and fall >= 0.35
    # As the README tells it: from about 60% to about 10%.
    assert abs(then.loc[story, "approval"] - 0.6) < 0.1 and now.loc[story, "approval"] < 0.2
    # The rest of the business holds: within a few points taken together, and no other
    # MID with a week's volume on both sides falls by half as much (a few dozen orders
    # move a MID's approval by ten points or so from week to week by chance alone).
    others_now, others_then = now.drop(story).sum(), then.drop(story).sum()
    pooled = others_now["approved"] / others_now["orders"]
    assert abs(pooled - others_then["approved"] / others_then["orders"]) < 0.05
    both = now.drop(story).join(then, rsuffix="_then")
    both = both[(both["orders"] >= 30) & (both["orders_then"] >= 30)]
    assert len(both) >= 5
    assert (both["approval_then"] - both["approval"]).max() < fall / 2, both


def test_the_bin_charges_back_and_the_affiliate_refunds(orvesta, sample, weeks):
    def bins(query):
        return orvesta.bin_report(sample, ["bin"], {}, query).set_index("bin")

    now, then = bins(weeks["story"]), bins(weeks["before"])
    chargebacks = float(now.loc[STORY.bin, "chargeback"])
    rate = float(now.loc[STORY.bin, "CB %"])
    assert rate > 0.05 and chargebacks / rate >= 30  # of 30 approved orders or more
    others = now.drop(STORY.bin)
    assert others["chargeback"].astype(float).sum() <= 1
    assert STORY.bin not in then.index or float(then.loc[STORY.bin, "chargeback"]) == 0

    def affids(query):
        return orvesta.affid_report(sample, ["affid"], reporting_query=query).set_index("affid")

    now, then = affids(weeks["story"]), affids(weeks["before"])
    refunds_now, refunds_then = (f["refund %"].astype(float) for f in (now, then))
    assert now.loc[STORY.affid, "initials"] >= 30 and then.loc[STORY.affid, "initials"] >= 30
    # As the README tells it: from under 1% to over 25%.
    assert refunds_now[STORY.affid] > 0.25 and refunds_then[STORY.affid] < 0.01
    assert refunds_now.drop(STORY.affid).max() < 0.08


@pytest.fixture(scope="module")
def sample_url(postgres, sample):
    url = sqlalchemy.make_url(postgres.url).set(database="default_sample")
    return url.render_as_string(hide_password=False)


def _command(capsys, monkeypatch, *argv):
    import json

    from reports.cli.main import main

    monkeypatch.delenv("REPORTS_DATABASE_URL", raising=False)
    status = main(list(argv))
    out = capsys.readouterr().out
    return status, json.loads(out or "[]")


def test_check_lists_the_story_and_nothing_else(sample_url, weeks, capsys, monkeypatch):
    status, flagged = _command(
        capsys, monkeypatch, "check", "--period", "last_7_days", "--db", sample_url, "--json",
        "--cells",
    )  # fmt: skip
    assert status == 3
    keys = {"approval": "mid_number", "bin": "bin", "affid": "affid"}
    story = {"approval": STORY.mid_number, "bin": STORY.bin, "affid": STORY.affid}
    for flag in flagged:
        # Only the story's rows, and every one with orders behind it.
        assert flag["report"] in story, flag
        name = flag["report"]
        assert f"{keys[name]}={story[name]}" in flag["row"].split(", "), flag
        assert flag["orders"] is not None and flag["orders"] >= 30, flag
    columns = {(flag["report"], flag["column"]) for flag in flagged}
    assert ("approval", "approval%") in columns
    assert ("bin", "CB %") in columns and ("affid", "chargeback %") in columns

    before = weeks["before"]
    dates = ["--start", str(before["start_date"]), "--end", str(before["end_date"])]
    listed = _command(capsys, monkeypatch, "check", *dates, "--db", sample_url, "--json", "--cells")
    assert listed == (0, [])


def test_the_mid_comes_first_by_its_fall(sample_url, capsys, monkeypatch):
    status, rows = _command(
        capsys, monkeypatch, "approval", "--period", "last_7_days", "--compare", "previous",
        "--rollup", "mid_number", "--order-by", "Δ approval%", "--db", sample_url, "--json",
    )  # fmt: skip
    assert status == 0 and len(rows) > 5
    assert rows[0]["mid_number"] == STORY.mid_number
    assert rows[0]["Δ approval%"] <= -0.35
