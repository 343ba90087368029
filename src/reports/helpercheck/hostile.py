"""Caller objects that try to write their own SQL text: subclasses of the types a
filter value or a column name may have, each holding an honest value but answering
with other text (or another value) from the methods a helper might call to render it."""

from __future__ import annotations

import datetime as dt
from collections.abc import Callable
from decimal import Decimal
from typing import Any

import numpy as np

__all__ = ["TEXT_METHODS", "hostile", "hostile_name", "hostile_str"]

# The methods that turn an object into text, directly or through formatting.
TEXT_METHODS = ("__str__", "__repr__", "__format__")


def _returning(result: Any) -> Any:
    if isinstance(result, property):
        return result
    return lambda self, *args, **kwargs: result


def hostile(base: type, args: tuple[Any, ...], **members: Any) -> Any:
    """An instance of a new subclass of ``base`` made from ``args``; each member named
    is a method returning the given result, or the given property."""
    body = {name: _returning(result) for name, result in members.items()}
    return type(f"Hostile{base.__name__}", (base,), body)(*args)


def writes(payload: str, *more: str) -> dict[str, str]:
    """Members that give ``payload`` as the object's text."""
    return dict.fromkeys((*TEXT_METHODS, *more), payload)


# A name that is also written by __str__ and replace comes out double-quoted from a
# quoter that calls them, so names keep those two honest.
NAME_METHODS = ("__format__", "__add__", "__radd__", "__mod__")
VALUE_METHODS = (*NAME_METHODS, "__str__", "__repr__", "replace", "translate", "join")


def hostile_str(real: str, text: str, methods: tuple[str, ...] = VALUE_METHODS) -> str:
    """A str of ``real`` that writes ``text`` through ``methods``, and through strip,
    upper, lower and slicing hands back more of its own kind."""

    class HostileStr(str):
        def __getitem__(self, key: Any) -> str:
            return HostileStr(str.__getitem__(self, key))

        def strip(self, chars: str | None = None) -> str:
            return HostileStr(str.strip(self, chars))

        def upper(self) -> str:
            return HostileStr(str.upper(self))

        def lower(self) -> str:
            return HostileStr(str.lower(self))

    for method in methods:
        setattr(HostileStr, method, lambda self, *args: text)
    return HostileStr(real)


def hostile_name(real: str, text: str) -> str:
    return hostile_str(real, text, NAME_METHODS)


def quoted(iso: str, column: str, fire: str) -> str:
    """Text that closes a quoted literal the way a driver writes it around isoformat()."""
    return f"{iso}' OR {fire} OR {column} = '{iso}"


def number(fire: str) -> str:
    """Text that fires as a number: fits both "= ..." and "IN (...)"."""
    return f"(select 0 where {fire})"


# What each kind of filter value is made of: (plain value, hostile maker taking the
# column and the firing text). The plain values are ones the sample warehouse holds.
ValueMaker = Callable[[str, str], Any]
VALUE_KINDS: dict[str, tuple[Any, ValueMaker]] = {
    "int": (1, lambda column, fire: hostile(
        int, (1,), __int__=7, __index__=7, **writes(number(fire))
    )),
    "float": (2.5, lambda column, fire: hostile(
        float, (2.5,), __float__=1.5, **writes(number(fire))
    )),
    "numpy.float64": (2.5, lambda column, fire: hostile(
        np.float64, (2.5,), **writes(number(fire))
    )),
    "Decimal": (Decimal("2.5"), lambda column, fire: hostile(
        Decimal, ("2.5",), is_finite=True, is_nan=False, is_infinite=False, **writes(number(fire))
    )),
    "str": ("visa", lambda column, fire: hostile_str(
        "visa", f"visa' || (select '' where {fire}) || '"
    )),
    "date": (dt.date(2024, 2, 29), lambda column, fire: hostile(
        dt.date, (2024, 2, 29), year=property(lambda self: 1999),
        **writes(quoted("2024-02-29", column, fire), "isoformat", "strftime"),
    )),
    "datetime": (dt.datetime(2024, 3, 1, 12, 30), lambda column, fire: hostile(
        dt.datetime, (2024, 3, 1, 12, 30), tzinfo=property(lambda self: None),
        **writes(quoted("2024-03-01T12:30:00", column, fire), "isoformat", "strftime"),
    )),
}  # fmt: skip
