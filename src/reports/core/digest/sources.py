"""Where the digest's lines come from: three functions, each reading one section.

- ``problems``: the ratios the color tables mark bad, with certain evidence (see
  evidence.thresholds), at the grain an analyst acts on (approval: the MID; BIN and
  affiliate reports: their own rows); *persistent* where the weeks before the window are
  bad too, else *new*.
- ``movers``: the MIDs whose approval changed most against the window before, ranked
  by the approvals the change moved (Δ approval × orders now).
- ``health``: the data's own health (see health).

Each line carries report, grain, key, ratio, value, lower, upper, orders, band, status,
since, impact_orders, impact_value and finer; the digest reads nothing else of them.
"""

from __future__ import annotations

import dataclasses
import datetime as dt

from ..evidence.intervals import row_evidence
from ..evidence.thresholds import read_thresholds
from ..evidence.unplaced_orders import read_unplaced
from ..request.execution import run_request
from ..request.request import ReportRequest
from ..shaping.changes import BOTH, WINDOWS_COLUMN
from ..shaping.comparison import ComparedRequest
from .health import HealthLine, processor_mismatches, read_health_counts

__all__ = ["Finding", "health", "movers", "problems"]

#: The reports checked, each at the grain its problems are acted on (a roll-up), if
#: coarser than its rows.
CHECKED = (("approval", ("mid_number",)), ("bin", ()), ("affid", ()))
MOVERS = 5


@dataclasses.dataclass(frozen=True)
class Finding:
    report: str
    grain: tuple[str, ...]
    key: str
    ratio: str
    value: float | None
    lower: float | None
    upper: float | None
    orders: int | None
    band: str | None
    status: str
    since: dt.date | None = None
    impact_orders: float | None = None
    impact_value: float | None = None
    #: The rows beneath the finding that carry it (key texts).
    finer: tuple[str, ...] = ()
    #: The value in the window compared with (movers), or in the weeks before.
    then: float | None = None


def _run(db, report: str, start: dt.date, end: dt.date, rollup=()):
    checked = ReportRequest(
        report, start=start, end=end, rollup=",".join(rollup), counts=True
    ).check()
    frame = run_request(checked, db)
    labels = [str(c) for c in frame.columns[: checked.labels]]
    rows = frame.astype(object).where(frame.notna(), None).to_dict("records")
    return rows, labels


def _key(row: dict, labels: list[str]) -> str:
    return ", ".join(f"{c}={'NULL' if row[c] is None else row[c]}" for c in labels)


def _flagged(db, report, start, end, rollup, read_table):
    """(row key -> (first bad flag, row), row key -> row, naming columns) of ``report``
    in the window."""
    rows, labels = _run(db, report, start, end, rollup)
    measures = [c for c in (rows[0] if rows else {}) if c not in labels]
    thresholds = read_thresholds(read_table, measures, report)
    found = {}
    for row in rows:
        flags = thresholds.flags(row)
        if flags:
            found[_key(row, labels)] = (flags[0], row)
    values = {_key(row, labels): row for row in rows}
    return found, values, labels


def average_order_value(db, start: dt.date, end: dt.date) -> float | None:
    """Revenue per approved order cycle in the window (mtd ``revenue_$`` over approval's
    approved cycles)."""
    approvals, revenue = _processor_totals(db, start, end)
    approved = sum(approvals.values())
    return sum(revenue.values()) / approved if approved else None


def _processor_totals(db, start, end) -> tuple[dict, dict]:
    rows, _ = _run(db, "approval", start, end, ("processor",))
    approvals = {}
    for row in rows:
        evidence = row_evidence("approval", "approval%", row)
        approved = evidence.successes if evidence and evidence.successes is not None else None
        if approved is None:
            approved = float(row["approval%"] or 0) * float(row["order count"] or 0)
        approvals[str(row["processor"])] = float(approved)
    mtd = ReportRequest("mtd", start=start, end=end, group_by="processor").check()
    frame = run_request(mtd, db)
    revenue = {
        str(name): float(value)
        for name, value in zip(frame["processor"], frame["revenue_$"], strict=True)
        if name is not None
    }
    return approvals, revenue


