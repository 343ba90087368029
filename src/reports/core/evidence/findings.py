"""Problems found in a report's ratios: each once, at the coarsest grain whose orders
prove it, with the finer rows that carry it beneath, whether it is new this window or
has persisted over the weeks before it, and what it costs.

A report is read once for its window (and once per week of its history) with the
companion counts; its coarser grains are its own rows rolled up (see rollup), so every
figure of a finding is one a report page shows with ``--rollup``.

    problems = find_problems(db, "approval", date(2026, 11, 2), date(2026, 11, 8))
"""

from __future__ import annotations

import dataclasses
import datetime as dt
from collections.abc import Callable, Sequence
from typing import TYPE_CHECKING, TypeAlias

from ..shaping.rollup import RollupKey, rolled_up
from .denominators import DENOMINATORS, number_or_none, numerators
from .history import Pooled, Verdict, persistent_since, pooled, severity_of, verdict
from .history import history_weeks as weeks_before
from .intervals import DEFAULT_CONFIDENCE
from .thresholds import Marked, Thresholds, is_ratio_column, read_thresholds

if TYPE_CHECKING:
    import pandas as pd

    from ..request.report_call import Database
    from ..request.request import CheckedRequest
    from .bands import Cell, ReadTable

__all__ = ["COARSER_GRAINS", "STRONG_CONFIDENCE", "Finding", "find_problems"]

#: Per report, the grains coarser than its rows that an analyst acts on, finest first.
COARSER_GRAINS: dict[str, tuple[tuple[str, ...], ...]] = {
    "approval": (("mid_number",), ("processor",)),
    "bin": (("bin",),),
    "affid": (("affid",),),
}
#: The (revenue, orders) count columns whose ratio is a report's average order value.
ORDER_VALUE: dict[str, tuple[str, str]] = {
    "bin": ("approved revenue $", "approved orders"),
    "affid": ("revenue $", "approved orders"),
}
#: A flag whose interval at this level leaves the bad bands is weak evidence: a history
#: in good bands then outweighs it.
STRONG_CONFIDENCE = 0.999

#: A row's values in the naming columns of a grain (NULL as None).
Key: TypeAlias = tuple[object, ...]
Week: TypeAlias = tuple[dt.date, dt.date]
#: Per ratio, per key: the pooled evidence of the window.
Evidence: TypeAlias = dict[str, dict[Key, Pooled]]
#: Per (finer, coarser) pair of grain indexes: the (fine key, coarse key) pairs.
Nesting: TypeAlias = dict[tuple[int, int], set[tuple[Key, Key]]]


@dataclasses.dataclass(frozen=True)
class Finding:
    report: str
    grain: tuple[str, ...]
    key: tuple[tuple[str, object], ...]
    #: The result column, e.g. "approval%".
    ratio: str
    #: The rate now and its Wilson interval (fractions).
    value: float
    lower: float
    upper: float
    #: The denominator now.
    orders: int
    #: The band of ``value``, as the color table names it.
    band: str
    #: "new" or "persistent".
    status: str
    since: dt.date | None
    #: The orders the problem moved against its reference rate, and their value.
    impact_orders: float
    impact_value: float | None
    finer: tuple[Finding, ...] = ()


@dataclasses.dataclass(frozen=True)
class _Grain:
    columns: tuple[str, ...]
    #: key -> Pooled evidence now, per ratio.
    now: Evidence
    #: key -> [(week, Pooled)], per ratio.
    weeks: dict[str, dict[Key, list[tuple[Week, Pooled]]]]


def _evidence(
    report: str, frame: pd.DataFrame, columns: tuple[str, ...], ratios: list[str]
) -> Evidence:
    """Per ratio, per key of ``columns``: the Pooled evidence of ``frame``'s rows."""
    names = {str(c) for c in frame.columns}
    found: Evidence = {}
    rows = frame[list(columns)].astype(object).itertuples(index=False, name=None)
    keys: list[Key] = [tuple(_plain(v) for v in key) for key in rows]
    for denominator in DENOMINATORS.get(report, ()):
        if denominator.ratio not in ratios or denominator.denominator not in names:
            continue
        tops = numerators(denominator, frame)
        bases = [number_or_none(v) for v in frame[denominator.denominator].tolist()]
        into = found.setdefault(denominator.ratio, {})
        for key, top, base in zip(keys, tops, bases, strict=True):
            if top is None or base is None:
                continue
            into[key] = into.get(key, Pooled()) + Pooled(float(top), float(base))
    return found


