"""Results reused while the warehouse is unchanged: a write shows on the next page, a
write still in progress keeps results from being kept, identical requests at once run
one query, and what a page, a sorted page and a download take from a kept result is
what they show without one."""

from __future__ import annotations

import concurrent.futures
import time
import types
import warnings

import pytest

from reports import warehouse
from reports.database.pg import EmbeddedPostgres
from reports.requests.result_cache import ResultCache
from reports.web.app import create_app

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    from starlette.testclient import TestClient

BASE = "http://127.0.0.1"
# Every order, whenever it was taken.
EVERY = {"start": "2000-01-01", "end": "2099-12-31", "test_cards": "on"}


@pytest.fixture(scope="module")
def db():
    # Nothing but the tests writes WAL: no autovacuum, and no standby records (which a
    # server with standbys writes now and then after a change, moving the position on).
    quiet = {"wal_level": "minimal", "max_wal_senders": 0, "autovacuum": "off"}
    with EmbeddedPostgres(dbname="reuse", settings=quiet) as pg:
        warehouse.load(pg.engine, scale=400, seed=11)
        with pg.engine.connect() as connection:
            connection.execution_options(isolation_level="AUTOCOMMIT").exec_driver_sql(
                "VACUUM ANALYZE"  # hint bits set now, not by the first reads
            )
        yield types.SimpleNamespace(engine=pg.engine)


@pytest.fixture(scope="module")
def cache():
    return ResultCache(16 * 2**20)


@pytest.fixture(scope="module")
def client(db, cache):
    with TestClient(create_app(db.engine, result_cache=cache), base_url=BASE) as client:
        yield client


@pytest.fixture(scope="module")
def plain_client(db):
    with TestClient(create_app(db.engine), base_url=BASE) as client:
        yield client


def _copy_recent_order(connection, affid: str) -> None:
    """A copy of the newest order under another id and ``affid``."""
    columns = connection.exec_driver_sql(
        "SELECT string_agg(quote_ident(column_name), ', ' ORDER BY ordinal_position) "
        "FROM information_schema.columns "
        "WHERE table_schema = 'reporting' AND table_name = 'cpa_orders'"
    ).scalar()
    picked = columns.replace("order_id", "order_id + 900000000").replace(
        "affid", f"'{affid}'::text"
    )
    connection.exec_driver_sql(
        f"INSERT INTO reporting.cpa_orders ({columns}) SELECT {picked} FROM "
        "reporting.cpa_orders ORDER BY acquisition_date DESC, order_id LIMIT 1"
    )


def _page(client, path: str, params: dict) -> str:
    response = client.get(path, params=params)
    assert response.status_code == 200, response.text
    return response.text


def _reused_page(client, path: str, params: dict) -> str:
    """The page once it is reused. The first reads after a change may write WAL of their
    own (pruning, hint bits on a server with checksums), which moves the position once."""
    for _ in range(5):
        page = _page(client, path, params)
        if 'id="reused"' in page:
            return page
    raise AssertionError(f"{path} is never reused")


def test_a_page_is_reused_until_a_write_then_shows_it(client, plain_client, cache, db):
    assert 'id="reused"' not in _page(client, "/report/affid", EVERY)
    _reused_page(client, "/report/affid", EVERY)
    computed = cache.computed
    # A sorted page and the downloads of the same request take the kept result, and
    # show what they show without a cache.
    for path, params in [
        ("/report/affid", {**EVERY, "sort": "-affid"}),
        ("/report/affid.csv", EVERY),
        ("/report/affid.json", {**EVERY, "sort": "affid"}),
    ]:
        response = client.get(path, params=params)
        assert response.status_code == 200
        plain = plain_client.get(path, params=params)
        if path.endswith((".csv", ".json")):
            assert response.content == plain.content
        else:
            assert (
                response.text.split('<table id="result">')[1]
                == plain.text.split('<table id="result">')[1]
            )
    assert cache.computed == computed

    with db.engine.begin() as connection:  # a write in progress: nothing is kept
        _copy_recent_order(connection, "fresh-affid")
        during = [_page(client, "/report/affid", EVERY) for _ in range(2)]
        assert cache.computed == computed + 2
        assert all("fresh-affid" not in page and 'id="reused"' not in page for page in during)
    after = _page(client, "/report/affid", EVERY)
    assert "fresh-affid" in after and 'id="reused"' not in after
    assert "fresh-affid" in _reused_page(client, "/report/affid", EVERY)


def _waiting(engine) -> tuple[int, int]:
    """Queries waiting on a lock, and connections idle since reading the data version."""
    with engine.connect() as connection:
        return tuple(
            connection.exec_driver_sql(
                "SELECT count(*) FILTER (WHERE wait_event_type = 'Lock'), count(*) FILTER "
                "(WHERE state = 'idle' AND strpos(query, 'pg_last_wal_replay_lsn') > 0) "
                "FROM pg_stat_activity WHERE pid <> pg_backend_pid()"
            ).one()
        )


def test_identical_requests_at_once_run_one_query(client, cache, db):
    params = {"group_by": "crm_id,affid"}
    computed = cache.computed
    with db.engine.connect() as blocker:
        blocker.exec_driver_sql("LOCK TABLE reporting.cpa_orders IN ACCESS EXCLUSIVE MODE")
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            try:
                answers = [
                    pool.submit(client.get, "/report/affid", params=params) for _ in range(4)
                ]
                # Every request is in: one query waits on the lock, the others for it.
                deadline = time.monotonic() + 60
                while _waiting(db.engine) != (1, 3) and time.monotonic() < deadline:
                    time.sleep(0.05)
            finally:
                blocker.rollback()
            assert [answer.result().status_code for answer in answers] == [200] * 4
    assert cache.computed == computed + 1
