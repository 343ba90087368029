"""Running a checked request and shaping its result: the companion counts and the
roll-up where asked for, the ordering the query could not take, then the number of rows,
the totals and the columns asked for."""

from __future__ import annotations

from collections.abc import Callable, Mapping
from typing import TYPE_CHECKING

from ..evidence.denominators import blank_no_data, count_columns, with_counts
from ..shaping.rollup import rolled_up
from ..shaping.totals import labelled_totals, with_totals_row
from .ordering import order_result
from .refusals import Field, RequestError
from .report_call import Database
from .request import CheckedRequest
from .where import kept_rows

if TYPE_CHECKING:
    import pandas as pd

__all__ = [
    "companion_sql",
    "counted",
    "one_scan_sql",
    "ordered",
    "run_request",
    "shaped",
    "sql_with_companion",
]

#: The line before the statement that runs with the counts, where both are printed.
COMPANION_LABEL = "-- as it runs, with the denominators of the ratios added to its columns:"


def companion_sql(checked: CheckedRequest) -> str | None:
    """The companion count query ``checked`` runs beside the report's own (as the driver
    takes it: percent signs doubled), or None."""
    return checked.texts.companion if checked.counts else None


def one_scan_sql(checked: CheckedRequest) -> str | None:
    """The statement ``checked`` runs in place of its report's own when it counts: that
    text with the companion's counts added after its columns (as the driver takes it);
    None where it runs the report's own (a report that tries another text would need
    counts in each)."""
    return checked.texts.one_scan if checked.counts else None


def sql_with_companion(checked: CheckedRequest) -> str:
    """The report's query as the database receives it, then (labelled) the statement
    that runs in its place with the counts added, or the companion count query run beside
    it."""
    from .texts import shown_query_text

    text = shown_query_text(checked)  # with a retrying report's second text, labelled
    added = one_scan_sql(checked) or companion_sql(checked)
    if added is None:
        return text
    return f"{text}\n{COMPANION_LABEL}\n" + added.replace("%%", "%").rstrip() + "\n"


def counted(
    checked: CheckedRequest, frame: pd.DataFrame, read_sql: Callable[[str], pd.DataFrame]
) -> pd.DataFrame:
    """The report's own result ``frame`` with what ``checked`` adds to it before it is
    ordered: the companion's counts (run by ``read_sql``, a text to a data frame), and
    the roll-up."""
    text = companion_sql(checked)
    counts = count_columns(checked.report.name)
    if text is not None and not set(counts) <= {str(c) for c in frame.columns}:
        # Not counted by its own statement (see one_scan_sql): the companion's rows.
        frame = with_counts(frame, read_sql(text), checked.report_labels)
    if checked.rollup:
        try:
            frame = rolled_up(checked.report.name, frame, checked.report_labels, checked.rollup)
        except ValueError as exc:
            raise RequestError("rollup", Field("rollup"), f": {exc}") from None
    return frame


def ordered(checked: CheckedRequest, frame: pd.DataFrame) -> pd.DataFrame:
    """The report's result in the order the request asked for (or the report's own)."""
    if checked.result_ordering:
        return order_result(frame, checked.result_ordering)
    return frame


def run_request(checked: CheckedRequest, db: Database) -> pd.DataFrame:
    """The ordered result of ``checked`` on ``db`` (anything with ``engine``)."""
    import pandas as pd

    one_scan = one_scan_sql(checked)
    if one_scan is not None:  # as the report reads its own: pd.read_sql(qry, db.engine)
        frame = pd.read_sql(one_scan, db.engine)
    else:
        frame = checked.function(db, **checked.kwargs)
    frame = counted(checked, frame, lambda text: pd.read_sql(text, db.engine))
    return ordered(checked, frame)


def shaped(
    checked: CheckedRequest,
    frame: pd.DataFrame,
    totals_of: Callable[[pd.DataFrame], Mapping[str, object]] | None = None,
) -> tuple[pd.DataFrame, int]:
    """The rows that meet the request's conditions, the first of them asked for, their
    totals row where asked for (from every column of those rows; ``totals_of(rows)``
    gives them where the rows are not the report's own), the columns asked for (in their
    order), and how many leading columns of what is kept still name a row."""
    labels = checked.labels
    frame = kept_rows(frame, checked.where)
    if checked.limit is not None:
        frame = frame.head(checked.limit)
    if checked.totals and len(frame):
        totals = totals_of(frame) if totals_of is not None else None
        frame = with_totals_row(checked.report.name, frame, labels, totals=totals)
    plan = checked.plan
    if plan.blank_no_data:
        totals = frame.attrs.get("totals")
        frame = blank_no_data(checked.report.name, frame)
        frame.attrs["totals"] = totals
    names = list(plan.columns)
    hidden = [] if plan.with_counts or names else count_columns(checked.report.name)
    if any(name in frame.columns for name in hidden):
        totals = frame.attrs.get("totals")
        frame = frame.drop(columns=[name for name in hidden if name in frame.columns])
        frame.attrs["totals"] = totals
    if names:
        known = [str(column) for column in frame.columns]
        for name in names:
            if name not in known:
                from .request_columns import nearest_names

                nearest = nearest_names(name, known)
                notes = (f"did you mean {', '.join(nearest)}?",) if nearest else ()
                raise RequestError(
                    "columns",
                    Field("columns"),
                    f": no result column {name!r}",
                    notes=(*notes, f"columns: {', '.join(known)}"),
                )
        if len(set(names)) < len(names):
            raise RequestError("columns", Field("columns"), " names a column twice")
        leading = set(known[:labels])
        labels = next((i for i, name in enumerate(names) if name not in leading), len(names))
        totals = frame.attrs.get("totals")
        frame = frame[names]
        frame.attrs["totals"] = totals
    return labelled_totals(frame, labels)
