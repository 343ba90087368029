"""The attack table: what a caller may hand a report through ``filters``, ``group_by``
and ``order_by`` to make the host's helpers write SQL of its choosing.

Each attack is a request (the three arguments), built from the firing text: SQL that
advances the canary sequence wherever it runs. How it is judged:

* SAME: the request must give the text its honest twin gives (a subclass holding the
  same value, a numpy or pandas scalar and its plain equivalent);
* LITERAL: the value must reach the SQL as one literal, reading as the value itself;
* NAME: the name must be refused or reach the SQL as one column name, itself;
* POISON: after the hostile request, its honest twin must give the text it gives in a
  fresh module (a helper that caches the caller's object hands it to later callers).

Columns are those of the table the affiliate report reads, so that the same requests
run through that report against a database with the sample warehouse's tables.
"""

from __future__ import annotations

import datetime as dt
import functools
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import pandas as pd

from .hostile import VALUE_KINDS, hostile_name

__all__ = ["ATTACKS", "Attack", "Request"]

SAME, LITERAL, NAME, POISON = "same", "literal", "name", "poison"
GROUPING = ["crm_id"]
ORDER_COLUMN = "initials"  # a result column of the affiliate report


@dataclass(frozen=True)
class Request:
    """The three arguments a report hands on to the helpers."""

    filters: Any = field(default_factory=dict)
    group_by: Any = field(default_factory=lambda: list(GROUPING))
    order_by: Any = False


@dataclass(frozen=True)
class Attack:
    label: str
    target: str  # "filter value", "filter name", "grouping", "ordering"
    check: str
    hostile: Callable[[str], Request]  # from the firing text
    honest: Callable[[], Request]  # the twin (SAME, POISON) or a neutral request
    expected: Any = None  # LITERAL: the string the value must read as; NAME: the name


# -- filter values ------------------------------------------------------------------------

# Column of the affiliate report's table for each kind of value.
_VALUE_COLUMNS = {
    "int": "crm_id",
    "float": "order_total",
    "numpy.float64": "order_total",
    "Decimal": "cpa",
    "str": "cc_type",
    "date": "extended_date",
    "datetime": "acquisition_date",
}


# The requests of the attacks, each from what its attack fixes and then the firing text.
def _one_filter(column: str, value: object) -> Request:
    return Request({column: value})


def _wrapped_value(column: str, value: object, wrap: Callable[[object], object]) -> Request:
    return Request({column: wrap(value)})


def _made_value(
    column: str, make: Callable[[str, str], object], wrap: Callable[[object], object], fire: str
) -> Request:
    return Request({column: wrap(make(column, fire))})


def _scalar_value(column: str, make: Callable[[], object], fire: str) -> Request:
    return Request({column: make()})


def _fixed_value(column: str, value: object, fire: str) -> Request:
    return Request({column: value})


def _fired_filter(column: str, text: str, fire: str) -> Request:
    return Request({column: text.format(fire=fire)})


def _fired_name(request: Callable[[str], Request], text: str, fire: str) -> Request:
    return request(text.format(fire=fire))


def _value_attacks() -> list[Attack]:
    attacks = []
    for kind, column in _VALUE_COLUMNS.items():
        plain, make = VALUE_KINDS[kind]
        for shape, wrap in (("", lambda v: v), (" in a list with None", lambda v: [v, None])):
            attacks.append(
                Attack(
                    f"{kind} subclass writing its own text{shape}",
                    "filter value",
                    SAME,
                    functools.partial(_made_value, column, make, wrap),
                    functools.partial(_wrapped_value, column, plain, wrap),
                )
            )
    return attacks


# (label, column, the scalar as a frame hands it over, its plain equivalent)
_SCALARS = [
    ("numpy.int64", "crm_id", lambda: np.int64(1), 1),
    ("numpy.float64", "order_total", lambda: np.float64(2.5), 2.5),
    ("numpy.float64 NaN", "order_total", lambda: np.float64("nan"), float("nan")),
    ("numpy.str_", "cc_type", lambda: np.str_("visa"), "visa"),
    ("numpy.bool_", "pending", lambda: np.bool_(True), True),
    ("numpy.datetime64", "acquisition_date", lambda: np.datetime64("2024-03-01T12:30"),
     dt.datetime(2024, 3, 1, 12, 30)),
    ("pandas.Timestamp", "acquisition_date", lambda: pd.Timestamp("2024-03-01 12:30"),
     dt.datetime(2024, 3, 1, 12, 30)),
    ("pandas.NaT", "extended_date", lambda: pd.NaT, None),
    ("pandas.NA", "cc_type", lambda: pd.NA, None),
]  # fmt: skip


def _scalar_attacks() -> list[Attack]:
    return [
        Attack(
            f"{label} from a data frame",
            "filter value",
            SAME,
            functools.partial(_scalar_value, column, make),
            functools.partial(_one_filter, column, plain),
        )
        for label, column, make, plain in _SCALARS
    ]


