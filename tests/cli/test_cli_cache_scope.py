"""Sessions that could see different rows never share a kept result, in the command's
folder nor in the web host's store: a custom setting given in the connection's options
that a row-level policy reads, and the time zone a timestamptz column is read in. Two
sessions set alike do share one.

The server writes WAL only for what a statement changes (no autovacuum, no checkpoint by
time, wal_level minimal), so that its data version holds still between the reads.
"""

from __future__ import annotations

import datetime as dt
import json
import types

import pandas as pd
import psycopg
import pytest
import sqlalchemy

from reports import warehouse
from reports.core.store.disk_cache import SUFFIX, DiskCache
from reports.core.store.result_cache import ResultCache, read_data_version
from reports.core.store.result_store import held_frame
from reports.database.pg import EmbeddedPostgres

NOW = dt.datetime(2026, 3, 2, tzinfo=dt.timezone.utc)
# Hours of 2026-03-01 in UTC; at +14:00 those from 10:00 on fall on the 2nd.
_STAMPS = (
    "INSERT INTO public.stamps SELECT timestamptz '2026-03-01 00:30+00' + n * interval '1 hour' "
    "FROM generate_series(0, 23) n"
)
_ON_THE_FIRST = "SELECT count(*) AS n FROM public.stamps WHERE at::date = date '2026-03-01'"
_ROWS = "SELECT count(*) AS n FROM reporting.cpa_orders"


@pytest.fixture(scope="module")
def tenants_db():
    settings = {
        "autovacuum": "off",
        "checkpoint_timeout": "1d",
        "wal_level": "minimal",
        "max_wal_senders": 0,
    }
    with EmbeddedPostgres(dbname="scope", settings=settings) as pg:
        warehouse.load(pg.engine, scale=200, seed=41)
        with pg.engine.connect() as connection:
            connection = connection.execution_options(isolation_level="AUTOCOMMIT")
            for statement in (
                "CREATE ROLE tenant LOGIN",
                "CREATE TABLE public.stamps (at timestamptz NOT NULL)",
                _STAMPS,
                "ALTER TABLE reporting.cpa_orders ENABLE ROW LEVEL SECURITY",
                "CREATE POLICY by_crm ON reporting.cpa_orders "
                "USING (crm_id = current_setting('app.crm')::int)",
                "VACUUM ANALYZE",  # hint bits set now, not by the first reads
            ):
                connection.exec_driver_sql(statement)
            schemas = connection.exec_driver_sql(
                "SELECT string_agg(quote_ident(nspname), ', ') FROM pg_namespace "
                "WHERE nspname !~ '^pg_' AND nspname <> 'information_schema'"
            ).scalar()
            connection.exec_driver_sql(f"GRANT USAGE ON SCHEMA {schemas} TO tenant")
            connection.exec_driver_sql(f"GRANT SELECT ON ALL TABLES IN SCHEMA {schemas} TO tenant")
        url = sqlalchemy.engine.make_url(pg.url)

        def tenant_url(options: str) -> str:
            found = url.set(username="tenant").update_query_dict({"options": options})
            return found.render_as_string(hide_password=False)

        def connect(options: str):
            return psycopg.connect(
                host=url.query["host"],
                port=int(url.query["port"]),
                dbname=url.database,
                user="tenant",
                options=options,
                autocommit=True,
            )

        def scalar(sql: str) -> int:
            with pg.engine.connect() as connection:
                return int(connection.exec_driver_sql(sql).scalar())

        yield types.SimpleNamespace(url=tenant_url, connect=connect, scalar=scalar)


@pytest.fixture
def window():
    today = dt.date.today()
    return [
        "--start",
        str(today - dt.timedelta(days=warehouse.DEFAULT_SPAN_DAYS)),
        "--end",
        str(today),
    ]


def test_tenants_behind_a_row_level_policy_never_share_a_kept_result(
    run, tenants_db, window, tmp_path
):
    def crm_ids(options: str, kept: int) -> set:
        argv = ["affid", "--group-by", "crm_id", "--json", "--db", tenants_db.url(options)]
        argv += [*window, "--cache", str(tmp_path)]
        for _ in range(3):  # the first reads after a load may move the version once
            result = run(*argv)
            assert result.status == 0, result.err
            if len(list(tmp_path.glob("*" + SUFFIX))) > kept:
                break
        uncached = run(*argv[:-2])
        assert result.out == uncached.out, "not the rows the tenant sees"
        return {row["crm_id"] for row in json.loads(result.out)}

    assert crm_ids("-c app.crm=1", kept=0) == {1}
    assert crm_ids("-c app.crm=2", kept=1) == {2}, "tenant 2 was given tenant 1's kept rows"


@pytest.mark.parametrize(
    "query, sessions, truth",
    [
        (
            _ROWS,
            ["-c app.crm=1", "-c app.crm=2", "-c app.crm=1"],
            "SELECT count(*) FROM reporting.cpa_orders WHERE crm_id = {}",
        ),
        (
            _ON_THE_FIRST,
            ["-c TimeZone=UTC", "-c TimeZone=Pacific/Kiritimati", "-c TimeZone=UTC"],
            "SELECT count(*) FROM public.stamps "
            "WHERE (at AT TIME ZONE '{}')::date = date '2026-03-01'",
        ),
    ],
    ids=["custom-setting", "time-zone"],
)
def test_sessions_set_otherwise_keep_apart_and_sessions_set_alike_share(
    tenants_db, tmp_path, query, sessions, truth
):
    folder, store = DiskCache(tmp_path, 1 << 20), ResultCache(1 << 20)
    values = [options.split("=")[1] for options in sessions]
    expected = [tenants_db.scalar(truth.format(value)) for value in values]
    assert expected[0] != expected[1], "the sessions see the same rows: nothing to tell apart"
    got, stored = [], []
    for options in sessions:
        with tenants_db.connect(options) as connection:
            computed = []

            def compute(connection=connection, computed=computed):
                computed.append(1)
                with connection.cursor() as cursor:
                    cursor.execute(query)
                    return pd.DataFrame({"n": [cursor.fetchone()[0]]}), {}

            for _ in range(3):  # the first reads after a load may move the version once
                frame, _ = held_frame(folder, connection, (query,), compute)
                count = len(computed)
                held_frame(folder, connection, (query,), compute)
                if len(computed) == count:
                    break
            got.append((int(frame["n"][0]), len(computed)))
            version = read_data_version(connection)
            kept = store.kept(version, query)
            if kept is None:
                store.keep(version, query, int(frame["n"][0]), 8, NOW)
            stored.append(None if kept is None else kept.value)
    assert [n for n, _ in got] == expected, "a session was given another's kept result"
    # The third session, set as the first, reads what the first kept: nothing computed.
    assert got[2][1] == 0, "sessions set alike did not share"
    assert stored == [None, None, expected[0]]
