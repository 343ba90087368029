"""bin_report against the sample warehouse."""

from __future__ import annotations

import datetime as dt

import numpy as np
import pandas as pd
import pytest
from e2e_support import assert_report_matches, div, flag, orders_between

# The report's CASE makes order_total real, summed in single precision by the database.
TOLERANCE = {"rtol": 1e-4, "atol": 1e-3}
CARDS = {"4": "VISA", "5": "MASTER", "6": "DISCOVER"}
COSTS = ["processing_cost", "product_cost", "total_refund", "alert_cost", "chargeback_cost"]
SUMMED = ["paid", "rebill", "is_chargeback", "cpa_kept", "saves_ok", "provider_ok", *COSTS]


def _orders_in_period(tables, query) -> pd.DataFrame:
    """Orders of instances that are not archived, with their BIN's blacklist entry."""
    instances = tables["ui_54407332_clients.instance_data"]
    orders = orders_between(tables, query)
    orders = orders[orders["crm_id"].isin(instances.loc[~flag(instances["archived"]), "crm_id"])]
    bl = tables["ui_54407332_bins.bin_blacklist"]
    category = np.select([bl["enabled"], bl["enable_shave"]], ["block", "shave"], "normal")
    return orders.merge(
        bl.assign(bin_category=category)[["crm_id", "bin", "bin_category", "block_pct"]],
        on=["crm_id", "bin"],
        how="left",
    )


def expected_report(tables, query, group_by) -> pd.DataFrame:
    o = _orders_in_period(tables, query)
    ok, bc, step = o["decline_reason"].isna(), o["bc_inferred"], o["step"]
    natural, no_extension = o["attempt_count"] == 0, o["extended_date"].isna()
    kept = ok & (o["amount_refunded_to_date"] < o["order_total"])
    retried = o["retry_attempt_count"].notna() & ok & no_extension
    counts = pd.DataFrame(
        {
            "natural_approval": ok & natural & (bc == 1),
            "attempt": natural & (bc == 1),
            "approval": ok & (bc == 1),
            "all_approved": ok,
            "initial": (bc == 0) & (step == 1) & (o["refund_amount"] == 0) & ok,
            "r0": (bc == 0) & ok & flag(o["include_in_r"]),
            "r1": (bc == 1) & kept,
            "r2": (bc == 2) & kept,
            "pending": flag(o["pending"]) & (bc == 0) & no_extension,
            "c2_pending": flag(o["pending"]) & (bc == 1) & no_extension,
            "ds_pending": flag(o["d_pending"]) & (bc == 0) & no_extension,
            "attempted": o["pending"].isna() & retried & (bc == 0),
            "c2_attempted": o["pending"].isna() & retried & (bc == 1),
            "ds_attempted": o["d_pending"].isna()
            & retried
            & (o["retry_attempt_count"] > 0)
            & (o["bin_pause"] == 0),
        }
    ).astype(int)
    o = o.assign(
        category=o["bin_category"].fillna("normal"),
        block_factor=(1 - o["block_pct"] / 100).fillna(1.0),
        paid=np.where(ok, o["order_total"], 0.0),
        rebill=np.select(
            [ok & (bc == 1) & (step == 1), ok & (bc == 1) & (step == 2)],
            [o["order_total"] / 89.85, o["order_total"] / 87.99],
            0.0,
        ),
        cpa_kept=np.where(o["order_diverted"] == 1, 0.0, o["cpa"]),
        saves_ok=np.where(ok, o["saves"], 0),
        provider_ok=np.where(ok, o["order_provider"], 0),
        initial_customer=o["customer_id"].where((step == 1) & (bc == 0) & ok),
        attempt_customer=o["customer_id"].where(o["order_total"] < 7),
    )
    groups = o.groupby([*group_by, "category"], dropna=False)
    # Sums of "CASE WHEN ... THEN 1 END", made 0 where no row counts.
    c = counts.groupby([o[k] for k in [*group_by, "category"]], dropna=False).sum()
    a = (
        groups[[*SUMMED, "refund_amount", "amount_refunded_to_date"]]
        .sum()
        .join(groups[["customer_id", "initial_customer", "attempt_customer"]].nunique())
        .join(groups["block_factor"].max())
        .join(c)
    )
    a = a[a["initial"] > 0]
    refund = a["refund_amount"] + a["amount_refunded_to_date"]
    costs = a[COSTS].sum(axis=1)
    margin = a["paid"] - (a["cpa_kept"] + costs)
    margin_no_block = a["paid"] - (a["block_factor"] * a["cpa_kept"] + costs)
    result = pd.DataFrame(
        {
            "Card": a.index.get_level_values(group_by.index("bin")).str[0].map(CARDS).fillna("MAP"),
            "initial": a["initial"],
            "Natural Approval Initial %": div(a["initial_customer"], a["attempt_customer"]),
            "pending": a["pending"],
            "Pending %": div(a["pending"], a["attempted"] + a["pending"]),
            "DS Pending %": div(a["ds_pending"], a["ds_attempted"] + a["ds_pending"]),
            "C1 Approved": a["approval"],
            "Natural Approval C1 %": div(a["natural_approval"], a["attempt"]),
            "Rebill C1 %": div(a["rebill"], a["attempt"]),
            "Retention C1 %": div(a["r1"], a["r0"]),
            "Cycle 2 Pending %": div(a["c2_pending"], a["c2_attempted"] + a["c2_pending"]),
            "Retention C2 %": div(a["r2"], a["r0"]),
            "Refund %": div(refund, a["paid"]),
            "chargeback": a["is_chargeback"],
            "CB %": div(a["is_chargeback"], a["all_approved"]),
            "CB Cost %": div(a["chargeback_cost"], a["paid"]),
            "Alert Cost %": div(a["alert_cost"], a["paid"]),
            "Scrub %": div(a["saves_ok"], a["saves_ok"] + a["provider_ok"]),
            "GM %": div(margin, a["paid"]),
            "CLTV $": div(margin, a["customer_id"]),
            "GM no Block %": div(margin_no_block, a["paid"]),
            "CLTV no Block $": div(margin_no_block, a["customer_id"]),
        },
        index=a.index,
    ).reset_index()
    return result.rename(columns={"category": "bin_category"})


