"""The default sample's money reads as the reports define it: every share a report shows
lies within its whole over the windows an analyst asks for, and the business outside its
story earns, by the money of each window and by what its affiliates' customers paid
over a year. Read from the reports' own frames and worked out again in SQL here."""

from __future__ import annotations

import numpy as np
import pandas as pd
import sqlalchemy
from e2e_support import REPORT_CALLS, SHARES

from reports import warehouse
from reports.core import read_period

STORY = warehouse.STORY
WINDOWS = ("month_to_date", "last_7_days", "last_30_days", "365")

# Per instance and BIN, refunds of approved revenue: each refund is in one of the two
# columns the BIN report adds up.
BIN_REFUNDS = """
SELECT crm_id, bin,
       sum(coalesce(refund_amount, 0) + coalesce(amount_refunded_to_date, 0))
         / nullif(sum(order_total) FILTER (WHERE decline_reason IS NULL), 0) AS refund
FROM reporting.cpa_orders
WHERE acquisition_date >= :start_date AND acquisition_date <= :end_date
GROUP BY crm_id, bin
"""
# Per affiliate: what its customers paid less what they cost, of what they paid and per
# customer (test cards left out, as the report leaves them out).
AFFID_MARGINS = """
SELECT affid, (paid - costs) / paid AS gm, (paid - costs) / customers AS cltv
FROM (SELECT affid,
             sum(order_total) FILTER (WHERE decline_reason IS NULL) AS paid,
             sum(cpa + processing_cost + product_cost + total_refund + alert_cost
                 + chargeback_cost) AS costs,
             count(DISTINCT customer_id) AS customers
      FROM reporting.cpa_orders
      WHERE acquisition_date >= :start_date AND acquisition_date <= :end_date
        AND cc_type IS DISTINCT FROM 'TESTCARD'
      GROUP BY affid) AS a
"""
# Per MID: every money movement of the window of its revenue.
MID_MARGINS = """
SELECT mid_id, sum(value) / nullif(sum(value) FILTER (WHERE type = 'revenue'), 0) AS gm
FROM reporting.ui_revenue_transactions
WHERE date >= CAST(:start_date AS date) AND date <= CAST(:end_date AS date)
GROUP BY mid_id
"""


def _window(name, today) -> dict:
    """A named window as the command reads it: its last day whole."""
    first, last = read_period(name, today)
    return {"start_date": f"{first}", "end_date": f"{last} 23:59:59.999999"}


def _sql(sample, text, query) -> pd.DataFrame:
    with sample.engine.connect() as conn:
        return pd.read_sql(sqlalchemy.text(text), conn, params=query)


def _close(got, want) -> bool:
    # The BIN report sums amounts as the table's single-precision reals; a share of no
    # revenue is NULL on both sides.
    return bool(
        np.allclose(got.astype(float), want.astype(float), rtol=1e-5, atol=1e-7, equal_nan=True)
    )


def test_shares_stay_within_their_whole_and_the_business_outside_the_story_earns(
    orvesta, sample, today
):
    planted_mids = _sql(
        sample,
        "SELECT mid_id FROM ui_54407332_clients.steps WHERE gateway_id IN (1, 2, 4)",
        {},
    )["mid_id"]
    assert len(planted_mids) == 3
    for name in WINDOWS:
        query = _window(name, today)
        for report_name in ("approval", "bin", "affid"):
            report = REPORT_CALLS[report_name](orvesta, sample, query)
            assert len(report) > 0, (name, report_name)
            shares = report[SHARES[report_name]].apply(pd.to_numeric).astype(float)
            outside = ~(shares.isna() | shares.ge(0) & shares.le(1))
            assert not outside.any().any(), (name, shares[outside.any(axis=1)])

        # The BIN report's refunds are those of the orders, each counted once.
        bins = orvesta.bin_report(sample, ["crm_id", "bin"], reporting_query=query)
        expected = _sql(sample, BIN_REFUNDS, query)
        both = bins.merge(expected, on=["crm_id", "bin"], validate="1:1")
        assert len(both) == len(bins)
        assert _close(both["Refund %"], both["refund"]), name
        assert expected["refund"].max() <= 1, name

        # Money by date: outside the story's MID and the two retired poor ones the
        # business keeps a third of its revenue or more in any of these windows (a month's
        # end holds back reserves), and over a month or a year every MID with a few
        # thousand dollars of it keeps a fifth or more.
        mids = orvesta.mtd_report(sample, ["mid_id"], query).set_index("mid_id")
        expected = _sql(sample, MID_MARGINS, query).set_index("mid_id")["gm"]
        gm = mids["gm_%"].astype(float)
        assert _close(gm, expected.reindex(gm.index).fillna(0)), name
        healthy = mids.drop(planted_mids, errors="ignore")[["revenue_$", "total_$"]]
        healthy = healthy.astype(float)
        pooled = healthy["total_$"].sum() / healthy["revenue_$"].sum()
        assert len(healthy) >= 10 and pooled > 0.3, (name, pooled)
        if name in ("last_30_days", "365"):
            busy = gm[healthy.index][healthy["revenue_$"] >= 5000]
            assert len(busy) >= 5 and (busy > 0.2).all(), (name, busy.sort_values())

    # By what each affiliate's customers paid: the customers of a year, most of them past
    # their first monthly bills, pay back their CPA, product and costs with a margin.
    query = _window("365", today)
    affids = orvesta.affid_report(sample, ["affid"], reporting_query=query).set_index("affid")
    expected = _sql(sample, AFFID_MARGINS, query).set_index("affid").loc[affids.index]
    assert _close(affids["gm %"], expected["gm"]) and _close(affids["cltv $"], expected["cltv"])
    assert (affids["gm %"].astype(float) > 0.1).all(), affids["gm %"]
    assert (affids["cltv $"].astype(float) > 0).all(), affids["cltv $"]
    healthy = affids.drop(["50%OFF"])["gm %"].astype(float)  # the coupon site earns least
    assert (healthy > 0.3).all(), healthy
