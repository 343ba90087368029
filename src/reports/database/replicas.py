"""Where a run's numbers come from: the server that answered, whether it is a standby
and how far it lags behind its primary; a standby too far behind is refused.

Whether a standby is behind is judged from WAL positions: one that streams from its
primary and has replayed all it received, up to the end of the primary's WAL as the
primary last reported it (``latest_end_lsn``: the primary reports it even when idle),
is up to date. (After a restart the position received starts over at the beginning of
a WAL segment, before the position replayed: received alone would call a current
standby behind until the primary next wrote.) Otherwise its lag is the age of the last
transaction it replayed, which overstates the lag of a standby whose primary has been
idle; that errs on the side of refusing stale numbers, never of passing them off as
fresh.
"""

from __future__ import annotations

import dataclasses

from .dbapi import DriverConnection

__all__ = [
    "DEFAULT_MAX_LAG",
    "ReadPolicy",
    "ServerFacts",
    "StaleStandby",
    "lag_text",
    "read_server_facts",
]

#: Seconds a standby may lag behind its primary unless --max-lag says otherwise.
DEFAULT_MAX_LAG = 300.0

_FACTS = """\
SELECT pg_is_in_recovery(),
       pg_is_in_recovery()
         AND coalesce(pg_last_wal_replay_lsn() >= pg_last_wal_receive_lsn(), false)
         AND EXISTS (SELECT 1 FROM pg_stat_wal_receiver
                     WHERE (status IS NULL OR status = 'streaming')
                       AND pg_last_wal_replay_lsn()
                           >= coalesce(latest_end_lsn, pg_last_wal_receive_lsn())),
       extract(epoch FROM now() - pg_last_xact_replay_timestamp())::float8,
       inet_server_addr()::text, inet_server_port()"""


class StaleStandby(Exception):
    """The standby that answered is further behind its primary than allowed; the message
    is one line."""


@dataclasses.dataclass(frozen=True)
class ReadPolicy:
    """How far behind a standby may be (None: any lag), and whether to say which server
    answered when it is a primary (a target of several servers)."""

    max_lag: float | None = DEFAULT_MAX_LAG
    name_primary: bool = False


@dataclasses.dataclass(frozen=True)
class ServerFacts:
    """What the server of one connection says about itself."""

    address: str
    standby: bool
    up_to_date: bool
    #: Seconds since the last transaction the standby replayed; None when unknown.
    lag: float | None

    def describe(self) -> str:
        if not self.standby:
            return f"the primary {self.address}"
        if self.up_to_date:
            return f"the standby {self.address} (up to date)"
        if self.lag is None:
            return f"the standby {self.address} (lag unknown: no transaction replayed yet)"
        return f"the standby {self.address} ({lag_text(self.lag)} behind its primary)"

    def check(self, policy: ReadPolicy, hint: str = "") -> None:
        """StaleStandby when this is a standby further behind than ``policy`` allows."""
        if not self.standby or self.up_to_date or policy.max_lag is None:
            return
        if self.lag is not None and self.lag <= policy.max_lag:
            return
        behind = "an unknown time" if self.lag is None else lag_text(self.lag)
        raise StaleStandby(
            f"the standby {self.address} is {behind} behind its primary, more than "
            f"{lag_text(policy.max_lag)} allowed{hint}"
        )


def lag_text(seconds: float) -> str:
    if seconds < 10:
        return f"{seconds:.1f} s"
    if seconds < 120:
        return f"{seconds:.0f} s"
    if seconds < 7200:
        return f"{seconds / 60:.0f} min"
    return f"{seconds / 3600:.1f} h"


def _address(dbapi_connection: DriverConnection, ip: str | None, port: int | None) -> str:
    info = getattr(dbapi_connection, "info", None)  # psycopg 3 and psycopg2: where libpq connected
    host = getattr(info, "host", None) or ip or "local socket"
    port = getattr(info, "port", None) or port
    return f"{host}:{port}" if port else str(host)


def read_server_facts(dbapi_connection: DriverConnection) -> ServerFacts:
    """The facts of the server at the other end of a DB-API connection (one query, in
    the connection's transaction)."""
    cursor = dbapi_connection.cursor()
    try:
        cursor.execute(_FACTS)
        standby, up_to_date, lag, ip, port = cursor.fetchone()
    finally:
        cursor.close()
    if ip:
        ip = ip.split("/")[0]
    return ServerFacts(_address(dbapi_connection, ip, port), bool(standby), bool(up_to_date), lag)
