"""Two windows of one report side by side: the window asked for ("now") and another one
("then"), their rows joined on the columns that name a row.

Each measure becomes its value now (the report's own name), its value then (``NAME
then``) and its changes (see changes: ``Δ approval%`` in points, ``Δ revenue_$`` in
dollars, ``Δ% revenue`` relative, its sign the amount's own direction). A row found in
one window only is kept, marked in the column ``windows``; the totals row totals each
window from its own rows (see comparison_totals).

    compared = ComparedRequest.of(ReportRequest("affid", period="last_7_days"), "previous")
    frame = compared.joined(run_request(compared.now, db), run_request(compared.then, db))
    frame, labels = compared.shaped(frame)
"""

from __future__ import annotations

import calendar
import dataclasses
import datetime as dt
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any, ClassVar, Literal, cast

from ..evidence.denominators import DENOMINATORS, count_columns
from ..request.execution import shaped
from ..request.inputs import host_today, read_date, read_names
from ..request.ordering import Ordering, read_orderings, refuse_unknown
from ..request.refusals import Field, RequestError
from ..request.request import CheckedRequest, ReportRequest, report_named
from .changes import (
    BOTH,
    NOW_ONLY,
    THEN_ONLY,
    WINDOWS_COLUMN,
    change_name,
    change_names,
    changes,
    then_name,
)
from .comparison_totals import compared_totals
from .impact import IMPACT, impact_columns, ordered_by_impact, with_impact

if TYPE_CHECKING:
    import pandas as pd

    from ..request.catalog import Report
    from ..request.where import Condition

__all__ = [
    "COMPARE_NAMES",
    "ComparedRequest",
    "change_name",
    "read_compare",
    "running_note",
    "then_name",
    "then_window",
    "totals_of",
]

#: The named ways to choose the other window; START:END gives it outright.
COMPARE_NAMES = ("previous", "year")


def read_compare(text: str) -> str | tuple[dt.date, dt.date]:
    """``previous``, ``year`` or START:END (both days included)."""
    name = text.strip().lower()
    if name in COMPARE_NAMES:
        return name
    first, colon, last = text.partition(":")
    if not colon:
        raise ValueError(f"expected previous, year or START:END, got {text!r}")
    start, end = read_date(first), read_date(last)
    if start > end:
        raise ValueError(f"the window {text!r} starts after it ends")
    return start, end


def _year_before(day: dt.date) -> dt.date:
    try:
        return day.replace(year=day.year - 1)
    except ValueError:  # 29 February
        return day.replace(year=day.year - 1, day=28)


def _whole_months(start: dt.date, end: dt.date) -> int:
    """How many calendar months ``start``..``end`` covers where it is whole months from
    a 1st to a month's last day (``last_month``, a quarter); 0 where it is not."""
    if start.day != 1 or end.day != calendar.monthrange(end.year, end.month)[1]:
        return 0
    return (end.year - start.year) * 12 + end.month - start.month + 1


