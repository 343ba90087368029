"""``reports doctor`` against the sample and against a warehouse that lacks a column, a
relation, an index and rights; what a report's failure says of such a warehouse;
postgres:// URLs; and the declared list of what each report reads, against the report
functions' own query texts and the sample's schema.sql."""

from __future__ import annotations

import json
import re
from pathlib import Path

import pytest
import sqlalchemy

from reports import cli, orvesta, warehouse
from reports.core import REPORTS, ReportRequest
from reports.core.evidence.bands import RULES
from reports.core.request.query_text import recorded_texts
from reports.warehouse.reads import (
    COLOR_TABLES,
    REPORT_RELATIONS,
    relations,
    sample_indexes,
)

BROKEN = "doctor_broken"
READER = "doctor_reader"  # may read everything but processing.cap
NOBODY = "doctor_nobody"  # may read nothing
DOCS = "docs/warehouse.md"


def _schema_tables() -> dict[str, dict[str, str]]:
    """schema.sql's tables, columns and types, read here with a regular expression of
    the test's own."""
    tables = {}
    for name, body in re.findall(
        r"CREATE TABLE (\w+\.\w+) \((.*?)\n\);", warehouse.schema_sql(), re.S
    ):
        found = re.findall(r"^    (\w+) +(\w+(?: precision)?(?:\([\d, ]+\))?)", body, re.M)
        tables[name] = {column: kind for column, kind in found if column != "PRIMARY"}
    return tables


def test_what_the_reports_read_is_what_their_queries_name():
    """The relations declared for a report are those of schema.sql its query names at its
    defaults; every column said to be read appears in the query of a report that reads
    its relation, and none of those said to be read only when a run names them does."""
    texts = {}
    for report in REPORTS:
        checked = ReportRequest(report).check()
        texts[report] = "\n".join(recorded_texts(checked.function, checked.kwargs, 2))
        named = {n for n in _schema_tables() if re.search(rf"\b{re.escape(n)}\b", texts[report])}
        assert set(REPORT_RELATIONS[report]) == named, report
    for name, relation in relations().items():
        if relation.is_color_table:
            continue
        words = set(re.findall(r"\w+", " ".join(texts[r] for r in relation.readers)))
        assert set(relation.read_columns) - words == set(), name
        assert set(relation.named_only) & words == set(), name


def test_the_sample_schema_and_indexes_are_read_whole():
    tables = _schema_tables()
    for name, relation in relations().items():
        assert relation.columns == tables[name]
    # The color tables are those the pages and reports check read.
    assert set(COLOR_TABLES) == {f"ui_tintora.{rule.table}" for rule in RULES}
    assert set(relations()) == {n for names in REPORT_RELATIONS.values() for n in names} | set(
        COLOR_TABLES
    )
    tuning = warehouse.tuning_sql()
    created = re.findall(r"CREATE INDEX (\w+)\s+ON (\w+\.\w+)", tuning)
    assert len(created) == len(re.findall(r"^CREATE INDEX", tuning, re.M)) > 0
    assert set(created) <= {(index.name, index.relation) for index in sample_indexes()}


def _findings(result) -> list[dict]:
    return json.loads(result.out)


def _by_status(findings: list[dict], status: str) -> set[tuple[str, str]]:
    return {(f["check"], f["where"]) for f in findings if f["status"] == status}


