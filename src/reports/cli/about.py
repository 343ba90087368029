"""What a result is, in (label, value) lines: the report, its window, grouping, filters
and ordering, and where the rows came from. Written beside results that leave the
command's own output, such as a workbook, so that a file read a week later still says
what it holds."""

from __future__ import annotations

import datetime as dt
from collections.abc import Mapping, Sequence

from .catalog import Report
from .database import database_url

__all__ = ["SAMPLE_LABEL", "command_about", "database_label", "report_about"]

SAMPLE_LABEL = "sample warehouse (made-up data)"


def database_label(args) -> str:
    """Where the rows come from: the URL without its password, or the sample warehouse."""
    target = database_url(args)
    if target is None:
        return SAMPLE_LABEL
    from sqlalchemy.engine import make_url

    try:
        return make_url(target[0]).render_as_string(hide_password=True)
    except Exception:
        return target[1]


def _values(value) -> str:
    if isinstance(value, (list, tuple, set)):
        return " or ".join(str(v) for v in value)
    return str(value)


def _written() -> str:
    return dt.datetime.now().astimezone().isoformat(sep=" ", timespec="seconds")


def report_about(
    report: Report, kwargs: Mapping, *, ordering: Sequence[str] = (), database: str, rows: int
) -> list[tuple[str, str]]:
    """The lines that describe a report's result for the keyword arguments ``kwargs``
    it was called with and the ``ordering`` as the user gave it."""
    lines = [("Report", f"{report.name}: {report.summary}")]
    if report.dates:
        window = kwargs["reporting_query"]
        lines.append(("Window", f"{window['start_date']} to {window['end_date']}"))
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
    lines += [("Rows", f"{rows:,}"), ("Database", database), ("Written", _written())]
    return lines


def command_about(args, *, rows: int) -> list[tuple[str, str]]:
    """The lines that describe the result of a command other than a report."""
    words = [args.command]
    for name in ("report_name", "table"):
        if getattr(args, name, None):
            words.append(getattr(args, name))
    return [
        ("Command", "reports " + " ".join(words)),
        ("Rows", f"{rows:,}"),
        ("Database", database_label(args)),
        ("Written", _written()),
    ]
