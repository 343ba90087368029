"""Row order: ``--order-by`` items read the same way for every report, written into the
query where the report takes an ordering, applied to the result otherwise."""

from __future__ import annotations

import dataclasses
import re
from collections.abc import Sequence
from typing import TYPE_CHECKING

from .catalog import Report
from .refusals import Field, RequestError

if TYPE_CHECKING:
    import pandas as pd

__all__ = ["Ordering", "order_result", "query_ordering", "read_orderings", "result_ordering"]

# A name as the output shows it, spaces and signs included ("-CB %", "CB % desc"), or
# double-quoted; a last word asc or desc is the direction.
_ORDER_ITEM = re.compile(
    r'\s*(?P<minus>-)?\s*(?P<name>"(?:[^"]|"")+"|[^"]*?[^\s"])'
    r"(?:\s+(?P<direction>asc|desc))?\s*",
    re.IGNORECASE,
)
_PLAIN_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_$]*")


@dataclasses.dataclass(frozen=True)
class Ordering:
    column: str
    descending: bool
    #: As typed, "desc" or "asc", or "" for none (or a minus).
    direction: str = ""
    quoted: bool = False

    @property
    def plain(self) -> bool:
        return _PLAIN_NAME.fullmatch(self.column) is not None


def read_orderings(items: Sequence[str]) -> list[Ordering]:
    """Ordering items (COLUMN, 'COLUMN desc', -COLUMN, "quoted name" desc); a name with
    spaces or signs may go unquoted (-CB %), as a header click writes it."""
    orderings = []
    for item in items:
        match = _ORDER_ITEM.fullmatch(item)
        if match is None or (match["minus"] and match["direction"]):
            raise RequestError(
                "order_by",
                f"invalid ordering item {item!r} (expected COLUMN, 'COLUMN desc' or -COLUMN; "
                "double-quote a name with a double quote in it)",
            )
        name = match["name"]
        if name.startswith('"'):
            name = name[1:-1].replace('""', '"')
        direction = match["direction"] or ""
        descending = bool(match["minus"]) or direction.lower() == "desc"
        orderings.append(Ordering(name, descending, direction, quoted=name != match["name"]))
    return orderings


def in_query(report: Report, orderings: list[Ordering]) -> bool:
    """Whether the report's query orders its rows as ``orderings`` say."""
    if not orderings or not report.query_ordering:
        return False
    return report.query_ordering == "sql" or all(o.plain for o in orderings)


def query_ordering(report: Report, orderings: list[Ordering]) -> list[str]:
    """The report function's ``order_by`` items for ``orderings``."""
    texts = []
    sql = report.query_ordering == "sql"
    for o in orderings:
        column = o.column
        if sql and (o.quoted or not o.plain):
            # SQL text: a name with spaces or signs goes in double-quoted.
            column = '"' + column.replace('"', '""') + '"'
        if o.direction:
            texts.append(f"{column} {o.direction}")
        elif o.descending:
            # SQL text has no "-name" form: it is written out.
            texts.append(f"{column} DESC" if sql else f"-{column}")
        else:
            texts.append(column)
    return texts


def result_ordering(
    report: Report, orderings: list[Ordering], group_by: Sequence[str]
) -> list[Ordering] | None:
    """The ordering to apply to the result, or None: the one asked for when the query
    cannot take it, else the report's own order where its query leaves the order open."""
    if orderings and in_query(report, orderings):
        return None
    default = []
    if report.result_order:
        grouping = [Ordering(name.strip('"'), False) for name in group_by]
        default = [*grouping, *read_orderings(report.result_order)]
    # The default order breaks ties among rows equal in the columns asked for.
    asked = {o.column for o in orderings}
    return [*orderings, *(o for o in default if o.column not in asked)] or None


def order_result(frame: pd.DataFrame, orderings: list[Ordering]) -> pd.DataFrame:
    """``frame`` sorted as ``orderings`` say, NULLs last, equal rows kept in order."""
    columns = [str(c) for c in frame.columns]
    missing = [o.column for o in orderings if o.column not in columns]
    if missing:
        # Names are checked before the query; a host's own report may still differ.
        raise RequestError(
            "order_by",
            f"no result column {missing[0]!r} to order by (columns: {', '.join(columns)})",
        )
    if frame.empty:
        return frame
    return frame.sort_values(
        [o.column for o in orderings],
        ascending=[not o.descending for o in orderings],
        kind="stable",
        na_position="last",
    ).reset_index(drop=True)


def refuse_unknown(orderings: list[Ordering], known: Sequence[str], report: Report) -> None:
    """Refuse an ordering column the result (or the report's table) does not have,
    naming the nearest ones."""
    from .request_columns import nearest_names

    # SQL ordering text folds an unquoted name to lower case; the helper's items and the
    # result take names exactly.
    folds = report.query_ordering == "sql"
    for o in orderings:
        name = o.column
        if name in known or (folds and not o.quoted and name.lower() in known):
            continue
        nearest = nearest_names(name, known)
        notes = (f"did you mean {', '.join(nearest)}?",) if nearest else ()
        raise RequestError(
            "order_by",
            Field("order_by"),
            f": the {report.name} report has no column {name!r} to order by",
            notes=notes,
            lists_columns=report.source is not None,
        )
