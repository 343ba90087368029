"""Hosts that share one result store over sessions that see different rows never share
a page or a download: two tenants behind a row-level policy keyed on a custom setting
given in the connection's options (``?options=-c app.crm=N``)."""

from __future__ import annotations

import io
import types
import warnings

import pandas as pd
import pytest
import sqlalchemy

from reports import warehouse
from reports.core.store.result_cache import ResultCache
from reports.database.pg import EmbeddedPostgres
from reports.web.app import create_app

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    from starlette.testclient import TestClient

BASE = "http://127.0.0.1"
EVERY = {"start": "2000-01-01", "end": "2099-12-31", "test_cards": "on", "group_by": "crm_id"}


@pytest.fixture(scope="module")
def tenants():
    # Nothing but the tests writes WAL, so that the data version holds still.
    quiet = {"wal_level": "minimal", "max_wal_senders": 0, "autovacuum": "off"}
    with EmbeddedPostgres(dbname="tenants", settings=quiet) as pg:
        warehouse.load(pg.engine, scale=200, seed=43)
        with pg.engine.connect() as connection:
            connection = connection.execution_options(isolation_level="AUTOCOMMIT")
            schemas = connection.exec_driver_sql(
                "SELECT string_agg(quote_ident(nspname), ', ') FROM pg_namespace "
                "WHERE nspname !~ '^pg_' AND nspname <> 'information_schema'"
            ).scalar()
            for statement in (
                "CREATE ROLE tenant LOGIN",
                f"GRANT USAGE ON SCHEMA {schemas} TO tenant",
                f"GRANT SELECT ON ALL TABLES IN SCHEMA {schemas} TO tenant",
                "ALTER TABLE reporting.cpa_orders ENABLE ROW LEVEL SECURITY",
                "CREATE POLICY by_crm ON reporting.cpa_orders "
                "USING (crm_id = current_setting('app.crm')::int)",
                "VACUUM ANALYZE",  # hint bits set now, not by the first reads
            ):
                connection.exec_driver_sql(statement)
        url = sqlalchemy.engine.make_url(pg.url).set(username="tenant")
        engines = {
            crm: sqlalchemy.create_engine(url.update_query_dict({"options": f"-c app.crm={crm}"}))
            for crm in (1, 2)
        }
        try:
            yield types.SimpleNamespace(engines=engines)
        finally:
            for engine in engines.values():
                engine.dispose()


def _crm_ids(client) -> set:
    response = client.get("/report/affid.csv", params=EVERY)
    assert response.status_code == 200, response.text
    return set(pd.read_csv(io.StringIO(response.text))["crm_id"])


def test_hosts_sharing_a_store_over_tenants_never_share_a_page(tenants):
    store = ResultCache(16 * 2**20)
    first = TestClient(create_app(tenants.engines[1], result_cache=store), base_url=BASE)
    second = TestClient(create_app(tenants.engines[2], result_cache=store), base_url=BASE)
    with first, second:
        for _ in range(5):  # the first reads after a load may move the version once
            if 'id="reused"' in first.get("/report/affid", params=EVERY).text:
                break
        else:
            raise AssertionError("tenant 1's page is never reused")
        assert _crm_ids(first) == _crm_ids(first) == {1}
        page = second.get("/report/affid", params=EVERY)
        assert page.status_code == 200 and 'id="reused"' not in page.text, "tenant 1's page"
        assert _crm_ids(second) == {2}, "tenant 1's download"
