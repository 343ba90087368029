"""The columns a request may name: those of the report's table (from the database's
catalog), those of its grouped rows, its result columns; a name it lacks is refused with
the nearest ones."""

from __future__ import annotations

import difflib
from collections.abc import Iterable, Mapping, Sequence
from typing import TYPE_CHECKING

from ...database.catalog_reads import source_columns
from .catalog import Report
from .refusals import Field, RequestError

if TYPE_CHECKING:
    import sqlalchemy

__all__ = [
    "as_named",
    "check_filter_names",
    "check_grouped_filters",
    "check_source_columns",
    "nearest_names",
    "source_columns",
]


def as_named(name: str) -> str:
    """The column a name means: an unquoted name its lower-case form, as PostgreSQL
    folds it."""
    return name[1:-1] if name.startswith('"') and name.endswith('"') else name.lower()


def nearest_names(name: str, known: Iterable[str]) -> list[str]:
    return difflib.get_close_matches(name, list(known), n=3, cutoff=0.6)


def _notes(name: str, known: Iterable[str]) -> tuple[str, ...]:
    nearest = nearest_names(as_named(name), known)
    return (f"did you mean {', '.join(nearest)}?",) if nearest else ()


def _refuse(report: Report, field: str, what: str, name: str, known: Sequence[str]) -> None:
    where = f"in {report.source}" if report.source else f"among {', '.join(known)}"
    raise RequestError(
        field,
        f"no {what} column {name!r} {where}",
        notes=_notes(name, known),
        lists_columns=True,
    )


def check_filter_names(report: Report, filters: Mapping[str, object]) -> None:
    """Filters that name result columns are checked before any database work."""
    for name in filters if report.filter_names else ():
        if as_named(name) not in report.filter_names:
            _refuse(report, "filters", "filter", name, report.filter_names)


def check_grouped_filters(
    report: Report, filters: Mapping[str, object], group_by: Sequence[str]
) -> None:
    """A report that filters its grouped rows can filter only by what they carry: its
    grouping columns and the figures it sums up."""
    if not report.filters_grouped_rows:
        return
    grouped = {as_named(name) for name in group_by}
    for name in filters:
        column = as_named(name)
        if column in grouped or column in report.grouped_row_columns:
            continue
        raise RequestError(
            "filters",
            f"the {report.name} report filters its grouped rows, which carry no column "
            f"{name!r} unless it is grouped by it; add it to the grouping: ",
            Field("group_by"),
            f" {','.join([*group_by, name])}",
        )


def check_source_columns(
    report: Report,
    request_names: Sequence[tuple[str, str, Sequence[str]]],
    engine: sqlalchemy.Engine,
) -> None:
    """Refuse grouping and filter columns that the report's table does not have.
    ``request_names`` is (field, what, names) per kind of name."""
    if report.source is None:
        return
    known = source_columns(engine, report.source)
    if not known:  # not this layout, or not visible to this user: the query will say
        return
    for name, replacement in report.retried_names:
        if replacement in known:
            known.setdefault(name, known[replacement])
    for field, what, names in request_names:
        for name in names:
            if as_named(name) not in known:
                _refuse(report, field, what, name, list(known))
