"""The weeks before a window, and what their pooled orders say about a ratio.

Evidence is pooled, never averaged: over several weeks a ratio's numerator is the sum
of the weeks' numerators and its denominator the sum of their orders, and the Wilson
interval is taken of those sums (a week with no orders adds nothing). A MID that
approves 0 of 15 orders every week is never certain in one week under a 30-order
minimum, but 0 of 80 over four weeks is.

A ratio is *persistent since* the first of the weeks from which on every week with
orders lies in a bad band by its value and the orders pooled from that week to the last
lie wholly in bad bands (the interval, at least the band's minimum of orders). A
history *contradicts* a flag when its orders pooled over every week lie wholly in bands
not marked bad (ok or warn).
"""

from __future__ import annotations

import dataclasses
import datetime as dt
from collections.abc import Sequence
from typing import TYPE_CHECKING

from .intervals import DEFAULT_MIN_VOLUME, interval_bands, wilson_interval

if TYPE_CHECKING:
    from .thresholds import Marked

__all__ = [
    "Pooled",
    "Verdict",
    "history_weeks",
    "persistent_since",
    "pooled",
    "severity_of",
    "verdict",
]


def history_weeks(start: dt.date, weeks: int) -> list[tuple[dt.date, dt.date]]:
    """The ``weeks`` whole weeks (Monday to Sunday) that end before ``start``, oldest
    first."""
    day_before = start - dt.timedelta(days=1)
    last_sunday = day_before - dt.timedelta(days=(day_before.weekday() + 1) % 7)
    found: list[tuple[dt.date, dt.date]] = []
    for back in range(weeks):
        end = last_sunday - dt.timedelta(days=7 * back)
        found.append((end - dt.timedelta(days=6), end))
    return found[::-1]


@dataclasses.dataclass(frozen=True)
class Pooled:
    """A ratio's orders summed over windows: the numerator and the denominator."""

    successes: float = 0.0
    orders: float = 0.0

    def __add__(self, other: Pooled) -> Pooled:
        return Pooled(self.successes + other.successes, self.orders + other.orders)

    @property
    def rate(self) -> float | None:
        return self.successes / self.orders if self.orders > 0 else None


def pooled(parts: Sequence[Pooled]) -> Pooled:
    total = Pooled()
    for part in parts:
        total = total + part
    return total


@dataclasses.dataclass(frozen=True)
class Verdict:
    """What the orders behind a rate say: its band by value, and the severity its whole
    interval lies in (None where the interval reaches bands of different severities, or
    too few orders stand behind it)."""

    band: str | None
    interval: tuple[float, float] | None
    certain: str | None
    #: The severities of the bands the interval reaches (empty: too few orders).
    reached: frozenset[str | None] = frozenset()

    @property
    def sound(self) -> bool:
        """Whether the interval lies wholly in bands not marked bad."""
        return bool(self.reached) and "bad" not in self.reached


def severity_of(marked: Marked, rate: float | None) -> str | None:
    """The severity ``marked`` gives the band of ``rate`` (None: no band, or unmarked)."""
    band = marked.find(rate)
    return None if band is None else marked.severity.get(band)


def verdict(marked: Marked, evidence: Pooled, confidence: float, min_volume: int | None) -> Verdict:
    """The verdict of ``evidence`` in the bands of ``marked`` (a threshold table)."""
    if evidence.orders <= 0:
        return Verdict(None, None, None)
    successes = min(max(evidence.successes, 0.0), evidence.orders)
    rate = successes / evidence.orders
    band = marked.find(rate)
    interval = wilson_interval(successes, evidence.orders, confidence)
    needed = min_volume
    if needed is None:
        needed = marked.min_volume.get(band, DEFAULT_MIN_VOLUME) if band else DEFAULT_MIN_VOLUME
    if evidence.orders < needed:
        return Verdict(band, interval, None)
    reached = interval_bands(marked.bands, *interval)
    severities = frozenset(marked.severity.get(name) for name in reached)
    certain = next(iter(severities)) if len(severities) == 1 else None
    return Verdict(band, interval, certain, severities)


def persistent_since(
    marked: Marked,
    weeks: Sequence[tuple[tuple[dt.date, dt.date], Pooled]],
    confidence: float,
    min_volume: int | None,
) -> dt.date | None:
    """The first day of the week from which on the ratio stays bad (see the module's
    text), or None where the weeks do not show it bad."""
    since = None
    for index in range(len(weeks) - 1, -1, -1):
        (first, _), week = weeks[index]
        if week.orders > 0 and severity_of(marked, week.rate) != "bad":
            break  # a week in a better band: the run of bad weeks starts after it
        tail = pooled([part for _, part in weeks[index:]])
        if verdict(marked, tail, confidence, min_volume).certain == "bad":
            since = first
    return since