def _months_before(first: dt.date, months: int) -> dt.date:
    """The 1st of the month ``months`` before the month of ``first``."""
    index = first.year * 12 + first.month - 1 - months
    if index < 12:
        raise ValueError("the months before reach before year 1")
    return dt.date(index // 12, index % 12 + 1, 1)


def then_window(
    compare: str | tuple[dt.date, dt.date], start: dt.date, end: dt.date
) -> tuple[dt.date, dt.date]:
    """The window compared with ``start``..``end``: ``previous`` is as many whole calendar
    months just before where the window is whole months (March with February whole),
    else as many days just before."""
    if isinstance(compare, tuple):
        return compare
    if compare == "previous":
        months = _whole_months(start, end)
        if months:
            return _months_before(start, months), start - dt.timedelta(days=1)
        length = end - start + dt.timedelta(days=1)
        try:
            return start - length, start - dt.timedelta(days=1)
        except OverflowError:
            raise ValueError("the days before reach before year 1") from None
    if start.year <= 1:
        raise ValueError("there is no year before year 1")
    return _year_before(start), _year_before(end)


def running_note(
    now: tuple[dt.date, dt.date], then: tuple[dt.date, dt.date], today: dt.date
) -> str:
    """What a front end says where one window holds today, a day still running, and the
    other only whole days (``today --compare previous``); "" where both are alike."""
    now_running, then_running = now[1] >= today, then[1] >= today
    if now_running == then_running:
        return ""
    running, whole = (now, then) if now_running else (then, now)
    return (
        f"{running[0]} to {running[1]} includes today, a day still running, and is "
        f"compared with {whole[0]} to {whole[1]}, whole days: its counts and amounts miss "
        "the rest of today"
    )


def compared_columns(labels: Sequence[str], measures: Sequence[str]) -> list[str]:
    """The columns of a comparison, in order."""
    columns = [*labels, WINDOWS_COLUMN]
    for name in measures:
        columns += [name, then_name(name), *change_names(name)]
    return columns


def _quoted(items: list[str], names: list[str]) -> list[str]:
    """Ordering items with a comparison's column name (which holds a space: "Δ gm %")
    double-quoted where it was typed bare, so that ``--order-by "Δ gm %"`` works."""
    quoted = []
    for item in items:
        text = item.strip()
        minus = text.startswith("-")
        body = text[1:].strip() if minus else text
        name, _, direction = body.rpartition(" ")
        if direction.lower() not in ("asc", "desc") or name.strip() not in names:
            name, direction = body, ""
        if name.strip() in names and not name.startswith('"'):
            name = '"' + name.strip().replace('"', '""') + '"'
            text = f"{'-' if minus else ''}{name}{' ' + direction if direction else ''}"
        quoted.append(text)
    return quoted


def _listed(value: Sequence[str] | str) -> list[str]:
    if isinstance(value, str):
        return read_names(value) if value.strip() else []
    return list(value)


@dataclasses.dataclass(frozen=True)
class ComparedRequest:
    """A request checked for two windows; ordering, conditions, columns and the row limit
    apply to the joined rows."""

    now: CheckedRequest
    then: CheckedRequest
    orderings: list[Ordering]
    columns: tuple[str, ...]
    limit: int | None
    #: Conditions on the joined rows ("Δ approval% < -5").
    where: tuple[Condition, ...] = ()
    #: What every front end says beside the comparison ("" for nothing): see running_note.
    note: str = ""

    @classmethod
    def of(
        cls,
        request: ReportRequest,
        compare: str | tuple[dt.date, dt.date],
        today: dt.date | None = None,
    ) -> ComparedRequest:
        """Both windows of ``request`` checked; ``compare`` as read_compare reads it (or
        its text); ``today`` decides which day is still running (by default the day the
        periods are read on)."""
        report = report_named(request.report)
        if not report.dates:
            raise RequestError(
                "compare", f"the {report.name} report does not depend on dates: nothing to compare"
            )
        if isinstance(compare, str):
            try:
                compare = read_compare(compare)
            except ValueError as exc:
                raise RequestError("compare", Field("compare"), f": {exc}") from None
        try:
            order_items = _listed(request.order_by)
            columns = tuple(_listed(request.columns))
        except ValueError as exc:
            raise RequestError("order_by", Field("order_by"), f": {exc}") from None
        group = [name.strip('"') for name in report.group_by]
        measures = [*report.known_result_columns(), *count_columns(report.name)]
        added = impact_columns(report.name)
        orderings = read_orderings(_quoted(order_items, [*compared_columns([], measures), *added]))
        conditions = request.conditions()
        base = dataclasses.replace(
            request,
            order_by=(),
            columns=(),
            limit=None,
            where=(),
            min_volume=None,
            read_whole=True,
            # The orders behind each rate weigh its change (see impact), whatever is shown.
            counts=True,
        )
        now = base.check()
        if request.limit is not None and request.limit < 1:
            raise RequestError(
                "limit",
                Field("limit"),
                f": expected a positive whole number, got {request.limit!r}",
            )
        try:
            start, end = then_window(compare, now.start, now.end)
        except ValueError as exc:
            raise RequestError("compare", Field("compare"), f": {exc}") from None
        then = dataclasses.replace(base, start=start, end=end, period=None).check()
        group = [name.strip('"') for name in now.group_by]
        measures = [c for c in measures if c not in group]
        known = [*compared_columns(group, measures), *added, *([IMPACT] if added else [])]
        refuse_unknown(orderings, known, report)
        if not orderings and now.rollup and added:
            # Rolled-up rows are what an analyst acts on: what costs most first.
            orderings = [Ordering(IMPACT, False)]
        note = running_note((now.start, now.end), (then.start, then.end), today or host_today())
        return cls(now, then, orderings, columns, request.limit, conditions, note)

    compared: ClassVar[Literal[True]] = True

    @property
    def windows(self) -> tuple[CheckedRequest, CheckedRequest]:
        """Each window the request reads: now, then."""
        return (self.now, self.then)

    def with_evidence(self, blank: bool = True) -> ComparedRequest:
        """Both windows run with the orders behind their ratios (see
        CheckedRequest.with_evidence)."""
        return dataclasses.replace(
            self, now=self.now.with_evidence(blank), then=self.then.with_evidence(blank)
        )

    # As a CheckedRequest names them, for the front ends: those of the window asked for.
    @property
    def report(self) -> Report:
        return self.now.report

    @property
    def start(self) -> dt.date:
        return self.now.start

    @property
    def end(self) -> dt.date:
        return self.now.end

    @property
    def read_whole(self) -> bool:
        return self.now.read_whole

    @property
    def group_by(self) -> list[str]:
        return self.now.group_by

    @property
    def labels(self) -> int:
        return self.now.labels

    @property
    def sql(self) -> str:
        """Both queries, now first, each followed by its companion count query."""
        from ..request.execution import sql_with_companion

        texts = [sql_with_companion(checked).rstrip() for checked in (self.now, self.then)]
        return "\n\n".join(texts) + "\n"

    def joined(self, now_frame: pd.DataFrame, then_frame: pd.DataFrame) -> pd.DataFrame:
        """The rows of both windows joined on their naming columns, in the order of the
        rows now (then rows found then only, in their order), then ordered as asked."""
        import numpy as np
        import pandas as pd

        labels = [str(c) for c in now_frame.columns[: self.now.labels]]
        measures = [str(c) for c in now_frame.columns[self.now.labels :]]
        now_keyed = now_frame.assign(_now=np.arange(len(now_frame)))
        then_keyed = then_frame.assign(_then=np.arange(len(then_frame)))
        # Equal naming cells must match also where NULL: merge on a text of the keys.
        now_keyed["_key"] = _row_keys(now_frame, labels)
        then_keyed["_key"] = _row_keys(then_frame, labels)
        merged = now_keyed.merge(
            then_keyed.drop(columns=labels),
            on="_key",
            how="outer",
            suffixes=("", " then"),
            indicator=True,
            sort=False,
        )
        only_then = merged["_merge"] == "right_only"
        if only_then.any():
            # The naming cells of a row found then only come from the then window.
            names = then_keyed.drop_duplicates("_key").set_index("_key")[labels]
            for column in labels:
                merged.loc[only_then, column] = merged.loc[only_then, "_key"].map(names[column])
        merged[WINDOWS_COLUMN] = merged["_merge"].map(
            {"both": BOTH, "left_only": NOW_ONLY, "right_only": THEN_ONLY}
        )
        merged = merged.sort_values(["_now", "_then"], na_position="last", kind="stable")
        result = merged[[*labels, WINDOWS_COLUMN]].reset_index(drop=True)
        values = merged.reset_index(drop=True)
        columns: dict[
            str, pd.Series[Any]
        ] = {}  # added at once: a column at a time fragments the frame
        for name in measures:
            now_values = values[name]
            then_values = values[then_name(name)]
            columns[name] = _as_source(now_values, now_frame[name])
            columns[then_name(name)] = _as_source(then_values, then_frame[name])
            columns.update(changes(name, now_values, then_values))
        if columns:
            result = pd.concat([result, pd.DataFrame(columns, index=result.index)], axis=1)
        result = with_impact(self.now.report.name, result)
        if self.orderings:
            result = ordered_by_impact(self.now.report.name, result, self.orderings)
        return result

    def totals(self, frame: pd.DataFrame) -> dict[str, object]:
        """Column -> total of the joined rows ``frame``: each window's own, and their
        changes."""
        return compared_totals(
            self.now.report.name, frame, self.now.labels, blank=self.now.plan.blank_no_data
        )

    def shaped(self, frame: pd.DataFrame) -> tuple[pd.DataFrame, int]:
        """The columns and number of rows asked for, and how many leading columns name
        a row."""
        report = self.now.report.name
        if self.now.plan.blank_no_data:
            frame = blank_compared(report, frame)
        asked = dataclasses.replace(
            self.now,
            limit=self.limit,
            where=self.where,
            plan=dataclasses.replace(self.now.plan, columns=self.columns, blank_no_data=False),
        )
        frame, labels = shaped(asked, frame, totals_of=self.totals)
        if not self.now.plan.with_counts and not self.columns:
            # The counts, kept until the totals were made from them.
            counts = count_columns(report)
            hidden = [c for name in counts for c in (then_name(name), *change_names(name))]
            totals = frame.attrs.get("totals")
            frame = frame.drop(columns=[c for c in hidden if c in frame.columns])
            frame.attrs["totals"] = totals
        return frame, labels


def totals_of(checked: CheckedRequest | ComparedRequest, frame: pd.DataFrame) -> dict[str, object]:
    """Column -> total of ``frame``, the result of ``checked`` (a CheckedRequest or a
    ComparedRequest)."""
    from .totals import result_totals

    if isinstance(checked, ComparedRequest):
        return checked.totals(frame)
    return result_totals(checked.report.name, frame, checked.labels)


def blank_compared(report_name: str, frame: pd.DataFrame) -> pd.DataFrame:
    """A comparison with each ratio that has nothing behind it made NULL: now where the
    denominator now is 0, then where it was 0 then, and its change where either is."""
    names = {str(c) for c in frame.columns}
    result = frame
    for denominator in DENOMINATORS.get(report_name, ()):
        ratio, base = denominator.ratio, denominator.denominator
        for ratio_column, base_column in ((ratio, base), (then_name(ratio), then_name(base))):
            if ratio_column not in names or base_column not in names:
                continue
            empty = (frame[base_column] == 0).fillna(False).to_numpy(dtype=bool)
            if empty.any():
                result = result.astype(object) if result is frame else result
                result.loc[empty, ratio_column] = None
                if change_name(ratio) in names:
                    result.loc[empty, change_name(ratio)] = None
    return result


def _as_source(values: pd.Series[Any], source: pd.Series[Any]) -> pd.Series[Any]:
    """Whole numbers stay whole where the join left a row without them (pandas would
    make the column float to hold the gap)."""
    import pandas as pd

    if pd.api.types.is_integer_dtype(source.dtype) and not pd.api.types.is_bool_dtype(source.dtype):
        return values.astype("Int64")
    return values


def _row_keys(frame: pd.DataFrame, labels: list[str]) -> pd.Index[str] | pd.Series[str]:
    if not labels:
        return frame.index.map(lambda _: "")
    # pandas-stubs take no None for the cells replaced; pandas puts None in object columns.
    plain = frame[labels].astype(object).where(frame[labels].notna(), None)  # type: ignore[call-overload]
    return cast("pd.Series[str]", plain.apply(lambda row: repr(tuple(row)), axis=1))
