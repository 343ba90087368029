"""Why a compared row's rate changed: its change split across one more dimension (card
type, processor, gateway, BIN, affiliate) into a rate part and a mix part.

The split is the symmetric shift-share (Kitagawa) decomposition. A row's rate is the
orders-weighted mean of its values' rates, ``R = Σ wᵢ rᵢ`` (``wᵢ`` a value's share of
the row's orders); between the two windows

    ΔR = Σ w̄ᵢ Δrᵢ  +  Σ r̄ᵢ Δwᵢ
         rate part     mix part

with ``w̄ᵢ``, ``r̄ᵢ`` the means of the two windows' shares and rates. Each value's term
adds up exactly (w₁r₁ - w₀r₀ = w̄Δr + r̄Δw), so the parts sum to the change with no
remainder. A value found in one window only moved by mix alone: its rate counts as
unchanged.

The finer rows are the report's own: the same request grouped (or rolled up) one
dimension deeper, so every figure is one a report page can show.
"""

from __future__ import annotations

import dataclasses
from collections.abc import Callable, Sequence
from typing import TYPE_CHECKING, TypeAlias

from ..evidence.denominators import denominator_of, number_or_none, numerators
from ..request.execution import run_request
from ..request.inputs import read_names
from ..request.refusals import Field, RequestError
from ..request.request import CheckedRequest, ReportRequest, check_table_names, naming_columns
from .impact import HEADLINES
from .rollup import RollupKey

if TYPE_CHECKING:
    import pandas as pd

    from ..request.report_call import Database
    from .comparison import ComparedRequest

__all__ = [
    "EXPLANATION",
    "Explanation",
    "explain_change",
    "explained_requests",
    "read_explain",
    "with_explanations",
]

#: The column a comparison's rows carry their explanation in.
EXPLANATION = "explanation"

#: Names an analyst says for a column that a report calls otherwise.
ALIASES = {"card_type": "cc_type", "card": "cc_type", "mid": "mid_number"}

#: The naming cells of a compared row.
Key: TypeAlias = tuple[object, ...]
#: A window's finer values of one row: value -> (numerator, orders).
Window: TypeAlias = dict[object, tuple[float, float]]


@dataclasses.dataclass(frozen=True)
class Explanation:
    """A row's change of rate (a fraction: -0.507 is -50.7 points) and its two parts."""

    total: float
    rate_part: float
    mix_part: float
    #: (value, its rate part, its mix part), biggest first; a value of several
    #: dimensions is a tuple.
    contributors: list[tuple[object, float, float]]
    #: The naming cells of the row explained (its key in explain_change's answer).
    row: Key = ()

    def text(self, named: int = 2) -> str:
        """``MN700000 -50.7 pts: rate -49.1 (visa -21.0, master -19.8, …), mix -1.6``
        (the signs are written as minus signs)."""
        return f"{' / '.join(_value_text(cell) for cell in self.row)} {self.reason(named)}"

    def reason(self, named: int = 2) -> str:
        """The line without the row's name: ``-50.7 pts: rate -49.1 (…), mix -1.6``,
        naming the ``named`` values whose rates moved most."""
        # Values whose rate did not move (to a tenth of a point) explain nothing.
        moving = [c for c in self.contributors if abs(c[1]) >= 0.0005]
        parts = sorted(moving, key=lambda c: -abs(c[1]))
        shown = [f"{_value_text(value)} {_points(rate)}" for value, rate, _ in parts[:named]]
        if len(parts) > named:
            shown.append("…")
        listed = f" ({', '.join(shown)})" if shown else ""
        return (
            f"{_points(self.total)} pts: rate {_points(self.rate_part)}{listed}, "
            f"mix {_points(self.mix_part)}"
        )


def _points(fraction: float) -> str:
    text = f"{fraction * 100:+.1f}"
    return text.replace("-", "\u2212") if text not in ("+0.0", "-0.0") else "0.0"


def _value_text(value: object) -> str:
    if isinstance(value, tuple):
        return "/".join(_value_text(v) for v in value)
    return "(none)" if value is None else str(value)


def read_explain(text: str) -> tuple[str, ...]:
    """``DIMENSION[,…]`` as column names."""
    names = tuple(ALIASES.get(name.strip().lower(), name.strip()) for name in read_names(text))
    if not names:
        raise ValueError("name at least one column to explain a change by")
    if len(set(names)) < len(names):
        raise ValueError("a column is named twice")
    return names


def _row_keys(checked: CheckedRequest) -> tuple[RollupKey, ...]:
    if checked.rollup:
        return checked.rollup
    return tuple(RollupKey(name) for name in naming_columns(checked.report, checked.group_by))


def _filters(checked: CheckedRequest) -> list[tuple[str, str]]:
    found: list[tuple[str, str]] = []
    for column, value in checked.kwargs.get("filters", {}).items():
        values = value if isinstance(value, list) else [value]
        found += [(column, one) for one in values]
    return found


