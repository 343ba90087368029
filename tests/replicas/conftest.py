"""A primary holding a small sample warehouse and a standby made from it by
pg_basebackup, shared by the tests; and standbys of their own for the tests that stop
one."""

from __future__ import annotations

import collections
import contextlib

import pytest

from reports import cli, warehouse
from reports.pg_replicas import ReplicatedPostgres, StandbyPostgres, multi_host_url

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
def replay_paused(standby):
    """The standby stops applying WAL (it still receives it) until the block ends."""
    with standby.engine.connect() as connection:
        connection.exec_driver_sql("SELECT pg_wal_replay_pause()")
        connection.commit()
        try:
            yield
        finally:
            connection.exec_driver_sql("SELECT pg_wal_replay_resume()")
            connection.commit()


@pytest.fixture
def paused():
    return replay_paused
