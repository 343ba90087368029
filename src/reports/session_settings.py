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

_SET_TEXT = "".join(f"SET {name} = '{value}';" for name, value in REPORT_SESSION_SETTINGS.items())


def _apply_settings(dbapi_connection, connection_record) -> None:
    # SET outside a transaction, so that no rollback of the caller's undoes it.
    autocommit = dbapi_connection.autocommit
    dbapi_connection.autocommit = True
    try:
        with dbapi_connection.cursor() as cursor:
            cursor.execute(_SET_TEXT)
    finally:
        dbapi_connection.autocommit = autocommit


def configure_report_engine(engine: sqlalchemy.Engine) -> None:
    """Apply ``REPORT_SESSION_SETTINGS`` to every connection ``engine`` opens from now
    on (a psycopg2 engine). Calling it again for the same engine changes nothing."""
    if not event.contains(engine, "connect", _apply_settings):
        event.listen(engine, "connect", _apply_settings)
