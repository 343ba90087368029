"""What a compared row's change costs, and whether it is told apart from noise.

Each report has one headline figure a change is weighed by:

- a rate (approval's ``approval%``, the chargeback rates): the orders it moved, its
  change times the orders now (``impact approvals``: -96 is about 96 approvals lost),
  and where the report has money, their value at the window's average order value
  (``impact $``, money lost negative); its significance from the interval of the
  difference of the two windows' rates (see difference_interval);
- money (month-to-date's ``total_$``): the change in dollars (``impact $``).

Ranked by impact, what costs most comes first: changes told apart from noise before
those that are not, losses before gains, each by size; a row without a figure last.
"""

from __future__ import annotations

import dataclasses
import math
from typing import TYPE_CHECKING, TypeAlias

from ..evidence.denominators import denominator_of, number_or_none
from ..evidence.difference_interval import difference_interval, excludes_zero
from ..request.ordering import Ordering
from .changes import change_name, difference_name, then_name

if TYPE_CHECKING:
    import pandas as pd

__all__ = [
    "HEADLINES",
    "IMPACT",
    "IMPACT_MONEY",
    "SIGNIFICANCE",
    "Headline",
    "impact_columns",
    "impact_words",
    "ordered_by_impact",
    "with_impact",
]

#: The ordering name that ranks by cost.
IMPACT = "impact"
IMPACT_MONEY = "impact $"
SIGNIFICANCE = "significance"
NOT_SIGNIFICANT = "not significant"
SIGNIFICANT = "significant"
#: The rank of a row without a figure.
UNKNOWN = 3

Numbers: TypeAlias = list[float | None]
#: The impact columns added to a comparison, by name: figures, or significance words.
ImpactColumns: TypeAlias = dict[str, Numbers | list[str | None]]


@dataclasses.dataclass(frozen=True)
class Headline:
    """The figure a report's changes are weighed by."""

    #: A rate column, or None where the report weighs money alone.
    ratio: str | None
    #: What the rate's numerator counts ("approvals").
    noun: str = ""
    #: Whether a rise of the rate is good (approvals) or bad (chargebacks).
    higher_is_better: bool = True
    #: The money the orders behind the rate bring, for their average value (or the
    #: amount itself where ``ratio`` is None).
    money: str | None = None
    #: The orders that money is spread over (approved orders).
    money_orders: str | None = None


HEADLINES: dict[str, Headline] = {
    "approval": Headline("approval%", "approvals"),
    "bin": Headline("CB %", "chargebacks", False, "approved revenue $", "approved orders"),
    "affid": Headline("chargeback %", "chargebacks", False, "revenue $", "approved orders"),
    "mtd": Headline(None, money="total_$"),
}


def impact_name(headline: Headline) -> str:
    return f"{IMPACT} {headline.noun}"


def impact_columns(report_name: str) -> list[str]:
    """The columns a comparison of the report adds for impact (for ordering by them)."""
    headline = HEADLINES.get(report_name)
    if headline is None:
        return []
    if headline.ratio is None:
        return [IMPACT_MONEY]
    return [impact_name(headline), IMPACT_MONEY, SIGNIFICANCE]


def impact_words(report_name: str, orders: float | None) -> str:
    """An impact in the headline's orders as words: ``≈ 96 approvals lost``, ``≈ 12
    chargebacks more``; "" where there is none."""
    headline = HEADLINES.get(report_name)
    if headline is None or headline.ratio is None or orders is None or math.isnan(orders):
        return ""
    rose = orders > 0
    if headline.higher_is_better:
        moved = "gained" if rose else "lost"
    else:
        moved = "more" if rose else "fewer"
    return f"\u2248 {abs(orders):.0f} {headline.noun} {moved}"


def _numbers(frame: pd.DataFrame, column: str) -> Numbers:
    if column not in frame.columns:
        return [None] * len(frame)
    return [number_or_none(v) for v in frame[column].tolist()]


def _successes(rates: Numbers, bases: Numbers, counts: Numbers) -> Numbers:
    """The numerator of each row: its own column where the report has one, else the
    rate times the orders (a whole number)."""
    found: Numbers = []
    for rate, base, count in zip(rates, bases, counts, strict=True):
        if count is not None:
            found.append(count)
        elif rate is None or base is None:
            found.append(None)
        else:
            found.append(float(round(rate * base)))
    return found


