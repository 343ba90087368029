"""Totals of a report's result: sums of its counts and amounts, and the ratios that
those sums give exactly.

A ratio's total is never a sum or an average of the rows' ratios: it is its numerator's
total over its denominator's total, where its denominator is among the result's columns
(the report's own, or the companion counts: see denominators). A ratio whose denominator
is not known (the affiliate report's) has no total, nor do averages and per-customer
amounts ("cltv $", "IAOV $"), which do not add up either.

The totals row is marked (``attrs["totals"]``) so that each output labels it: "total" in
its first naming column, a first column ``row`` in CSV, an object of its own in JSON.
"""

from __future__ import annotations

import dataclasses
import math
from collections.abc import Iterable, Mapping
from decimal import Decimal
from typing import TYPE_CHECKING, Any

from ..evidence.denominators import DENOMINATORS, count_columns, numerators

if TYPE_CHECKING:
    import pandas as pd

    from ..evidence.denominators import Denominator

__all__ = [
    "ROW_MARKER",
    "TOTALS",
    "TOTAL_LABEL",
    "Ratio",
    "Totals",
    "has_totals_row",
    "labelled_totals",
    "marked_rows",
    "result_totals",
    "split_totals",
    "with_totals_row",
]

#: How the totals row is labelled, and the column that marks it where no naming column
#: is kept.
TOTAL_LABEL = "total"
ROW_MARKER = "row"


@dataclasses.dataclass(frozen=True)
class Ratio:
    """A ratio column as the report computes it from two summed columns."""

    numerator: str
    denominator: str
    #: What the report gives when the denominator is zero (None: NULL).
    if_zero: float | None = None


@dataclasses.dataclass(frozen=True)
class Totals:
    """Which columns of one report's result have a total."""

    #: Counts and amounts that add up over rows.
    sums: tuple[str, ...] = ()
    #: Every column whose name ends so is an amount that adds up (for columns that
    #: depend on the report's settings, as the month-to-date report's per-provider ones).
    sum_suffix: str | None = None
    ratios: Mapping[str, Ratio] = dataclasses.field(default_factory=dict)

    def summed(self, column: str) -> bool:
        return column in self.sums or bool(self.sum_suffix and column.endswith(self.sum_suffix))


#: Per report, read off its query (src/orvesta/*_report.cpp).
TOTALS: dict[str, Totals] = {
    # Counts per gateway. The caps are those of the gateway's MID and step, which
    # several gateways share: their sum would count a cap more than once.
    "inactive": Totals(
        sums=(
            "total_inactive",
            "dead_mid_cascade",
            "total_inactive_visa",
            "total_inactive_master",
            "total_inactive_discover",
        )
    ),
    # Its ratios are avg(approval) over the group's cycles; the matching *_count
    # columns are rounded sums, so the totals give them only approximately.
    # average_decline_attempt is an average.
    "continuity": Totals(
        sums=(
            "natural_recurring_count",
            "c1_recurring_count",
            "c1_projected_count",
            "c2+_projected_count",
            "natural_projected_count",
            "decline_recurring_count",
            "decline_approved_count",
            "projected_revenue $",
            "recurring_revenue $",
            "natural_recurring_revenue $",
        )
    ),
    # Its ratios' totals come from their denominators (see denominators).
    "approval": Totals(sums=("order count",)),
    # Ratios over figures it does not return; "CLTV $" amounts are per customer.
    "bin": Totals(sums=("initial", "pending", "C1 Approved", "chargeback")),
    # Ratios over figures it does not return; "IAOV $", "cltv $" and "average cpa $"
    # are per order, customer or initial order.
    "affid": Totals(sums=("initials", "pending", " c1 approved")),
    # Every amount is a sum of transaction values; "gm_%" is
    # coalesce(total_$ / nullif(revenue_$, 0), 0).
    "mtd": Totals(sum_suffix="_$", ratios={"gm_%": Ratio("total_$", "revenue_$", if_zero=0.0)}),
}


def _plain(value: Any) -> Any:
    """A numpy or pandas scalar as the plain number the result's rows hold; pandas'
    missing values (a row of one window only, in a comparison) as None."""
    import pandas as pd

    if value is None or value is pd.NA or value is pd.NaT:
        return None
    return value.item() if hasattr(value, "item") else value


def _total(values: Iterable[Any]) -> int | float | Decimal | None:
    """The sum of the values that are not NULL (None when all are): exact for integers and
    decimals; binary fractions are added as the decimals they print as, so that amounts
    in cents add up to an amount in cents."""
    present = [v for v in values if v is not None and not (isinstance(v, float) and math.isnan(v))]
    if not present:
        return None
    if all(isinstance(v, int) for v in present):
        return int(sum(present))
    total = sum(
        (Decimal(repr(v)) if isinstance(v, float) else Decimal(v) for v in present), Decimal(0)
    )
    return total if any(isinstance(v, Decimal) for v in present) else float(total)


