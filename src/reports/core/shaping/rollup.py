"""Roll-ups: a result re-grouped by some of the columns that name its rows, and a date
column by day, week or month.

Counts and amounts are summed; a ratio is its numerators' sum over its denominators' sum
(see denominators), never a mean of the rows' ratios. A ratio without a known
denominator, an average or a per-customer amount cannot be rolled up: its column is left
empty, and ``unrolled`` names those columns so that a front end says so once.

    keys = read_rollup("mid_number")
    frame = rolled_up("approval", frame, labels=4, keys=keys)
"""

from __future__ import annotations

import dataclasses
import datetime as dt
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

from ..evidence.denominators import DENOMINATORS, count_columns, numerators
from ..request.inputs import read_names
from .totals import TOTALS, Totals

if TYPE_CHECKING:
    import pandas as pd

    from ..evidence.denominators import Denominator

__all__ = ["PERIODS_OF_DATES", "RollupKey", "read_rollup", "rolled_up", "unrolled"]

#: How a date or timestamp column may be rolled up.
PERIODS_OF_DATES = ("day", "week", "month")


@dataclasses.dataclass(frozen=True)
class RollupKey:
    column: str
    #: day, week (from Monday) or month, for a date or timestamp column; "" as it is.
    period: str = ""

    def __str__(self) -> str:
        return f"{self.column}:{self.period}" if self.period else self.column


def read_rollup(text: str) -> tuple[RollupKey, ...]:
    """``COLUMN[:day|week|month], …`` as roll-up keys."""
    keys = []
    for item in read_names(text):
        column, _, period = item.rpartition(":") if ":" in item else (item, "", "")
        column, period = column.strip().strip('"'), period.strip().lower()
        if period and period not in PERIODS_OF_DATES:
            raise ValueError(
                f"{item!r}: a date column rolls up by {', '.join(PERIODS_OF_DATES)}, not {period!r}"
            )
        if not column:
            raise ValueError(f"{item!r} names no column")
        keys.append(RollupKey(column, period))
    if len({key.column for key in keys}) < len(keys):
        raise ValueError("a column is named twice")
    return tuple(keys)


def _summed(report_name: str) -> Totals:
    return TOTALS.get(report_name, Totals())


def unrolled(report_name: str, measures: Sequence[str]) -> list[str]:
    """The columns among ``measures`` that a roll-up leaves empty."""
    totals = _summed(report_name)
    ratios = {d.ratio for d in DENOMINATORS.get(report_name, ())}
    counts = set(count_columns(report_name))
    return [
        name for name in measures if not (totals.summed(name) or name in ratios or name in counts)
    ]


def _period_start(value: Any, period: str) -> dt.date | None:
    """The first day of the day, week (Monday) or month ``value`` falls in."""
    import pandas as pd

    if value is None or value is pd.NaT or (isinstance(value, float) and value != value):
        return None
    try:
        day = pd.Timestamp(value).date()
    except (TypeError, ValueError):
        raise ValueError(f"{value!r} is not a date") from None
    if period == "week":
        return day - dt.timedelta(days=day.weekday())
    if period == "month":
        return day.replace(day=1)
    return day


def rolled_up(
    report_name: str, frame: pd.DataFrame, labels: int, keys: Sequence[RollupKey]
) -> pd.DataFrame:
    """``frame`` (a report's result whose first ``labels`` columns name a row) grouped by
    ``keys``, in the order each group first appears. ValueError for a key that is not a
    naming column, or a date period on a column that holds no dates."""
    import pandas as pd

    from .totals import _plain, _total

    names = [str(c) for c in frame.columns]
    naming, measures = names[:labels], names[labels:]
    for key in keys:
        if key.column not in naming:
            raise ValueError(
                f"{key.column!r} is not a column naming the rows (they are: {', '.join(naming)})"
            )
    keyed = frame.set_axis(names, axis=1).astype(object)
    # pandas-stubs take no None for the cells replaced; pandas puts None in object columns.
    keyed = keyed.where(frame.set_axis(names, axis=1).notna(), None)  # type: ignore[call-overload]
    for key in keys:
        if key.period:
            keyed[key.column] = [_period_start(v, key.period) for v in keyed[key.column]]
    key_names = [key.column for key in keys]
    # Groups in the order each first appears.
    rows_of: dict[str, list[int]] = {}
    for index, row in enumerate(keyed[key_names].itertuples(index=False, name=None)):
        rows_of.setdefault(repr(row), []).append(index)
    totals = _summed(report_name)
    counts = set(count_columns(report_name))
    ratios = {d.ratio: d for d in DENOMINATORS.get(report_name, ()) if d.denominator in names}
    parts = {d.ratio: numerators(d, keyed) for d in ratios.values()}
    cells = {name: [_plain(v) for v in keyed[name].tolist()] for name in names}
    out: dict[str, list[object]] = {name: [] for name in [*key_names, *measures]}
    for rows in rows_of.values():
        for name in key_names:
            out[name].append(cells[name][rows[0]])
        for name in measures:
            if totals.summed(name) or name in counts:
                out[name].append(_total([cells[name][i] for i in rows]))
            elif name in ratios:
                bases = [cells[ratios[name].denominator][i] for i in rows]
                tops = [parts[name][i] for i in rows]
                out[name].append(_ratio(ratios[name], bases, tops))
            else:
                out[name].append(None)
    if not rows_of:
        return pd.DataFrame({name: [] for name in out}, dtype=object)
    return pd.DataFrame(out).infer_objects()


def _ratio(denominator: Denominator, bases: list[Any], tops: list[float | None]) -> float | None:
    """Σ numerator / Σ denominator; NULL where a part is unknown."""
    if any(b is None for b in bases) or any(t is None for t in tops):
        return None
    base = sum(float(b) for b in bases)
    if base == 0:
        return denominator.if_zero
    return sum(t for t in tops if t is not None) / base