def _rate_impact(frame: pd.DataFrame, headline: Headline, report_name: str) -> ImpactColumns | None:
    ratio = headline.ratio
    assert ratio is not None  # a money headline has no rate
    denominator = denominator_of(report_name, ratio)
    assert denominator is not None  # every headline rate has its orders
    base = denominator.denominator
    if ratio not in frame.columns or base not in frame.columns:
        return None  # the orders behind the rate were not counted in this run
    numerator = denominator.numerator
    rates, rates_then = _numbers(frame, ratio), _numbers(frame, then_name(ratio))
    bases, bases_then = _numbers(frame, base), _numbers(frame, then_name(base))
    counts: Numbers = _numbers(frame, numerator) if numerator else [None] * len(frame)
    counts_then: Numbers = (
        _numbers(frame, then_name(numerator)) if numerator else [None] * len(frame)
    )
    tops = _successes(rates, bases, counts)
    tops_then = _successes(rates_then, bases_then, counts_then)
    moved = _numbers(frame, change_name(ratio))
    money = _numbers(frame, headline.money) if headline.money else None
    money_orders = _numbers(frame, headline.money_orders) if headline.money_orders else None
    orders: Numbers = []
    values: Numbers = []
    significance: list[str | None] = []
    for i, change in enumerate(moved):
        orders_now, orders_then = bases[i], bases_then[i]
        if change is None or orders_now is None or not orders_now or not orders_then:
            orders.append(None)
            values.append(None)
            significance.append(None)
            continue
        count = change * orders_now
        orders.append(count)
        value = None
        amount = None if money is None else money[i]
        spread = None if money_orders is None else money_orders[i]
        if amount is not None and spread:
            cost_sign = 1.0 if headline.higher_is_better else -1.0
            value = cost_sign * count * amount / spread + 0.0  # no -0.0
        values.append(value)
        interval = None
        top, top_then = tops[i], tops_then[i]
        if top is not None and top_then is not None:
            interval = difference_interval(top, orders_now, top_then, orders_then)
        told = excludes_zero(interval)
        significance.append(None if told is None else SIGNIFICANT if told else NOT_SIGNIFICANT)
    found: ImpactColumns = {impact_name(headline): orders}
    if headline.money:
        found[IMPACT_MONEY] = values
    found[SIGNIFICANCE] = significance
    return found


def with_impact(report_name: str, frame: pd.DataFrame) -> pd.DataFrame:
    """The joined rows ``frame`` of a comparison with the report's impact columns
    added (none where the figures they need are not in it)."""
    import pandas as pd

    headline = HEADLINES.get(report_name)
    if headline is None:
        return frame
    found: ImpactColumns | None
    if headline.ratio is None:
        assert headline.money is not None  # a headline without a rate weighs money
        column = difference_name(headline.money)
        if column not in frame.columns:
            return frame
        found = {IMPACT_MONEY: _numbers(frame, column)}
    else:
        found = _rate_impact(frame, headline, report_name)
        if found is None:
            return frame
    added = pd.DataFrame(found, index=frame.index)
    for name in added.columns:
        if name != SIGNIFICANCE:
            added[name] = added[name].astype(float)
    return pd.concat([frame.drop(columns=[c for c in found if c in frame.columns]), added], axis=1)


def row_costs(report_name: str, frame: pd.DataFrame) -> Numbers:
    """What each row's change costs, in the headline's own unit: approvals lost,
    chargebacks gained, dollars lost (a gain negative); None where unknown."""
    headline = HEADLINES.get(report_name)
    if headline is None:
        return [None] * len(frame)
    if headline.ratio is None:
        return [None if v is None else -v for v in _numbers(frame, IMPACT_MONEY)]
    sign = -1.0 if headline.higher_is_better else 1.0
    return [None if v is None else sign * v for v in _numbers(frame, impact_name(headline))]


def impact_rank(report_name: str, frame: pd.DataFrame) -> list[tuple[float, ...]]:
    """Per row, a key that sorts what costs most first: significant (or not judged)
    before not significant, losses before gains, each by size, unknown last."""
    costs = row_costs(report_name, frame)
    significance = (
        frame[SIGNIFICANCE].tolist() if SIGNIFICANCE in frame.columns else [None] * len(frame)
    )
    keys: list[tuple[float, ...]] = []
    for cost, told in zip(costs, significance, strict=True):
        if cost is None or (isinstance(cost, float) and math.isnan(cost)):
            keys.append((UNKNOWN, 0.0))
            continue
        weak = 1 if told == NOT_SIGNIFICANT else 0
        keys.append((weak, (0 if cost > 0 else 1) * 1.0, -abs(cost)))
    return keys


def ordered_by_impact(
    report_name: str, frame: pd.DataFrame, orderings: list[Ordering]
) -> pd.DataFrame:
    """``frame`` ordered as ``orderings`` say, where ``impact`` ranks by cost (what costs
    most first; ``-impact`` the reverse), NULLs last, equal rows kept in order."""
    from ..request.ordering import order_result

    if not any(o.column == IMPACT for o in orderings):
        return order_result(frame, orderings)
    rank = "\x00impact rank"
    keys = impact_rank(report_name, frame)
    order = sorted(range(len(keys)), key=lambda i: keys[i])
    positions: list[float] = [math.nan] * len(keys)
    for place, index in enumerate(order):
        if keys[index][0] != UNKNOWN:  # a row without a figure stays last either way
            positions[index] = float(place)
    ranked = frame.assign(**{rank: positions})
    taken = [dataclasses.replace(o, column=rank) if o.column == IMPACT else o for o in orderings]
    return order_result(ranked, taken).drop(columns=[rank])
