"""The engine the pages read through: the host's engine, read-only, each statement on
its own, and a bound on the wait for a new connection.

Autocommit: a statement that fails does not leave a transaction that refuses the next
one, so the month-to-date report's second attempt (mid_id for mid_number) runs on a
page as it does in the command. Read-only: set as the session's default by the driver,
so every statement of a page is refused a write.

libpq waits for a server's answer to a new connection without end unless given
``connect_timeout``; a server that stopped answering would hold a report thread for
good. Unless the URL says otherwise, a connection attempt gives up after
``CONNECT_TIMEOUT`` seconds, and the check of a pooled connection before it is handed
out after ``PING_SECONDS`` (see reports.database.ping_limit).
"""

from __future__ import annotations

import sqlalchemy
from sqlalchemy import event

from reports.database.ping_limit import limit_ping

__all__ = ["CONNECT_TIMEOUT", "page_engine"]

#: Seconds a page waits for a new database connection, unless the URL sets its own.
CONNECT_TIMEOUT = 10


def _bound_connect_wait(dialect, connection_record, cargs, cparams) -> None:
    cparams.setdefault("connect_timeout", CONNECT_TIMEOUT)


def page_engine(engine: sqlalchemy.Engine) -> sqlalchemy.Engine:
    """``engine`` as the pages use it (it shares the connection pool)."""
    if engine.dialect.name == "postgresql" and not event.contains(
        engine, "do_connect", _bound_connect_wait
    ):
        event.listen(engine, "do_connect", _bound_connect_wait)
        limit_ping(engine)
    return engine.execution_options(isolation_level="AUTOCOMMIT", postgresql_readonly=True)
