"""A primary holding a small sample warehouse and a standby made from it by
pg_basebackup, shared by the tests; and standbys of their own for the tests that stop
one."""

from __future__ import annotations

import collections
import contextlib
import time

import pytest

from reports import cli, warehouse
from reports.database.pg_replicas import ReplicatedPostgres, StandbyPostgres, multi_host_url

Result = collections.namedtuple("Result", "status out err")


@pytest.fixture(scope="session")
def cluster():
    with ReplicatedPostgres(standbys=1, dbname="replicas") as cluster:
        warehouse.load(cluster.primary.engine, scale=400, seed=17)
        cluster.add_standbys()
        yield cluster


@pytest.fixture
def extra_standby(cluster):
    """A standby of the shared primary that a test may stop."""
    standby = StandbyPostgres(cluster.primary)
    try:
        standby.start()
        standby.wait_caught_up()
        yield standby
    finally:
        standby.stop()


@pytest.fixture
def url_of():
    return lambda *servers, options="": multi_host_url(list(servers)) + options


@pytest.fixture
def run(capsys, monkeypatch):
    """The command run in-process, environment URL unset."""
    monkeypatch.delenv(cli.ENV_URL, raising=False)

    def run(*argv: str) -> Result:
        status = cli.main(list(argv))
        return Result(status, *capsys.readouterr())

    return run


@contextlib.contextmanager
def _lagging(cluster, standby):
    """The standby stops applying WAL after a transaction it replayed, and receives one it
    does not apply, until the block ends: it is behind by the time since the first."""
    with cluster.primary.engine.begin() as connection:
        connection.exec_driver_sql("CREATE TABLE IF NOT EXISTS public.lag_probe (n int)")
    standby.wait_caught_up()
    with standby.engine.connect() as connection:
        connection.exec_driver_sql("SELECT pg_wal_replay_pause()")
        connection.commit()
        try:
            with cluster.primary.engine.begin() as primary:
                primary.exec_driver_sql("INSERT INTO public.lag_probe VALUES (1)")
            _wait_received_not_replayed(connection)
            yield
        finally:
            connection.exec_driver_sql("SELECT pg_wal_replay_resume()")
            connection.commit()
    standby.wait_caught_up()


def _wait_received_not_replayed(connection, timeout: float = 30.0) -> None:
    deadline = time.monotonic() + timeout
    query = "SELECT pg_last_wal_receive_lsn() > pg_last_wal_replay_lsn()"
    while time.monotonic() < deadline:
        received = connection.exec_driver_sql(query).scalar()
        connection.commit()
        if received:
            return
        time.sleep(0.05)
    raise AssertionError("the standby never received the write made while it was paused")


@pytest.fixture
def lagging(cluster):
    """``with lagging(standby):`` the standby lags behind the shared primary."""
    return lambda standby: _lagging(cluster, standby)
