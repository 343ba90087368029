"""A throwaway primary with streaming standbys, for tests, benchmarks and sample
databases that spread reports over several servers.

    with ReplicatedPostgres(standbys=2) as cluster:
        warehouse.load(cluster.primary.engine)
        cluster.add_standbys()
        engine = sqlalchemy.create_engine(cluster.url)   # every server, one URL

Each standby is a copy of the primary made with ``pg_basebackup -R`` (which also writes
its ``primary_conninfo``), in a temporary directory of its own with its own socket, like
the primary's (see ``reports.database.pg``). Standbys are made after the primary is filled, so
that the copy carries the data instead of replaying it. Everything is stopped and
removed together on leaving the ``with`` block; a directory left by a killed process
is found by ``reports.database.pg.leftover_clusters`` like any other.
"""

from __future__ import annotations

import contextlib
import json
import os
import re
import tempfile
import time
from pathlib import Path
from typing import Any
from urllib.parse import quote

import psycopg

from .pg import _PORT, _PREFIX, OWNER_FILE, EmbeddedPostgres, PostgresCommandError
from .processes import process_start

__all__ = ["ReplicatedPostgres", "StandbyPostgres", "multi_host_url"]

#: What the standbys of a reporting cluster need (see the README): the primary keeps
#: the rows a long report on a standby still reads, instead of the report being
#: cancelled when the primary vacuums them away.
STANDBY_SETTINGS = {"hot_standby": "on", "hot_standby_feedback": "on"}


def multi_host_url(servers: list[EmbeddedPostgres]) -> str:
    """One SQLAlchemy URL naming every server's socket, in the given order."""
    first = servers[0]
    # Written out rather than rendered by SQLAlchemy, which would escape every "/" and
    # ":" of the socket paths; these names hold no other signs that need escaping.
    hosts = "&".join(
        f"host={quote(str(server.socket_dir), safe='/')}:{_PORT}" for server in servers
    )
    return f"postgresql+psycopg://{quote(first.user)}@/{quote(first.dbname)}?{hosts}"


