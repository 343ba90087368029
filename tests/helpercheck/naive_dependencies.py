"""A helper module as a host might first write it: values formatted into the text with
f-strings, names used as given, and the names it has seen kept in a dictionary. Every
report works with it; what it lets through is what check-helpers must report."""

import datetime as dt

_SEEN_NAMES = {}  # name -> the first object given under it


def now():
    return dt.datetime.now()


def today():
    return now().date()


def _get_interval_date(interval, reference=None):
    day = reference or today()
    return day, day


def get_cast(value):
    return "::text"


def _literal(value):
    if value is None:
        return "NULL"
    if isinstance(value, (int, float)):
        return f"{value}"
    return f"'{value}'"


def get_filters(filters, qualifier="", translate=None, prefix=None):
    conditions = []
    for key, value in (filters or {}).items():
        column = qualifier + (translate or {}).get(key, key)
        if isinstance(value, (list, tuple, set)):
            conditions.append(f"{column} IN ({', '.join(_literal(v) for v in value)})")
        else:
            conditions.append(f"{column} = {_literal(value)}")
    if not conditions:
        return ""
    return f"{prefix or 'AND'} {' AND '.join(conditions)}"


def _name(name):
    return _SEEN_NAMES.setdefault(name, name)


def format_group_by(group_by):
    if isinstance(group_by, str):
        group_by = [group_by]
    return [_name(name) for name in group_by]


def get_order_by(group_by, order_by=False):
    if not order_by:
        return ", ".join(f"a.{name}" for name in group_by)
    if isinstance(order_by, str):
        order_by = [order_by]
    items = []
    for item in order_by:
        if isinstance(item, tuple):
            items.append(f"{_name(item[0])} {item[1]}")
        elif item.startswith("-"):
            items.append(f"{_name(item[1:])} DESC")
        else:
            items.append(_name(item))
    return ", ".join(items)
