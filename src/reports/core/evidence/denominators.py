"""What each ratio of a report divides by, and the companion count query that gives the
denominators a report does not return itself.

A ratio's denominator comes from the report's own columns where they hold it (approval's
"approval%" divides by "order count"; the month-to-date "gm_%" by "revenue_$"). Where they
do not, a companion query gives it: the report's own text with its final column list
replaced by the counts, so that it runs over the same window, filters and grouping, and
its rows join the report's on the columns that name a row. A report run with its counts
runs one statement instead (counted_text): its own text with the counts added after its
own columns, which reads the orders once and gives the counts of exactly its rows. The
report's text itself is what is shown first and what its own columns come from.

A ratio whose denominator is 0 has no data: the report's value there (approval's
``coalesce(…, 0)``) says nothing, and is never colored, flagged or shown as a figure.
"""

from __future__ import annotations

import dataclasses
import math
import re
from collections.abc import Callable, Sequence
from typing import TYPE_CHECKING, Any, cast

if TYPE_CHECKING:
    import pandas as pd

__all__ = [
    "COMPANIONS",
    "DENOMINATORS",
    "Companion",
    "Denominator",
    "blank_no_data",
    "companion_text",
    "counted_text",
    "count_columns",
    "denominator_of",
    "numerators",
    "with_counts",
]


@dataclasses.dataclass(frozen=True)
class Denominator:
    """How one ratio column is made: numerator over ``denominator`` (a column)."""

    ratio: str
    denominator: str
    #: The column holding the numerator; None where it is ratio × denominator.
    numerator: str | None = None
    #: Whether both count orders (or customers), so that the ratio is a rate with an
    #: interval; False for amounts of money.
    counted: bool = True
    #: What the report gives where the denominator is 0 (None: NULL).
    if_zero: float | None = None


@dataclasses.dataclass(frozen=True)
class Companion:
    """The count query of one report: its text from the report's text, and the count
    columns it adds after the columns that name a row."""

    columns: tuple[str, ...]
    rewrite: Callable[[str], str | None]
    #: The report's text with the count columns added after its own (see counted_text).
    extend: Callable[[str], str | None]


def _replaced(pattern: str, replacement: str) -> Callable[[str], str | None]:
    compiled = re.compile(pattern, re.DOTALL)

    def rewrite(text: str) -> str | None:
        found = compiled.search(text)
        if found is None:  # not the text this was written for: no companion
            return None
        return text[: found.start(1)] + replacement + text[found.end(1) :]

    return rewrite


def _extended(pattern: str, added: str) -> Callable[[str], str | None]:
    """Adds ``added`` after the last column of the list ``pattern``'s group 1 holds."""
    compiled = re.compile(pattern, re.DOTALL)

    def extend(text: str) -> str | None:
        found = compiled.search(text)
        if found is None:
            return None
        end = found.start(1) + len(found.group(1).rstrip())
        return text[:end] + ",\n       " + added.strip() + text[end:]

    return extend


def _companion(columns: tuple[str, ...], pattern: str, counts: str, added: str) -> Companion:
    return Companion(columns, _replaced(pattern, counts), _extended(pattern, added))


_APPROVAL_LIST = r'b\.cc_type,\s*(count\(1\) "order count",.*?)\n\s*from \(select crm_id'
_BIN_LIST = r'AS "Card",\s*(a\.initial,.*?)FROM cpa_orders_aggregated a'
_AFFID_LIST = r"(a\.initial::int initials,.*?)\n\s*FROM \(SELECT"


# Approval: the orders of each cycle, counted as the report's ratios count them.
_APPROVAL_COUNTS = """count(1) filter (where bc_inferred = '0') "orders C0",
       count(1) filter (where bc_inferred = '1') "orders C1",
       count(1) filter (where bc_inferred >= '2') "orders C2+"
"""

# BIN: the denominators of its final SELECT, with the row-naming columns and "initial"
# (which its ORDER BY and WHERE use) kept.
_BIN_ADDED = """a.natural_approval_initial_attempt AS "initial attempts",
        a.attempted_pending + a.pending AS "pending base",
        a.ds_attempted_pending + a.ds_pending AS "DS pending base",
        a.attempt AS "C1 attempts",
        a.retention_cycle_0 AS "C0 retained",
        a.cycle_2_attempted_pending + a.cycle_2_pending AS "C2 pending base",
        a.all_cycles_approved AS "approved orders",
        a.orders_saves + a.orders_provider AS "alerted orders",
        a.order_total AS "approved revenue $"
    """
_BIN_COUNTS = "a.initial,\n        " + _BIN_ADDED