def result_totals(report_name: str, frame: pd.DataFrame, labels: int) -> dict[str, object]:
    """Column -> total for the columns of ``frame`` (a report's result, whose first
    ``labels`` columns name a row) that have one."""
    known = TOTALS.get(report_name, Totals())
    names = [str(c) for c in frame.columns]
    totals: dict[str, object] = {}
    for index, name in enumerate(names[labels:], start=labels):
        if known.summed(name):
            totals[name] = _total([_plain(v) for v in frame.iloc[:, index].tolist()])
    counts = count_columns(report_name)
    for index, name in enumerate(names[labels:], start=labels):
        if name in counts:
            totals[name] = _total([_plain(v) for v in frame.iloc[:, index].tolist()])
    for denominator in DENOMINATORS.get(report_name, ()):
        if denominator.ratio in names[labels:] and denominator.denominator in names:
            totals[denominator.ratio] = _ratio_total(denominator, frame)
    for name, ratio in known.ratios.items():
        if name in names[labels:] and ratio.numerator in totals and ratio.denominator in totals:
            top: Any = totals[ratio.numerator]
            bottom: Any = totals[ratio.denominator]
            if top is None or bottom is None:
                continue
            if isinstance(top, Decimal) != isinstance(bottom, Decimal):
                top, bottom = float(top), float(bottom)
            totals[name] = top / bottom if bottom != 0 else ratio.if_zero
    return totals


def _ratio_total(denominator: Denominator, frame: pd.DataFrame) -> float | None:
    """Σ numerator / Σ denominator of one ratio column; NULL where a part is unknown."""
    bases = [_plain(v) for v in frame[denominator.denominator].tolist()]
    tops = numerators(denominator, frame.set_axis([str(c) for c in frame.columns], axis=1))
    if any(b is None for b in bases) or any(t is None for t in tops):
        return None
    base = sum(float(b) for b in bases)
    return sum(t for t in tops if t is not None) / base if base else denominator.if_zero


def with_totals_row(
    report_name: str,
    frame: pd.DataFrame,
    labels: int,
    label: str = TOTAL_LABEL,
    totals: Mapping[str, object] | None = None,
) -> pd.DataFrame:
    """``frame`` with one more row: ``label`` in the first column, the totals (column ->
    total; by default ``result_totals``) where a column has one, NULL elsewhere. Columns
    keep the values they held (as objects); the frame's ``attrs["totals"]`` says that its
    last row is the totals row."""
    import pandas as pd

    if totals is None:
        totals = result_totals(report_name, frame, labels)
    names = [str(c) for c in frame.columns]
    row = {column: totals.get(name) for column, name in zip(frame.columns, names, strict=True)}
    if names and labels > 0:
        row[frame.columns[0]] = label
    result = pd.concat([frame.astype(object), pd.DataFrame([row], dtype=object)], ignore_index=True)
    result.attrs["totals"] = True
    return result


def has_totals_row(frame: pd.DataFrame) -> bool:
    return bool(frame.attrs.get("totals")) and len(frame) > 0


def labelled_totals(frame: pd.DataFrame, labels: int) -> tuple[pd.DataFrame, int]:
    """A shaped ``frame`` ending in its totals row, the row labelled whatever columns
    were kept: "total" in its first column where that names rows, else in a first
    column ``row`` (empty on the other rows). The number of naming columns after."""
    import pandas as pd

    if not has_totals_row(frame):
        return frame, labels
    if labels > 0:
        frame = frame.copy()
        frame.iloc[-1, 0] = TOTAL_LABEL
        frame.attrs["totals"] = True
        return frame, labels
    marker = pd.Series([None] * (len(frame) - 1) + [TOTAL_LABEL], dtype=object)
    result = frame.copy()
    result.insert(0, ROW_MARKER, marker.to_numpy())
    result.attrs["totals"] = True
    return result, 1


def split_totals(frame: pd.DataFrame) -> tuple[pd.DataFrame, dict[str, object] | None]:
    """(the data rows, the totals row as a column -> value mapping or None) of a shaped
    frame: how JSON gives totals, as an object of their own."""
    if not has_totals_row(frame):
        return frame, None
    names = [str(c) for c in frame.columns]
    last = dict(zip(names, frame.iloc[-1].tolist(), strict=True))
    totals = {name: value for name, value in last.items() if name != ROW_MARKER}
    return frame.iloc[:-1].drop(columns=[ROW_MARKER], errors="ignore"), totals


def marked_rows(frame: pd.DataFrame) -> pd.DataFrame:
    """A shaped frame with a first column ``row`` ("total" on the totals row, empty on
    the others), as CSV writes it: a program tells the totals row apart by it."""
    if not has_totals_row(frame) or ROW_MARKER in frame.columns:
        return frame
    result = frame.copy()
    result.insert(0, ROW_MARKER, [None] * (len(frame) - 1) + [TOTAL_LABEL])
    return result
