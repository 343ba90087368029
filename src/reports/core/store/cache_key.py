"""The key a result is kept under, in every store (the command's directory, the web
host's memory, its kept pages and downloads).

Two requests share a key when, and only when, they give the same rows on the same data:
what shapes a result is listed once, per request class, in ``SHAPING``; every other field
is listed in ``NOT_SHAPING`` with the reason it is left out. A field that is in neither
is an error, so that a new option cannot be forgotten by a key. The key is a digest of
canonical JSON of those fields (keys sorted, values of exact built-in types, never a
``repr``), the query texts the request may run, how its rows are read, the package's
version and whatever a front end adds (a page's display choices), by name.
"""

from __future__ import annotations

import dataclasses
import datetime as dt
import decimal
import hashlib
import json
from typing import TYPE_CHECKING, cast

from .result_cache import texts_key

if TYPE_CHECKING:
    from ..request.request import CheckedRequest
    from ..shaping.comparison import ComparedRequest

__all__ = ["NOT_SHAPING", "SHAPING", "request_texts", "result_key"]

#: What shapes a result, by request class and field.
SHAPING: dict[str, tuple[str, ...]] = {
    "CheckedRequest": (
        "report",  # by name
        "kwargs",  # window, grouping, filters, test cards, the query's ordering
        "orderings",
        "result_ordering",
        "limit",
        "totals",
        "where",
        "rollup",
        "counts",
        "plan",  # the columns shown, the counts shown, ratios with no orders blank
        "read_whole",
    ),
    "ComparedRequest": ("now", "then", "orderings", "columns", "limit", "where"),
}

#: Fields that shape no result, and why.
NOT_SHAPING: dict[str, dict[str, str]] = {
    "CheckedRequest": {
        "function": "the texts it runs are keyed (request_texts)",
        "texts": "keyed as far as it runs them (request_texts)",
    },
    "ComparedRequest": {"note": "said beside the result; it names today"},
}

_FORMAT = 1


def request_texts(checked: CheckedRequest) -> list[str]:
    """Every text a checked (single window) request may run: the report's own, a retry's
    and the companion count query, as keys compare them (see texts_key)."""
    from ..request.execution import companion_sql

    companion = companion_sql(checked)
    return list(texts_key([*checked.texts.attempts, *([companion] if companion else [])]))


def _shaping(request: CheckedRequest | ComparedRequest) -> dict[str, object]:
    kind = type(request).__name__
    if kind not in SHAPING:
        raise TypeError(f"no cache key for a {kind}")
    declared = set(SHAPING[kind]) | set(NOT_SHAPING[kind])
    fields = {field.name for field in dataclasses.fields(request)}
    if fields != declared:
        raise TypeError(f"{kind}: fields not declared for its key: {sorted(fields ^ declared)}")
    found: dict[str, object] = {"class": kind}
    for name in SHAPING[kind]:
        value = getattr(request, name)
        if name == "report":
            value = value.name
        elif kind == "ComparedRequest" and name in ("now", "then"):
            value = _shaping(value)
        found[name] = value
    if kind == "CheckedRequest":
        found["texts"] = request_texts(cast("CheckedRequest", request))  # told by its name
    return found


def _plain(value: object) -> object:
    """``value`` as JSON takes it: exact types only, each tagged where JSON would merge it
    with another."""
    if isinstance(value, dt.datetime):
        return {"datetime": value.isoformat()}
    if isinstance(value, dt.date):
        return {"date": value.isoformat()}
    if isinstance(value, decimal.Decimal):
        return {"decimal": str(value)}
    if isinstance(value, (set, frozenset)):
        return sorted(value)
    if dataclasses.is_dataclass(value) and not isinstance(value, type):
        fields = {field.name: getattr(value, field.name) for field in dataclasses.fields(value)}
        return {"class": type(value).__name__, **fields}
    raise TypeError(f"no key text for a {type(value).__name__}")


def result_key(
    request: CheckedRequest | ComparedRequest, reading: str = "", **additions: object
) -> str:
    """The key of ``request``'s result (a checked or compared request), read as
    ``reading`` says (whole, capped, a page, ...), with a front end's ``additions`` (plain
    values, by name: the order they are given in does not count)."""
    from ..._version import __version__

    content = {
        "format": _FORMAT,
        "package": __version__,
        "reading": reading,
        "request": _shaping(request),
        "additions": additions,
    }
    text = json.dumps(content, default=_plain, sort_keys=True, ensure_ascii=False)
    return hashlib.sha256(text.encode()).hexdigest()