# Affiliates: the denominators of its outer SELECT, after its grouping columns.
_AFFID_ADDED = """a.attempted_pending + a.pending AS "pending base",
           a.cycle_2_attempted_pending + a.cycle_2_pending AS "C2 pending base",
           a.cycle_3_attempted_pending + a.cycle_3_pending AS "C3 pending base",
           a.ds_attempted_pending + a.ds_pending AS "DS pending base",
           a.cycle_2_ds_attempted_pending + a.cycle_2_ds_pending AS "C2 DS pending base",
           a.orders_saves + a.orders_provider AS "alerted orders",
           a.attempt_cf AS "C1 cf attempts",
           a.attempt AS "C1 attempts",
           a.attempt2 AS "C2+ attempts",
           a.retention_cycle_0 AS "C0 retained",
           a.all_cycles_approved AS "approved orders",
           a.order_total AS "revenue $"
"""
_AFFID_COUNTS = "a.initial::int initials,\n           " + _AFFID_ADDED

COMPANIONS: dict[str, Companion] = {
    "approval": _companion(
        ("orders C0", "orders C1", "orders C2+"), _APPROVAL_LIST, _APPROVAL_COUNTS, _APPROVAL_COUNTS
    ),
    "bin": _companion(
        (
            "initial attempts",
            "pending base",
            "DS pending base",
            "C1 attempts",
            "C0 retained",
            "C2 pending base",
            "approved orders",
            "alerted orders",
            "approved revenue $",
        ),
        _BIN_LIST,
        _BIN_COUNTS,
        _BIN_ADDED,
    ),
    "affid": _companion(
        (
            "pending base",
            "C2 pending base",
            "C3 pending base",
            "DS pending base",
            "C2 DS pending base",
            "alerted orders",
            "C1 cf attempts",
            "C1 attempts",
            "C2+ attempts",
            "C0 retained",
            "approved orders",
            "revenue $",
        ),
        _AFFID_LIST,
        _AFFID_COUNTS,
        _AFFID_ADDED,
    ),
}

#: Per report, read off its query (src/orvesta/*_report.cpp).
DENOMINATORS: dict[str, tuple[Denominator, ...]] = {
    "approval": (
        Denominator("approval%", "order count", if_zero=0.0),
        Denominator("approval C0%", "orders C0", if_zero=0.0),
        Denominator("approval C1%", "orders C1", if_zero=0.0),
        Denominator("approval C2+%", "orders C2+", if_zero=0.0),
    ),
    "bin": (
        Denominator("Natural Approval Initial %", "initial attempts"),
        Denominator("Pending %", "pending base", numerator="pending"),
        Denominator("DS Pending %", "DS pending base"),
        Denominator("Natural Approval C1 %", "C1 attempts"),
        Denominator("Rebill C1 %", "C1 attempts", counted=False),
        Denominator("Retention C1 %", "C0 retained"),
        Denominator("Cycle 2 Pending %", "C2 pending base"),
        Denominator("Retention C2 %", "C0 retained"),
        Denominator("Refund %", "approved revenue $", counted=False),
        Denominator("CB %", "approved orders", numerator="chargeback"),
        Denominator("CB Cost %", "approved revenue $", counted=False),
        Denominator("Alert Cost %", "approved revenue $", counted=False),
        Denominator("Scrub %", "alerted orders", counted=False),
        Denominator("GM %", "approved revenue $", counted=False),
        Denominator("GM no Block %", "approved revenue $", counted=False),
    ),
    "affid": (
        Denominator("pending %", "pending base", numerator="pending"),
        Denominator("C2 Pending %", "C2 pending base"),
        Denominator("C3 Pending %", "C3 pending base"),
        Denominator("DS Pending %", "DS pending base"),
        Denominator("C2 DS Pending %", "C2 DS pending base"),
        Denominator("scrub %", "alerted orders", counted=False),
        Denominator("refund %", "revenue $", counted=False),
        Denominator("natural approval cf %", "C1 cf attempts"),
        Denominator("rebill 1 cf %", "C1 cf attempts"),
        Denominator("natural approval %", "C1 attempts"),
        Denominator("rebill 1 %", "C1 attempts", numerator=" c1 approved"),
        Denominator("rebill 2+ %", "C2+ attempts"),
        Denominator("retention c1 %", "C0 retained"),
        Denominator("Retention C2 %", "C0 retained"),
        Denominator("Retention C3 %", "C0 retained"),
        Denominator("chargeback %", "approved orders"),
        Denominator("chargeback cost %", "revenue $", counted=False),
        Denominator("alert cost %", "revenue $", counted=False),
        Denominator("gm %", "revenue $", counted=False),
    ),
    "mtd": (Denominator("gm_%", "revenue_$", numerator="total_$", counted=False, if_zero=0.0),),
}


