"""Orders a report reads but cannot place: rows of its window that its inner joins to the
dimension tables drop, because a row those joins need is missing (approval: a MID
without its row in the MID table, a MID whose corporation has none; inactive: a gateway
without its caps or settings). The report's own figures never count them, and nothing
in its result says they exist; every front end says how many there are and why, beside
the result.

They are counted by one small statement of their own, made from the report's text as it
runs: its window and its filter clause as the report gives them (so that it reads the
same rows under the same conditions), the dimension joins made outer, and only the rows
they could not complete kept, by the first join that fails. The report's text itself is
never changed. A report whose joins cannot drop a row (its one table), or whose text is
not the one this was written for, has no such statement.

    text = unplaced_sql(checked)           # None: nothing to count
    unplaced = read_unplaced(checked, lambda text: pd.read_sql(text, db.engine))
    unplaced.note                          # "49 order cycles in the window ..."
"""

from __future__ import annotations

import dataclasses
import re
from collections.abc import Callable
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    import pandas as pd

    from ..request.request import CheckedRequest

__all__ = ["UNPLACED_LABEL", "Unplaced", "read_unplaced", "unplaced_sql"]

#: The About sheet's label for the note.
UNPLACED_LABEL = "Not placed"

# Approval: the window's cycles with their orders (the report's own text up to the
# orders' join), then the joins to the gateway's step, MID and corporation, then its
# filter clause on the grouped rows.
_APPROVAL = re.compile(
    r"(from \(select crm_id, order_id, retry_attempt_count as attempt\b.*?"
    r"on b\.crm_id = a\.crm_id and b\.order_id = a\.order_id)\s*"
    r"inner join \(select gateway_id, mid_number, mid_id, crm_id"
    r" from ui_54407332_clients\.steps\) c"
    r".*?group by e\.corporation_name, d\.processor,\s*c\.mid_number, b\.cc_type\) a\n {8}"
    r"(.*)\n\n    \Z",
    re.DOTALL,
)

# The rows of the report's window that the joins leave incomplete, by the first join
# that fails, and per MID number (NULL where the gateway has no step row).
_APPROVAL_UNPLACED = """select reason, mid_number, count(1) "orders"
from (select * from (select e.corporation_name, d.processor, c.mid_number, b.cc_type,
                case when c.gateway_id is null then 'step'
                     when d.mid_id is null then 'mid'
                     else 'corporation' end reason
{source}
         left join (select gateway_id, mid_number, mid_id, crm_id from ui_54407332_clients.steps) c
                    on c.crm_id = b.crm_id and c.gateway_id = b.gateway_id
         left join (select mid_id, processor, corp_id from ui_54407332_clients.mids) d
                    on d.mid_id = c.mid_id
         left join (select corporation_name, corp_id from ui_54407332_clients.corps) e
                    on e.corp_id = d.corp_id
         where e.corp_id is null) a
        {filters}
     ) f
group by reason, mid_number
order by reason, mid_number
"""

# Inactive: the inactive orders per gateway (the report's own aggregate), then the
# joins to the gateway's step, its caps and its settings. It takes no filters.
_INACTIVE = re.compile(
    r"(FROM \(SELECT a_1\.crm_id,.*?GROUP BY a_1\.crm_id, a_1\.destination_gateway\) a)\s*"
    r"JOIN \(SELECT DISTINCT ON \(steps\.crm_id, steps\.gateway_id\).*?"
    r"ON d\.crm_id = a\.crm_id AND d\.gateway_id::numeric = a\.destination_gateway\n",
    re.DOTALL,
)

_INACTIVE_UNPLACED = """SELECT reason, mid_number, sum(total_inactive)::bigint AS "orders"
FROM (SELECT b.mid_number, a.total_inactive,
             CASE WHEN b.gateway_id IS NULL THEN 'step'
                  WHEN c.mid_id IS NULL THEN 'cap'
                  WHEN e.mid_id IS NULL THEN 'trailing_cap'
                  ELSE 'settings' END AS reason
        {source}
         LEFT JOIN (SELECT DISTINCT ON (steps.crm_id, steps.gateway_id) steps.crm_id,
                                                                   steps.gateway_id,
                                                                   steps.mid_number,
                                                                   steps.mid_id,
                                                                   steps.step
               FROM ui_54407332_clients.steps) b
                   ON b.crm_id = a.crm_id AND b.gateway_id = a.destination_gateway
         LEFT JOIN processing.cap c ON c.mid_id = b.mid_id::numeric AND c.step = b.step
         LEFT JOIN (SELECT mid_id, step FROM processing.trailing_cap) e
                   ON e.mid_id = b.mid_id AND e.step = b.step
         LEFT JOIN ui_54407332_clients.gateway_settings d
              ON d.crm_id = a.crm_id AND d.gateway_id::numeric = a.destination_gateway
      WHERE b.gateway_id IS NULL OR c.mid_id IS NULL OR e.mid_id IS NULL
         OR d.crm_id IS NULL) f
GROUP BY reason, mid_number
ORDER BY reason, mid_number
"""

