"""Data versions per relation: a counter for each relation the reports read, bumped by a
statement trigger in the writing transaction itself, so that a kept result is reused
until a relation it read is written, whatever else moves the server's WAL position
(autovacuum, checkpoints, other databases, writes to other tables).

``reports cache install`` makes the schema ``reports_cache`` with one table of counters
and one trigger function, and puts an AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE
statement trigger on each relation the reports and the color tables read, and on each
of their partitions (a statement on a partition fires its own triggers only, one on the
partitioned table only the parent's). The counter moves with the transaction: a reader
sees the new counter exactly when it sees the new rows.

A result read from relations that are not all counted (a table a helper's filter reads,
a foreign table, a partition added after the install) is kept under the WAL position as
before. What no counter sees: rows a function reads inside a query, and DDL other than
a partition's attaching or detaching (which changes the layout read with the counters).
"""

from __future__ import annotations

import json
from collections.abc import Iterable, Sequence
from typing import Any

import sqlalchemy

from .dbapi import DriverConnection, DriverCursor

__all__ = [
    "COUNTERS",
    "SCHEMA",
    "counted_relations",
    "install",
    "relations_read",
    "uninstall",
]

SCHEMA = "reports_cache"
#: The table of counters, as a relation name.
COUNTERS = f"{SCHEMA}.relation_versions"
_TRIGGER = "reports_cache_version"

# The trigger function runs as its owner (the role that installed it), so that a
# writing role needs no right on the counters; its search_path is fixed against
# objects planted in a writer's schemas.
_INSTALL = f"""\
CREATE SCHEMA IF NOT EXISTS {SCHEMA};
CREATE TABLE IF NOT EXISTS {COUNTERS} (
    relid oid PRIMARY KEY,
    relation text NOT NULL,
    version bigint NOT NULL DEFAULT 0
);
CREATE OR REPLACE FUNCTION {SCHEMA}.bump() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    UPDATE {COUNTERS} SET version = version + 1 WHERE relid = TG_RELID;
    RETURN NULL;
END
$$;
REVOKE ALL ON FUNCTION {SCHEMA}.bump() FROM PUBLIC;
GRANT USAGE ON SCHEMA {SCHEMA} TO PUBLIC;
GRANT SELECT ON {COUNTERS} TO PUBLIC;
"""

# Each relation and every partition below it (a plain table has no partition tree).
_TREE = """\
SELECT DISTINCT pg_class.oid, pg_class.oid::regclass::text
FROM unnest(CAST(:names AS text[])) AS given(name)
CROSS JOIN LATERAL (
    SELECT to_regclass(given.name) AS relid
    UNION ALL SELECT relid FROM pg_partition_tree(to_regclass(given.name))
) AS tree
JOIN pg_class ON pg_class.oid = tree.relid
WHERE pg_class.relkind IN ('r', 'p')
ORDER BY 2"""


def install(engine: sqlalchemy.Engine, relations: Iterable[str]) -> list[str]:
    """Count writes to ``relations`` (and their partitions); the relations counted, as
    the server names them. Running it again adds partitions made since."""
    names = sorted(set(relations))
    with engine.begin() as connection:
        connection.exec_driver_sql(_INSTALL)
        found = connection.execute(sqlalchemy.text(_TREE), {"names": names}).all()
        for relid, name in found:
            connection.execute(
                sqlalchemy.text(
                    f"INSERT INTO {COUNTERS} (relid, relation) VALUES (:relid, :name) "
                    "ON CONFLICT (relid) DO UPDATE SET relation = EXCLUDED.relation"
                ),
                {"relid": relid, "name": name},
            )
            # ``name`` is the server's own quoting of an existing relation.
            connection.exec_driver_sql(
                f"CREATE OR REPLACE TRIGGER {_TRIGGER} "
                f"AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON {name} "
                f"FOR EACH STATEMENT EXECUTE FUNCTION {SCHEMA}.bump()"
            )
    return [name for _, name in found]


