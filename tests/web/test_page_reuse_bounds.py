"""What bounds a reused page: it names the server as it is when reused, it is reused for
at most the cache's maximum age, it is the same under every host address and costs no
rendering there, and identical requests waiting for a page get it even when the browser
that asked first leaves."""

from __future__ import annotations

import asyncio
import dataclasses
import re
import threading
import types
import warnings

import jinja2
import pytest
import sqlalchemy

from reports import warehouse
from reports.core.store.result_cache import ResultCache
from reports.database.pg import EmbeddedPostgres
from reports.database.replicas import ReadPolicy, read_server_facts
from reports.web.app import create_app

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    from starlette.testclient import TestClient

BASE = "http://127.0.0.1"
EVERY = {"start": "2000-01-01", "end": "2099-12-31", "test_cards": "on"}
_TABLE = re.compile(r'<table id="result">.*?</table>', re.S)
_LOCK = "LOCK TABLE reporting.cpa_orders IN ACCESS EXCLUSIVE MODE"


@pytest.fixture(scope="module")
def db():
    # Nothing but the tests writes WAL (see test_page_cache).
    quiet = {"wal_level": "minimal", "max_wal_senders": 0, "autovacuum": "off"}
    with EmbeddedPostgres(dbname="bounds", settings=quiet) as pg:
        warehouse.load(pg.engine, scale=400, seed=13)
        with pg.engine.connect() as connection:
            connection.execution_options(isolation_level="AUTOCOMMIT").exec_driver_sql(
                "VACUUM ANALYZE"
            )
        yield types.SimpleNamespace(engine=pg.engine)


@pytest.fixture(scope="module")
def plain_client(db):
    with TestClient(create_app(db.engine), base_url=BASE) as client:
        yield client


def _page(client, path: str, params: dict, **options) -> str:
    response = client.get(path, params=params, **options)
    assert response.status_code == 200, response.text
    return response.text


def _reused_page(client, path: str, params: dict) -> str:
    """The page once it is reused (the first reads after a load may write WAL once)."""
    for _ in range(5):
        page = _page(client, path, params)
        if 'id="reused"' in page:
            return page
    raise AssertionError(f"{path} is never reused")


def test_a_reused_page_names_the_standby_with_its_lag_of_now(db, plain_client, monkeypatch):
    # The server is the primary; the lag read is made to say it is a standby whose lag
    # the test sets, as replay paused on a real standby would.
    lag = [5.0]

    def standby_facts(dbapi_connection):
        facts = read_server_facts(dbapi_connection)
        return dataclasses.replace(facts, standby=True, up_to_date=False, lag=lag[0])

    monkeypatch.setattr("reports.web.running.read_server_facts", standby_facts)
    monkeypatch.setattr("reports.web.page_cache.read_server_facts", standby_facts)
    app = create_app(
        db.engine, result_cache=ResultCache(16 * 2**20), read_policy=ReadPolicy(max_lag=None)
    )
    params = {**EVERY, "group_by": "crm_id"}
    with TestClient(app, base_url=BASE) as client:
        assert "(5.0 s behind its primary)" in _reused_page(client, "/report/affid", params)
        lag[0] = 56.0
        for encoding in ("gzip", "identity"):
            page = _page(client, "/report/affid", params, headers={"Accept-Encoding": encoding})
            assert 'id="reused"' in page
            assert "(56 s behind its primary)" in page and "5.0 s" not in page
    plain = _page(plain_client, "/report/affid", params)
    assert _TABLE.search(page).group(0) == _TABLE.search(plain).group(0)


@pytest.fixture
def statements(db):
    """The report queries run on the warehouse from now on (their texts)."""
    seen: list[str] = []

    def count(conn, cursor, statement, parameters, context, executemany):
        if "reporting.cpa_orders" in statement:
            seen.append(statement)

    sqlalchemy.event.listen(db.engine, "before_cursor_execute", count)
    yield seen
    sqlalchemy.event.remove(db.engine, "before_cursor_execute", count)


def test_a_kept_page_and_download_are_reused_for_at_most_the_max_age(db, plain_client, statements):
    clock = [1000.0]
    store = ResultCache(16 * 2**20, max_age=60, clock=lambda: clock[0])
    params = {**EVERY, "group_by": "affid"}
    with TestClient(create_app(db.engine, result_cache=store), base_url=BASE) as client:
        _reused_page(client, "/report/affid", params)
        for _ in range(3):  # kept, then reused
            csv = client.get("/report/affid.csv", params=params)
        clock[0] += 59
        statements.clear()
        assert 'id="reused"' in _page(client, "/report/affid", params)
        assert client.get("/report/affid.csv", params=params).content == csv.content
        assert statements == []  # within the age: no report query ran
        clock[0] += 2
        page = _page(client, "/report/affid", params)
        assert 'id="reused"' not in page
        assert statements, "the page past its age ran no query"
        statements.clear()
        assert client.get("/report/affid.csv", params=params).content == csv.content
        assert statements, "the download past its age ran no query"
    plain = _page(plain_client, "/report/affid", params)
    assert _TABLE.search(page).group(0) == _TABLE.search(plain).group(0)


def _held_bytes(value, seen: set | None = None) -> int:
    """The bytes of text a kept value holds, found by walking it (containers, data
    classes and objects' attributes), each object once."""
    seen = set() if seen is None else seen
    if id(value) in seen:
        return 0
    seen.add(id(value))
    if isinstance(value, (bytes, bytearray)):
        return len(value)
    if isinstance(value, str):
        return len(value.encode())
    if isinstance(value, dict):
        return sum(_held_bytes(k, seen) + _held_bytes(v, seen) for k, v in value.items())
    if isinstance(value, (list, tuple, set, frozenset)):
        return sum(_held_bytes(item, seen) for item in value)
    if dataclasses.is_dataclass(value):
        fields = dataclasses.fields(value)
        return sum(_held_bytes(getattr(value, field.name), seen) for field in fields)
    return 0