def explained_requests(
    compared: ComparedRequest, dimensions: Sequence[str]
) -> tuple[CheckedRequest, ...]:
    """The requests of the finer rows, now and then: each window's request rolled up by
    the compared rows' keys and ``dimensions`` (grouped by them too where the report's
    rows are not named by them already)."""
    now = compared.now
    report = now.report
    headline = HEADLINES.get(report.name)
    if headline is None or headline.ratio is None:
        raise RequestError("explain", f"the {report.name} report's changes are not of a rate")
    keys = _row_keys(now)
    taken = {key.column for key in keys}
    for name in dimensions:
        if name in taken:
            raise RequestError(
                "explain", Field("explain"), f": {name!r} already names the compared rows"
            )
    naming = naming_columns(report, now.group_by)
    group_by = list(now.group_by)
    for name in dimensions:
        if name not in naming:
            if not report.group_by:
                raise RequestError(
                    "explain",
                    Field("explain"),
                    f": the {report.name} report's rows are not split by {name!r} "
                    f"(they are by: {', '.join(naming)})",
                )
            group_by.append(name)
    rollup = (*keys, *(RollupKey(name) for name in dimensions))
    found: list[CheckedRequest] = []
    for checked in (now, compared.then):
        request = ReportRequest(
            report.name,
            start=checked.start,
            end=checked.end,
            group_by=tuple(group_by) if report.group_by else (),
            filters=_filters(checked),
            include_test_cards=bool(checked.kwargs.get("inc_test_cc", False)),
            rollup=rollup,
            counts=True,
            read_whole=True,
        )
        found.append(request.check())
    return tuple(found)


def _cells(
    report_name: str, frame: pd.DataFrame, keys: int, dimensions: int, ratio: str
) -> dict[Key, Window]:
    """Row key -> {value: (numerator, orders)} of a window's finer rows (their first
    ``keys`` columns name the compared row, the next ``dimensions`` the value)."""
    denominator = denominator_of(report_name, ratio)
    assert denominator is not None  # every headline rate has its orders
    tops = numerators(denominator, frame)
    bases = [number_or_none(v) for v in frame[denominator.denominator].tolist()]
    naming = frame.iloc[:, : keys + dimensions].astype(object)
    naming = naming.where(frame.iloc[:, : keys + dimensions].notna(), None)  # type: ignore[call-overload]
    cells: dict[Key, Window] = {}
    for index, row in enumerate(naming.itertuples(index=False, name=None)):
        top, base = tops[index], bases[index]
        if not base or top is None:
            continue  # no orders, or a rate without its numerator: nothing to weigh
        value = row[keys] if dimensions == 1 else tuple(row[keys:])
        cells.setdefault(tuple(row[:keys]), {})[value] = (top, base)
    return cells


def decomposed(row: Key, now: Window, then: Window) -> Explanation | None:
    """The change of ``row`` between ``then`` and ``now`` (value -> (numerator, orders)),
    split; None where a window has no orders."""
    orders_now = sum(n for _, n in now.values())
    orders_then = sum(n for _, n in then.values())
    if not orders_now or not orders_then:
        return None
    total = (
        sum(top for top, _ in now.values()) / orders_now
        - sum(top for top, _ in then.values()) / orders_then
    )
    contributors: list[tuple[object, float, float]] = []
    for value in [*now, *(v for v in then if v not in now)]:
        top1, n1 = now.get(value, (0.0, 0.0))
        top0, n0 = then.get(value, (0.0, 0.0))
        w1, w0 = n1 / orders_now, n0 / orders_then
        r1 = top1 / n1 if n1 else top0 / n0
        r0 = top0 / n0 if n0 else r1
        rate = (w1 + w0) / 2 * (r1 - r0)
        mix = (r1 + r0) / 2 * (w1 - w0)
        contributors.append((value, rate, mix))
    contributors.sort(key=lambda c: -abs(c[1] + c[2]))
    rate_part = sum(c[1] for c in contributors)
    mix_part = sum(c[2] for c in contributors)
    return Explanation(total, rate_part, mix_part, contributors, row=row)


def explain_change(
    db: Database,
    compared: ComparedRequest,
    dimensions: Sequence[str] | str,
    run: Callable[[CheckedRequest, Database], pd.DataFrame] = run_request,
) -> dict[Key, Explanation]:
    """Row key (the compared rows' naming cells) -> the explanation of its rate's change
    across ``dimensions`` (their values taken together where several); ``run(checked,
    db)`` gives a request's rows (a cache may stand between)."""
    if isinstance(dimensions, str):
        try:
            dimensions = read_explain(dimensions)
        except ValueError as exc:
            raise RequestError("explain", Field("explain"), f": {exc}") from None
    dimensions = tuple(ALIASES.get(name, name) for name in dimensions)
    now_request, then_request = explained_requests(compared, dimensions)
    # The columns added to the grouping reach the query's text: the report's table must
    # hold them (as every grouping is checked before its query).
    check_table_names(now_request, db.engine)
    ratio = HEADLINES[compared.now.report.name].ratio
    assert ratio is not None  # explained_requests refused a report without a rate
    keys = len(now_request.rollup) - len(dimensions)
    name = compared.now.report.name
    now = _cells(name, run(now_request, db), keys, len(dimensions), ratio)
    then = _cells(name, run(then_request, db), keys, len(dimensions), ratio)
    found: dict[Key, Explanation] = {}
    for row in [*now, *(k for k in then if k not in now)]:
        explanation = decomposed(row, now.get(row, {}), then.get(row, {}))
        if explanation is not None:
            found[row] = explanation
    return found


def with_explanations(
    frame: pd.DataFrame, labels: int, explanations: dict[Key, Explanation]
) -> pd.DataFrame:
    """The joined rows ``frame`` (its first ``labels`` columns name a row) with each
    row's explanation in the column ``explanation`` (NULL where it has none)."""
    cells = frame.iloc[:, :labels]
    naming = cells.astype(object).where(cells.notna(), None)  # type: ignore[call-overload]
    found: list[str | None] = []
    for row in naming.itertuples(index=False, name=None):
        explanation = explanations.get(tuple(row))
        found.append(None if explanation is None else explanation.reason())
    # A column of texts and NULLs, which the stubs' assign does not take.
    return frame.assign(**{EXPLANATION: found})  # type: ignore[arg-type]
