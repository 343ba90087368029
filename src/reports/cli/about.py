"""What a result is, in (label, value) lines, for the command: where its rows came from,
and the lines of a result of a command other than a report (a report's own lines are
the core's ``report_about``)."""

from __future__ import annotations

from ..core.request.result_about import SAMPLE_LABEL, is_marked_sample, report_about, written_now
from .database import DatabaseTarget

__all__ = ["SAMPLE_LABEL", "command_about", "database_label", "report_about"]


def database_label(given: DatabaseTarget, engine=None) -> str:
    """Where the rows come from: the URL without its password, or the sample warehouse;
    with ``engine``, a database marked as a sample warehouse is named as one too."""
    target = given.url
    if target is None:
        return SAMPLE_LABEL
    from .database_url import parse_target

    try:
        shown = parse_target(*target).shown
    except Exception:
        shown = target[1]
    if engine is not None and is_marked_sample(engine):
        return f"{SAMPLE_LABEL}, {shown}"
    return shown


def command_about(command: str, given: DatabaseTarget, *, rows: int) -> list[tuple[str, str]]:
    """The lines that describe the result of ``command`` (its words), not a report."""
    return [
        ("Command", command),
        ("Rows", f"{rows:,}"),
        ("Database", database_label(given)),
        ("Written", written_now()),
    ]