def problems(db, start: dt.date, end: dt.date, *, history_weeks: int = 4) -> list[Finding]:
    """The bad ratios of the window, new ones and persistent ones, most costly first."""
    from reports.tintora import Tintora

    colors = Tintora(db)
    history = (start - dt.timedelta(weeks=history_weeks), start - dt.timedelta(days=1))
    per_order = average_order_value(db, start, end)
    found: list[Finding] = []
    for report, rollup in CHECKED:
        now, _, labels = _flagged(db, report, start, end, rollup, colors.get)
        before, before_rows, _ = _flagged(db, report, *history, rollup, colors.get)
        finer = _finer(db, report, start, end, rollup, colors.get) if rollup else {}
        for key in [*now, *(k for k in before if k not in now)]:
            persistent = key in before
            flag, row = now.get(key) or before[key]
            then_row = before_rows.get(key)
            then = _number(then_row.get(flag.column)) if then_row else None
            orders = int(flag.volume) if flag.volume is not None else None
            impact = None
            if key in now and then is not None and orders and not persistent:
                impact = (_number(flag.value) - then) * orders
            value = impact * per_order if impact is not None and per_order else None
            lower, upper = flag.interval or (None, None)
            found.append(
                Finding(
                    report=report,
                    grain=tuple(rollup or labels),
                    key=key,
                    ratio=flag.column,
                    value=_number(flag.value),
                    lower=lower,
                    upper=upper,
                    orders=orders,
                    band=flag.band,
                    status="persistent" if persistent else "new",
                    since=history[0] if persistent else None,
                    impact_orders=impact,
                    impact_value=value,
                    finer=tuple(finer.get(key, ())),
                    then=then,
                )
            )
    return sorted(found, key=lambda f: -abs(f.impact_orders or 0))


def _finer(db, report, start, end, rollup, read_table) -> dict[str, list[str]]:
    """The report's own rows flagged in the window, under the key of their roll-up."""
    flagged, _, labels = _flagged(db, report, start, end, (), read_table)
    under: dict[str, list[str]] = {}
    for key, (flag, row) in flagged.items():
        coarse = _key(row, list(rollup))
        rest = ", ".join(part for part in key.split(", ") if part.split("=")[0] not in rollup)
        under.setdefault(coarse, []).append(f"{rest} {flag.column} {_percent(flag.value)}")
    return under


def movers(db, start: dt.date, end: dt.date, *, limit: int = MOVERS) -> list[Finding]:
    """The MIDs whose approval moved most against the window before, by the approvals
    the move cost or gained (Δ approval × orders now), largest first."""
    asked = ReportRequest("approval", start=start, end=end, rollup="mid_number", counts=True)
    compared = ComparedRequest.of(asked, "previous")
    frames = [run_request(one, db) for one in (compared.now, compared.then)]
    joined = compared.joined(*frames)
    per_order = average_order_value(db, start, end)
    found = []
    for row in joined.astype(object).where(joined.notna(), None).to_dict("records"):
        if row[WINDOWS_COLUMN] != BOTH or row["Δ approval%"] is None:
            continue
        orders = int(row["order count"])
        impact = float(row["Δ approval%"]) * orders
        evidence = row_evidence("approval", "approval%", row)
        lower, upper = evidence.interval if evidence and evidence.interval else (None, None)
        found.append(
            Finding(
                report="approval",
                grain=("mid_number",),
                key=f"mid_number={row['mid_number']}",
                ratio="approval%",
                value=_number(row["approval%"]),
                lower=lower,
                upper=upper,
                orders=orders,
                band=None,
                status="mover",
                impact_orders=impact,
                impact_value=impact * per_order if per_order else None,
                then=_number(row["approval% then"]),
            )
        )
    found.sort(key=lambda f: -abs(f.impact_orders or 0))
    return found[:limit]


def health(db, start: dt.date, end: dt.date) -> list[HealthLine]:
    """What is wrong with the data in the window (see health), most orders first within
    each kind."""
    import pandas as pd

    lines = read_health_counts(lambda text: pd.read_sql(text, db.engine), start, end)
    checked = ReportRequest("approval", start=start, end=end).check()
    unplaced = read_unplaced(checked, lambda text: pd.read_sql(text, db.engine))
    if unplaced is not None and unplaced.total:
        for reason, count in unplaced.by_reason().items():
            mids = sorted({m for r, m, _ in unplaced.counts if r == reason and m})
            lines.append(
                HealthLine(
                    "not placed",
                    ", ".join(mids) or "(no MID)",
                    count,
                    f"{count:,} {unplaced.rows} have {unplaced.reasons[reason]}",
                    "approval",
                )
            )
    lines += processor_mismatches(*_processor_totals(db, start, end))
    return lines


def _number(value) -> float | None:
    try:
        number = float(value)
    except (TypeError, ValueError):
        return None
    return None if number != number else number


def _percent(value) -> str:
    number = _number(value)
    return "" if number is None else f"{number * 100:.2f}%"
