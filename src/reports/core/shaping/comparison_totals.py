"""The totals row of a comparison: each window's totals from the rows found in it, as a
result of that window alone would total them, and their changes as a row's are made.

A ratio's total is Σ numerator / Σ denominator of each window (never a mean of the rows'
ratios nor a change of them): approval's ``approval% then`` is the approved orders then
over the orders then. A row found in one window only counts in that window's totals.
"""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Any

from ..evidence.denominators import DENOMINATORS
from .changes import NOW_ONLY, THEN_ONLY, WINDOWS_COLUMN, changes, then_name
from .totals import result_totals

if TYPE_CHECKING:
    import pandas as pd

__all__ = ["compared_totals"]


def _window_totals(
    report_name: str, rows: pd.DataFrame, naming: list[str], measures: list[str]
) -> dict[str, object]:
    if rows.empty:  # nothing found in this window: no totals, not zeros
        return {}
    return result_totals(report_name, rows[[*naming, *measures]], len(naming))


def _blanked(report_name: str, totals: dict[str, object]) -> dict[str, object]:
    """``totals`` with each ratio whose denominator totals 0 made NULL, as a table shows
    a ratio with nothing behind it."""
    found = dict(totals)
    for denominator in DENOMINATORS.get(report_name, ()):
        if denominator.ratio in found and totals.get(denominator.denominator) == 0:
            found[denominator.ratio] = None
    return found


def _plain(value: Any) -> float | None:
    return None if value is None or math.isnan(value) else float(value)


def compared_totals(
    report_name: str, frame: pd.DataFrame, labels: int, blank: bool = False
) -> dict[str, object]:
    """Column -> total of a comparison's joined rows ``frame`` (its first ``labels``
    columns name a row, then ``windows``): each measure's total now and then, and their
    changes; ``blank``: a ratio with nothing behind it in a window is NULL there."""
    import pandas as pd

    names = [str(c) for c in frame.columns]
    keyed = frame.set_axis(names, axis=1)
    naming = names[:labels]
    measures = [name for name in names[labels:] if then_name(name) in names]
    windows = keyed[WINDOWS_COLUMN] if WINDOWS_COLUMN in names else None
    now_rows = keyed if windows is None else keyed[windows != THEN_ONLY]
    then_rows = keyed if windows is None else keyed[windows != NOW_ONLY]
    now = _window_totals(report_name, now_rows, naming, measures)
    then_part = then_rows[[*naming, *(then_name(m) for m in measures)]]
    then = _window_totals(
        report_name, then_part.set_axis([*naming, *measures], axis=1), naming, measures
    )
    if blank:
        now, then = _blanked(report_name, now), _blanked(report_name, then)
    totals: dict[str, object] = {}
    for name in measures:
        if name not in now and name not in then:
            continue  # no total in either window (an average, a per-customer amount)
        now_value, then_value = now.get(name), then.get(name)
        totals[name], totals[then_name(name)] = now_value, then_value
        moved = changes(
            name, pd.Series([now_value], dtype=object), pd.Series([then_value], dtype=object)
        )
        for column, values in moved.items():
            totals[column] = _plain(values.iloc[0])
    return totals
