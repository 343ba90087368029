"""One line of ``reports doctor``'s check, and the database's reason as such a line
gives it."""

from __future__ import annotations

import dataclasses

from .urls import scrubbed
from .warehouse_errors import WAREHOUSE_DOCS as DOCS

__all__ = ["DOCS", "ERROR", "OK", "WARNING", "Finding", "database_reason"]

OK, WARNING, ERROR = "ok", "warning", "error"


@dataclasses.dataclass(frozen=True)
class Finding:
    """One line of the check: how it stands, what was checked, where, and what to do
    (or what was found, for a line that is ok)."""

    status: str
    check: str
    where: str
    todo: str


def database_reason(exc: BaseException) -> str:
    """The database's own message for a failed statement, first line, no password."""
    orig = getattr(exc, "orig", None) or exc
    primary = getattr(getattr(orig, "diag", None), "message_primary", None)
    text = primary or str(orig).strip().splitlines()[0]
    return scrubbed(text.strip())