@pytest.mark.parametrize(
    "group_by, filters, keep",
    [
        (["bin"], {}, None),
        (["crm_id", "bin"], {}, None),
        (["affid", "bin"], {}, None),
        # The filter applies to the aggregated rows, where bin_category is a column.
        (
            ["crm_id", "bin"],
            {"bin_category": ["block", "shave"], "crm_id": 1},
            lambda e: e["bin_category"].isin(["block", "shave"]) & (e["crm_id"] == 1),
        ),
    ],
)
def test_columns_and_figures(orvesta, db, tables, period, group_by, filters, keep):
    report = orvesta.bin_report(db, group_by, filters, period)
    expected = expected_report(tables, period, group_by)
    expected = expected[keep(expected)] if keep else expected
    assert 0 < len(expected) < 1000
    assert_report_matches(report, expected, [*group_by, "bin_category"], **TOLERANCE)


# Ratios of two integer counts: the database must divide them as fractions, not truncate.
COUNT_RATIOS = [
    "Natural Approval Initial %",
    "Natural Approval C1 %",
    "Pending %",
    "DS Pending %",
    "Retention C1 %",
    "Cycle 2 Pending %",
    "Retention C2 %",
    "CB %",
]


def test_count_ratios_are_fractions(orvesta, db, whole_period):
    report = orvesta.bin_report(db, ["crm_id", "bin"], {}, whole_period)
    # Declined trials still pending are the last two days' few: no BIN need hold one
    # beside a retried approval, so "DS Pending %" may be only 0s and 1s here.
    without_fraction = [
        c
        for c in COUNT_RATIOS
        if c != "DS Pending %" and not report[c].astype(float).between(0, 1, "neither").any()
    ]
    assert without_fraction == []


def test_categories_cards_instances_and_order(orvesta, db, tables, whole_period):
    report = orvesta.bin_report(db, ["crm_id", "bin"], {}, whole_period)
    assert set(report["bin_category"]) == {"block", "shave", "normal"}
    assert set(report["Card"]) == {"VISA", "MASTER", "DISCOVER", "MAP"}
    # Instance 4 is archived; instance 2's archived flag is NULL, so it takes part.
    assert (tables["reporting.cpa_orders"]["crm_id"] == 4).any()
    assert 4 not in set(report["crm_id"]) and 2 in set(report["crm_id"])
    assert report["initial"].is_monotonic_decreasing
    assert report["initial"].iloc[0] > report["initial"].iloc[-1] > 0


def test_at_most_1000_rows_all_with_initials(orvesta, db, tables, whole_period):
    group_by = ["crm_id", "order_id", "bin"]
    expected = expected_report(tables, whole_period, group_by)
    assert len(expected) > 1000
    report = orvesta.bin_report(db, group_by, {}, whole_period)
    assert len(report) == 1000 and (report["initial"] > 0).all()
    keys = [*group_by, "bin_category"]
    chosen = report[keys].merge(expected[keys], how="left", indicator=True)
    assert (chosen["_merge"] == "both").all()


def test_end_date_is_midnight_at_its_start(orvesta, db, tables):
    orders = tables["reporting.cpa_orders"]["acquisition_date"]
    midnight = orders == orders.dt.normalize()
    day = orders[midnight].dt.date.value_counts().index[0]
    assert ((orders.dt.date == day) & ~midnight).any()
    query = {"start_date": day - dt.timedelta(days=7), "end_date": day}
    report = orvesta.bin_report(db, ["bin"], {}, query)
    expected = expected_report(tables, query, ["bin"])
    assert_report_matches(report, expected, ["bin", "bin_category"], **TOLERANCE)
