"""The columns a comparison of two windows adds, shared by its joined rows and their
totals row: where a row was found, each measure then, and how it changed.

- A ratio (a name with ``%``) changes by the difference of its two fractions, in points:
  ``Δ approval%`` (0.05 = 5 points).
- An amount (a name with ``$``) changes in its own unit, ``Δ revenue_$`` (dollars), and
  relative to then, ``Δ% revenue`` (the ``$`` dropped: that change is a ratio).
- A count changes relative to then: ``Δ% initials``.

A relative change is ``(now - then) / then``: its sign says whether the figure grew or
shrank in its own direction, so that refunds of -424.86 then and -824.14 now (refunds
nearly doubled) change by +93.98%, as a revenue of 424.86 growing to 824.14 does. It is
NULL where then is 0, and so is every change where either window lacks the value. The
change in dollars is plainly now - then (then plus it gives now): refunds that grew
change by -399.28 dollars.
"""

from __future__ import annotations

import math
from decimal import Decimal
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    import pandas as pd

__all__ = [
    "BOTH",
    "NOW_ONLY",
    "THEN_ONLY",
    "WINDOWS_COLUMN",
    "change_name",
    "change_names",
    "changes",
    "difference_name",
    "is_amount",
    "is_ratio",
    "then_name",
]


#: The column marking where a row was found.
WINDOWS_COLUMN = "windows"
BOTH, NOW_ONLY, THEN_ONLY = "both", "now only", "then only"


def is_ratio(name: str) -> bool:
    return "%" in name


def is_amount(name: str) -> bool:
    """Money, which also changes in dollars (a ratio of amounts is a ratio)."""
    return "$" in name and not is_ratio(name)


def then_name(name: str) -> str:
    return f"{name} then"


def change_name(name: str) -> str:
    """The change column that says by how much ``name`` moved relative to its size:
    ``Δ NAME`` for a ratio (points), ``Δ% NAME`` for a count or amount (the amount's
    ``$`` dropped, as the change is a ratio, not money)."""
    if is_ratio(name):
        return f"Δ {name}"
    return "Δ% " + name.replace("$", "").strip(" _")


def difference_name(name: str) -> str:
    """The change of an amount in its own unit: ``Δ revenue_$``."""
    return f"Δ {name}"


def change_names(name: str) -> list[str]:
    """Every change column of measure ``name``, in the order they follow ``NAME then``."""
    if is_amount(name):
        return [difference_name(name), change_name(name)]
    return [change_name(name)]


def _as_decimal(value: object) -> Decimal | None:
    """An amount as the decimal it prints as (a float by its repr); None for NULL."""
    if isinstance(value, Decimal):
        return value if value.is_finite() else None
    if isinstance(value, float):
        return Decimal(repr(value)) if math.isfinite(value) else None
    if isinstance(value, int) and not isinstance(value, bool):
        return Decimal(value)
    return None


def _exact(
    now: pd.Series[Any], then: pd.Series[Any], difference: pd.Series[float]
) -> pd.Series[float]:
    """``difference`` as the decimals the amounts print as subtract: -1,418.72, not
    -1,418.7199999999975 (cents are binary fractions in a float)."""
    import pandas as pd

    exact = []
    for a, b, inexact in zip(now.tolist(), then.tolist(), difference.tolist(), strict=True):
        a, b = _as_decimal(a), _as_decimal(b)
        exact.append(inexact if a is None or b is None else float(a - b))
    return pd.Series(exact, index=difference.index, dtype=float)


def changes(name: str, now: pd.Series[Any], then: pd.Series[Any]) -> dict[str, pd.Series[float]]:
    """Change column name -> its values (pandas Series) for measure ``name`` with values
    ``now`` and ``then``: NULL where a value is NULL or text, or where a relative change
    has nothing to be relative to."""
    import pandas as pd

    now_numbers = pd.to_numeric(now, errors="coerce").astype(float)
    then_numbers = pd.to_numeric(then, errors="coerce").astype(float)
    difference = now_numbers - then_numbers
    if is_ratio(name):
        return {change_name(name): difference}
    relative = (difference / then_numbers).where(then_numbers != 0)
    found = {difference_name(name): _exact(now, then, difference)} if is_amount(name) else {}
    found[change_name(name)] = relative
    return found
