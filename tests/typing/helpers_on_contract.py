"""A host's own helper module, typed as a host might write it, on the helper contract:
broader parameter types, its own parameter names. Its __all__ keeps pyright in strict
mode from reporting _get_interval_date, which only the report module uses."""

from __future__ import annotations

import datetime as dt
from collections.abc import Iterable, Mapping
from typing import Any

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


def _get_interval_date(name: str | int, day: dt.date | None = None) -> tuple[dt.date, dt.date]:
    end = day or today()
    return end, end


def get_cast(value: object) -> str:
    return "::text"


def get_filters(
    selection: Mapping[str, Any] | None,
    qualifier: str = "",
    *,
    translate: Mapping[str, str] | None = None,
    prefix: str | None = None,
) -> str:
    return ""


def format_group_by(group_by: str | Iterable[str]) -> list[str]:
    return [group_by] if isinstance(group_by, str) else list(group_by)


def get_order_by(group_by: Iterable[str], order_by: object = False) -> str:
    return ", ".join(group_by)
