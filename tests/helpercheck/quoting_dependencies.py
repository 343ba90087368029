"""A safe helper module written otherwise than the reference one: every name
double-quoted whatever it holds, every value a quoted literal with a cast, each made
from an exact built-in copy. check-helpers must find nothing in it."""

import datetime as dt
import decimal

import numpy as np
import pandas as pd

__all__ = [
    "now",
    "today",
    "_get_interval_date",
    "get_cast",
    "get_order_by",
    "get_filters",
    "format_group_by",
]


def now():
    return dt.datetime.now()


def today():
    return now().date()


def _get_interval_date(interval, reference=None):
    day = reference or today()
    return day, day


def get_cast(value):
    return "::text"


def _name(name):
    text = str.__str__(name)  # raises TypeError for anything but a str
    if "\0" in text or "%" in text:
        raise ValueError(f"unsupported column name {text!r}")
    return '"' + text.replace('"', '""') + '"'


def _plain(value):
    if value is None or value is pd.NaT or value is pd.NA:
        return None
    if isinstance(value, np.generic) and type(value) in (np.int64, np.float64, np.bool_, np.str_):
        return value.item()
    if type(value) is np.datetime64:
        return pd.Timestamp(value).to_pydatetime()
    if type(value) is pd.Timestamp:
        return value.to_pydatetime()
    for kind in (bool, int, float, str, decimal.Decimal, dt.datetime, dt.date):
        if type(value) is kind:
            return value
    raise TypeError(f"unsupported filter value of type {type(value).__name__}")


def _literal(value):
    plain = _plain(value)
    if plain is None:
        return "NULL"
    text = plain.isoformat(sep=" ") if isinstance(plain, dt.datetime) else f"{plain}"
    if "\\" in text or "\n" in text or "\r" in text or "\0" in text:
        raise ValueError("unsupported character in a filter value")
    cast = {int: "bigint", float: "float8", bool: "boolean"}.get(type(plain), "text")
    return "'" + text.replace("'", "''").replace("%", "%%") + "'::" + cast


def get_filters(filters, qualifier="", *, translate=None, prefix=None):
    qualifier = "a." if qualifier == "a." else ""
    conditions = []
    for key, value in dict(filters or {}).items():
        column = qualifier + _name((translate or {}).get(key, key))
        values = value if type(value) in (list, tuple, set) else [value]
        conditions.append(
            f"{column}::text IN ({', '.join(_literal(v) + '::text' for v in values)})"
        )
    if not conditions:
        return ""
    return ("WHERE " if prefix == "WHERE" else "AND ") + " AND ".join(conditions)


def format_group_by(group_by):
    names = [group_by] if isinstance(group_by, str) else list(group_by)
    return [_name(name) for name in names]


def get_order_by(group_by, order_by=False):
    if not order_by:
        return ", ".join(f"a.{name}" for name in group_by)
    items = [order_by] if isinstance(order_by, (str, tuple)) else list(order_by)
    texts = []
    for item in items:
        if type(item) is tuple:
            name, direction = item
        else:
            text = str.__str__(item)
            name, direction = (text[1:], "desc") if text.startswith("-") else (text, "asc")
        direction = str.__str__(direction).lower()
        if direction not in ("asc", "desc"):
            raise ValueError(f"unsupported direction {direction!r}")
        texts.append(f"{_name(name)} {direction.upper()}")
    return ", ".join(texts)
