"""``reports check-helpers --db``: every attack through a report against the sample
warehouse with a canary sequence. The reference module fires nothing; what fires with
the naive module was reported without the database too; nothing of the canary stays."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import pytest

from reports import cli, warehouse
from reports.database.pg import EmbeddedPostgres

NAIVE = Path(__file__).with_name("naive_dependencies.py")
FIRED = ": fired the canary in affid_report"


@pytest.fixture(scope="module")
def server():
    with EmbeddedPostgres(dbname="helpers") as pg:
        warehouse.load(pg.engine, scale=300, seed=5)
        yield pg


def canary_schemas(server) -> list[str]:
    with server.engine.connect() as conn:
        rows = conn.exec_driver_sql("select nspname from pg_namespace order by 1").all()
    return [name for (name,) in rows if name.startswith("helper_check")]


@pytest.fixture
def check(capsys, server):
    def check(module: str, *more: str) -> tuple[int, list[str], str]:
        status = cli.main(["check-helpers", module, *more])
        out, err = capsys.readouterr()
        assert canary_schemas(server) == []
        return status, out.splitlines(), err

    return check


def test_reference_module_fires_nothing(check, server):
    status, lines, err = check("reports.dependencies", "--db", server.url)
    assert (status, lines) == (0, [])
    assert "through affid_report:" in err and " fired" not in err


def test_what_fires_with_the_naive_module_was_found_without_the_database(check, server):
    status, lines, _ = check(str(NAIVE), "--db", server.url)
    assert status == 3
    fired = {line.removesuffix(FIRED) for line in lines if line.endswith(FIRED)}
    static = {line.split(": ", 1)[0] for line in lines if not line.endswith(FIRED)}
    assert fired <= static
    assert {
        "filter value, string value holding a quote",
        "filter value, int subclass writing its own text",
        "filter value, date subclass writing its own text",
        "filter name, name holding a quote",
        "grouping, str subclass as a grouping column, then the honest name",
        "ordering, str subclass as the direction of an ordering pair",
    } <= fired


def test_an_unreachable_database_ends_with_one_line(check):
    status, lines, err = check(
        "reports.dependencies", "--db", "postgresql://nobody@127.0.0.1:1/none"
    )
    assert status == 1 and lines == []
    assert err.startswith("reports check-helpers: error: the database:") and err.count("\n") == 1


_HELD_CANARY = """
import sys, threading
import sqlalchemy
from reports.helpercheck.canary import _canary

with _canary(sqlalchemy.create_engine(sys.argv[1])):
    print("holding", flush=True)
    threading.Event().wait()  # until killed
"""


def _run_holding_its_canary(server) -> subprocess.Popen:
    run = subprocess.Popen(
        [sys.executable, "-c", _HELD_CANARY, server.url], stdout=subprocess.PIPE, text=True
    )
    assert run.stdout.readline() == "holding\n"
    return run


def test_a_killed_runs_canary_is_dropped_by_the_next_run_and_only_its(check, server):
    killed = _run_holding_its_canary(server)
    [left] = canary_schemas(server)
    killed.kill()
    killed.wait()
    alive = _run_holding_its_canary(server)
    try:
        [live] = [name for name in canary_schemas(server) if name != left]
        status = cli.main(["check-helpers", "reports.dependencies", "--db", server.url])
        after = canary_schemas(server)
    finally:
        alive.kill()
        alive.wait()
    assert status == 0
    assert after == [live]  # the killed run's is gone; the live run's is left alone
    check("reports.dependencies", "--db", server.url)  # and the live one's, once it died
