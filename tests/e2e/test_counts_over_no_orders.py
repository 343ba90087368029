"""A count over no matching order is 0 in the BIN report's ratios, the companion's
denominators included, and the affiliate report keeps orders with no card type: each
against SQL written here, over the sample warehouse."""

from __future__ import annotations

import types

import numpy as np
import pandas
import pytest
import sqlalchemy

from reports.core.evidence.denominators import companion_text

# The BIN report's counts per BIN and blacklist category, each a count of the orders
# that meet its condition (0 where none does), over the instances that are not archived.
BIN_COUNTS = """
SELECT o.bin,
       CASE WHEN bl.enabled THEN 'block' WHEN bl.enable_shave THEN 'shave' ELSE 'normal' END
           AS bin_category,
       count(*) FILTER (WHERE bc_inferred = 0 AND step = 1 AND refund_amount = 0
                        AND decline_reason IS NULL) AS initial,
       count(*) FILTER (WHERE pending AND bc_inferred = 0 AND extended_date IS NULL) AS pending,
       count(*) FILTER (WHERE pending IS NULL AND retry_attempt_count IS NOT NULL
                        AND decline_reason IS NULL AND bc_inferred = 0
                        AND extended_date IS NULL) AS attempted,
       count(*) FILTER (WHERE d_pending AND bc_inferred = 0 AND extended_date IS NULL)
           AS ds_pending,
       count(*) FILTER (WHERE d_pending IS NULL AND retry_attempt_count > 0
                        AND decline_reason IS NULL AND bin_pause = 0
                        AND extended_date IS NULL) AS ds_attempted,
       count(*) FILTER (WHERE pending AND bc_inferred = 1 AND extended_date IS NULL)
           AS c2_pending,
       count(*) FILTER (WHERE pending IS NULL AND retry_attempt_count IS NOT NULL
                        AND decline_reason IS NULL AND bc_inferred = 1
                        AND extended_date IS NULL) AS c2_attempted,
       count(*) FILTER (WHERE attempt_count = 0 AND bc_inferred = 1
                        AND decline_reason IS NULL) AS natural_approval,
       count(*) FILTER (WHERE attempt_count = 0 AND bc_inferred = 1) AS attempt,
       count(*) FILTER (WHERE bc_inferred = 1 AND decline_reason IS NULL) AS approval,
       count(*) FILTER (WHERE bc_inferred = 0 AND decline_reason IS NULL AND include_in_r)
           AS r0,
       count(*) FILTER (WHERE bc_inferred = 1 AND decline_reason IS NULL
                        AND amount_refunded_to_date < order_total) AS r1,
       count(*) FILTER (WHERE bc_inferred = 2 AND decline_reason IS NULL
                        AND amount_refunded_to_date < order_total) AS r2
FROM reporting.cpa_orders o
LEFT JOIN ui_54407332_bins.bin_blacklist bl ON bl.crm_id = o.crm_id AND bl.bin = o.bin
WHERE o.acquisition_date >= :start AND o.acquisition_date <= :end
  AND o.crm_id IN (SELECT crm_id FROM ui_54407332_clients.instance_data
                   WHERE archived IS NOT TRUE)
GROUP BY 1, 2
"""

# (column, its numerator, the terms of its denominator, the companion's column for that
# denominator); no denominator: the column is the count itself.
BIN_CASES = [
    ("Pending %", "pending", ["attempted", "pending"], "pending base"),
    ("DS Pending %", "ds_pending", ["ds_attempted", "ds_pending"], "DS pending base"),
    ("Cycle 2 Pending %", "c2_pending", ["c2_attempted", "c2_pending"], "C2 pending base"),
    ("Natural Approval C1 %", "natural_approval", ["attempt"], "C1 attempts"),
    ("Retention C1 %", "r1", ["r0"], "C0 retained"),
    ("Retention C2 %", "r2", ["r0"], "C0 retained"),
    ("pending", "pending", None, None),
    ("C1 Approved", "approval", None, None),
]


def _recorded(monkeypatch, orvesta) -> list[str]:
    """The texts the reports run, still run by pandas on the real engine."""
    texts: list[str] = []

    def read_sql(sql, con):
        texts.append(sql)
        return pandas.read_sql(sql, con)

    monkeypatch.setattr(orvesta, "pd", types.SimpleNamespace(read_sql=read_sql))
    return texts


