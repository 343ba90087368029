"""Values a page's form sent that no query can take: text that is not UTF-8, and a
filter value the database cannot read as its column's type (``f.crm=abc`` for a
numeric column). Both are the form's mistake, answered 400 naming the field, as the
command refuses them; never run with a stand-in character, never a 502."""

from __future__ import annotations

from urllib.parse import parse_qsl

from reports.core import database_message, sqlstate

__all__ = ["bad_value_message", "undecodable_field"]

#: SQLSTATEs of a value that does not read as its column's type: invalid text
#: representation, numeric value out of range, datetime format and field overflow.
_BAD_VALUE_CODES = ("22P02", "22003", "22007", "22008")


def undecodable_field(query_string: bytes) -> str | None:
    """The field (as the form names it) of the first value of a URL's query that is not
    UTF-8 once its escapes are undone, else None."""
    pairs = parse_qsl(query_string.decode("latin-1"), keep_blank_values=True, encoding="latin-1")
    for name, value in pairs:
        try:
            name.encode("latin-1").decode("utf-8")
        except UnicodeDecodeError:
            return repr(name)
        try:
            value.encode("latin-1").decode("utf-8")
        except UnicodeDecodeError:
            return f"filter {name[2:]}" if name.startswith("f.") else name
    return None


def bad_value_message(exc: BaseException, form) -> str | None:
    """For a query that failed on a value of the form (``form``: a ReportForm) that
    its column cannot take, the message naming the field that sent it; else None."""
    if sqlstate(exc) not in _BAD_VALUE_CODES:
        return None
    message = database_message(exc)
    for name, values in form.filters.items():
        if any(value and f'"{value}"' in message for value in values):
            return f"filter {name}: {message}"
    if form.more.strip():
        return f"more filters: {message}"
    return f"a filter: {message}"