def _missing(value: object) -> bool:
    return value is None or (isinstance(value, float) and value != value)


def _plain(value: Cell) -> object:
    """A key's value as a plain Python one (NULL as None), as JSON and SQL take it."""
    if _missing(value):
        return None
    return value.item() if hasattr(value, "item") else value


def _at_grain(
    report: str, frame: pd.DataFrame, labels: int, columns: tuple[str, ...]
) -> pd.DataFrame:
    naming = [str(c) for c in frame.columns[:labels]]
    if list(columns) == naming:
        return frame
    return rolled_up(report, frame, labels, [RollupKey(c) for c in columns])


def _order_value(report: str, frame: pd.DataFrame) -> float | None:
    """The window's average order value: its revenue over its approved orders."""
    if report not in ORDER_VALUE or not all(c in frame.columns for c in ORDER_VALUE[report]):
        return None
    revenue, orders = (frame[c].map(number_or_none).dropna().sum() for c in ORDER_VALUE[report])
    return float(revenue) / float(orders) if orders else None


def _better_up(marked: Marked, band: str) -> bool:
    """Whether a higher rate is better than ``band`` (approval) or worse (chargebacks)."""
    upper = next(high for _, high, name in marked.bands if name == band)
    return any(marked.severity.get(name) != "bad" and low >= upper for low, _, name in marked.bands)


def _edge(marked: Marked, band: str) -> float:
    """The bound of ``band`` toward the better bands."""
    lower, upper = next((low, high) for low, high, name in marked.bands if name == band)
    return upper if _better_up(marked, band) else lower


@dataclasses.dataclass
class _Judge:
    report: str
    thresholds: Thresholds
    confidence: float
    min_volume: int | None
    order_value: float | None

    def verdict(self, ratio: str, evidence: Pooled, confidence: float | None = None) -> Verdict:
        marked = self.thresholds.columns[ratio]
        return verdict(marked, evidence, confidence or self.confidence, self.min_volume)

    def judged(self, grain: _Grain, ratio: str, key: Key, *, raised_only: bool) -> Finding | None:
        """The finding of ``key`` at ``grain`` (without its finer rows): where its orders
        prove a problem, or (``raised_only`` False) where its rate lies in a bad band by
        value; else None."""
        marked = self.thresholds.columns[ratio]
        now = grain.now.get(ratio, {}).get(key)
        if now is None or now.orders <= 0:
            return None
        found = self.verdict(ratio, now)
        band = found.band
        if band is None or marked.severity.get(band) != "bad":
            return None
        weeks = grain.weeks.get(ratio, {}).get(key, [])
        since = persistent_since(marked, weeks, self.confidence, self.min_volume)
        history = pooled([part for _, part in weeks])
        raised = found.certain == "bad" and not self.contradicted(grain, ratio, key)
        if not raised and since is not None:
            recent = pooled([part for (first, _), part in weeks if first >= since])
            raised = self.verdict(ratio, recent + now).certain == "bad"
        if raised_only and not raised:
            return None
        return self._finding(grain, ratio, key, now, found, band, since, history)

    def contradicted(self, grain: _Grain, ratio: str, key: Key) -> bool:
        """Whether ``key``'s rate now is flagged, on weak evidence, against a history
        whose pooled orders lie wholly in bands not marked bad."""
        now = grain.now.get(ratio, {}).get(key)
        weeks = grain.weeks.get(ratio, {}).get(key, [])
        history = pooled([part for _, part in weeks])
        if now is None or not history.orders or self.verdict(ratio, now).certain != "bad":
            return False  # no flag to contradict
        weak = self.verdict(ratio, now, STRONG_CONFIDENCE).certain != "bad"
        return weak and self.verdict(ratio, history).sound

    def _finding(
        self,
        grain: _Grain,
        ratio: str,
        key: Key,
        now: Pooled,
        found: Verdict,
        band: str,
        since: dt.date | None,
        history: Pooled,
    ) -> Finding:
        marked = self.thresholds.columns[ratio]
        rate = now.rate
        assert rate is not None and found.interval is not None  # judged has orders
        reference = _edge(marked, band)
        up = _better_up(marked, band)
        if since is None and history.rate is not None:
            # A new problem costs what the weeks before it would have done.
            before = history.rate
            if (before > rate) if up else (before < rate):
                reference = before
        moved = (reference - rate if up else rate - reference) * now.orders
        value = None if self.order_value is None else moved * self.order_value
        low, high = found.interval
        return Finding(
            self.report, grain.columns, tuple(zip(grain.columns, key, strict=True)), ratio,
            rate, low, high, int(now.orders), band,
            "persistent" if since is not None else "new", since, moved, value,
        )  # fmt: skip