def _sql(db, text, query) -> pandas.DataFrame:
    # A date bound is midnight at the start of its day, as the reports read it.
    bounds = {k: pandas.Timestamp(query[f"{k}_date"]).to_pydatetime() for k in ("start", "end")}
    return pandas.read_sql(sqlalchemy.text(text), db.engine, params=bounds)


def _numbers(series) -> np.ndarray:
    return pandas.to_numeric(series).astype(float).to_numpy()


@pytest.mark.parametrize(("column", "numerator", "terms", "base"), BIN_CASES)
def test_bin_counts_over_no_orders_are_zero(
    orvesta, db, period, monkeypatch, column, numerator, terms, base
):
    texts = _recorded(monkeypatch, orvesta)
    report = orvesta.bin_report(db, ["bin"], {}, period)
    keys = ["bin", "bin_category"]
    counts = _sql(db, BIN_COUNTS, period)
    counts = counts[counts["initial"] > 0].drop(columns="initial")
    # Named apart from the report's own columns.
    counts = counts.rename(columns=lambda name: name if name in keys else f"sql {name}")
    numerator, terms = f"sql {numerator}", [f"sql {term}" for term in terms or []] or None
    rows = report.merge(counts, on=keys, how="outer", indicator=True, validate="1:1")
    assert len(rows) == len(report) > 0 and (rows["_merge"] == "both").all()

    if terms is None:
        assert (_numbers(rows[column]) == rows[numerator].to_numpy()).all()
        assert (rows[numerator] == 0).any()  # where the text's sum used to be NULL
        return
    denominator = rows[terms].sum(axis=1)
    expected = rows[numerator] / denominator.where(denominator > 0)
    assert np.allclose(_numbers(rows[column]), expected, rtol=1e-12, atol=0, equal_nan=True)
    # Rows with orders behind the ratio where a term counts none: each read NULL before.
    assert ((denominator > 0) & (rows[[numerator, *terms]] == 0).any(axis=1)).any()

    companion = pandas.read_sql(companion_text("bin", texts[0]), db.engine)
    found = companion.merge(rows[[*keys]].assign(expected=denominator), on=keys)
    assert len(found) == len(rows)
    assert (_numbers(found[base]) == found["expected"].to_numpy()).all()


# The affiliate report's initial orders and approved revenue per group, test cards left
# out, orders with no card type kept.
AFFID_FIGURES = """
SELECT {column},
       count(*) FILTER (WHERE bc_inferred = 0 AND step = 1 AND refund_amount = 0
                        AND decline_reason IS NULL AND pp_customer = 0 AND NOT cap_fill)
           AS initials,
       coalesce(sum(order_total) FILTER (WHERE decline_reason IS NULL), 0) AS revenue
FROM reporting.cpa_orders
WHERE acquisition_date BETWEEN :start AND :end
  AND (cc_type IS NULL OR cc_type <> 'TESTCARD')
GROUP BY 1
"""


@pytest.mark.parametrize("column", ["cc_type", "crm_id"])
def test_affid_keeps_orders_with_no_card_type(orvesta, db, period, monkeypatch, column):
    texts = _recorded(monkeypatch, orvesta)
    report = orvesta.affid_report(db, [column], {}, period)
    expected = _sql(db, AFFID_FIGURES.format(column=column), period)
    expected.columns = [column, "sql initials", "sql revenue"]
    companion = pandas.read_sql(companion_text("affid", texts[0]), db.engine)
    rows = report.merge(companion[[column, "revenue $"]], on=column, validate="1:1")
    rows = rows.merge(expected, on=column, how="outer", indicator=True, validate="1:1")
    assert (rows["_merge"] == "both").all() and len(rows) == len(report) > 1
    assert (_numbers(rows["initials"]) == rows["sql initials"].to_numpy()).all()
    revenue = _numbers(rows["revenue $"])
    assert np.allclose(revenue, _numbers(rows["sql revenue"]), rtol=0, atol=1e-9)
    if column == "cc_type":  # the orders with no card type have a row of their own
        unknown = rows[rows["cc_type"].isna()]
        assert len(unknown) == 1 and unknown["initials"].iloc[0] > 0