class StandbyPostgres(EmbeddedPostgres):
    """A hot standby of ``primary`` (an entered EmbeddedPostgres), streaming from it over
    the primary's socket; ``stop`` removes it as EmbeddedPostgres does."""

    def __init__(self, primary: EmbeddedPostgres, *, settings: dict[str, object] | None = None):
        super().__init__(
            dbname=primary.dbname,
            user=primary.user,
            bin_dir=primary._bin_dir,
            os_user=primary._os_user,
            settings={**STANDBY_SETTINGS, **(settings or {})},
        )
        self.primary = primary
        self.slot_name: str | None = None

    def start(self) -> None:
        self._account = self.primary._account
        self._root = Path(tempfile.mkdtemp(prefix=_PREFIX))
        owner = {"pid": os.getpid(), "started": process_start(os.getpid())}
        (self._root / OWNER_FILE).write_text(json.dumps(owner), encoding="utf-8")
        if self._account is not None:
            os.chown(self._root, self._account.pw_uid, self._account.pw_gid)
        # A slot keeps the primary from recycling WAL this standby has not received yet,
        # say after its connection dropped while the primary checkpoints.
        self.slot_name = re.sub(r"[^a-z0-9_]", "_", self._root.name.lower())
        self._run(
            "pg_basebackup",
            "-D",
            str(self.data_dir),
            "-h",
            str(self.primary.socket_dir),
            "-p",
            str(_PORT),
            "-U",
            self.user,
            "-R",  # standby.signal, primary_conninfo and primary_slot_name
            "-C",
            "-S",
            self.slot_name,
            "-X",
            "stream",
            "-c",
            "fast",
            "--no-sync",
        )
        # The copied postgresql.conf names the primary's socket directory; later lines win.
        conf = {"unix_socket_directories": str(self.socket_dir), **self._settings}
        self._append_settings("standby", conf)
        self._start_postmaster()
        self._connect_url()

    def stop(self) -> None:
        """Stop and remove the standby, then drop its slot on the primary, if running."""
        super().stop()
        slot, self.slot_name = self.slot_name, None
        if slot is None or self.primary.engine is None:
            return
        deadline = time.monotonic() + 10
        drop = (
            "SELECT pg_drop_replication_slot(slot_name) FROM pg_replication_slots "
            "WHERE slot_name = %s AND NOT active"
        )
        present = "SELECT count(*) FROM pg_replication_slots WHERE slot_name = %s"
        with (
            contextlib.suppress(psycopg.Error),
            contextlib.closing(self._primary_connection()) as conn,
        ):
            conn.autocommit = True
            with conn.cursor() as cursor:
                while time.monotonic() < deadline:  # active until its sender has gone
                    cursor.execute(drop, (slot,))
                    cursor.execute(present, (slot,))
                    remaining = cursor.fetchone()
                    if remaining is None or not remaining[0]:
                        return
                    time.sleep(0.05)

    def _primary_connection(self) -> psycopg.Connection[tuple[Any, ...]]:
        return psycopg.connect(
            host=str(self.primary.socket_dir), port=_PORT, user=self.user, dbname="postgres"
        )

    def wait_caught_up(self, timeout: float = 60.0) -> None:
        """Return once this standby has replayed everything the primary had written when
        called; PostgresCommandError after ``timeout`` seconds."""
        # The insert position, not the write position: with synchronous_commit off a
        # commit may not be written yet. A transaction committed synchronously flushes
        # the WAL up to it, which is what the primary sends to its standbys.
        if self.primary.engine is None:
            raise PostgresCommandError("the primary is not started")
        with self.primary.engine.begin() as connection:
            connection.exec_driver_sql("SET LOCAL synchronous_commit = on")
            target = connection.exec_driver_sql(
                "SELECT pg_current_wal_insert_lsn(), txid_current()"
            ).one()[0]
        deadline = time.monotonic() + timeout
        query = "SELECT pg_last_wal_replay_lsn() >= %s::pg_lsn"
        while True:
            with contextlib.closing(self._connect()) as conn, conn.cursor() as cursor:
                cursor.execute(query, (target,))
                replayed = cursor.fetchone()
                if replayed is not None and replayed[0]:
                    return
            if time.monotonic() > deadline:
                log = self.socket_dir / "server.log"
                tail = log.read_text(errors="replace")[-2000:] if log.exists() else ""
                raise PostgresCommandError(
                    f"the standby in {self._root} did not catch up within {timeout:g} s:\n"
                    f"{tail}".rstrip()
                )
            time.sleep(0.05)

    def _connect(self) -> psycopg.Connection[tuple[Any, ...]]:
        return psycopg.connect(
            host=str(self.socket_dir), port=_PORT, user=self.user, dbname=self.dbname
        )


class ReplicatedPostgres:
    """Context manager for a primary (an EmbeddedPostgres) and ``standbys`` hot standbys
    made by ``add_standbys``. ``url`` names them all (standbys first), once they exist."""

    def __init__(self, *, standbys: int = 1, **primary_options: Any):
        if standbys < 0:
            raise ValueError("standbys must be 0 or more")
        self.wanted = standbys
        self.primary = EmbeddedPostgres(**primary_options)
        self.standbys: list[StandbyPostgres] = []

    @property
    def servers(self) -> list[EmbeddedPostgres]:
        return [*self.standbys, self.primary]

    @property
    def url(self) -> str:
        return multi_host_url(self.servers)

    def __enter__(self) -> ReplicatedPostgres:
        try:
            self.primary.start()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.stop()

    def add_standbys(self) -> None:
        """Make the standbys from the primary as it is now, start them and wait until each
        has replayed what the primary holds."""
        while len(self.standbys) < self.wanted:
            standby = StandbyPostgres(self.primary)
            self.standbys.append(standby)  # before start: stop() removes a half-made one
            standby.start()
        for standby in self.standbys:
            standby.wait_caught_up()

    def stop(self) -> None:
        """Stop and remove every server, the standbys first. Safe to call more than once."""
        try:
            for standby in reversed(self.standbys):
                standby.stop()
        finally:
            self.standbys = []
            self.primary.stop()