def uninstall(engine: sqlalchemy.Engine) -> list[str]:
    """Remove the triggers and the schema; the relations that were counted."""
    with engine.begin() as connection:
        if connection.exec_driver_sql(f"SELECT to_regclass('{COUNTERS}')").scalar() is None:
            return []
        rows = connection.exec_driver_sql(
            f"SELECT relid::regclass::text FROM {COUNTERS} "
            "WHERE EXISTS (SELECT 1 FROM pg_class WHERE oid = relid) ORDER BY 1"
        ).all()
        for (name,) in rows:
            connection.exec_driver_sql(f"DROP TRIGGER IF EXISTS {_TRIGGER} ON {name}")
        connection.exec_driver_sql(f"DROP SCHEMA {SCHEMA} CASCADE")
    return [name for (name,) in rows]


def counted_relations(engine: sqlalchemy.Engine) -> list[str]:
    """The relations whose writes are counted (empty when not installed)."""
    with engine.connect() as connection:
        if connection.exec_driver_sql(f"SELECT to_regclass('{COUNTERS}')").scalar() is None:
            return []
        return [
            name
            for (name,) in connection.exec_driver_sql(
                f"SELECT relid::regclass::text FROM {COUNTERS} ORDER BY 1"
            )
        ]


def _plan_relations(plan: dict[str, Any], found: set[tuple[str, str]]) -> None:
    if "Relation Name" in plan:
        found.add((plan.get("Schema", ""), plan["Relation Name"]))
    for child in plan.get("Plans", ()):
        _plan_relations(child, found)


def relations_read(
    dbapi_connection: DriverConnection, texts: Sequence[str], tables: Sequence[str] = ()
) -> frozenset[int] | None:
    """The relations (oids) ``texts`` read as the server plans them, and those of
    ``tables`` (names; those missing are left out) that exist, with every partitioned
    table above a partition read; None when a text cannot be planned here. Views and
    common table expressions are planned through to the tables below them."""
    found: set[tuple[str, str]] = set()
    # Inside the caller's transaction a failed plan is rolled back to a savepoint of
    # its own, so that the transaction goes on.
    guarded = not getattr(dbapi_connection, "autocommit", False)
    cursor = dbapi_connection.cursor()
    try:
        if guarded:
            cursor.execute("SAVEPOINT reports_relations_read")
        try:
            for text in texts:
                cursor.execute("EXPLAIN (FORMAT JSON, VERBOSE) " + text)
                document = cursor.fetchone()[0]
                if isinstance(document, str):
                    document = json.loads(document)
                _plan_relations(document[0]["Plan"], found)
            read = _with_ancestors(cursor, found) | _existing(cursor, tables)
        except Exception:
            if guarded:
                cursor.execute("ROLLBACK TO SAVEPOINT reports_relations_read")
            read = None
        if guarded:
            cursor.execute("RELEASE SAVEPOINT reports_relations_read")
        return read
    finally:
        cursor.close()


def _existing(cursor: DriverCursor, tables: Sequence[str]) -> frozenset[int]:
    if not tables:
        return frozenset()
    cursor.execute(
        "SELECT to_regclass(name)::oid FROM unnest(%s::text[]) AS given(name) "
        "WHERE to_regclass(name) IS NOT NULL",
        (list(tables),),
    )
    return frozenset(int(oid) for (oid,) in cursor.fetchall())


def _with_ancestors(cursor: DriverCursor, found: set[tuple[str, str]]) -> frozenset[int]:
    if not found:
        return frozenset()
    cursor.execute(
        "SELECT DISTINCT ancestors.relid::oid "
        "FROM unnest(%s::text[], %s::text[]) AS read(nsp, rel) "
        "JOIN pg_namespace ON nspname = read.nsp "
        "JOIN pg_class ON relnamespace = pg_namespace.oid AND relname = read.rel "
        "CROSS JOIN LATERAL ("
        "  SELECT pg_class.oid AS relid"
        "  UNION SELECT relid FROM pg_partition_ancestors(pg_class.oid)"
        ") AS ancestors",
        ([schema for schema, _ in sorted(found)], [name for _, name in sorted(found)]),
    )
    return frozenset(int(oid) for (oid,) in cursor.fetchall())
