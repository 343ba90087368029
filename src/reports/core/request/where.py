"""Conditions on result columns (``--where "CB % >= 0.9%"``), applied to a report's rows
after the query as ``--limit`` is: a threshold on a ratio or a change, which the
reports' filters (equality on their table's columns) cannot say.

A condition is ``COLUMN OP VALUE`` with OP one of ``< <= > >= = !=``. COLUMN is a result
column as the output names it, spaces and signs included (double quotes are allowed,
not needed). A ratio column (a name with %) is compared as the output shows it, in
percent: ``CB % >= 0.9%`` and ``CB % >= 0.9`` keep rows of 0.009 and over. A NULL cell
matches no condition, as in SQL.
"""

from __future__ import annotations

import dataclasses
import math
import operator
import re
from collections.abc import Sequence
from typing import TYPE_CHECKING, cast

from .refusals import Field, RequestError

if TYPE_CHECKING:
    import pandas as pd

__all__ = ["VOLUME_COLUMNS", "Condition", "kept_rows", "min_volume_condition", "read_condition"]

_OPERATORS = {
    "<=": operator.le,
    ">=": operator.ge,
    "!=": operator.ne,
    "<": operator.lt,
    ">": operator.gt,
    "=": operator.eq,
}
# The first operator after the column's name: longest operators first at one place.
_CONDITION = re.compile(r"\s*(?P<column>.+?)\s*(?P<op><=|>=|!=|<|>|=)\s*(?P<value>.*?)\s*")
_NUMBER = re.compile(r"[+-]?(?:\d[\d,]*(?:\.\d*)?|\.\d+)(?:[eE][+-]?\d+)?")

#: The column counting the orders (or gateways) behind a report's rows: what
#: ``--min-volume N`` holds at N or more.
VOLUME_COLUMNS = {
    "inactive": "total_inactive",
    "continuity": "natural_recurring_count",
    "approval": "order count",
    "bin": "initial",
    "affid": "initials",
}


def _is_ratio(column: str) -> bool:
    return "%" in column


@dataclasses.dataclass(frozen=True)
class Condition:
    column: str
    op: str
    #: A number (a ratio's as a fraction) or a text, compared with the cell as it is.
    value: float | str

    def __str__(self) -> str:
        if isinstance(self.value, str):
            shown = self.value
        elif _is_ratio(self.column):
            shown = f"{self.value * 100:g}%"
        else:
            shown = f"{self.value:g}"
        return f"{self.column} {self.op} {shown}"


def _refused(text: str, why: str) -> RequestError:
    return RequestError("where", Field("where"), f" {text!r}: {why}")


def read_condition(text: str) -> Condition:
    """A condition as typed: ``Δ approval% < -5``, ``CB % >= 0.9%``, ``processor = proc_a``."""
    match = _CONDITION.fullmatch(text)
    # "x == 1", "x =< 1": a second operator sign is a mistake, not a text to match.
    if match is None or not match["value"] or match["value"][0] in "<>=!":
        raise _refused(text, "expected COLUMN OP VALUE with OP one of < <= > >= = !=")
    column, op, given = match["column"], match["op"], match["value"]
    if len(column) > 1 and column.startswith('"') and column.endswith('"'):
        column = column[1:-1].replace('""', '"')
    number_text = given[:-1].rstrip() if given.endswith("%") else given
    if _NUMBER.fullmatch(number_text):
        number = float(number_text.replace(",", ""))
        if not math.isfinite(number):  # 1e309: no number a column holds, as inf is not
            raise _refused(text, f"{op} compares numbers; {given!r} is not one")
        if given.endswith("%") and not _is_ratio(column):
            raise _refused(text, f"{column!r} is not a ratio column: write the number alone")
        return Condition(column, op, number / 100 if _is_ratio(column) else number)
    if op not in ("=", "!="):
        raise _refused(text, f"{op} compares numbers; {given!r} is not one")
    if len(given) > 1 and given[0] == given[-1] and given[0] in "'\"":
        given = given[1:-1]
    return Condition(column, op, given)


def min_volume_condition(report_name: str, volume: int) -> Condition:
    """``--min-volume N``: rows with at least N in the report's volume column."""
    column = VOLUME_COLUMNS.get(report_name)
    if column is None:
        raise RequestError(
            "min_volume", f"the {report_name} report has no volume column for ", Field("min_volume")
        )
    return Condition(column, ">=", float(volume))


def _mask(frame: pd.DataFrame, condition: Condition) -> pd.Series[bool]:
    import pandas as pd

    cells = frame[condition.column]
    compare = _OPERATORS[condition.op]
    if isinstance(condition.value, str):
        present = cells.notna()
        return cast("pd.Series[bool]", present & compare(cells.astype(str), condition.value))
    numbers = pd.to_numeric(cells, errors="coerce")
    if numbers.notna().sum() < cells.notna().sum():
        raise RequestError(
            "where",
            Field("where"),
            f" {str(condition)!r}: {condition.column!r} is not a number column",
        )
    # NaN compares false with everything, != included: a NULL matches nothing.
    matched = compare(numbers.astype(float), condition.value)
    return cast("pd.Series[bool]", numbers.notna() & matched)


def kept_rows(frame: pd.DataFrame, conditions: Sequence[Condition]) -> pd.DataFrame:
    """The rows of ``frame`` that meet every condition, in their order."""
    if not conditions:
        return frame
    known = [str(column) for column in frame.columns]
    keep: pd.Series[bool] | None = None
    for condition in conditions:
        if condition.column not in known:
            from .request_columns import nearest_names

            nearest = nearest_names(condition.column, known)
            notes = (f"did you mean {', '.join(nearest)}?",) if nearest else ()
            raise RequestError(
                "where",
                Field("where"),
                f": no result column {condition.column!r}",
                notes=(*notes, f"columns: {', '.join(known)}"),
            )
        mask = _mask(frame, condition)
        keep = mask if keep is None else keep & mask
    assert keep is not None  # there is a condition
    return frame[keep.to_numpy(dtype=bool)].reset_index(drop=True)
