"""Why a result has no rows: the filter that matched nothing in the report's window, and
the existing values nearest to what was given ("cc_type has no 'visa'; it has 'Visa'")."""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING

from .column_values import Dates, has_any_value, nearest_values, value_source

if TYPE_CHECKING:
    import sqlalchemy

    from .catalog import Report

__all__ = ["no_value_text", "unmatched_filters"]


def _quoted(text: str) -> str:
    # repr's quotes and escapes: a value with a line break stays on one line.
    return repr(str.__str__(text))


def _texts(given: object) -> list[str] | None:
    """A filter's value or values as the texts a report quotes them as: exact strings
    and integers only (a caller's own type could write any text)."""
    items = list(given) if isinstance(given, (list, tuple, set, frozenset)) else [given]
    texts = []
    for item in items:
        if isinstance(item, str):
            texts.append(str.__str__(item))
        elif isinstance(item, int) and not isinstance(item, bool):
            texts.append(int.__repr__(int.__int__(item)))
        else:
            return None
    return texts or None


def no_value_text(column: str, values: Sequence[str], nearest: Sequence[str]) -> str:
    """One line saying that ``column`` holds none of ``values``, and what it holds
    nearest to them."""
    given = ", ".join(_quoted(v) for v in values)
    text = f"{column} has no {given}" if len(values) == 1 else f"{column} has none of {given}"
    if nearest:
        text += f"; it has {', '.join(_quoted(v) for v in nearest)}"
    return text


def unmatched_filters(
    connection: sqlalchemy.Connection,
    report: Report,
    filters: Mapping[str, str | Sequence[str]],
    dates: Dates | None = None,
) -> list[tuple[str, list[str], list[str]]]:
    """For a result of ``report`` (a catalog entry) without rows: (column, values,
    nearest existing values) per filter column none of whose values occurs in the
    report's rows of the window ``dates`` ((start, end), or None), for no_value_text to
    say. Empty when each filter matches on its own (only their combination matches
    nothing) or cannot be checked."""
    hints = []
    for column, given in filters.items():
        values = _texts(given)
        if values is None:  # a value this module cannot compare as the report does
            continue
        try:
            source = value_source(connection, report, str(column))
        except ValueError:  # not a column values are known for: nothing to say
            continue
        if has_any_value(connection, source, values, dates=dates) is not False:
            continue
        nearest = nearest_values(connection, source, values, dates=dates)
        hints.append((str(column), values, nearest))
    return hints
