"""Writes counted per relation (``reports cache install``): a kept result, the command's
file or the web host's page, is reused while the WAL position moves for anything but a
write to a relation it read (VACUUM, ANALYZE, a checkpoint, another database, another
table, a write still open), and computed again after a write to one it read; after
``uninstall`` the position is the rule again.

The server counts the statements it runs (pg_stat_statements); autovacuum is off only
so that the test, not the clock, decides when the position moves."""

from __future__ import annotations

import json
import warnings

import pytest
import sqlalchemy

from reports import warehouse
from reports.core.store.result_cache import ResultCache
from reports.database.pg import EmbeddedPostgres, find_bin_dir
from reports.web.app import create_app

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    from starlette.testclient import TestClient

EVERY = ["--start", "2000-01-01", "--end", "2099-12-31"]
PAGE = {"start": "2000-01-01", "end": "2099-12-31", "test_cards": "on"}
_READS = (
    "SELECT coalesce(sum(calls), 0) FROM pg_stat_statements "
    "WHERE query ~ '(reporting|processing|crm_global|augmented_data)\\.' "
    "AND query !~ '(pg_stat_statements|EXPLAIN)'"
)
# A new initial order like an existing one, under a new id.
_NEW_ORDER = (
    "INSERT INTO reporting.cpa_orders SELECT (jsonb_populate_record(o, "
    "jsonb_build_object('order_id', o.order_id + 1000000000 + {n}))).* "
    "FROM reporting.cpa_orders o WHERE step = 1 AND bc_inferred = 0 "
    "AND decline_reason IS NULL ORDER BY order_id LIMIT 1"
)


@pytest.fixture(scope="module")
def counted_db():
    if not (find_bin_dir().parent / "lib" / "pg_stat_statements.so").exists():
        pytest.skip("the server has no pg_stat_statements to count statements with")
    settings = {"shared_preload_libraries": "pg_stat_statements", "autovacuum": "off"}
    with EmbeddedPostgres(dbname="counted", settings=settings) as pg:
        warehouse.load(pg.engine, scale=400, seed=5)
        admin = sqlalchemy.create_engine(pg.url, isolation_level="AUTOCOMMIT")
        admin.connect().close()
        with admin.connect() as connection:
            connection.exec_driver_sql("CREATE EXTENSION pg_stat_statements")
            connection.exec_driver_sql("CREATE DATABASE elsewhere")
            connection.exec_driver_sql("CREATE TABLE public.scratch (n int)")
        pg.admin = admin
        pg.orders = 0

        def reads() -> int:
            with admin.connect() as connection:
                return connection.exec_driver_sql(_READS).scalar()

        def position() -> str:
            with admin.connect() as connection:
                return connection.exec_driver_sql("SELECT pg_current_wal_insert_lsn()").scalar()

        pg.reads, pg.position = reads, position
        yield pg
        admin.dispose()


@pytest.fixture
def installed(counted_db, run):
    done = run("cache", "install", "--db", counted_db.url)
    assert done.status == 0, done.err
    yield done
    assert run("cache", "uninstall", "--db", counted_db.url).status == 0


def _everything_but_the_reports_relations(db) -> None:
    """Move the WAL position by all that writes nothing the reports read."""
    before = db.position()
    with db.admin.connect() as connection:
        connection.exec_driver_sql("VACUUM ANALYZE reporting.cpa_orders")
        connection.exec_driver_sql("CHECKPOINT")
        connection.exec_driver_sql("INSERT INTO public.scratch VALUES (1)")
    url = sqlalchemy.engine.make_url(db.url).set(database="elsewhere")
    elsewhere = sqlalchemy.create_engine(url, isolation_level="AUTOCOMMIT")
    with elsewhere.connect() as connection:
        connection.exec_driver_sql("CREATE TABLE IF NOT EXISTS t AS SELECT 1 AS n")
        connection.exec_driver_sql("INSERT INTO t VALUES (2)")
    elsewhere.dispose()
    assert db.position() != before


