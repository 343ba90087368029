"""PostgreSQL settings for the sessions that run reports.

    engine = sqlalchemy.create_engine(url)
    configure_report_engine(engine)

Each setting was measured with EXPLAIN (ANALYZE, BUFFERS) and bench/database.py, after
the warehouse had the indexes and statistics it needs (see reports.warehouse's
tuning.sql): what those could not mend is set here. A host application gives the same
settings to the role that runs reports instead, e.g.
``ALTER ROLE analyst SET work_mem = '16MB'``.
"""

from __future__ import annotations

import weakref

import sqlalchemy
from sqlalchemy import event

__all__ = ["REPORT_SESSION_SETTINGS", "configure_report_engine"]

#: name -> value, applied with SET to every connection of a report engine.
REPORT_SESSION_SETTINGS = {
    # The approval report's hash join and grouping sort, and the continuity and
    # month-to-date aggregates, spill to disk at the default 4MB once their window holds
    # a few hundred thousand rows; 16MB keeps them in memory: approval 1.7 times faster
    # at ten million orders over two years (2.12 s against 3.60 s in month partitions,
    # bench/database.py). More buys nothing: 64MB gave 2.17 s, and the BIN report's
    # sorts for count(DISTINCT ...) are no faster in memory than on disk.
    "work_mem": "16MB",
    # join_collapse_limit = 1 was set for the inactive report, whose subqueries'
    # estimates once misled the planner into a nested loop; with the extended statistics
    # of tuning.sql it changes no report at ten million orders (inactive 0.46 against
    # 0.48 s and 0.61 against 0.56 s with the default in two runs, approval 2.50 against
    # 2.54 s), so the planner keeps its default.
}


def _set_text(settings: dict[str, str]) -> str:
    return "".join(f"SET {name} = '{value}';" for name, value in settings.items())


def _apply(dbapi_connection, set_text: str) -> None:
    # SET outside a transaction, so that no rollback of the caller's undoes it.
    autocommit = dbapi_connection.autocommit
    dbapi_connection.autocommit = True
    try:
        with dbapi_connection.cursor() as cursor:
            cursor.execute(set_text)
    finally:
        dbapi_connection.autocommit = autocommit


# The listener each configured engine has, so that configuring it again replaces it.
_LISTENERS: weakref.WeakKeyDictionary = weakref.WeakKeyDictionary()


def configure_report_engine(
    engine: sqlalchemy.Engine, *, statement_timeout: float | None = None
) -> None:
    """Apply ``REPORT_SESSION_SETTINGS`` to every connection ``engine`` opens from now
    on (psycopg 3 or psycopg2), and with ``statement_timeout`` (seconds; 0 or None: none)
    a limit on each statement. Calling it again replaces the earlier settings."""
    settings = dict(REPORT_SESSION_SETTINGS)
    if statement_timeout:
        milliseconds = max(1, round(float(statement_timeout) * 1000))
        settings["statement_timeout"] = f"{milliseconds}ms"
    set_text = _set_text(settings)

    def apply_settings(dbapi_connection, connection_record) -> None:
        _apply(dbapi_connection, set_text)

    previous = _LISTENERS.get(engine)
    if previous is not None:
        event.remove(engine, "connect", previous)
    event.listen(engine, "connect", apply_settings)
    _LISTENERS[engine] = apply_settings
