"""Where the digest's lines come from: three functions, each reading one section.

- ``problems``: what ``reports check`` finds (evidence.findings) in every report with a
  ratio (approval, BIN, affiliate), each problem at the coarsest grain its orders prove
  with the finer rows that carry it beneath; new ones, then persistent ones, each most
  costly first.
- ``movers``: the MIDs whose approval changed most against the window before, as a
  compared report ranks them by impact (shaping.impact): changes told apart from noise
  first, then by the approvals they cost.
- ``health``: the data's own health (see health).

Each new approval problem and each mover says why it moved: its change against the
window before, split across card type into a rate part and a mix part
(shaping.explanation).
"""

from __future__ import annotations

import dataclasses
import datetime as dt
from collections.abc import Iterable
from typing import TYPE_CHECKING, Any

from ..evidence import findings
from ..evidence.intervals import row_evidence
from ..evidence.unplaced_orders import read_unplaced
from ..request.execution import run_request
from ..request.request import ReportRequest
from ..shaping.changes import BOTH, WINDOWS_COLUMN
from ..shaping.comparison import ComparedRequest
from ..shaping.explanation import Explanation, explain_change
from ..shaping.impact import HEADLINES, SIGNIFICANCE
from .health import HealthLine, processor_mismatches, read_health_counts

if TYPE_CHECKING:
    import pandas as pd

__all__ = ["EXPLAIN", "CHECKED", "Item", "explained", "health", "movers", "problems"]

#: The reports whose ratios are checked.
CHECKED = ("approval", "bin", "affid")
MOVERS = 5
#: What a row beneath a row beneath a problem starts with.
_NESTED = "\u2514 "
#: The dimension a report's changes are split across, where it has one.
EXPLAIN = {"approval": "cc_type"}


@dataclasses.dataclass(frozen=True)
class Item:
    """A problem or a mover as the digest shows it. Impacts are changes: approvals lost
    and money lost are negative, chargebacks gained positive."""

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
    #: The rows beneath a problem that carry it, finest last (texts).
    finer: tuple[str, ...] = ()
    #: The rate in the window compared with (movers).
    then: float | None = None
    #: "significant" or "not significant" (movers).
    significance: str | None = None
    #: The change against the window before, split across EXPLAIN's dimension.
    explanation: str = ""
    #: The naming cells of the row (for its explanation).
    cells: tuple[Any, ...] = ()


def _key(pairs: Iterable[tuple[str, object]]) -> str:
    return ", ".join(f"{c}={'NULL' if v is None else v}" for c, v in pairs)


def _finer_texts(found: findings.Finding, depth: int = 0) -> list[str]:
    """The rows beneath ``found``, each followed by its own (indented), named by the
    columns its own grain adds to ``found``'s."""
    texts = []
    for finer in found.finer:
        interval = f"{_percent(finer.lower)}\u2013{_percent(finer.upper)}"
        texts.append(
            f"{'  ' * depth}{_NESTED if depth else ''}"
            f"{_key(_beneath(finer.key, found.grain))}: {finer.ratio} "
            f"{_percent(finer.value)} ({interval}) over {finer.orders:,} orders, "
            f"band {finer.band}"
        )
        texts += _finer_texts(finer, depth + 1)
    return texts


def _beneath(
    key: tuple[tuple[str, object], ...], coarse: tuple[str, ...]
) -> list[tuple[str, object]]:
    """The cells of a finer row's ``key`` that say more than its coarser row's: those
    after the coarser grain's columns where the key holds them all (a MID's card type,
    not its corporation and processor), else those it does not name."""
    columns = [c for c, _ in key]
    if coarse and all(c in columns for c in coarse):
        last = max(columns.index(c) for c in coarse)
        return list(key[last + 1 :])
    return [(c, v) for c, v in key if c not in coarse]


def _signed(report: str, moved: float | None) -> float | None:
    """A finding's cost (orders moved the bad way) as a change."""
    if moved is None:
        return None
    headline = HEADLINES.get(report)
    return -moved if headline is None or headline.higher_is_better else moved