def denominator_of(report_name: str, ratio: str) -> Denominator | None:
    return next((d for d in DENOMINATORS.get(report_name, ()) if d.ratio == ratio), None)


def count_columns(report_name: str) -> tuple[str, ...]:
    """The columns the companion query adds to a report's rows (none without one)."""
    companion = COMPANIONS.get(report_name)
    return companion.columns if companion else ()


def companion_text(report_name: str, text: str) -> str | None:
    """The companion count query of the report's query ``text``; None for a report
    without one."""
    companion = COMPANIONS.get(report_name)
    return companion.rewrite(text) if companion else None


def counted_text(report_name: str, text: str) -> str | None:
    """The report's query ``text`` with the companion's count columns added after the
    last column of its final select list: one statement, one scan, whose leading
    columns are the report's own and whose rows are the report's rows; None for a
    report without a companion."""
    companion = COMPANIONS.get(report_name)
    return companion.extend(text) if companion else None


def _keys(frame: pd.DataFrame, names: Sequence[str]) -> pd.Index[str] | pd.Series[str]:
    """One text per row of its naming cells, NULLs equal to NULLs."""
    if not names:
        return frame.index.map(lambda _: "")
    values = frame[list(names)].astype(object)
    # pandas-stubs take no None for the cells replaced; pandas puts None in object columns.
    plain = values.where(frame[list(names)].notna(), None)  # type: ignore[call-overload]
    return cast("pd.Series[str]", plain.apply(lambda row: repr(tuple(row)), axis=1))


def with_counts(frame: pd.DataFrame, counts: pd.DataFrame, labels: int) -> pd.DataFrame:
    """``frame`` (a report's result, its first ``labels`` columns naming a row) with the
    companion's count columns ``counts`` joined on those columns; a row the companion
    lacks gets NULL counts (unknown, not zero). Columns ``frame`` holds already keep
    its values."""
    names = [str(c) for c in frame.columns[:labels]]
    added = [str(c) for c in counts.columns[labels:] if str(c) not in frame.columns]
    if not added:
        return frame
    found = counts.set_axis([str(c) for c in counts.columns], axis=1)
    found = found.assign(_key=_keys(found, names)).drop_duplicates("_key").set_index("_key")
    keys = _keys(frame, names)
    result = frame.copy()
    for name in added:
        # pandas-stubs let an Index map through no Series; pandas does.
        mapped = keys.map(found[name])  # type: ignore[arg-type]
        result[name] = mapped.to_numpy() if len(frame) else []
    return result


def number_or_none(value: Any) -> float | None:
    """``value`` as a float, None for NULL, NaN, a bool or what is not a number."""
    if value is None or isinstance(value, bool):
        return None
    try:
        number = float(value)
    except (TypeError, ValueError):
        return None
    return None if math.isnan(number) else number


def numerators(denominator: Denominator, frame: pd.DataFrame) -> list[float | None]:
    """The numerator of ``denominator``'s ratio on each row of ``frame``: its own column,
    or the ratio times its denominator (a whole number where both count)."""
    if denominator.numerator is not None and denominator.numerator in frame.columns:
        return [number_or_none(v) for v in frame[denominator.numerator].tolist()]
    found: list[float | None] = []
    for ratio, base in zip(
        frame[denominator.ratio].tolist(), frame[denominator.denominator].tolist(), strict=True
    ):
        ratio, base = number_or_none(ratio), number_or_none(base)
        if ratio is None or base is None:
            found.append(0.0 if base == 0 else None)
            continue
        product = ratio * base
        found.append(float(round(product)) if denominator.counted else product)
    return found


def blank_no_data(report_name: str, frame: pd.DataFrame) -> pd.DataFrame:
    """``frame`` with each ratio cell whose denominator is 0 made NULL: how a table, a
    page, a workbook and a chart show a ratio with nothing behind it."""
    names = {str(c) for c in frame.columns}
    result: pd.DataFrame | None = None
    for denominator in DENOMINATORS.get(report_name, ()):
        if denominator.ratio not in names or denominator.denominator not in names:
            continue
        bases = [number_or_none(v) for v in frame[denominator.denominator].tolist()]
        empty = [base == 0 for base in bases]
        if any(empty):
            result = frame.astype(object) if result is None else result
            result.loc[empty, denominator.ratio] = None
    return frame if result is None else result