def test_doctor_finds_the_sample_whole(run, db):
    result = run("doctor", "--db", db.url, "--json")
    assert result.status == 0, result.err
    findings = _findings(result)
    assert _by_status(findings, "error") == _by_status(findings, "warning") == set()
    ok = _by_status(findings, "ok")
    assert {where for check, where in ok if check == "relation"} == set(relations())
    assert {where for check, where in ok if check == "query plans"} == {
        f"the {name} report" for name in REPORTS
    }
    # Each index the check says the sample's warehouse has is one the catalog lists.
    with db.engine.connect() as connection:
        listed = set(connection.exec_driver_sql("SELECT indexname FROM pg_indexes").scalars())
    indexes = [f for f in findings if f["check"] == "index"]
    assert len(indexes) >= 12
    for finding in indexes:
        assert set(finding["what to do"].split(" (")[0].split(", ")) <= listed
    assert "0 errors, 0 warnings" in result.err
    table = run("doctor", "--db", db.url)
    assert table.status == 0
    rows = [line for line in table.out.splitlines() if line.startswith(("ok ", "warning", "error"))]
    assert len(rows) == len(findings)


@pytest.fixture(scope="module")
def broken(postgres):
    """A second warehouse in the cluster without reporting.cpa_orders.refund_amount, the
    month-to-date table and the continuity index, with reporting.continuity.approval as
    text; a role that may read all but processing.cap, and one that may read nothing.
    Yields a URL per role."""
    with postgres.engine.connect().execution_options(isolation_level="AUTOCOMMIT") as conn:
        conn.exec_driver_sql(f"CREATE DATABASE {BROKEN}")
    url = sqlalchemy.make_url(postgres.url).set(database=BROKEN)
    engine = sqlalchemy.create_engine(url)
    warehouse.load(engine, scale=300, seed=5)
    schemas = sorted({name.split(".")[0] for name in relations()})
    with engine.begin() as conn:
        for statement in (
            "ALTER TABLE reporting.cpa_orders DROP COLUMN refund_amount",
            "DROP TABLE reporting.ui_revenue_transactions",
            "DROP INDEX reporting.continuity_upcoming_idx",
            "ALTER TABLE reporting.continuity ALTER COLUMN approval TYPE text",
            f"CREATE ROLE {READER} LOGIN",
            f"CREATE ROLE {NOBODY} LOGIN",
            *(f"GRANT USAGE ON SCHEMA {s} TO {READER}" for s in schemas),
            *(f"GRANT SELECT ON ALL TABLES IN SCHEMA {s} TO {READER}" for s in schemas),
            f"REVOKE SELECT ON processing.cap FROM {READER}",
        ):
            conn.exec_driver_sql(statement)
    engine.dispose()
    urls = {
        role: url.set(username=role).render_as_string(hide_password=False)
        for role in (READER, NOBODY)
    }
    try:
        yield urls
    finally:
        with postgres.engine.connect().execution_options(isolation_level="AUTOCOMMIT") as conn:
            conn.exec_driver_sql(f"DROP DATABASE {BROKEN} WITH (FORCE)")
            conn.exec_driver_sql(f"DROP ROLE {READER}")
            conn.exec_driver_sql(f"DROP ROLE {NOBODY}")


def test_doctor_names_what_a_warehouse_lacks(run, broken):
    result = run("doctor", "--db", broken[READER], "--json")
    assert result.status == 1
    findings = _findings(result)
    assert _by_status(findings, "error") == {
        ("missing column", "reporting.cpa_orders.refund_amount"),
        ("missing relation", "reporting.ui_revenue_transactions"),
        ("unusable type", "reporting.continuity.approval"),
        ("no right", "processing.cap"),
        *(
            ("query fails", f"the {name} report")
            for name in ("inactive", "continuity", "bin", "affid", "mtd")
        ),
    }
    assert _by_status(findings, "warning") == {
        ("missing index", "reporting.continuity (next_cycle_date)")
    }
    todo = {f["where"]: f["what to do"] for f in findings}
    assert f"GRANT SELECT ON processing.cap TO {READER}" in todo["processing.cap"]
    assert "CREATE INDEX continuity_upcoming_idx" in todo["reporting.continuity (next_cycle_date)"]
    assert "numeric" in todo["reporting.continuity.approval"]
    assert ("query plans", "the approval report") in _by_status(findings, "ok")
    assert "a report would fail" in result.err and DOCS in result.err

    nobody = _findings(run("doctor", "--db", broken[NOBODY], "--json"))
    denied = {where for check, where in _by_status(nobody, "error") if check == "no right"}
    assert denied == {
        name.split(".")[0] for name in relations() if not name.startswith("ui_tintora")
    }
    assert _by_status(nobody, "warning") >= {("no right", "ui_tintora")}


