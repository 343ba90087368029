"""A warehouse checked against what the reports read of it, from its catalog alone: its
relations and columns and their types, the rights of the role, its indexes against the
sample's, the server's version and the settings the reports' sessions change; and each
report's query planned (EXPLAIN, never run) to confirm that nothing else stands in the
way.

    with engine.connect() as connection:
        findings = warehouse_findings(connection) + plan_findings(connection, texts)

Every statement is a catalog read, a SET LOCAL or an EXPLAIN inside one read-only
transaction that is rolled back: nothing is written, nothing stays set.
"""

from __future__ import annotations

import dataclasses
from collections.abc import Sequence

import sqlalchemy

from ..warehouse.reads import WarehouseRelation, relations, type_family
from .doctor_findings import DOCS, ERROR, OK, WARNING, Finding, database_reason
from .doctor_indexes import index_findings, plan_findings
from .session_settings import settings_for_server

__all__ = [
    "DOCS",
    "ERROR",
    "Finding",
    "OK",
    "WARNING",
    "plan_findings",
    "read_only",
    "warehouse_findings",
]

#: Below this, psycopg 3 cannot talk to the server.
OLDEST_SERVER = 100000
#: The server versions the tests run on.
TESTED_SERVERS = (15, 18)


def read_only(connection: sqlalchemy.Connection) -> None:
    """Make the transaction ``connection`` has begun read-only (the first statement)."""
    connection.exec_driver_sql("SET TRANSACTION READ ONLY")


# How a message names a family of types.
_AS = {"number": "a number", "boolean": "a boolean", "date or time": "a date or time"}


def _readers(relation: WarehouseRelation) -> str:
    if relation.is_color_table:
        return "the pages' colors and reports check"
    names = list(relation.readers)
    return f"the {names[0]} report" if len(names) == 1 else f"the {', '.join(names)} reports"


# -- the server ----------------------------------------------------------------------


def _server_findings(version: int, text: str) -> list[Finding]:
    shown = text.split(" on ")[0].split(",")[0]
    major = version // 10000
    if version < OLDEST_SERVER:
        return [Finding(ERROR, "server version", shown, "the reports need PostgreSQL 10 or later")]
    if major < TESTED_SERVERS[0]:
        tested = " and ".join(map(str, TESTED_SERVERS))
        return [Finding(WARNING, "server version", shown, f"the reports are tested on {tested}")]
    return [Finding(OK, "server version", shown, "")]


def _setting_findings(
    connection: sqlalchemy.Connection, version: int, statement_timeout: str | None
) -> list[Finding]:
    """Each setting the reports' sessions change, set here (SET LOCAL) to show they may."""
    wanted = settings_for_server(version)
    if statement_timeout is not None:
        wanted["statement_timeout"] = statement_timeout
    found = []
    for name, value in wanted.items():
        current = connection.execute(
            sqlalchemy.text("SELECT current_setting(:name, true)"), {"name": name}
        ).scalar_one()
        try:
            with connection.begin_nested():
                connection.exec_driver_sql(f"SET LOCAL {name} = '{value}'")
        except sqlalchemy.exc.DBAPIError as exc:
            found.append(
                Finding(
                    ERROR,
                    "setting",
                    name,
                    f"the reports' sessions set {value} and cannot here: {database_reason(exc)}",
                )
            )
            continue
        here = "the same" if current == value else f"{current} for this role"
        found.append(Finding(OK, "setting", name, f"the reports set {value} ({here})"))
    return found


# -- relations, columns, rights --------------------------------------------------------

_COLUMNS = sqlalchemy.text(
    """
SELECT n.nspname || '.' || c.relname AS name,
       has_schema_privilege(n.oid, 'USAGE') AS schema_usage,
       has_table_privilege(c.oid, 'SELECT') AS table_select,
       a.attname AS column_name,
       format_type(CASE WHEN t.typtype = 'd' THEN t.typbasetype ELSE a.atttypid END,
                   CASE WHEN t.typtype = 'd' THEN t.typtypmod ELSE a.atttypmod END) AS type,
       CASE WHEN a.attnum IS NULL THEN false
            ELSE has_column_privilege(c.oid, a.attnum, 'SELECT') END AS column_select
FROM pg_catalog.pg_class c
JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
LEFT JOIN pg_catalog.pg_attribute a
       ON a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped
LEFT JOIN pg_catalog.pg_type t ON t.oid = a.atttypid
WHERE n.nspname || '.' || c.relname = ANY(:names)
  AND c.relkind IN ('r', 'p', 'v', 'm', 'f')
ORDER BY 1, a.attnum
"""
)


