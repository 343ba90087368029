"""How sure a ratio's band is: the Wilson score interval of the rate, from the orders
behind it.

A rate of 1 approved order in 1 is 100%, but its 95% interval runs from about 21% to
100%: it says nothing about which band the MID is in. A band verdict holds only where
the whole interval lies in bands of that verdict; a ratio with no orders behind it has no
verdict at all.
"""

from __future__ import annotations

import dataclasses
import math
from collections.abc import Callable, Mapping
from statistics import NormalDist
from typing import TYPE_CHECKING, Any, TypeAlias

from .denominators import Denominator, denominator_of, number_or_none

if TYPE_CHECKING:
    import pandas as pd

#: One row of a result: column name -> cell.
Row: TypeAlias = Mapping[str, Any]

__all__ = [
    "DEFAULT_CONFIDENCE",
    "DEFAULT_MIN_VOLUME",
    "RowEvidence",
    "band_doubts",
    "interval_bands",
    "row_evidence",
    "wilson_interval",
]

DEFAULT_CONFIDENCE = 0.95
#: Orders a flag needs behind it where the band table does not say (column min_volume).
DEFAULT_MIN_VOLUME = 30


def wilson_interval(
    successes: float, trials: float, confidence: float = DEFAULT_CONFIDENCE
) -> tuple[float, float]:
    """The Wilson score interval (low, high) of ``successes`` in ``trials`` (> 0)."""
    z = NormalDist().inv_cdf(1 - (1 - confidence) / 2)
    rate = successes / trials
    z2n = z * z / trials
    centre = (rate + z2n / 2) / (1 + z2n)
    half = z / (1 + z2n) * math.sqrt(rate * (1 - rate) / trials + z2n / (4 * trials))
    return max(0.0, centre - half), min(1.0, centre + half)


@dataclasses.dataclass(frozen=True)
class RowEvidence:
    """The orders behind one ratio cell."""

    #: The denominator (orders); None where unknown.
    volume: float | None
    #: The interval of the rate; None where there is no volume or it is no rate.
    interval: tuple[float, float] | None
    #: The numerator (orders) the interval is made from; None without an interval.
    successes: float | None = None


def _numerator(denominator: Denominator, row: Row, volume: float) -> float | None:
    if denominator.numerator is not None and denominator.numerator in row:
        return number_or_none(row.get(denominator.numerator))
    ratio = number_or_none(row.get(denominator.ratio))
    return None if ratio is None else float(round(ratio * volume))


def row_evidence(
    report_name: str, column: str, row: Row, confidence: float = DEFAULT_CONFIDENCE
) -> RowEvidence | None:
    """The evidence behind ``row[column]``; None for a column whose denominator is
    not known (or not in ``row``)."""
    denominator = denominator_of(report_name, column)
    if denominator is None or denominator.denominator not in row:
        return None
    volume = number_or_none(row.get(denominator.denominator))
    if volume is None or volume <= 0 or not denominator.counted:
        return RowEvidence(volume, None)
    successes = _numerator(denominator, row, volume)
    if successes is None:
        return RowEvidence(volume, None)
    successes = min(max(successes, 0.0), volume)
    return RowEvidence(volume, wilson_interval(successes, volume, confidence), successes)


def interval_bands(bands: list[tuple[float, float, str]], low: float, high: float) -> list[str]:
    """The names of the bands (of ``bands.band_rows``) that the interval low..high
    reaches into; a band it only touches at a shared bound does not count, unless the
    interval is that one point."""
    found = [
        name
        for lower, upper, name in bands
        if (lower < high and upper > low) or (low == high and lower <= low <= upper)
    ]
    covered = any(lower <= low <= upper for lower, upper, _ in bands) and any(
        lower <= high <= upper for lower, upper, _ in bands
    )
    return found if covered else []


def band_doubts(
    report_name: str,
    frame: pd.DataFrame,
    bands: dict[str, list[tuple[float, float, str]]],
    renamed: Callable[[str], str] | None = None,
    confidence: float = DEFAULT_CONFIDENCE,
) -> dict[str, list[str | None]]:
    """Per band-colored ratio column of ``frame`` (``bands``: column -> its bands), per
    row: why its band is not certain, or None where it is. ``renamed(name)`` gives the
    column holding the report's column ``name`` (a comparison's "NAME then")."""
    renamed = renamed or (lambda name: name)
    columns = {str(c) for c in frame.columns}
    doubts: dict[str, list[str | None]] = {}
    for report_column in {d.ratio for d in _denominators(report_name)}:
        column = renamed(report_column)
        if column not in bands or column not in columns:
            continue
        denominator = denominator_of(report_name, report_column)
        if denominator is None:
            continue
        needed = [denominator.denominator, *filter(None, [denominator.numerator])]
        if any(renamed(name) not in columns for name in needed[:1]):
            continue
        part = {name: frame[renamed(name)].tolist() for name in needed if renamed(name) in columns}
        values = frame[column].tolist()
        found: list[str | None] = []
        for index, value in enumerate(values):
            row = {name: part[name][index] for name in part}
            row[report_column] = value
            evidence = row_evidence(report_name, report_column, row, confidence)
            found.append(_doubt(evidence, bands[column]))
        doubts[column] = found
    return doubts


def _denominators(report_name: str) -> tuple[Denominator, ...]:
    from .denominators import DENOMINATORS

    return DENOMINATORS.get(report_name, ())


def _doubt(evidence: RowEvidence | None, bands: list[tuple[float, float, str]]) -> str | None:
    if evidence is None:
        return None
    if not evidence.volume:
        return "no orders behind this ratio"
    if evidence.interval is None:
        return None
    low, high = evidence.interval
    reached = interval_bands(bands, low, high)
    if len(reached) == 1:
        return None
    return (
        f"{int(evidence.volume)} orders: the rate lies between {low * 100:.1f}% and "
        f"{high * 100:.1f}% (95% interval), across bands {', '.join(reached) or 'none'}"
    )