def _item(found: findings.Finding, per_order: float | None) -> Item:
    impact = _signed(found.report, found.impact_orders)
    if found.impact_value is not None:
        value: float | None = -found.impact_value
    elif found.report == "approval" and per_order is not None and impact is not None:
        value = impact * per_order  # approvals lost at the window's revenue per approval
    else:
        value = None
    return Item(
        report=found.report,
        grain=found.grain,
        key=_key(found.key),
        ratio=found.ratio,
        value=found.value,
        lower=found.lower,
        upper=found.upper,
        orders=found.orders,
        band=found.band,
        status=found.status,
        since=found.since,
        impact_orders=impact,
        impact_value=value,
        finer=tuple(_finer_texts(found)),
        cells=tuple(v for _, v in found.key),
    )


def problems(
    db: Any,
    start: dt.date,
    end: dt.date,
    *,
    history_weeks: int = 4,
    per_order: float | None = None,
) -> list[Item]:
    """The problems of the window in every checked report: new ones, then persistent
    ones, each most costly first; ``per_order`` is the window's revenue per approval
    (see average_order_value) that values lost approvals."""
    from reports.tintora import Tintora

    read_table = Tintora(db).get
    found: list[findings.Finding] = []
    for report in CHECKED:
        found += findings.find_problems(
            db, report, start, end, history_weeks=history_weeks, read_table=read_table
        )
    items = [_item(f, per_order) for f in found]
    order = sorted(range(len(found)), key=lambda n: _rank(found[n], items[n]))
    found, items = [found[n] for n in order], [items[n] for n in order]
    # A row's other rates bad beside its headline one (approval per billing cycle) are
    # said on the headline's line, not as problems of their own.
    lines = {(i.report, i.key, i.status): n for n, i in enumerate(items) if _headline(i)}
    folded: dict[int, list[str]] = {}
    kept = []
    for finding, item in zip(found, items, strict=True):
        line = lines.get((item.report, item.key, item.status))
        if line is None or _headline(item):
            kept.append(item)
        else:
            interval = f"{_percent(finding.lower)}\u2013{_percent(finding.upper)}"
            folded.setdefault(line, []).append(
                f"also {finding.ratio} {_percent(finding.value)} ({interval}) over "
                f"{finding.orders:,} orders, band {finding.band}"
            )
    return [
        dataclasses.replace(i, finer=(*folded.get(items.index(i), ()), *i.finer))
        if items.index(i) in folded
        else i
        for i in kept
    ]


def _rank(found: findings.Finding, item: Item) -> tuple[bool, bool, bool, float, float]:
    """New before persistent, headline rates before the others, then what costs most:
    in dollars where the line has them (approvals and chargebacks weigh alike there),
    else in orders."""
    money = None if item.impact_value is None else abs(item.impact_value)
    return (
        found.status != "new",
        not _headline(found),
        money is None,
        -(money or 0.0),
        -found.impact_orders,
    )


def _headline(found: findings.Finding | Item) -> bool:
    """Whether ``found`` is of the rate its report's changes are weighed by."""
    headline = HEADLINES.get(found.report)
    return headline is not None and found.ratio == headline.ratio


def _compared(start: dt.date, end: dt.date, grain: tuple[str, ...]) -> ComparedRequest:
    asked = ReportRequest("approval", start=start, end=end, rollup=",".join(grain))
    return ComparedRequest.of(asked, "previous")


def explained(db: Any, start: dt.date, end: dt.date, items: list[Item]) -> list[Item]:
    """``items`` with the new approval problems' and the movers' changes against the
    window before split across card type (one split per grain)."""
    wanted = {item.grain for item in items if _explained(item)}
    splits: dict[tuple[str, ...], dict[tuple[Any, ...], Explanation]] = {}
    for grain in sorted(wanted):
        splits[grain] = explain_change(db, _compared(start, end, grain), (EXPLAIN["approval"],))
    shown = []
    for item in items:
        split = splits.get(item.grain, {}).get(item.cells) if _explained(item) else None
        shown.append(dataclasses.replace(item, explanation=split.text()) if split else item)
    return shown


