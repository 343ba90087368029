"""The orders behind a page's ratios: a page runs its report's companion count query, so
that it colors a ratio only where its band is certain (see core.evidence.intervals) and shows
a ratio with no orders behind it empty; the counts themselves are shown when the form
asks for them."""

from __future__ import annotations

from reports.core.evidence.bands import Palette
from reports.core.evidence.denominators import DENOMINATORS, count_columns
from reports.core.evidence.intervals import band_doubts
from reports.core.request.execution import sql_with_companion
from reports.core.shaping.changes import change_names
from reports.core.shaping.comparison import then_name
from reports.core.shaping.rollup import unrolled

__all__ = ["note_doubts", "shown_sql", "unrolled_columns", "without_counts"]


#: Why a ratio is uncolored where its orders were not counted.
NOT_COUNTED = "too many rows to count the orders behind each ratio: narrow the dates or filters"


def note_doubts(checked, frame, palette: Palette, counted: bool = True) -> None:
    """Say in ``palette`` which ratio cells of ``frame`` (in the order shown) have no
    certain band; every ratio with a denominator where the orders were not ``counted``."""
    report = checked.report.name
    if not counted:
        ratios = {d.ratio for d in DENOMINATORS.get(report, ())} & set(palette.bands)
        palette.doubts = {name: [NOT_COUNTED] * len(frame) for name in ratios}
        return
    palette.doubts = band_doubts(report, frame, palette.bands)
    if checked.compared:
        palette.doubts.update(band_doubts(report, frame, palette.bands, renamed=then_name))


def without_counts(checked, frame):
    """``frame`` without the count columns the page ran for its own use."""
    names = list(count_columns(checked.report.name))
    if checked.compared:
        names = [c for name in names for c in (name, then_name(name), *change_names(name))]
    return frame.drop(columns=[name for name in names if name in frame.columns])


def unrolled_columns(checked) -> list[str]:
    """The columns a roll-up of ``checked`` leaves empty, for a note on the page."""
    one = checked.now
    if not one.rollup:
        return []
    report = one.report
    return unrolled(report.name, report.known_result_columns()[report.label_columns :])


def shown_sql(checked) -> str:
    """The queries the page ran: the report's own, then the one that ran in its place
    with the counts added (or its companion count query)."""
    if checked.compared:
        return checked.with_evidence().sql
    return sql_with_companion(checked.with_evidence()).rstrip("\n")