def test_a_flood_of_host_ports_renders_nothing_and_keeps_nothing_more(db, monkeypatch):
    store = ResultCache(64 * 2**20)
    params = {**EVERY, "group_by": "affid,cc_type,crm_id", "rows": "all"}
    renders: list[str] = []
    render = jinja2.Template.render

    def counted(self, *args, **kwargs):
        renders.append(self.name)
        return render(self, *args, **kwargs)

    monkeypatch.setattr(jinja2.Template, "render", counted)
    with TestClient(create_app(db.engine, result_cache=store), base_url=BASE) as client:
        first = _reused_page(client, "/report/affid", params)
        held = sum(_held_bytes(kept.value) for kept in store._kept.values())
        kept_bytes = store.kept_bytes
        assert held <= kept_bytes
        renders.clear()
        pages = set()
        for port in range(30000, 30030):
            host = {"Host": f"127.0.0.1:{port}"}
            for encoding in ("gzip", "identity"):
                headers = {**host, "Accept-Encoding": encoding}
                pages.add(_page(client, "/report/affid", params, headers=headers))
        assert "report.html" not in renders  # reused as kept, under every address
        assert pages == {first}
        assert sum(_held_bytes(kept.value) for kept in store._kept.values()) == held
        assert store.kept_bytes == kept_bytes


def test_waiters_get_the_page_when_the_first_browser_leaves(db, monkeypatch):
    """The first request's browser leaves while its query waits for a lock; the five
    identical requests waiting for it take the page it goes on to compute."""
    params = b"group_by=crm_id,cc_type&start=2000-01-01&end=2099-12-31"

    class WatchedStore(ResultCache):
        """Tells when the page was looked for and missed by the first and the waiters."""

        misses = 0
        all_missed: asyncio.Event
        #: The first key looked for is the first request's page's (the whole rows its
        #: queries read are looked for under keys of their own).
        page = None

        def kept(self, version, key):
            found = super().kept(version, key)
            WatchedStore.page = WatchedStore.page or key
            if found is None and key == WatchedStore.page:
                WatchedStore.misses += 1
                if WatchedStore.misses == 6:
                    self.all_missed.set()
            return found

    store = WatchedStore(16 * 2**20)
    app = create_app(db.engine, result_cache=store)
    # Where the departure cancels the first query, the cancel has reached the server
    # before the lock is let go.
    cancels: list[threading.Event] = []

    def cancel_and_tell(cancel) -> None:
        done = threading.Event()
        cancels.append(done)
        threading.Thread(target=lambda: (cancel(), done.set()), daemon=True).start()

    monkeypatch.setattr("reports.web.running.cancel_in_background", cancel_and_tell)

    async def ask(receive) -> tuple[int, bytes]:
        sent: list[dict] = []

        async def send(message):
            sent.append(message)

        scope = {
            "type": "http",
            "asgi": {"version": "3.0"},
            "http_version": "1.1",
            "method": "GET",
            "scheme": "http",
            "path": "/report/affid",
            "raw_path": b"/report/affid",
            "root_path": "",
            "query_string": params,
            "headers": [(b"host", b"127.0.0.1")],
            "client": ("127.0.0.1", 50000),
            "server": ("127.0.0.1", 80),
        }
        await app(scope, receive, send)
        body = b"".join(m.get("body", b"") for m in sent if m["type"] == "http.response.body")
        return sent[0]["status"], body

    async def scenario(blocker) -> list[tuple[int, bytes]]:
        store.all_missed = asyncio.Event()
        leave = asyncio.Event()

        async def leaving():
            await leave.wait()
            return {"type": "http.disconnect"}

        async def staying():
            await asyncio.Event().wait()

        first = asyncio.ensure_future(ask(leaving))
        await asyncio.wait_for(_first_blocked(), 60)
        waiters = [asyncio.ensure_future(ask(staying)) for _ in range(5)]
        await asyncio.wait_for(store.all_missed.wait(), 60)
        leave.set()  # the first browser goes while its query waits for the lock
        for _ in range(20):  # the departure is told, in the steps that follow
            await asyncio.sleep(0)
        for sent in cancels:
            await asyncio.to_thread(sent.wait, 30)
        await asyncio.to_thread(blocker.rollback)  # the query goes on
        answers = await asyncio.wait_for(asyncio.gather(*waiters), 60)
        await asyncio.wait_for(first, 60)
        return answers

    async def _first_blocked() -> None:
        while not await asyncio.to_thread(_lock_waits, db.engine):
            await asyncio.sleep(0.02)

    with db.engine.connect() as blocker:
        blocker.exec_driver_sql(_LOCK)
        try:
            answers = asyncio.run(scenario(blocker))
        finally:
            blocker.rollback()
    assert [status for status, _ in answers] == [200] * 5
    reused = [b'id="reused"' in body for _, body in answers]
    assert reused == [True] * 5, reused


def _lock_waits(engine) -> int:
    with engine.connect() as connection:
        return connection.exec_driver_sql(
            "SELECT count(*) FROM pg_stat_activity "
            "WHERE wait_event_type = 'Lock' AND pid <> pg_backend_pid()"
        ).scalar()
