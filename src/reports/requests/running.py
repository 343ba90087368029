"""Running a checked request and shaping its result: the ordering the query could not
take, then the number of rows, the totals and the columns asked for."""

from __future__ import annotations

from .errors import Field, RequestError
from .ordering import order_result
from .request import CheckedRequest
from .totals import with_totals_row
from .where import kept_rows

__all__ = ["ordered", "run_request", "shaped"]


def ordered(checked: CheckedRequest, frame):
    """The report's result in the order the request asked for (or the report's own)."""
    if checked.result_ordering:
        return order_result(frame, checked.result_ordering)
    return frame


def run_request(checked: CheckedRequest, db):
    """The ordered result of ``checked`` on ``db`` (anything with ``engine``)."""
    return ordered(checked, checked.function(db, **checked.kwargs))


def shaped(checked: CheckedRequest, frame):
    """The rows that meet the request's conditions, the first of them asked for, their
    totals row where asked for (from every column of those rows), the columns asked for
    (in their order), and how many leading columns of what is kept still name a row."""
    labels = checked.labels
    frame = kept_rows(frame, checked.where)
    if checked.limit is not None:
        frame = frame.head(checked.limit)
    if checked.totals and len(frame):
        frame = with_totals_row(checked.report.name, frame, labels)
    names = list(checked.columns)
    if names:
        known = [str(column) for column in frame.columns]
        for name in names:
            if name not in known:
                from .columns import nearest_names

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
        frame = frame[names]
    return frame, labels