@pytest.mark.parametrize(
    "report, named",
    [
        ("affid", ["refund_amount", "reporting.cpa_orders"]),
        ("mtd", ["reporting.ui_revenue_transactions"]),
        ("inactive", ["may not read"]),
    ],
)
def test_a_report_on_such_a_warehouse_points_to_the_doctor(run, broken, report, named):
    result = run(report, "--db", broken[READER])
    assert result.status == 1
    for text in [*named, "reports doctor", DOCS]:
        assert text in result.err, result.err


def test_a_page_on_such_a_warehouse_points_to_the_doctor(broken):
    from reports.web.common_responses import query_failed

    checked = ReportRequest("bin").check()
    engine = sqlalchemy.create_engine(broken[READER])
    try:
        with pytest.raises(sqlalchemy.exc.DBAPIError) as failure, engine.connect() as conn:
            conn.exec_driver_sql(recorded_texts(checked.function, checked.kwargs, 2)[0])
    finally:
        engine.dispose()
    line = query_failed(failure.value, checked)
    assert "refund_amount of reporting.cpa_orders" in line and "reports doctor" in line


def test_a_postgres_url_runs_a_report(run, db, period, same_rows, monkeypatch):
    url = "postgres://" + db.url.partition("://")[2]
    dates = ["--start", str(period["start_date"]), "--end", str(period["end_date"])]
    expected = orvesta.mtd_report(db, reporting_query=period, group_by=["crm_id"], filters={})
    given = run("mtd", "--db", url, "--json", *dates)
    assert given.status == 0, given.err
    same_rows(json.loads(given.out), expected, ["crm_id"])
    monkeypatch.setenv(cli.ENV_URL, url)
    from_environment = run("mtd", "--json", *dates)
    assert from_environment.status == 0, from_environment.err
    same_rows(json.loads(from_environment.out), expected, ["crm_id"])


PAGE = Path(__file__).resolve().parents[2] / "docs" / "warehouse.md"


def test_the_warehouse_page_lists_what_the_reports_read():
    rows = {
        line.split("|")[1].strip(" `"): line
        for line in PAGE.read_text(encoding="utf-8").splitlines()
        if line.startswith("| `")
    }
    assert set(rows) == set(relations())
    for name, relation in relations().items():
        cells = rows[name].split("|")
        for column in relation.columns:
            cell = cells[4] if column in relation.named_only else cells[3]
            assert f"`{column}` {relation.columns[column]}" in cell, (name, column)


def test_the_documented_read_only_role_passes_the_doctor(run, db):
    """The role of the page, given to the sample, may read all the reports read (their
    queries planned), and cannot write."""
    text = PAGE.read_text(encoding="utf-8")
    sql = text.split("```sql\n")[1].split("```")[0]
    database = sqlalchemy.make_url(db.url).database
    with db.engine.begin() as conn:
        conn.exec_driver_sql(sql.replace("DATABASE warehouse", f"DATABASE {database}"))
    url = sqlalchemy.make_url(db.url).set(username="analyst")
    result = run("doctor", "--db", url.render_as_string(hide_password=False), "--json")
    assert result.status == 0, result.err
    assert {f["status"] for f in _findings(result)} == {"ok"}
    engine = sqlalchemy.create_engine(url)
    try:
        with pytest.raises(sqlalchemy.exc.DBAPIError) as refused, engine.begin() as conn:
            conn.exec_driver_sql("DELETE FROM ui_tintora.empty_palette")
    finally:
        engine.dispose()
    assert "read-only transaction" in str(refused.value)
