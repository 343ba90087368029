"""The sample warehouse reads like a subscription business: its rows agree with each
other, its rates fall where a healthy card-not-present business has them, every share a
report shows lies in [0, 1], and the poor gateway and affiliate show up as the worst."""

from __future__ import annotations

import pandas as pd
import pytest
from e2e_support import REPORT_CALLS, SHARES

CPA = "reporting.cpa_orders"


@pytest.fixture(scope="module")
def orders(tables) -> pd.DataFrame:
    o = tables[CPA].copy()
    o["ok"] = o["decline_reason"].isna()
    return o


# -- consistency of every row ------------------------------------------------------


def test_events_and_costs_only_on_approved_orders(orders):
    declined = orders[~orders["ok"]]
    for column in ["is_chargeback", "amount_refunded_to_date", "refund_amount", "alert_cost",
                   "chargeback_cost", "cpa", "processing_cost", "product_cost"]:  # fmt: skip
        assert (declined[column] == 0).all(), column
    # A refund is written in one of the two columns (on the order row when it came within
    # two days, else in the amount refunded since), never both: the reports add them up.
    refunded = orders["refund_amount"] + orders["amount_refunded_to_date"]
    assert not ((orders["refund_amount"] > 0) & (orders["amount_refunded_to_date"] > 0)).any()
    assert (refunded <= orders["order_total"] + 0.005).all()
    assert refunded.to_numpy() == pytest.approx(orders["total_refund"].to_numpy())
    # A charged-back order is not also refunded; CPA is paid on first orders only.
    assert (orders.loc[orders["is_chargeback"] == 1, "total_refund"] == 0).all()
    paid = orders[orders["cpa"] > 0]
    assert ((paid["bc_inferred"] == 0) & (paid["step"] == 1)).all()


def test_retries_follow_declines_and_cycles_follow_approvals(orders, tables):
    o = orders.merge(
        tables["augmented_data.order_cycles"][["crm_id", "order_id", "month_date"]],
        on=["crm_id", "order_id"],
    ).sort_values(["customer_id", "step", "bc_inferred", "attempt_count"])
    cycle = o.groupby(["customer_id", "step", "bc_inferred"], sort=False)
    # Attempts 0, 1, 2, ... on days that do not go back, every one before the last
    # declined: at most one approval per cycle, and nothing retried after it.
    assert (cycle.cumcount() == o["attempt_count"]).all()
    assert (cycle["month_date"].diff().dropna() >= pd.Timedelta(0)).all()
    last = cycle.cumcount(ascending=False) == 0
    assert not (o["ok"] & ~last).any()
    # A subscription bills cycle n only after cycle n - 1 was approved.
    ok = o[o["ok"]]
    approved = set(zip(ok["customer_id"], ok["step"], ok["bc_inferred"], strict=True))
    later = o[o["bc_inferred"] > 0]
    for key in zip(later["customer_id"], later["step"], later["bc_inferred"] - 1, strict=True):
        assert key in approved, key


def test_no_report_share_can_exceed_its_whole(orders):
    # Shares the reports count per group of customers: checked per customer (and step),
    # which holds for every grouping. The BIN report divides some of them as integers,
    # which would hide a share above 1.
    o, by = orders, [orders["customer_id"], orders["step"]]
    cohort = (o["ok"] & (o["bc_inferred"] == 0) & o["include_in_r"].fillna(False)).groupby(by)
    for cycle in (1, 2, 3):
        retained = (o["ok"] & (o["bc_inferred"] == cycle)).groupby(by).sum()
        assert (retained <= cohort.sum()).all(), cycle
    first = o["ok"] & (o["bc_inferred"] == 0) & (o["step"] == 1)
    tried = o["order_total"] < 7  # the BIN report's first attempts
    customer = o["customer_id"]
    assert set(customer[first]) <= set(customer[tried])


