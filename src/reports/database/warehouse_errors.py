"""What a report's failure says when the warehouse lacks a relation or a column the
report reads, or the role may not read it: which one, who reads it, and where to look
(``reports doctor``, docs/warehouse.md). Both front ends add it to the database's own
message."""

from __future__ import annotations

import re

__all__ = ["WAREHOUSE_DOCS", "warehouse_gap"]

#: The page that says what a warehouse needs.
WAREHOUSE_DOCS = "docs/warehouse.md"

_UNDEFINED_TABLE = "42P01"
_UNDEFINED_COLUMN = "42703"
_INSUFFICIENT_PRIVILEGE = "42501"
# A column of another type than the report computes with: no such function or operator,
# or a mismatch of types.
_OF_ANOTHER_TYPE = ("42883", "42804")

_RELATION = re.compile(r'relation "([^"]+)" does not exist')
_COLUMN = re.compile(r'column (?:"?\w+"?\.)?"?(\w+)"? does not exist')
_LOOK = f"'reports doctor' lists everything it lacks; see {WAREHOUSE_DOCS}"


def warehouse_gap(report: str, state: str | None, message: str) -> str | None:
    """For the failure of ``report``'s query with SQLSTATE ``state`` and the database's
    ``message``: what the warehouse lacks and where to look, or None when the failure
    is of another kind (or names a column no relation of the report has in the sample,
    such as a grouping column)."""
    from ..warehouse.reads import relations_of

    if state == _UNDEFINED_TABLE:
        found = _RELATION.search(message)
        name = found[1] if found else "a relation"
        return f"the {report} report reads {name}, which this warehouse lacks: {_LOOK}"
    if state == _UNDEFINED_COLUMN:
        found = _COLUMN.search(message)
        if found is None:
            return None
        column = found[1]
        holders = [r.name for r in relations_of(report) if column in r.columns]
        if not holders:
            return None
        return (
            f"the {report} report reads {column} of {' and '.join(holders)}, which this "
            f"warehouse lacks: {_LOOK}"
        )
    if state == _INSUFFICIENT_PRIVILEGE:
        return f"the role may not read what the {report} report reads: {_LOOK}"
    if state in _OF_ANOTHER_TYPE:
        return f"a column the {report} report reads is of another type here: {_LOOK}"
    return None