def _impact(finding: Finding) -> float:
    return finding.impact_orders


def find_problems(
    db: Database,
    report: str,
    start: dt.date | None = None,
    end: dt.date | None = None,
    *,
    history_weeks: int = 4,
    confidence: float = DEFAULT_CONFIDENCE,
    min_volume: int | None = None,
    read_table: ReadTable | None = None,
    run: Callable[[CheckedRequest], pd.DataFrame] | None = None,
    where: Sequence[str] | None = None,
) -> list[Finding]:
    """The problems in ``report``'s band-judged rates over ``start``..``end`` (a report
    without dates takes neither, and has no history), biggest impact first.
    ``read_table(name, key)`` reads a color table (default: ``Tintora(db).get``);
    ``run(checked)`` runs a checked request (default: ``run_request`` on ``db``);
    ``where`` keeps the report's rows that meet its conditions (as a report's
    ``--where``) in the window and in every week, before they are rolled up."""
    from ..request.execution import run_request
    from ..request.request import ReportRequest
    from ..request.where import kept_rows

    if read_table is None:
        from reports.tintora import Tintora

        read_table = Tintora(db).get

    def run_one(checked: CheckedRequest) -> pd.DataFrame:
        return run(checked) if run is not None else run_request(checked, db)

    def read_window(
        first: dt.date | None, last: dt.date | None
    ) -> tuple[CheckedRequest, pd.DataFrame]:
        asked = ReportRequest(report, start=first, end=last, where=where or (), counts=True)
        checked = asked.check()
        return checked, kept_rows(run_one(checked), checked.where)

    checked, frame = read_window(start, end)
    labels = checked.report_labels
    measures = [str(c) for c in frame.columns[labels:]]
    thresholds = read_thresholds(read_table, measures, report, confidence, min_volume)
    ratios = [c for c, marked in thresholds.columns.items() if marked.bands and is_ratio_column(c)]
    naming = tuple(str(c) for c in frame.columns[:labels])
    grains = [naming, *(g for g in COARSER_GRAINS.get(report, ()) if g != naming)]
    grains = [g for g in grains if all(c in naming for c in g)]
    dated = checked.report.dates and history_weeks > 0
    weeks = weeks_before(checked.start, history_weeks) if dated else []
    week_frames = [read_window(first, last)[1] for first, last in weeks]
    built: list[_Grain] = []
    for columns in grains:
        now = _evidence(report, _at_grain(report, frame, labels, columns), columns, ratios)
        history: dict[str, dict[Key, list[tuple[Week, Pooled]]]] = {}
        for week, week_frame in zip(weeks, week_frames, strict=True):
            table = _at_grain(report, week_frame, labels, columns)
            for ratio, by_key in _evidence(report, table, columns, ratios).items():
                into = history.setdefault(ratio, {})
                for key in now.get(ratio, {}):
                    into.setdefault(key, []).append((week, by_key.get(key, Pooled())))
        built.append(_Grain(columns, now, history))
    judge = _Judge(report, thresholds, confidence, min_volume, _order_value(report, frame))
    under = _nesting(frame, naming, grains)
    found: list[Finding] = []
    for ratio in ratios:
        found += _coarsest(judge, built, under, ratio)
    return sorted(found, key=_impact, reverse=True)


