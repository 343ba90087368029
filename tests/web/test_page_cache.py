"""Pages reused while the warehouse is unchanged: a write shows on the next page, a
write still in progress keeps pages from being kept, identical requests at once run the
queries once, and a reused page shows what a page computed afresh shows."""

from __future__ import annotations

import concurrent.futures
import re
import threading
import types
import uuid
import warnings

import pytest

from reports import warehouse
from reports.core.store.result_cache import ResultCache
from reports.database.pg import EmbeddedPostgres
from reports.web.app import create_app

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    from starlette.testclient import TestClient

BASE = "http://127.0.0.1"
# Every order, whenever it was taken.
EVERY = {"start": "2000-01-01", "end": "2099-12-31", "test_cards": "on"}
_TABLE = re.compile(r'<table id="result">.*?</table>', re.S)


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


@pytest.fixture
def client(db):
    """A host of the test's own: no page kept by another test (or an earlier run of
    this one) is there to reuse."""
    app = create_app(db.engine, result_cache=ResultCache(16 * 2**20))
    with TestClient(app, base_url=BASE) as client:
        yield client


@pytest.fixture(scope="module")
def plain_client(db):
    with TestClient(create_app(db.engine), base_url=BASE) as client:
        yield client


def _copy_recent_order(connection, affid: str) -> None:
    """A copy of the newest order under a new id and ``affid``."""
    warehouse.copy_orders(connection, newest=1, changes={"affid": f"'{affid}'::text"})


def _new_affid(prefix: str) -> str:
    """An affiliate no order has yet, whatever ran on the module's warehouse before."""
    return f"{prefix}-{uuid.uuid4().hex[:12]}"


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


def test_a_page_is_reused_until_a_write_then_shows_it(client, plain_client, db):
    for params in (EVERY, {**EVERY, "sort": "-affid"}, {**EVERY, "rollup": "affid"}):
        assert 'id="reused"' not in _page(client, "/report/affid", params)
        reused = _reused_page(client, "/report/affid", params)
        plain = _page(plain_client, "/report/affid", params)
        assert _TABLE.search(reused).group(0) == _TABLE.search(plain).group(0)

    fresh = _new_affid("fresh")
    with db.engine.begin() as connection:  # a write in progress: nothing is kept
        _copy_recent_order(connection, fresh)
        during = [_page(client, "/report/affid", EVERY) for _ in range(2)]
        assert all(fresh not in page and 'id="reused"' not in page for page in during)
    after = _page(client, "/report/affid", EVERY)
    assert fresh in after and 'id="reused"' not in after
    assert fresh in _reused_page(client, "/report/affid", EVERY)


class _Lookups(ResultCache):
    """A result cache that tells when the ``count``-th request has looked for the page
    the first one asked for: then every one of them has arrived, found nothing kept and
    either computes it or waits for the one that does."""

    def __init__(self, count: int):
        super().__init__(16 * 2**20)
        self.count = count
        self.arrived = threading.Event()
        self._page_key = None
        self._looked = 0

    def kept(self, version, key):
        found = super().kept(version, key)
        # The first lookup is the first request's, for its page; the page's whole rows
        # are looked for under keys of their own.
        self._page_key = self._page_key or key
        if key == self._page_key:
            self._looked += 1
            if self._looked == self.count:
                self.arrived.set()
        return found


def test_identical_requests_at_once_run_the_queries_once(db, monkeypatch):
    # However long the shared version read takes on a busy machine, every request waits
    # for it rather than computing its page without the cache.
    monkeypatch.setattr("reports.web.page_cache.VERSION_WAIT", 600.0)
    params = {"group_by": "crm_id,affid"}
    lookups = _Lookups(4)
    with TestClient(create_app(db.engine, result_cache=lookups), base_url=BASE) as client:
        with db.engine.connect() as blocker:
            # The first request's queries wait for the lock until all four have arrived.
            blocker.exec_driver_sql("LOCK TABLE reporting.cpa_orders IN ACCESS EXCLUSIVE MODE")
            with concurrent.futures.ThreadPoolExecutor(4) as pool:
                try:
                    answers = [
                        pool.submit(client.get, "/report/affid", params=params) for _ in range(4)
                    ]
                    assert lookups.arrived.wait(120), "the four requests never all arrived"
                finally:
                    blocker.rollback()
                pages = [answer.result() for answer in answers]
    assert [page.status_code for page in pages] == [200] * 4
    # One computed the page; the three that arrived while it ran took what it kept.
    assert sorted('id="reused"' in page.text for page in pages) == [False, True, True, True]


DOWNLOADS = [
    ("/report/affid.csv", EVERY),
    ("/report/affid.json", {**EVERY, "sort": "affid"}),
    ("/report/affid.csv", {**EVERY, "compare": "previous"}),
    ("/report/affid.xlsx", EVERY),
    ("/report/affid.svg", EVERY),
]


def test_downloads_and_charts_are_reused_until_a_write(client, plain_client, db):
    # Until one pass finds every one kept: the first reads of a page after a change
    # may prune it, which moves the position and with it every download kept before.
    for _ in range(5):
        answers = [client.get(path, params=params) for path, params in DOWNLOADS]
        assert [a.status_code for a in answers] == [200] * len(DOWNLOADS)
        if all(a.headers.get("X-Reports-Reused") == "kept" for a in answers):
            break
    else:
        raise AssertionError("the downloads are never all reused")
    for (path, params), answer in zip(DOWNLOADS, answers, strict=True):
        if path.endswith((".csv", ".json")):
            assert answer.content == plain_client.get(path, params=params).content
    with db.engine.connect() as blocker:
        # A download computed now would wait for the lock; a reused one does not.
        blocker.exec_driver_sql("LOCK TABLE reporting.cpa_orders IN ACCESS EXCLUSIVE MODE")
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            try:
                for path, params in DOWNLOADS:
                    reused = pool.submit(client.get, path, params=params).result(timeout=30)
                    assert reused.status_code == 200, path
            finally:
                blocker.rollback()
    written = _new_affid("download")
    with db.engine.begin() as connection:
        _copy_recent_order(connection, written)
    assert written in client.get("/report/affid.csv", params=EVERY).text


def test_a_sorted_page_takes_the_rows_its_page_read(client, plain_client, db):
    params = {**EVERY, "group_by": "crm_id,affid"}
    _reused_page(client, "/report/affid", params)  # read whole, and kept
    resorted = {**params, "sort": "-affid"}
    with db.engine.connect() as blocker:
        # Sorted from the kept rows: no query waits for the lock.
        blocker.exec_driver_sql("LOCK TABLE reporting.cpa_orders IN ACCESS EXCLUSIVE MODE")
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            try:
                page = pool.submit(client.get, "/report/affid", params=resorted).result(timeout=30)
            finally:
                blocker.rollback()
    assert page.status_code == 200 and 'id="reused"' not in page.text
    plain = _page(plain_client, "/report/affid", resorted)
    assert _TABLE.search(page.text).group(0) == _TABLE.search(plain).group(0)
