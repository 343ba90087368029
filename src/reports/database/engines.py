"""The SQLAlchemy engines of both front ends: the command's report engine (which the web
host serves its pages from too), the pages' read-only view of it, and the plain engine
the warehouse check reads the catalog through. The front ends choose the options (the
URL, connect timeouts, the statement timeout); how an engine is made from them is here.

Pages run autocommit: a statement that fails does not leave a transaction that refuses
the next one, so the month-to-date report's second attempt (mid_id for mid_number) runs
on a page as it does in the command. Read-only: set as the session's default by the
driver, so every statement of a page is refused a write.

libpq waits for a server's answer to a new connection without end unless given
``connect_timeout``; a server that stopped answering would hold a report thread for
good. Unless the URL says otherwise, a page's connection attempt gives up after
``PAGE_CONNECT_TIMEOUT`` seconds, and the check of a pooled connection before it is
handed out after ``PING_SECONDS`` (see reports.database.ping_limit).

SQLAlchemy is imported when an engine is made, so that importing this module costs a
command's argument parsing nothing.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    import sqlalchemy

__all__ = [
    "PAGE_CONNECT_TIMEOUT",
    "create_plain_engine",
    "create_report_engine",
    "page_engine",
    "pin_to_one_server",
    "read_only_engine",
]

#: Seconds a page waits for a new database connection, unless the URL sets its own.
PAGE_CONNECT_TIMEOUT = 10


def create_report_engine(
    url: str | sqlalchemy.URL,
    *,
    connect_args: dict[str, Any] | None = None,
    statement_seconds: float = 0,
    **options: Any,
) -> sqlalchemy.Engine:
    """The engine that reports read through, with the reports' session settings (see
    session_settings) and ``statement_seconds``: how long a statement may run (0: no
    limit). A pooled connection is checked before use, so that the first report after
    the database restarted does not fail on a connection it had closed. ``options`` go
    to ``sqlalchemy.create_engine`` as they are."""
    import sqlalchemy

    from .session_settings import configure_report_engine

    engine = sqlalchemy.create_engine(
        url, connect_args=connect_args or {}, pool_pre_ping=True, **options
    )
    configure_report_engine(engine, statement_timeout=statement_seconds)
    return engine


def create_plain_engine(
    url: str | sqlalchemy.URL, *, connect_args: dict[str, Any] | None = None
) -> sqlalchemy.Engine:
    """An engine with none of the reports' session settings, for reads that look at the
    database as it is configured (the warehouse check tries those settings itself)."""
    import sqlalchemy

    return sqlalchemy.create_engine(url, connect_args=connect_args or {})


def pin_to_one_server(engine: sqlalchemy.Engine, shown: str) -> None:
    """No more connections for ``engine``, which holds the one to the server ``shown``
    names: a run that reads from that server ends on a lost connection (with a driver
    error saying so) instead of quietly going on at another server of the URL."""
    from sqlalchemy import event

    @event.listens_for(engine, "do_connect")
    def refuse_another(dialect: object, record: object, cargs: object, cparams: object) -> None:
        import psycopg

        raise psycopg.OperationalError(
            f"the connection to {shown} was lost during the run; run it again"
        )


def _bound_connect_wait(
    dialect: object, record: object, cargs: object, cparams: dict[str, Any]
) -> None:
    cparams.setdefault("connect_timeout", PAGE_CONNECT_TIMEOUT)


def page_engine(engine: sqlalchemy.Engine) -> sqlalchemy.Engine:
    """``engine`` as the pages run reports on it: autocommit and read-only, each new
    connection's wait and each pooled connection's check bounded (it shares the
    connection pool of ``engine``, whose connections from then on are bounded too)."""
    from sqlalchemy import event

    from .ping_limit import limit_ping

    if engine.dialect.name == "postgresql" and not event.contains(
        engine, "do_connect", _bound_connect_wait
    ):
        event.listen(engine, "do_connect", _bound_connect_wait)
        limit_ping(engine)
    return engine.execution_options(isolation_level="AUTOCOMMIT", postgresql_readonly=True)


def read_only_engine(engine: sqlalchemy.Engine) -> sqlalchemy.Engine:
    """``engine`` read-only, in transactions as it has them: the pages' suggestions and
    hints read in one transaction each, with savepoints."""
    return engine.execution_options(postgresql_readonly=True)