@dataclasses.dataclass
class _Found:
    schema_usage: bool
    table_select: bool
    #: column -> (type, readable)
    columns: dict[str, tuple[str, bool]]


def _catalog(connection: sqlalchemy.Connection, names: Sequence[str]) -> dict[str, _Found]:
    found: dict[str, _Found] = {}
    for row in connection.execute(_COLUMNS, {"names": list(names)}):
        entry = found.setdefault(row.name, _Found(row.schema_usage, row.table_select, {}))
        if row.column_name is not None:
            entry.columns[row.column_name] = (row.type, row.column_select)
    return found


def _relation_findings(
    relation: WarehouseRelation, found: _Found | None, role: str
) -> list[Finding]:
    # A color table the database lacks leaves cells uncolored: no report fails.
    bad = WARNING if relation.is_color_table else ERROR
    who = _readers(relation)
    if found is None:
        columns = ", ".join(f"{c} {t}" for c, t in relation.columns.items())
        return [
            Finding(
                bad,
                "missing relation",
                relation.name,
                f"read by {who}; create it (or a view) with {columns} (see {DOCS})",
            )
        ]
    if not found.schema_usage:
        return [
            Finding(
                bad,
                "no right",
                relation.schema,
                f"role {role} cannot use the schema; GRANT USAGE ON SCHEMA {relation.schema} "
                f"TO {role}",
            )
        ]
    lines = []
    unreadable = []
    for column in relation.columns:
        where = f"{relation.name}.{column}"
        optional = column in relation.named_only
        if column not in found.columns:
            if optional:
                lines.append(
                    Finding(
                        WARNING,
                        "missing column",
                        where,
                        "read only when a run groups or filters by it: those runs are refused",
                    )
                )
            else:
                lines.append(
                    Finding(
                        bad,
                        "missing column",
                        where,
                        f"read by {who}; add it "
                        f"({relation.columns[column]} in the sample) or a view that "
                        f"names it (see {DOCS})",
                    )
                )
            continue
        kind, readable = found.columns[column]
        want = type_family(relation.columns[column])
        if type_family(kind) != want:
            lines.append(
                Finding(
                    WARNING if optional else bad,
                    "unusable type",
                    where,
                    f"{kind} here; read by {who} as {_AS.get(want, want)}: make it "
                    f"{relation.columns[column]} as in the sample, or cast it in a view",
                )
            )
        if not readable and not optional:
            unreadable.append(column)
    if unreadable:
        what = (
            "it"
            if not found.table_select and len(unreadable) == len(relation.read_columns)
            else "columns " + ", ".join(unreadable)
        )
        lines.append(
            Finding(
                bad,
                "no right",
                relation.name,
                f"role {role} cannot read {what}; GRANT SELECT ON {relation.name} TO {role}",
            )
        )
    if not lines:
        count = len(relation.read_columns)
        lines.append(
            Finding(OK, "relation", relation.name, f"{count} columns read by {who}, readable")
        )
    return lines


# -- the whole check ------------------------------------------------------------------------


def warehouse_findings(
    connection: sqlalchemy.Connection, *, statement_timeout: str | None = None
) -> list[Finding]:
    """Every finding of the catalog: server, relations and columns, rights, indexes,
    settings. ``statement_timeout``: the limit the reports' sessions set (None: none)."""
    role, version, text = connection.execute(
        sqlalchemy.text(
            "SELECT current_user, current_setting('server_version_num')::int, version()"
        )
    ).one()
    lines = _server_findings(version, text)
    wanted = relations()
    found = _catalog(connection, list(wanted))
    for name, relation in wanted.items():
        lines += _relation_findings(relation, found.get(name), role)
    lines += index_findings(connection, version, found)
    lines += _setting_findings(connection, version, statement_timeout)
    # A schema the role may not use is said once, not once for each of its relations.
    return list(dict.fromkeys(lines))
