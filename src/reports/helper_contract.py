"""What the report module asks of its helper module ``dependencies``, as a type.

A host checks its own helper module against it with mypy or pyright, a module being a
valid value of a protocol whose members it defines::

    from reports.helper_contract import HelperModule
    import myapp.dependencies

    _check: HelperModule = myapp.dependencies

The parameter types are what the reports hand over: the caller's ``filters``,
``group_by`` and ``order_by`` as the report stubs let a typed caller pass them, and the
few values the reports make themselves. A helper must accept at least these; it may
accept more. Positional parameters are positional-only here, so a helper may name them
as it likes; ``translate`` and ``prefix`` are passed by keyword and keep their names.

The reports never call ``today``, ``_get_interval_date`` and ``get_cast``: the module
must only define them; their signatures here are those of ``reports.dependencies``.
Pyright in strict mode reports an underscored function that its own module never uses;
listing the seven names in the module's ``__all__`` says they are its exports.
"""

from __future__ import annotations

import datetime
from collections.abc import Iterable, Mapping, Sequence, Set
from decimal import Decimal
from typing import Literal, Protocol, TypeAlias

__all__ = [
    "FilterScalar",
    "Filters",
    "Grouping",
    "HelperModule",
    "Ordering",
    "ReportFilters",
]

# The same as the report stubs' own aliases (orvesta.pyi), which a helper receives.
FilterScalar: TypeAlias = "str | int | float | Decimal | datetime.date | datetime.time | None"
Filters: TypeAlias = "Mapping[str, FilterScalar | Sequence[FilterScalar] | Set[FilterScalar]]"
# A report called without filters hands over its own empty dictionary; None is passed on.
ReportFilters: TypeAlias = "Filters | None"
Grouping: TypeAlias = "str | Iterable[str]"
OrderItem: TypeAlias = "str | tuple[str, str]"
Ordering: TypeAlias = "OrderItem | Iterable[OrderItem] | Literal[False] | None"


class HelperModule(Protocol):
    """The seven names the report module imports from ``dependencies``."""

    def now(self) -> datetime.datetime:
        """Called without arguments; its text goes into the query as a date, and
        ``now().replace(day=1).date()`` is the first of the month."""
        ...

    def today(self) -> datetime.date: ...

    def _get_interval_date(
        self, interval: str | int, reference: datetime.date | None = None, /
    ) -> tuple[datetime.date, datetime.date]: ...

    def get_cast(self, value: object, /) -> str: ...

    def get_filters(
        self,
        filters: ReportFilters,
        qualifier: str = "",
        /,
        *,
        translate: dict[str, str] | None = None,
        prefix: str | None = None,
    ) -> str:
        """Called as ``get_filters(filters)``, ``get_filters(filters, "a.")`` and
        ``get_filters(filters, translate={...}, prefix="WHERE")``; the text goes into the
        query as it comes."""
        ...

    def format_group_by(self, group_by: Grouping, /) -> list[str]:
        """The caller's grouping; the list comes back into ``get_order_by`` and its
        names are joined into the query several times."""
        ...

    def get_order_by(self, group_by: list[str], order_by: Ordering, /) -> str:
        """Called with the list ``format_group_by`` returned and the caller's
        ``order_by`` (False when not given); the text follows ORDER BY."""
        ...
