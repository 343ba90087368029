"""Refresh ahead: after a write, the host asks for the morning pages itself, so that the
next analyst finds the page already computed on the new data, and the saved reports
too; while nobody asks, nothing is refreshed."""

from __future__ import annotations

import time
import warnings

import pytest

from reports import warehouse
from reports.core.store.result_cache import ResultCache
from reports.database.pg import EmbeddedPostgres
from reports.web.app import create_app
from reports.web.refresh_ahead import RefreshAhead
from reports.web.saved import SavedLink

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    from starlette.testclient import TestClient

SAVED = SavedLink("by affiliate", "affid", "", "/report/affid?group_by=crm_id,affid")


@pytest.fixture(scope="module")
def db():
    # Only the test's writes move the data version.
    quiet = {"wal_level": "minimal", "max_wal_senders": 0, "autovacuum": "off"}
    with EmbeddedPostgres(dbname="ahead", settings=quiet) as pg:
        warehouse.load(pg.engine, scale=400, seed=13)
        yield pg


def _refresher(app) -> RefreshAhead:
    layer = app.middleware_stack
    while not isinstance(layer, RefreshAhead):
        layer = layer.app
    return layer


def _wave(client, refresher: RefreshAhead, after: int) -> None:
    deadline = time.monotonic() + 600  # a bound on a stuck host, not a timing
    while refresher.waves <= after:
        assert time.monotonic() < deadline, f"never refreshed ({refresher.failure!r})"
        time.sleep(0.1)


def test_after_a_write_the_next_analyst_finds_the_page_computed_on_the_new_data(db):
    app = create_app(
        db.engine, result_cache=ResultCache(16 * 2**20), saved=[SAVED], refresh_every=0.2
    )
    with TestClient(app, base_url="http://127.0.0.1") as client:
        saved = SAVED.href
        for path in ("/report/affid", saved):
            assert client.get(path).status_code == 200
        refresher = _refresher(app)
        with db.engine.begin() as connection:
            changes = {
                "affid": "'ahead-affid'::text",
                "acquisition_date": "localtimestamp - interval '1 day'",
            }
            warehouse.copy_orders(connection, newest=1, changes=changes)
        _wave(client, refresher, refresher.started)  # one begun after the write is done
        for path in ("/report/affid", saved):
            page = client.get(path)
            # Computed by the refresh: found kept (or, were another wave under way,
            # waited for), never computed for this request.
            assert page.headers.get("x-reports-reused") in ("kept", "waited"), path
            assert "ahead-affid" in page.text, path


def test_no_refresh_without_a_cache_or_when_turned_off(db):
    for app in (
        create_app(db.engine),
        create_app(db.engine, result_cache=ResultCache(2**20), refresh_every=None),
    ):
        with pytest.raises(AttributeError):
            _refresher(app.build_middleware_stack())
