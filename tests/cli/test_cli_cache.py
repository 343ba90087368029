"""--cache DIR against a sample warehouse of its own (a row is written into it): a run
asked again is answered from the directory without running the report's queries, with
the same output; a write to the warehouse is seen by the next run; a damaged file is a
miss; the directory keeps to its size.

The server counts the statements it runs (pg_stat_statements). Nothing else writes to it
between runs: no autovacuum, no checkpoint by time, and WAL only for what a transaction
changes (wal_level minimal), so that its WAL position moves only with the test's writes.
"""

from __future__ import annotations

import datetime as dt
import decimal
import io
import json
import types
from pathlib import Path

import pandas as pd
import pytest
import sqlalchemy

from reports import warehouse
from reports.core import REPORTS, ReportRequest
from reports.core.store.cache_key import result_key
from reports.core.store.disk_cache import SUFFIX, DiskCache, cached_capped, cached_run
from reports.core.store.frame_file import Unkeepable, read_frame, write_frame
from reports.core.store.result_cache import ResultCache
from reports.core.store.result_store import held_frame, read_version_outside
from reports.database.engines import create_report_engine
from reports.database.pg import EmbeddedPostgres, find_bin_dir

# Statements that read the warehouse (the catalog checks pass their names as parameters).
_READS = (
    "SELECT coalesce(sum(calls), 0) FROM pg_stat_statements "
    "WHERE query ~ '(reporting|processing|crm_global|augmented_data)\\.' "
    "AND query !~ 'pg_stat_statements'"
)


@pytest.fixture(scope="module")
def warehouse_db():
    if not (find_bin_dir().parent / "lib" / "pg_stat_statements.so").exists():
        pytest.skip("the server has no pg_stat_statements to count statements with")
    settings = {
        "shared_preload_libraries": "pg_stat_statements",
        "autovacuum": "off",
        "checkpoint_timeout": "1d",
        "wal_level": "minimal",
        "max_wal_senders": 0,
    }
    with EmbeddedPostgres(dbname="cache", settings=settings) as pg:
        warehouse.load(pg.engine, scale=800, seed=31)
        admin = sqlalchemy.create_engine(pg.url, isolation_level="AUTOCOMMIT")
        with admin.connect() as connection:
            connection.exec_driver_sql("CREATE EXTENSION pg_stat_statements")
            # Pruned now, the statistics' old rows too, so that the reports' first reads
            # (and plans) write no WAL.
            connection.exec_driver_sql("ANALYZE")
            connection.exec_driver_sql("VACUUM")

        def reads() -> int:
            with admin.connect() as connection:
                return int(connection.exec_driver_sql(_READS).scalar())

        yield types.SimpleNamespace(url=pg.url, admin=admin, reads=reads)
        admin.dispose()


@pytest.fixture
def window():
    today = dt.date.today()
    return [
        "--start",
        str(today - dt.timedelta(days=warehouse.DEFAULT_SPAN_DAYS)),
        "--end",
        str(today),
    ]


def _files(directory: Path) -> list[Path]:
    return sorted(directory.glob("*" + SUFFIX))


@pytest.mark.parametrize(
    "argv",
    [
        ["approval", "--totals"],
        ["bin", "--format", "csv"],
        ["mtd", "--group-by", "processor", "--json"],
        ["affid", "--compare", "previous", "--rollup", "affid"],
        ["check", "approval", "bin", "--compare", "previous"],
    ],
    ids=["approval-totals", "bin-csv", "mtd-json", "affid-compare-rollup", "check"],
)
def test_a_run_asked_again_reads_no_table_and_prints_the_same(
    run, warehouse_db, window, tmp_path, argv
):
    argv = [*argv, "--db", warehouse_db.url, *window]
    fresh = run(*argv)
    assert fresh.status in (0, 3), fresh.err  # check: 3 when a cell is flagged
    cached = [*argv, "--cache", str(tmp_path / "cache")]
    first = run(*cached)
    assert first.status == fresh.status, first.err
    assert _files(tmp_path / "cache"), "the first run kept nothing"
    before = warehouse_db.reads()
    again = run(*cached)
    assert again.status == fresh.status, again.err
    assert warehouse_db.reads() == before, "the report's queries ran again"
    assert again.out == first.out == fresh.out and len(fresh.out) > 100


