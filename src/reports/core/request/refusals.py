"""Why a request was refused, naming the field at fault so that each front end can word
it in its own terms: the command as its option (``--group-by``), the page as its form
field (``grouping``)."""

from __future__ import annotations

from collections.abc import Mapping

from ...database.urls import scrubbed

__all__ = ["FIELDS", "Field", "RequestError", "ResultError", "database_message", "sqlstate"]

#: The fields of a request, as the front ends name them by default.
FIELDS = (
    "start",
    "end",
    "period",
    "group_by",
    "filters",
    "order_by",
    "columns",
    "limit",
    "compare",
    "where",
    "min_volume",
    "rollup",
    "explain",
)


class Field(str):
    """A field's place in a message, filled with the front end's name for it."""


class RequestError(ValueError):
    """A request refused before any database work (or, for names only the database
    knows, before the report's query).

    ``parts`` are texts and Fields; ``notes`` go into one parenthesis at the end, to
    which a front end may add its own (the command's "see 'reports columns bin'")."""

    def __init__(
        self,
        field: str | None,
        *parts: str,
        notes: tuple[str, ...] = (),
        lists_columns: bool = False,
    ):
        self.field = field
        self.parts = parts
        self.notes = notes
        #: The refused name is a column: a front end may point to where they are listed.
        self.lists_columns = lists_columns
        super().__init__(self.worded({}))

    def worded(self, names: Mapping[str, str], more_notes: tuple[str, ...] = ()) -> str:
        """The message with each field named as ``names`` says (else by its own name)."""
        text = "".join(
            names.get(part, part) if isinstance(part, Field) else part for part in self.parts
        )
        notes = [*self.notes, *more_notes]
        return f"{text} ({' '.join(notes)})" if notes else text


class ResultError(RuntimeError):
    """The result cannot be shaped or drawn as asked (a chart without rows)."""


def sqlstate(exc: object) -> str | None:
    """The SQLSTATE of a database failure (wrapped by SQLAlchemy or not), as either
    driver gives it: psycopg 3's ``sqlstate``, psycopg2's ``pgcode``."""
    orig = getattr(exc, "orig", None) or exc
    return getattr(orig, "sqlstate", None) or getattr(orig, "pgcode", None)


def database_message(exc: BaseException) -> str:
    """The database's own message for a failure, first line only, without any password
    this process was given."""
    orig = getattr(exc, "orig", None) or exc
    primary = getattr(getattr(orig, "diag", None), "message_primary", None)
    if primary:
        return scrubbed(primary.strip())
    text = str(orig).strip()
    return scrubbed(text.splitlines()[0].strip()) if text else type(orig).__name__
