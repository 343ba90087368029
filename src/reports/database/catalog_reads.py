"""What the database's catalog says of its tables: every read of information_schema the
package makes is here, each one text with bound parameters. SQLAlchemy is imported when
a read runs, so that importing this module costs a command nothing.

information_schema lists only what the session's role may use in some way, so a table
the role cannot see reads as one that does not exist.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

if TYPE_CHECKING:
    import sqlalchemy

__all__ = ["schema_tables", "source_columns", "table_columns"]

_TABLE_COLUMNS = (
    "SELECT column_name, data_type FROM information_schema.columns "
    "WHERE table_schema = :schema AND table_name = :table ORDER BY ordinal_position"
)

_SCHEMA_COLUMNS = (
    "SELECT table_name, column_name FROM information_schema.columns "
    "WHERE table_schema = :schema ORDER BY table_name, ordinal_position"
)


def _column_types(connection: sqlalchemy.Connection, table: str) -> dict[str, str]:
    import sqlalchemy

    schema, _, name = table.partition(".")
    query = sqlalchemy.text(_TABLE_COLUMNS)
    rows = connection.execute(query, {"schema": schema, "table": name}).tuples()
    return {str(column): str(kind) for column, kind in rows}


def table_columns(connection: sqlalchemy.Connection, table: str) -> list[str]:
    """The columns of ``table`` (schema.name) in table order, read on SQLAlchemy
    ``connection`` (in its transaction); empty when there is no such table."""
    return list(_column_types(connection, table))


def source_columns(engine: sqlalchemy.Engine, source: str) -> dict[str, str]:
    """The columns of table ``source`` (schema.name) with their types, in table order;
    empty when the database has no such table (or hides it)."""
    with engine.connect() as connection:
        return _column_types(connection, source)


def schema_tables(engine: sqlalchemy.Engine, schema: str) -> dict[str, list[str]]:
    """The tables (and views) of ``schema`` with their columns in table order, by name."""
    import sqlalchemy

    query = sqlalchemy.text(_SCHEMA_COLUMNS)
    tables: dict[str, list[str]] = {}
    with engine.connect() as connection:
        for table, column in connection.execute(query, {"schema": schema}):
            tables.setdefault(str(table), []).append(str(column))
    return tables