def _explained(item: Item) -> bool:
    """Whether ``item`` says why it moved: a new problem or a mover of a report's
    headline rate (the one its comparison splits), at a grain the split's dimension
    does not name already."""
    headline = HEADLINES.get(item.report)
    return (
        item.report in EXPLAIN
        and headline is not None
        and item.ratio == headline.ratio
        and item.status in ("new", "mover")
        and EXPLAIN[item.report] not in item.grain
    )


def movers(
    db: Any,
    start: dt.date,
    end: dt.date,
    *,
    limit: int = MOVERS,
    per_order: float | None = None,
) -> list[Item]:
    """The MIDs whose approval moved most against the window before, ranked as a
    compared roll-up is by impact: told apart from noise first, losses before gains,
    each by the approvals moved."""
    compared = _compared(start, end, ("mid_number",))
    frames = [run_request(one, db) for one in (compared.now, compared.then)]
    joined = compared.joined(*frames)  # ranked by impact: a roll-up's default order
    found = []
    for row in _records(joined):
        impact = _number(row.get("impact approvals"))
        if row[WINDOWS_COLUMN] != BOTH or impact is None:
            continue
        evidence = row_evidence("approval", "approval%", row)
        lower, upper = evidence.interval if evidence and evidence.interval else (None, None)
        found.append(
            Item(
                report="approval",
                grain=("mid_number",),
                key=_key([("mid_number", row["mid_number"])]),
                ratio="approval%",
                value=_number(row["approval%"]),
                lower=lower,
                upper=upper,
                orders=int(row["order count"]),
                band=None,
                status="mover",
                impact_orders=impact,
                impact_value=impact * per_order if per_order else None,
                then=_number(row["approval% then"]),
                significance=row.get(SIGNIFICANCE),
                cells=(row["mid_number"],),
            )
        )
        if len(found) == limit:
            break
    return found


def _run(
    db: Any, report: str, start: dt.date, end: dt.date, rollup: tuple[str, ...] = ()
) -> list[dict[str, Any]]:
    checked = ReportRequest(
        report, start=start, end=end, rollup=",".join(rollup), counts=True
    ).check()
    frame = run_request(checked, db)
    return _records(frame)


def _records(frame: pd.DataFrame) -> list[dict[str, Any]]:
    """``frame``'s rows as plain dicts, a missing cell as None."""
    return [
        {str(name): None if _missing(value) else value for name, value in row.items()}
        for row in frame.astype(object).to_dict("records")
    ]


def _missing(value: object) -> bool:
    return value is None or (isinstance(value, float) and value != value)


def average_order_value(db: Any, start: dt.date, end: dt.date) -> float | None:
    """Revenue per approved order cycle in the window (mtd ``revenue_$`` over approval's
    approved cycles)."""
    approvals, revenue = _processor_totals(db, start, end)
    approved = sum(approvals.values())
    return sum(revenue.values()) / approved if approved else None


def _processor_totals(
    db: Any, start: dt.date, end: dt.date
) -> tuple[dict[str, float], dict[str, float]]:
    rows = _run(db, "approval", start, end, ("processor",))
    approvals = {}
    for row in rows:
        evidence = row_evidence("approval", "approval%", row)
        approved: float | None = (
            evidence.successes if evidence and evidence.successes is not None else None
        )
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


def health(db: Any, start: dt.date, end: dt.date) -> list[HealthLine]:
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


def _number(value: Any) -> float | None:
    try:
        number = float(value)
    except (TypeError, ValueError):
        return None
    return None if number != number else number


def _percent(value: object) -> str:
    number = _number(value)
    return "" if number is None else f"{number * 100:.2f}%"
