"""What a report function of ``orvesta`` is called with and on, as the core names it."""

from __future__ import annotations

from collections.abc import Callable
from typing import TYPE_CHECKING, Any, Protocol, TypeAlias

if TYPE_CHECKING:  # the command's parsing imports the core without pandas or SQLAlchemy
    import pandas as pd
    import sqlalchemy

__all__ = ["Connectable", "Database", "ReportArguments", "ReportFunction"]

#: A report's keyword arguments: reporting_query, group_by, filters, order_by, each of
#: its own shape (see the module's stubs).
ReportArguments: TypeAlias = dict[str, Any]


class Database(Protocol):
    """What a report reads its data through: anything with an ``engine`` that
    ``pandas.read_sql`` takes (a SQLite connection when only its text is recorded)."""

    @property
    def engine(self) -> Any: ...


#: A report function: the database, then its keyword arguments; its result rows.
ReportFunction: TypeAlias = "Callable[..., pd.DataFrame]"

#: Where a query of the core runs: an engine, or a connection already taken from one.
Connectable: TypeAlias = "sqlalchemy.Engine | sqlalchemy.Connection"