def _nesting(
    frame: pd.DataFrame, naming: tuple[str, ...], grains: list[tuple[str, ...]]
) -> Nesting:
    """Per (finer, coarser) pair of grain indexes: the set of (fine key, coarse key)
    that some row of the report's own result holds together."""
    tuples = frame[list(naming)].astype(object).itertuples(index=False, name=None)
    rows = [dict(zip(naming, map(_plain, row), strict=True)) for row in tuples]
    pairs: Nesting = {}
    for fine in range(len(grains)):
        for coarse in range(fine + 1, len(grains)):
            pairs[fine, coarse] = {
                (tuple(r[c] for c in grains[fine]), tuple(r[c] for c in grains[coarse]))
                for r in rows
            }
    return pairs


def _coarsest(judge: _Judge, grains: list[_Grain], under: Nesting, ratio: str) -> list[Finding]:
    """The problems of ``ratio`` at every grain, each at the coarsest one that proves it:
    one proven at a finer grain under a coarser problem is listed beneath it."""
    raised: list[tuple[int, Key, Finding]] = []
    # Coarser rows whose history outweighs a weak week: the rows beneath them, with
    # fewer orders behind their own history, are not raised either.
    contradicted: list[tuple[int, Key, None]] = []
    for index in range(len(grains) - 1, -1, -1):
        for key in grains[index].now.get(ratio, {}):
            covered = any(
                (key, coarse_key) in under[index, coarse]
                for coarse, coarse_key, _ in [*raised, *contradicted]
                if coarse > index
            )
            if covered:
                continue
            if judge.contradicted(grains[index], ratio, key):
                contradicted.append((index, key, None))
                continue
            finding = judge.judged(grains[index], ratio, key, raised_only=True)
            if (
                finding is not None
                and index
                and _one_row_carries(judge, grains[index - 1], under[index - 1, index], ratio, key)
            ):
                continue  # that row's problem, found at its own grain
            if finding is not None:
                raised.append((index, key, finding))
    return [_with_finer(judge, grains, under, ratio, i, k, f) for i, k, f in raised]


def _with_finer(
    judge: _Judge,
    grains: list[_Grain],
    under: Nesting,
    ratio: str,
    index: int,
    key: Key,
    finding: Finding,
) -> Finding:
    """``finding`` with the rows of the next finer grain under it whose rates lie in a bad
    band, each with its own finer rows, biggest impact first."""
    if index == 0:
        return finding
    finer: list[Finding] = []
    for fine_key in grains[index - 1].now.get(ratio, {}):
        if (fine_key, key) not in under[index - 1, index]:
            continue
        found = judge.judged(grains[index - 1], ratio, fine_key, raised_only=False)
        if found is not None:
            finer.append(_with_finer(judge, grains, under, ratio, index - 1, fine_key, found))
    return dataclasses.replace(finding, finer=tuple(sorted(finer, key=_impact, reverse=True)))


def _one_row_carries(
    judge: _Judge, finer: _Grain, pairs: set[tuple[Key, Key]], ratio: str, key: Key
) -> bool:
    """Whether the problem of ``key`` rests on one of its several finer rows: without
    the row that pulls its rate furthest into the bad bands, the others' pooled rate is
    in a better band (a processor is not bad because one of its MIDs is)."""
    marked = judge.thresholds.columns[ratio]
    rows = [
        part
        for fine_key, part in finer.now.get(ratio, {}).items()
        if (fine_key, key) in pairs and part.orders > 0
    ]
    if len(rows) < 2:
        return False  # the coarser key is that one row: the coarser grain names it
    total = pooled(rows)
    band = marked.find(total.rate)
    up = band is not None and _better_up(marked, band)

    def rest_rate(part: Pooled) -> float:
        rest = Pooled(total.successes - part.successes, total.orders - part.orders)
        return rest.rate if rest.rate is not None else (1.0 if up else 0.0)

    worst = max(rows, key=rest_rate) if up else min(rows, key=rest_rate)
    rest = Pooled(total.successes - worst.successes, total.orders - worst.orders)
    return severity_of(marked, rest.rate) != "bad"
