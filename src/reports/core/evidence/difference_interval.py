"""How sure a change of a rate is: the interval of the difference of two proportions.

The hybrid Wilson score interval of Newcombe (1998, his method 10): each window's rate
gets its Wilson score interval, and the difference's bounds combine the distances from
each rate to its bounds, ``p1 - p2 - sqrt((p1 - l1)² + (u2 - p2)²)`` to ``p1 - p2 +
sqrt((u1 - p1)² + (p2 - l2)²)``. Unlike the textbook normal interval it stays within
-1..1 and keeps its coverage at small counts and at rates near 0% or 100%, which is
where a MID's week usually is. A change whose interval includes zero is not told apart
from noise.
"""

from __future__ import annotations

import math

from .intervals import DEFAULT_CONFIDENCE, wilson_interval

__all__ = ["difference_interval", "excludes_zero"]


def difference_interval(
    successes: float,
    trials: float,
    other_successes: float,
    other_trials: float,
    confidence: float = DEFAULT_CONFIDENCE,
) -> tuple[float, float] | None:
    """The interval (low, high) of ``successes/trials - other_successes/other_trials``;
    None where either window has no trials."""
    if not trials or not other_trials or trials < 0 or other_trials < 0:
        return None
    p1, p2 = successes / trials, other_successes / other_trials
    l1, u1 = wilson_interval(successes, trials, confidence)
    l2, u2 = wilson_interval(other_successes, other_trials, confidence)
    low = p1 - p2 - math.sqrt((p1 - l1) ** 2 + (u2 - p2) ** 2)
    high = p1 - p2 + math.sqrt((u1 - p1) ** 2 + (p2 - l2) ** 2)
    return max(-1.0, low), min(1.0, high)


def excludes_zero(interval: tuple[float, float] | None) -> bool | None:
    """Whether a change with this interval is told apart from no change (None: unknown)."""
    if interval is None:
        return None
    low, high = interval
    return low > 0 or high < 0