#: MID numbers named per reason; more are counted, not named.
_NAMED = 5


@dataclasses.dataclass(frozen=True)
class _Shape:
    pattern: re.Pattern[str]
    statement: str
    #: What one counted row of the report is.
    rows: str
    #: Where they come from ("in the window"; "" for a report of the current state).
    where: str
    #: Per reason, what is missing, in the order of the joins.
    reasons: dict[str, str]


_SHAPES = {
    "approval": _Shape(
        _APPROVAL,
        _APPROVAL_UNPLACED,
        "order cycles",
        "in the window",
        {
            "step": "no row for their gateway in ui_54407332_clients.steps",
            "mid": "no row for their MID in ui_54407332_clients.mids",
            "corporation": "no row for their MID's corporation in ui_54407332_clients.corps",
        },
    ),
    "inactive": _Shape(
        _INACTIVE,
        _INACTIVE_UNPLACED,
        "inactive recurring orders",
        "",
        {
            "step": "no row for their gateway in ui_54407332_clients.steps",
            "cap": "no row for their MID and step in processing.cap",
            "trailing_cap": "no row for their MID and step in processing.trailing_cap",
            "settings": "no row for their gateway in ui_54407332_clients.gateway_settings",
        },
    ),
}


@dataclasses.dataclass(frozen=True)
class Unplaced:
    """The orders of a report's window it could not place, per reason and MID number."""

    #: What one of them is ("order cycles"), and where they come from ("in the window").
    rows: str
    where: str = ""
    #: Per reason, what is missing (see _Shape).
    reasons: dict[str, str] = dataclasses.field(default_factory=dict)
    #: (reason, MID number or None, count), counts above 0, in the joins' order.
    counts: tuple[tuple[str, str | None, int], ...] = ()
    #: Whether the report's filters applied (an order they cannot match is not counted).
    filtered: bool = False

    @property
    def total(self) -> int:
        return sum(count for _, _, count in self.counts)

    def by_reason(self) -> dict[str, int]:
        found: dict[str, int] = {}
        for reason, _, count in self.counts:
            found[reason] = found.get(reason, 0) + count
        return found

    @property
    def note(self) -> str:
        """What every output says of them: how many, and why."""
        where = " ".join(filter(None, [self.rows, self.where]))
        where += " matching the filters" if self.filtered else ""
        if not self.total:
            return f"none: every one of the {where} is in the result"
        parts = []
        for reason, count in self.by_reason().items():
            mids = [mid for found, mid, _ in self.counts if found == reason and mid is not None]
            named = ", ".join(mids[:_NAMED])
            if len(mids) > _NAMED:
                named += f" and {len(mids) - _NAMED} more"
            mid = f" (MID {named})" if named else ""
            parts.append(f"{count:,} have {self.reasons[reason]}{mid}")
        return (
            f"{self.total:,} {where} are not in the result (the report cannot "
            f"place them): {'; '.join(parts)}"
        )


def unplaced_sql(checked: CheckedRequest) -> str | None:
    """The statement counting the orders ``checked``'s report cannot place (as the driver
    takes it: percent signs doubled), or None for a report whose joins drop none."""
    shape = _SHAPES.get(checked.report.name)
    if shape is None:
        return None
    text = checked.texts.attempts[0]
    found = shape.pattern.search(text)
    if found is None:  # not the text this was written for
        return None
    source, *filters = found.groups()  # a report that takes no filters: none
    return shape.statement.format(source=source, filters="".join(filters))


def read_unplaced(
    checked: CheckedRequest, read_sql: Callable[[str], pd.DataFrame]
) -> Unplaced | None:
    """The orders ``checked``'s report cannot place, counted by ``read_sql`` (a text to a
    data frame); None where there is nothing to count."""
    text = unplaced_sql(checked)
    if text is None:
        return None
    frame = read_sql(text)
    shape = _SHAPES[checked.report.name]
    order = list(shape.reasons)
    counts = []
    for reason, mid, count in frame.itertuples(index=False, name=None):
        if reason in order and int(count) > 0:
            named = None if mid is None or mid != mid else str(mid)  # NULL, or NaN
            counts.append((str(reason), named, int(count)))
    counts.sort(key=lambda item: (order.index(item[0]), item[1] or ""))
    filtered = bool(checked.kwargs.get("filters"))
    return Unplaced(shape.rows, shape.where, shape.reasons, tuple(counts), filtered)