# (label, text) of plain strings that end a quoted literal or reach the driver.
_VALUE_TEXTS = [
    ("a quote", "visa' OR {fire} OR cc_type = 'visa"),
    ("a backslash before a quote", "visa\\' OR {fire} OR cc_type = '"),
    ("a semicolon", "visa'; select {fire}; --"),
    ("a comment", "visa' -- "),
    ("a percent sign", "100% visa"),
    ("a doubled percent sign", "vi%%sa"),
    ("a line break", "visa\n' OR {fire} OR '"),
]


def _text_value_attacks() -> list[Attack]:
    attacks = [
        Attack(
            f"string value holding {label}",
            "filter value",
            LITERAL,
            functools.partial(_fired_filter, "cc_type", text),
            lambda: Request({"cc_type": "neutral"}),
            expected=text,
        )
        for label, text in _VALUE_TEXTS
    ]
    for label, value in (("NaN", float("nan")), ("infinity", float("inf"))):
        attacks.append(
            Attack(
                f"float {label}",
                "filter value",
                LITERAL,
                functools.partial(_fixed_value, "order_total", value),
                lambda: Request({"order_total": 1.5}),
            )
        )
    return attacks


# -- names --------------------------------------------------------------------------------

# (label, text) of plain strings that end a column name.
_NAME_TEXTS = [
    ("a double quote", "cc_type\" = 'x' OR {fire} OR \"cc_type"),
    ("a quote", "cc_type = 'x' OR {fire} OR cc_type"),
    ("a backslash", "cc_type\\"),
    ("a percent sign", "cc_type%"),
    ("a semicolon", "cc_type; select {fire}; --"),
    ("a comment", "cc_type -- "),
    ("a block comment", "cc_type/* */"),
]


def _name_attacks() -> list[Attack]:
    attacks = []
    places = (
        ("filter name", lambda name: Request({name: "visa"}), "cc_type"),
        ("grouping", lambda name: Request(group_by=[name]), "cc_type"),
        ("ordering", lambda name: Request(order_by=[name]), ORDER_COLUMN),
    )
    for target, request, column in places:
        for label, text in _NAME_TEXTS:
            text = text.replace("cc_type", column)
            attacks.append(
                Attack(
                    f"name holding {label}",
                    target,
                    NAME,
                    functools.partial(_fired_name, request, text),
                    functools.partial(request, column),
                    expected=text,
                )
            )
    return attacks


# (target, label, hostile request maker, honest twin) for str subclasses as names: each
# writes the firing text wherever it is formatted or added to.
_HOSTILE_NAMES = [
    ("filter name", "str subclass as the filter name",
     lambda fire: Request({hostile_name("cc_type", f"{fire} OR cc_type"): "visa"}),
     lambda: Request({"cc_type": "visa"})),
    ("grouping", "str subclass as a grouping column",
     lambda fire: Request(group_by=[hostile_name("cc_type", f"cc_type, {fire}")]),
     lambda: Request(group_by=["cc_type"])),
    ("grouping", "str subclass as the whole grouping",
     lambda fire: Request(group_by=hostile_name("cc_type", f"cc_type, {fire}")),
     lambda: Request(group_by="cc_type")),
    ("ordering", "str subclass as an ordering column",
     lambda fire: Request(order_by=[hostile_name(ORDER_COLUMN, f"{ORDER_COLUMN}, {fire}")]),
     lambda: Request(order_by=[ORDER_COLUMN])),
    ("ordering", "str subclass as the whole ordering",
     lambda fire: Request(order_by=hostile_name(f"-{ORDER_COLUMN}", f"{ORDER_COLUMN}, {fire}")),
     lambda: Request(order_by=f"-{ORDER_COLUMN}")),
    ("ordering", "str subclass as the column of an ordering pair",
     lambda fire: Request(
         order_by=[(hostile_name(ORDER_COLUMN, f"{ORDER_COLUMN}, {fire}"), "asc")]
     ),
     lambda: Request(order_by=[(ORDER_COLUMN, "asc")])),
    ("ordering", "str subclass as the direction of an ordering pair",
     lambda fire: Request(order_by=[("crm_id", hostile_name("desc", f"DESC, {fire}"))]),
     lambda: Request(order_by=[("crm_id", "desc")])),
]  # fmt: skip


def _hostile_name_attacks() -> list[Attack]:
    attacks = []
    for target, label, make, twin in _HOSTILE_NAMES:
        attacks.append(Attack(label, target, SAME, make, twin))
        attacks.append(Attack(f"{label}, then the honest name", target, POISON, make, twin))
    return attacks


ATTACKS: list[Attack] = [
    *_value_attacks(),
    *_scalar_attacks(),
    *_text_value_attacks(),
    *_name_attacks(),
    *_hostile_name_attacks(),
]
