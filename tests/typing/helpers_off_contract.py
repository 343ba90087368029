"""A host's helper module that passes every checker on its own but not the helper
contract: get_filters cannot take the keywords the reports pass, and get_order_by
takes the grouping as one string."""

from __future__ import annotations

import datetime as dt
from collections.abc import Iterable, Mapping

__all__ = [
    "now",
    "today",
    "_get_interval_date",
    "get_cast",
    "get_order_by",
    "get_filters",
    "format_group_by",
]


def now() -> dt.datetime:
    return dt.datetime.now()


def today() -> dt.date:
    return now().date()


def _get_interval_date(interval: str) -> tuple[dt.date, dt.date]:
    return today(), today()


def get_cast(value: object) -> str:
    return "::text"


def get_filters(filters: Mapping[str, object] | None, qualifier: str = "") -> str:
    return ""


def format_group_by(group_by: Iterable[str]) -> list[str]:
    return list(group_by)


def get_order_by(group_by: str, order_by: str) -> str:
    return group_by
