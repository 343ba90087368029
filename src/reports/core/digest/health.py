"""The data's own health in a window: traffic the reports' figures should not hold, or
hold without saying so.

- Orders on MIDs past their close date: the window's order cycles, as the approval
  report reads them (a cycle and its order both dated in the window), whose gateway's
  row in ``steps`` has a ``close_date`` before the cycle's day.
- Orders on gateways whose status the color table ``ui_tintora.gateway_status_colors``
  labels ``disabled`` or marks ``bad``: the status is ``gateway_settings.enabled`` as
  the table keys it (``true``, ``false``; ``unknown`` where the gateway has no setting).
- Orders the approval report cannot place (see evidence.unplaced_orders).
- Processors whose approval and mtd figures disagree: each processor's share of the
  window's approved order cycles (approval) against its share of the window's revenue
  (mtd ``revenue_$``). Both should follow the same traffic; a share that differs by more
  than ``SHARE_TOLERANCE`` (10 points), or a processor found in one report only, is
  named.

Every count is one statement over the window's dates, rendered from ``datetime.date``
values by this module and nothing else.
"""

from __future__ import annotations

import dataclasses
import datetime as dt
from collections.abc import Callable
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    import pandas as pd

__all__ = [
    "SHARE_TOLERANCE",
    "HealthLine",
    "closed_mid_sql",
    "disabled_gateway_sql",
    "processor_mismatches",
    "read_health_counts",
]

#: How far (a fraction: 0.10 = 10 points) a processor's share of approvals may stand from
#: its share of revenue before the two are said not to reconcile.
SHARE_TOLERANCE = 0.10

# The approval report's window: its cycles and their orders, both dated in it.
_WINDOW = """(select b.crm_id, b.gateway_id, a.month_date
       from augmented_data.order_cycles a
                inner join crm_global.orders b
                           on b.crm_id = a.crm_id and b.order_id = a.order_id
       where a.month_date >= {start} and a.month_date <= {end}
         and b.month_date >= {start} and b.month_date <= {end}) w"""

_CLOSED = """select s.mid_number, min(s.close_date) "close_date", count(1) "orders",
       max(w.month_date) "last_order"
from {window}
         inner join ui_54407332_clients.steps s
                    on s.crm_id = w.crm_id and s.gateway_id = w.gateway_id
where w.month_date > s.close_date
group by s.mid_number
order by count(1) desc, s.mid_number
"""

_DISABLED = """select s.mid_number, k.label "status", k.severity, count(1) "orders"
from {window}
         inner join ui_54407332_clients.steps s
                    on s.crm_id = w.crm_id and s.gateway_id = w.gateway_id
         left join ui_54407332_clients.gateway_settings g
                   on g.crm_id = w.crm_id and g.gateway_id::numeric = w.gateway_id
         inner join ui_tintora.gateway_status_colors k
                    on k.status = coalesce(g.enabled::text, 'unknown')
where k.label = 'disabled' or k.severity = 'bad'
group by s.mid_number, k.label, k.severity
order by count(1) desc, s.mid_number
"""


def _date(day: dt.date) -> str:
    if type(day) is not dt.date:  # a datetime is a date too, with a time to lose
        raise TypeError(f"expected a date, got {type(day).__name__}")
    return f"'{day.isoformat()}'::date"


def _window(start: dt.date, end: dt.date) -> str:
    return _WINDOW.format(start=_date(start), end=_date(end))


def closed_mid_sql(start: dt.date, end: dt.date) -> str:
    """Orders per MID dated after their MID's close date, in the window."""
    return _CLOSED.format(window=_window(start, end))


def disabled_gateway_sql(start: dt.date, end: dt.date) -> str:
    """Orders per MID and status on gateways the status colors mark disabled or bad."""
    return _DISABLED.format(window=_window(start, end))


@dataclasses.dataclass(frozen=True)
class HealthLine:
    """One thing wrong with the data: its kind, what it names, the orders it holds and a
    sentence of evidence."""

    kind: str
    key: str
    orders: int | None
    detail: str
    #: The report that shows it, if one does.
    report: str = ""


def read_health_counts(
    read_sql: Callable[[str], pd.DataFrame], start: dt.date, end: dt.date
) -> list[HealthLine]:
    """The closed MIDs and disabled gateways taking traffic in the window, most orders
    first; ``read_sql`` runs a text and gives a data frame."""
    lines = []
    for mid, closed, orders, last in read_sql(closed_mid_sql(start, end)).itertuples(
        index=False, name=None
    ):
        lines.append(
            HealthLine(
                "closed MID",
                str(mid),
                int(orders),
                f"closed {_day(closed)}, {int(orders):,} orders after it (last {_day(last)})",
                "approval",
            )
        )
    for mid, status, severity, orders in read_sql(disabled_gateway_sql(start, end)).itertuples(
        index=False, name=None
    ):
        lines.append(
            HealthLine(
                "gateway status",
                str(mid),
                int(orders),
                f"{int(orders):,} orders on gateways marked {status} ({severity})",
                "approval",
            )
        )
    return lines


def _day(value: object) -> str:
    return str(value)[:10]


def processor_mismatches(
    approvals: dict[str, float], revenue: dict[str, float], tolerance: float = SHARE_TOLERANCE
) -> list[HealthLine]:
    """The processors whose share of approvals (processor -> approved cycles) and share
    of revenue (processor -> dollars) stand more than ``tolerance`` apart, or that one
    side does not have."""
    lines = []
    total_approved = sum(approvals.values())
    total_revenue = sum(revenue.values())
    for name in sorted(set(approvals) | set(revenue)):
        if name not in approvals or name not in revenue:
            where = "approval" if name in approvals else "mtd"
            lines.append(
                HealthLine(
                    "processor totals", name, None, f"found in the {where} report only", where
                )
            )
            continue
        if not total_approved or not total_revenue:
            continue
        approved = approvals[name] / total_approved
        earned = revenue[name] / total_revenue
        if abs(approved - earned) > tolerance:
            lines.append(
                HealthLine(
                    "processor totals",
                    name,
                    round(approvals[name]),
                    f"{approved:.1%} of approvals but {earned:.1%} of revenue "
                    f"(more than {tolerance:.0%} apart)",
                    "mtd",
                )
            )
    return lines
