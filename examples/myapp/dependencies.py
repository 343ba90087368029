"""The helpers ``orvesta`` imports from the module ``dependencies`` beside it (``from
.dependencies import now, today, ...``). A host may write its own, checked with
``reports check-helpers myapp.dependencies``; this one uses the reference helpers."""

from reports.dependencies import (
    _get_interval_date,
    format_group_by,
    get_cast,
    get_filters,
    get_order_by,
    now,
    today,
)

__all__ = [
    "now",
    "today",
    "_get_interval_date",
    "get_cast",
    "get_order_by",
    "get_filters",
    "format_group_by",
]
