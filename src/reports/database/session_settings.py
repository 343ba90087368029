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
from collections.abc import Callable

import sqlalchemy
from sqlalchemy import event

from .dbapi import DriverConnection

__all__ = ["REPORT_SESSION_SETTINGS", "configure_report_engine", "settings_for_server"]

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
    # parallel_tuple_cost = 0.01 (default 0.1) made affid 17% and mtd 8% faster at one
    # million orders in month partitions, but continuity 10% and approval 9% slower
    # (medians of 5 interleaved rounds, bench/database.py): it keeps its default.
}

#: (server_version_num from which the setting exists, name, value), applied where the
#: server has it: a SET of a name the server does not know fails.
VERSIONED_SETTINGS = (
    # From 16 on the planner feeds DISTINCT aggregates presorted input, by a sort under
    # the whole aggregate: affid 1.45 times slower on 18 than on 15 (3M orders); with it
    # off, 18 ran affid 1.1-1.25 and bin 1.05-1.2 times faster than 15.
    (160000, "enable_presorted_aggregate", "off"),
)


def settings_for_server(server_version: int) -> dict[str, str]:
    """REPORT_SESSION_SETTINGS and the versioned settings a server of
    ``server_version`` (as server_version_num: 150004, 180001) has."""
    newer = {name: value for since, name, value in VERSIONED_SETTINGS if server_version >= since}
    return {**REPORT_SESSION_SETTINGS, **newer}


def _server_version(dbapi_connection: DriverConnection) -> int:
    found = getattr(dbapi_connection, "server_version", None)  # psycopg2
    if found is None:  # psycopg 3
        found = dbapi_connection.info.server_version
    return int(found)


def _set_text(settings: dict[str, str]) -> str:
    return "".join(f"SET {name} = '{value}';" for name, value in settings.items())


def _apply(dbapi_connection: DriverConnection, set_text: str) -> None:
    # SET outside a transaction, so that no rollback of the caller's undoes it.
    autocommit = dbapi_connection.autocommit
    dbapi_connection.autocommit = True
    try:
        with dbapi_connection.cursor() as cursor:
            cursor.execute(set_text)
    finally:
        dbapi_connection.autocommit = autocommit


# The listener each configured engine has, so that configuring it again replaces it.
_LISTENERS: weakref.WeakKeyDictionary[
    sqlalchemy.Engine, Callable[[DriverConnection, object], None]
] = weakref.WeakKeyDictionary()


def configure_report_engine(
    engine: sqlalchemy.Engine, *, statement_timeout: float | None = None
) -> None:
    """Apply ``REPORT_SESSION_SETTINGS`` (and the versioned settings the server has) to
    every connection ``engine`` opens from now on (psycopg 3 or psycopg2), and with
    ``statement_timeout`` (seconds; 0 or None: none) a limit on each statement. Calling
    it again replaces the earlier settings."""
    extra = {}
    if statement_timeout:
        milliseconds = max(1, round(float(statement_timeout) * 1000))
        extra["statement_timeout"] = f"{milliseconds}ms"

    def apply_settings(dbapi_connection: DriverConnection, connection_record: object) -> None:
        settings = settings_for_server(_server_version(dbapi_connection))
        _apply(dbapi_connection, _set_text({**settings, **extra}))

    previous = _LISTENERS.get(engine)
    if previous is not None:
        event.remove(engine, "connect", previous)
    event.listen(engine, "connect", apply_settings)
    _LISTENERS[engine] = apply_settings