def _new_order(db) -> None:
    db.orders += 1
    with db.admin.connect() as connection:
        connection.exec_driver_sql(_NEW_ORDER.format(n=db.orders))


def _initials(result) -> int:
    assert result.status == 0, result.err
    return json.loads(result.out)["totals"]["initials"]


def test_the_install_counts_what_the_reports_and_color_tables_read(installed):
    counted = set(installed.out.split())
    assert {"reporting.cpa_orders", "reporting.ui_revenue_transactions"} <= counted
    assert "ui_tintora.approval_bands" in counted and "public.scratch" not in counted


def test_a_kept_file_outlives_every_write_but_one_to_a_relation_it_read(
    counted_db, installed, run, tmp_path
):
    cache = ["--cache", str(tmp_path), "--db", counted_db.url, *EVERY, "--json", "--totals"]
    affid, mtd = ["affid", *cache], ["mtd", *cache]
    initials = _initials(run(*affid))
    revenue = run(*mtd).out
    _everything_but_the_reports_relations(counted_db)
    with counted_db.admin.connect() as open_write:  # not committed: no reader sees it
        open_write.exec_driver_sql("BEGIN")
        open_write.exec_driver_sql(_NEW_ORDER.format(n=999))
        before = counted_db.reads()
        assert _initials(run(*affid)) == initials and run(*mtd).out == revenue
        open_write.exec_driver_sql("ROLLBACK")
    assert counted_db.reads() == before, "a report's query ran again"

    _new_order(counted_db)  # read by affid, not by mtd
    before = counted_db.reads()
    assert _initials(run(*affid)) == initials + 1
    after_affid = counted_db.reads()
    assert after_affid > before
    assert run(*mtd).out == revenue and counted_db.reads() == after_affid


def test_a_kept_page_outlives_every_write_but_one_to_a_relation_it_read(counted_db, installed):
    app = create_app(counted_db.engine, result_cache=ResultCache(16 * 2**20))
    with TestClient(app, base_url="http://127.0.0.1") as client:

        def page(path: str) -> str:
            response = client.get(path, params=PAGE)
            assert response.status_code == 200, response.text
            reused = 'id="reused"' in response.text
            assert response.headers.get("x-reports-reused") == ("kept" if reused else None)
            return response.text

        for path in ("/report/affid", "/report/mtd"):
            page(path)
            assert 'id="reused"' in page(path)
        _everything_but_the_reports_relations(counted_db)
        assert 'id="reused"' in page("/report/affid") and 'id="reused"' in page("/report/mtd")
        with counted_db.admin.connect() as connection:
            connection.exec_driver_sql(
                "INSERT INTO reporting.cpa_orders SELECT (jsonb_populate_record(o, "
                "jsonb_build_object('order_id', o.order_id + 2000000000, "
                "'affid', 'counted-affid'))).* FROM reporting.cpa_orders o "
                "ORDER BY order_id LIMIT 1"
            )
        fresh = page("/report/affid")
        assert "counted-affid" in fresh and 'id="reused"' not in fresh
        assert 'id="reused"' in page("/report/mtd")


def test_after_the_uninstall_the_position_is_the_rule(counted_db, run, tmp_path):
    assert run("cache", "install", "--db", counted_db.url).status == 0
    assert run("cache", "uninstall", "--db", counted_db.url).status == 0
    status = run("cache", "status", "--db", counted_db.url)
    assert status.status == 0 and status.out == ""
    argv = ["mtd", "--cache", str(tmp_path), "--db", counted_db.url, *EVERY, "--json"]
    assert run(*argv).status == 0
    before = counted_db.reads()
    assert run(*argv).status == 0 and counted_db.reads() == before
    with counted_db.admin.connect() as connection:
        connection.exec_driver_sql("INSERT INTO public.scratch VALUES (2)")
    assert run(*argv).status == 0 and counted_db.reads() > before  # only the position