def test_joined_tables_agree_with_the_orders(orders, tables):
    keys = ["crm_id", "order_id"]
    cycles = tables["augmented_data.order_cycles"].merge(orders, on=keys, validate="1:1")
    assert len(cycles) == len(orders) == len(tables["crm_global.orders"])
    assert cycles["decline_reason_x"].equals(cycles["decline_reason_y"])
    assert (cycles["bc_inferred_x"] == cycles["bc_inferred_y"]).all()
    assert (cycles["retry_attempt_count_x"] == cycles["attempt_count"]).all()
    crm = tables["crm_global.orders"].merge(orders, on=keys)
    assert (crm["gateway_id_x"] == crm["gateway_id_y"]).all()
    # Each order goes through a gateway of its own instance that serves its step.
    steps = tables["ui_54407332_clients.steps"]
    served = orders.merge(steps, on=["crm_id", "gateway_id"], suffixes=("", "_served"))
    assert len(served) == len(orders) and (served["step"] == served["step_served"]).all()
    # Subscriptions start with an approved first order and retry only when inactive.
    subs = tables["processing.recurring_orders"].merge(orders, on=keys)
    assert len(subs) == len(tables["processing.recurring_orders"])
    assert (subs["ok"] & (subs["bc_inferred"] == 0)).all()
    assert not (subs["retry_date"].notna() & subs["active"].fillna(False)).any()


def test_money_movements_match_the_orders(orders, tables):
    money = tables["reporting.ui_revenue_transactions"]
    by_type = money.groupby("type")["value"]
    paid = orders.loc[orders["ok"], "order_total"]
    revenue = money[(money["type"] == "revenue") & (money["value"] > 0)]
    assert len(revenue) == (paid > 0).sum()
    assert revenue["value"].sum() == pytest.approx(paid.sum(), rel=1e-6)
    assert by_type.sum()["cb_cost"] == pytest.approx(-orders["chargeback_cost"].sum())
    assert by_type.sum()["alert"] == pytest.approx(-orders["alert_cost"].sum())
    assert by_type.sum()["refund"] == pytest.approx(-orders["total_refund"].sum())
    assert (money.loc[money["type"] != "revenue", "value"] <= 0).all()


# -- rates of a healthy business ---------------------------------------------------


def test_headline_rates_are_those_of_a_healthy_business(orders):
    natural = orders[orders["attempt_count"] == 0]
    initial = natural[(natural["bc_inferred"] == 0) & (natural["step"] == 1)]
    rebill = natural[natural["bc_inferred"] == 1]
    approved = orders[orders["ok"]]
    revenue = approved["order_total"].sum()
    costs = ["processing_cost", "product_cost", "total_refund", "alert_cost", "chargeback_cost"]
    margin = (revenue - approved["cpa"].sum() - orders[costs].sum().sum()) / revenue
    rates = {
        "initial approval": (initial["ok"].mean(), 0.6, 0.85),
        "rebill approval": (rebill["ok"].mean(), 0.3, 0.7),
        "chargebacks of approved": (orders["is_chargeback"].sum() / len(approved), 0, 0.02),
        "refunds of revenue": (orders["total_refund"].sum() / revenue, 0.01, 0.08),
        "alert cost of revenue": (orders["alert_cost"].sum() / revenue, 0, 0.03),
        "margin": (margin, -0.5, 0.7),
    }
    for name, (rate, low, high) in rates.items():
        assert low <= rate <= high, (name, rate)


@pytest.mark.parametrize("name", SHARES)
@pytest.mark.parametrize("window", ["period", "whole_period"])
def test_every_share_a_report_shows_lies_between_0_and_1(orvesta, db, request, name, window):
    report = REPORT_CALLS[name](orvesta, db, request.getfixturevalue(window))
    assert len(report) > 0
    shares = report[SHARES[name]].apply(pd.to_numeric).astype(float)
    outside = ~(shares.isna() | shares.ge(0) & shares.le(1))
    assert not outside.any().any(), shares[outside.any(axis=1)]


def test_the_poor_gateway_and_affiliate_are_the_worst(orvesta, db, tables, whole_period):
    # First orders' approval per MID (its card types' rows weighted by their orders):
    # unlike approval over all cycles it does not depend on how old the MID's customers
    # are. Gateway 4's MID is dead and approves nothing; gateway 2's approves about a
    # third of what its peers do.
    report = orvesta.approval_report(db, reporting_query=whole_period)
    approved = report["approval C0%"].astype(float) * report["order count"]
    count = report.groupby("mid_number")["order count"].sum()
    rate = (approved.groupby(report["mid_number"]).sum() / count)[count >= 30].sort_values()
    mid_of = tables["ui_54407332_clients.steps"].set_index("gateway_id")["mid_number"]
    assert list(rate.index[:2]) == [mid_of[4], mid_of[2]], rate.head()
    assert rate.iloc[0] == 0 and rate.iloc[1] < 0.6 * rate.median()

    report = orvesta.affid_report(db, ["affid"], reporting_query=whole_period).set_index("affid")
    for column in ["natural approval %", "rebill 1 %", "retention c1 %"]:
        assert report[column].astype(float).idxmin() == "50%OFF", report[column]