def test_a_result_past_the_row_cap_is_written_as_it_is_read_and_not_kept(
    run, warehouse_db, window, tmp_path
):
    argv = ["mtd", "--group-by", "crm_id,processor", "--json", "--db", warehouse_db.url, *window]
    argv += ["--max-rows", "3"]
    fresh = run(*argv)
    assert fresh.status == 0 and len(json.loads(fresh.out)) > 3, fresh.err
    cached = run(*argv, "--cache", str(tmp_path))
    assert cached.status == 0, cached.err
    assert cached.out == fresh.out and not _files(tmp_path)


def _initials(result) -> int:
    assert result.status == 0, result.err
    return json.loads(result.out)["totals"]["initials"]


def test_a_row_written_into_the_warehouse_is_in_the_next_run(run, warehouse_db, window, tmp_path):
    argv = ["affid", "--totals", "--json", "--db", warehouse_db.url, *window]
    argv += ["--cache", str(tmp_path)]
    counted = _initials(run(*argv))
    before = warehouse_db.reads()
    assert _initials(run(*argv)) == counted and warehouse_db.reads() == before
    with warehouse_db.admin.connect() as connection:
        # Another initial order like an existing one, a day before the end (no temporary
        # table: its catalog rows would leave the next plans something to prune).
        connection.exec_driver_sql(
            "INSERT INTO reporting.cpa_orders SELECT (jsonb_populate_record(o, "
            "jsonb_build_object('order_id', o.order_id + 1000000000, "
            "'acquisition_date', current_date - 1 + time '12:00'))).* "
            "FROM reporting.cpa_orders o "
            "WHERE step = 1 AND bc_inferred = 0 AND decline_reason IS NULL "
            "ORDER BY order_id LIMIT 1"
        )
    before = warehouse_db.reads()
    assert _initials(run(*argv)) == counted + 1
    assert warehouse_db.reads() > before


