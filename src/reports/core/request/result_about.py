"""What a report's result is, in (label, value) lines: the report, its window, grouping,
filters and ordering, and where the rows came from. Written beside results that leave
the command's own output or the page, such as a workbook, so that a file read a week
later still says what it holds."""

from __future__ import annotations

import datetime as dt
from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any

from .catalog import Report
from .window import window_days

if TYPE_CHECKING:
    import sqlalchemy

    from ..evidence.unplaced_orders import Unplaced

__all__ = ["SAMPLE_LABEL", "is_marked_sample", "report_about", "written_now"]

#: Also the comment the sample warehouse puts on its reporting schema.
SAMPLE_LABEL = "sample warehouse (made-up data)"


def is_marked_sample(engine: sqlalchemy.Engine) -> bool:
    """Whether ``engine``'s database is a sample warehouse, as the comment on its
    reporting schema says; False when that cannot be read."""
    import sqlalchemy

    query = sqlalchemy.text(
        "SELECT obj_description(oid, 'pg_namespace') FROM pg_namespace WHERE nspname = 'reporting'"
    )
    try:
        with engine.connect() as connection:
            return bool(connection.execute(query).scalar() == SAMPLE_LABEL)
    except sqlalchemy.exc.SQLAlchemyError:
        return False


def _values(value: object) -> str:
    if isinstance(value, (list, tuple, set)):
        return " or ".join(str(v) for v in value)
    return str(value)


def written_now() -> str:
    return dt.datetime.now().astimezone().isoformat(sep=" ", timespec="seconds")


def report_about(
    report: Report,
    kwargs: Mapping[str, Any],
    *,
    ordering: Sequence[str] = (),
    database: str,
    rows: int,
    cut: str | None = None,
    unplaced: Unplaced | None = None,
) -> list[tuple[str, str]]:
    """The lines that describe a report's result for the keyword arguments ``kwargs``
    it was called with and the ``ordering`` as the user gave it; ``unplaced`` (see
    unplaced.Unplaced), the orders of its window the result leaves out."""
    lines = [("Report", f"{report.name}: {report.summary}")]
    if report.dates:
        first, last = window_days(kwargs["reporting_query"])
        lines.append(("Window", f"{first} to {last}"))
    else:
        lines.append(("Window", "the current state (this report takes no dates)"))
    if kwargs.get("group_by"):
        lines.append(("Grouping", ", ".join(kwargs["group_by"])))
    filters = kwargs.get("filters") or {}
    if report.filters:
        text = "; ".join(f"{column} = {_values(value)}" for column, value in filters.items())
        lines.append(("Filters", text or "none"))
    if ordering:
        lines.append(("Ordering", ", ".join(ordering)))
    if report.test_cards:
        lines.append(("Test cards", "included" if kwargs.get("inc_test_cc") else "left out"))
    lines.append(("Rows", f"{rows:,}"))
    if cut:
        lines.append(("Cut", cut))
    if unplaced is not None:
        from ..evidence.unplaced_orders import UNPLACED_LABEL

        lines.append((UNPLACED_LABEL, unplaced.note))
    lines += [("Database", database), ("Written", written_now())]
    return lines