def test_a_damaged_or_foreign_file_is_a_miss_and_is_replaced(run, warehouse_db, window, tmp_path):
    cache = tmp_path / "cache"
    cache.mkdir()
    (cache / "notes.txt").write_text("not the cache's")
    bin_run = ["bin", "--json", "--db", warehouse_db.url, *window, "--cache", str(cache)]
    mtd_run = ["mtd", "--json", "--db", warehouse_db.url, *window, "--cache", str(cache)]
    for argv in (bin_run, mtd_run):  # planned once before, as in the other tests
        assert run(*argv[:-2]).status == 0
    bins = run(*bin_run)
    (bin_file,) = _files(cache)
    mtd = run(*mtd_run)
    (mtd_file,) = set(_files(cache)) - {bin_file}
    # The bin report's file under the mtd result's name: read, but for another key.
    mtd_file.write_bytes(bin_file.read_bytes())
    before = warehouse_db.reads()
    assert run(*mtd_run).out == mtd.out
    assert warehouse_db.reads() > before
    data = bin_file.read_bytes()
    for damaged in (data[: len(data) // 2], b"", b"\x00" * 64, data[:-8] + b"XXXXXXXX"):
        bin_file.write_bytes(damaged)
        before = warehouse_db.reads()
        again = run(*bin_run)
        assert again.status == 0 and again.err.count("\n") <= 1, again.err
        assert again.out == bins.out
        assert warehouse_db.reads() > before, "a damaged file was taken for a result"
        # Replaced by a good one (written anew: its time and digest differ).
        before = warehouse_db.reads()
        assert run(*bin_run).out == bins.out and warehouse_db.reads() == before, "not replaced"
    assert (cache / "notes.txt").read_text() == "not the cache's"


def test_the_directory_keeps_to_its_size_dropping_the_least_recently_used(warehouse_db, tmp_path):
    engine = create_report_engine(warehouse_db.url)
    db = types.SimpleNamespace(engine=engine)
    requests = [ReportRequest(name, counts=True).check() for name in ("mtd", "affid", "bin")]
    try:
        sizes = []
        for checked in requests:  # the size of each result's file, alone
            probe = DiskCache(tmp_path / checked.report.name, 1 << 30)
            cached_run(probe, checked, db)
            sizes += [f.stat().st_size for f in _files(probe.directory)]
        # Room for the two largest: the third write drops the least recently used.
        bound = sum(sorted(sizes)[1:])
        foreign = tmp_path / "shared" / ("big" + SUFFIX + ".bak")
        foreign.parent.mkdir()
        foreign.write_bytes(b"x" * bound)
        cache = DiskCache(tmp_path / "shared", bound)
        mtd, affid, bins = requests
        cached_run(cache, mtd, db)
        (mtd_file,) = _files(cache.directory)
        cached_run(cache, affid, db)
        # Used again: now the affid result is the least recently used.
        before = warehouse_db.reads()
        cached_run(cache, mtd, db)
        assert warehouse_db.reads() == before
        cached_run(cache, bins, db)
        kept = _files(cache.directory)
        assert sum(f.stat().st_size for f in kept) <= bound
        assert mtd_file in kept and len(kept) == 2
        assert foreign.exists(), "a file the cache did not write was removed"
    finally:
        engine.dispose()


# The two stores a result is kept in, behind one interface: the command's folder and the
# web host's memory.
STORES = {
    "disk": lambda directory: DiskCache(directory, 1 << 30),
    "memory": lambda directory: ResultCache(1 << 30),
}


def _nothing_kept(store) -> bool:
    if isinstance(store, DiskCache):
        return not _files(store.directory)
    return store.kept_bytes == 0


@pytest.mark.parametrize("kind", STORES)
def test_both_stores_keep_and_reuse_a_result_by_one_contract(warehouse_db, tmp_path, kind):
    """Reused at the version it was kept at; computed again at another; not kept while
    a write was open as the version was read, nor when one committed as it was computed."""
    from reports.core.request.execution import run_request

    engine = create_report_engine(warehouse_db.url)
    db = types.SimpleNamespace(engine=engine)
    checked = ReportRequest("mtd", counts=True).check()
    truth = run_request(checked, db)  # without any store
    store = STORES[kind](tmp_path)
    with warehouse_db.admin.connect() as admin:
        admin.exec_driver_sql("CREATE TABLE IF NOT EXISTS public.scratch (n int)")

    def version():
        with engine.connect() as connection:
            return read_version_outside(connection.connection.dbapi_connection)

    try:
        with warehouse_db.admin.connect() as writer:
            writer.exec_driver_sql("BEGIN")
            writer.exec_driver_sql("INSERT INTO public.scratch VALUES (1)")  # holds an xid
            open_write = version()
            _assert_identical(cached_run(store, checked, db), truth)
            writer.exec_driver_sql("ROLLBACK")
        assert not open_write.settled
        assert store.kept_frame(open_write, result_key(checked, "whole")) is None
        assert _nothing_kept(store), "kept while a transaction was writing"

        def written_meanwhile():
            with warehouse_db.admin.connect() as writer:
                writer.exec_driver_sql("INSERT INTO public.scratch VALUES (2)")
            return run_request(checked, db), {}

        moved = version()
        with engine.connect() as connection:
            frame, _ = held_frame(
                store, connection.connection.dbapi_connection, ("k",), written_meanwhile
            )
        _assert_identical(frame, truth)
        assert moved.settled and store.kept_frame(moved, ("k",)) is None
        assert _nothing_kept(store), "kept though a write committed as it was computed"

        # Kept at the version it was computed at, and reused there without a query.
        first = version()
        _assert_identical(cached_run(store, checked, db), truth)
        assert store.kept_frame(first, result_key(checked, "whole")) is not None
        before = warehouse_db.reads()
        _assert_identical(cached_run(store, checked, db), truth)
        assert warehouse_db.reads() == before, "not reused at the version it was kept at"

        # Another version (a write to a table the report does not read): computed again,
        # then reused at that version.
        with warehouse_db.admin.connect() as writer:
            writer.exec_driver_sql("INSERT INTO public.scratch VALUES (3)")
        assert version().position != first.position
        before = warehouse_db.reads()
        _assert_identical(cached_run(store, checked, db), truth)
        assert warehouse_db.reads() > before, "reused at another version"
        before = warehouse_db.reads()
        _assert_identical(cached_run(store, checked, db), truth)
        assert warehouse_db.reads() == before, "not kept at the new version"
    finally:
        engine.dispose()


def test_cache_options_are_checked_before_any_database_work(run, tmp_path):
    plain = tmp_path / "plain"
    plain.write_text("")
    for argv, message in [
        (["--cache-size", "0"], "--cache-size: expected megabytes"),
        (["--cache-size", "-5"], "--cache-size: expected megabytes"),
        (["--cache-size", "64"], "--cache-size needs --cache DIR"),
        (["--cache", str(plain / "sub")], f"--cache {plain / 'sub'}: {plain} is a file, not"),
        (["--cache", str(plain)], f"--cache {plain}: {plain} is a file, not a folder: give"),
        (["--cache-max-age", "0"], "--cache-max-age: expected seconds"),
        (["--cache-max-age", "nan"], "--cache-max-age: expected seconds"),
        (["--cache-max-age", "60"], "--cache-max-age needs --cache DIR"),
        (["--cache", " "], "--cache is empty"),
    ]:
        result = run("bin", "--db", "postgresql://nobody@127.0.0.1:1/none", *argv)
        assert result.status == 2 and message in result.err, (argv, result.err)
        assert result.err.count("\n") == 1 and "Traceback" not in result.err


def test_a_saved_report_takes_its_cache_from_the_file(run, warehouse_db, window, tmp_path):
    saved = tmp_path / "reports.toml"
    cache = tmp_path / "kept"
    start, end = window[1], window[3]
    saved.write_text(
        f'[daily]\nreport = "bin"\nstart = "{start}"\nend = "{end}"\n'
        f'cache = "{cache}"\ncache-size = 16\ncache-max-age = 600\njson = true\n'
    )
    argv = ["run", "daily", "--presets", str(saved), "--db", warehouse_db.url]
    first = run(*argv)
    assert first.status == 0, first.err
    assert len(_files(cache)) == 1
    before = warehouse_db.reads()
    assert run(*argv).out == first.out and warehouse_db.reads() == before


@pytest.mark.parametrize("name", list(REPORTS))
def test_a_kept_result_is_the_computed_one_exactly(warehouse_db, tmp_path, name):
    engine = create_report_engine(warehouse_db.url)
    db = types.SimpleNamespace(engine=engine)
    dates = {"period": "120"} if REPORTS[name].dates else {}
    checked = ReportRequest(name, counts=True, **dates).check()
    whole = ReportRequest(name, counts=True, with_counts=True, **dates).check()
    cache = DiskCache(tmp_path, 1 << 30)

    def capped(kept):
        with engine.connect() as connection:
            return cached_capped(kept, whole, connection, 10_000, "")[0]

    try:
        for compute in (lambda kept: cached_run(kept, checked, db), capped):
            fresh = compute(None)
            compute(cache)
            before = warehouse_db.reads()
            reused = compute(cache)
            assert warehouse_db.reads() == before, "not read from the cache"
            _assert_identical(reused, fresh)
    finally:
        engine.dispose()


def _assert_identical(got: pd.DataFrame, want: pd.DataFrame) -> None:
    pd.testing.assert_frame_equal(got, want, check_exact=True)
    assert got.attrs == want.attrs
    for column in want.columns[want.dtypes.map(lambda t: t.kind == "O")]:
        assert [type(v) for v in got[column]] == [type(v) for v in want[column]], column
        assert [str(v) for v in got[column]] == [str(v) for v in want[column]], column


def test_a_frame_file_reads_back_every_kind_of_cell_exactly():
    when = dt.datetime(2026, 3, 1, 7, 58, 11, 123456)
    cells = {
        "amount": [decimal.Decimal("1.50"), decimal.Decimal("-0E-7"), None, decimal.Decimal("NaN")],
        "day": [dt.date(2026, 3, 1), None, dt.date(1, 1, 1), dt.date(9999, 12, 31)],
        "mixed": ["text", 3, 2.5, float("nan")],
        "flags": [True, False, None, "=1+1"],
        "at": [when, when.replace(tzinfo=dt.timezone.utc), None, dt.time(23, 59)],
    }
    frame = pd.DataFrame(
        {
            **{name: pd.Series(values, dtype=object) for name, values in cells.items()},
            "count": pd.array([1, None, 3, 2**62], dtype="Int64"),
            "ratio": [0.1, float("nan"), -0.0, float("inf")],
            "whole": [1, 2, 3, -(2**63)],
            "stamp": pd.to_datetime(
                [
                    "2026-03-01 07:58:11.123456789",
                    None,
                    "1970-01-01 00:00:00.0",
                    "2262-04-11 00:00:00.0",
                ]
            ),
            " c1 approved": [True, False, True, False],
        }
    )
    frame.attrs["totals"] = None
    sink = io.BytesIO()
    write_frame(sink, frame, {"labels": 2})
    got, meta = read_frame(sink.getvalue())
    assert meta == {"labels": 2}
    _assert_identical(got, frame)
    assert [str(v) for v in got["amount"]] == ["1.50", "-0E-7", "None", "NaN"]
    with pytest.raises(Unkeepable):  # a type it cannot give back as it was
        write_frame(io.BytesIO(), pd.DataFrame({"a": [b"bytes"]}), {})
