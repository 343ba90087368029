"""A report's texts run as plain statements, their rows read a chunk at a time.

PostgreSQL plans a statement read through a server-side cursor without parallel workers;
the same statement run plainly may use them (a scan of a large month of orders takes
half the time or less). psycopg 3 asks libpq for a plain statement's rows in chunks
(``Cursor.stream`` with a size, libpq 17 and later): the client holds one chunk at a
time, and while it works on one the socket's flow control holds the server back, so the
memory a result takes stays bounded whatever its size, as with a cursor.

The chunks become data frames through ``pandas.read_sql`` itself (on a connection that
only hands it the rows already coming), so each is the frame ``read_sql`` makes of them.
Failures reach the caller as SQLAlchemy's DBAPIError, and SQLAlchemy's cursor events
hear of the statement, as for the report's own ``read_sql`` on the engine. Where the
driver cannot do this (psycopg2, an older libpq), ``plain_reader`` gives None and the
caller reads through a cursor.
"""

from __future__ import annotations

import itertools
import sqlite3
from collections.abc import Iterator, Sequence
from typing import TYPE_CHECKING, Any, TypeAlias

from ...database.dbapi import DriverConnection

if TYPE_CHECKING:
    import pandas as pd
    import sqlalchemy

__all__ = ["PlainRows", "plain_frames", "plain_reader"]

#: A row as the driver gives it.
DriverRow: TypeAlias = tuple[Any, ...]


def plain_reader(connection: sqlalchemy.Connection) -> DriverConnection | None:
    """The DB-API connection under the SQLAlchemy ``connection`` when its driver reads a
    plain statement's rows in chunks; None otherwise."""
    dbapi = connection.connection.dbapi_connection
    if not hasattr(dbapi, "cancel_safe"):  # psycopg2, or a host's other driver
        return None
    try:
        from psycopg import capabilities
    except ImportError:  # psycopg before 3.2: rows one at a time only
        return None
    return dbapi if capabilities.has_stream_chunked() else None


class PlainRows:
    """The rows of one plain statement under way on ``dbapi``, a chunk of ``size`` from
    the server at a time; ``connection`` (SQLAlchemy's) names the dialect whose errors
    a failure is given as."""

    def __init__(
        self, connection: sqlalchemy.Connection, dbapi: DriverConnection, text: str, size: int
    ) -> None:
        self._connection = connection
        self._cursor = dbapi.cursor()
        # As SQLAlchemy hands it on for read_sql: with an empty parameter set, so that
        # "%%" is one percent sign. Its statement events are told, as for its own
        # statements (without an execution context: there is none).
        parameters: tuple[object, ...] = ()
        for listener in connection.dispatch.before_cursor_execute:
            text, parameters = listener(connection, self._cursor, text, parameters, None, False)
        self._text = text
        self._rows = self._cursor.stream(text, parameters, size=size)
        self._first: list[DriverRow] = []
        self._taken = 0  # rows handed on
        try:
            self._first = list(itertools.islice(self._rows, 1))  # runs the statement
        except Exception as exc:
            self.close()
            raise self._translated(exc) from None
        for listener in connection.dispatch.after_cursor_execute:
            listener(connection, self._cursor, text, parameters, None, False)

    @property
    def description(self) -> Sequence[Any]:
        """The DB-API description of the result's columns."""
        described: Sequence[Any] = self._cursor.description or self._declared_columns()
        return described

    def _declared_columns(self) -> Sequence[Any]:
        """The columns of a result without rows: the chunks name them, and none came.
        Declared as a cursor (planned, not run) and described."""
        dbapi = self._cursor.connection
        with dbapi.transaction(), dbapi.cursor(name="reports_columns") as cursor:
            cursor.execute(self._text, ())
            described: Sequence[Any] = cursor.description
            return described

    def fetchmany(self, size: int) -> list[DriverRow]:
        try:
            rows = self._first + list(itertools.islice(self._rows, size - len(self._first)))
        except Exception as exc:
            raise self._translated(exc) from None
        self._first = []
        self._taken += len(rows)
        return rows

    def count_rest(self, up_to: int) -> int | None:
        """How many rows are still to come, read (and dropped) a chunk at a time; None
        once more than ``up_to`` came (the statement is then ended)."""
        found = len(self._first)
        self._first = []
        try:
            for _ in self._rows:
                found += 1
                if found > up_to:
                    self.close()
                    return None
        except Exception as exc:
            raise self._translated(exc) from None
        return found

    def count_rest_on_server(self) -> int:
        """How many rows are still to come, the statement run again in a cursor whose
        rows the server counts without sending them (MOVE): for a result too large to
        be read for its count. Rows come in no fixed order, but their number is one."""
        self.close()
        self._connection.rollback()  # a cancelled statement ended its transaction
        dbapi = self._cursor.connection
        try:
            with dbapi.transaction(), dbapi.cursor() as cursor:
                cursor.execute("DECLARE reports_count NO SCROLL CURSOR FOR " + self._text, ())
                cursor.execute("MOVE FORWARD ALL IN reports_count")
                moved: int = cursor.rowcount
                return moved - self._taken
        except Exception as exc:
            raise self._translated(exc) from None

    def close(self) -> None:
        """End the statement: one not read to its end is cancelled, and its rows already
        on the way dropped, before the connection runs anything else."""
        self._rows.close()
        self._cursor.close()

    def _translated(self, exc: Exception) -> Exception:
        import sqlalchemy

        dialect = self._connection.dialect
        if not isinstance(exc, dialect.loaded_dbapi.Error):
            return exc
        translated: Exception = sqlalchemy.exc.DBAPIError.instance(
            self._text, (), exc, dialect.loaded_dbapi.Error, dialect=dialect
        )
        return translated


class _HandedRows:
    """What pandas takes for a cursor: the rows of a statement already running."""

    def __init__(self, rows: PlainRows) -> None:
        self._rows = rows
        self.description = rows.description

    def execute(self, *_: object) -> _HandedRows:
        return self

    def fetchmany(self, size: int) -> list[DriverRow]:
        return self._rows.fetchmany(size)

    def close(self) -> None:
        pass  # the statement ends with the read (PlainRows.close)


class _HandingConnection(sqlite3.Connection):
    """What pandas takes for an SQLite connection (read through without asking it about
    tables), whose one cursor hands over rows already read from PostgreSQL."""

    rows: PlainRows

    def cursor(self, *args: object, **kwargs: object) -> _HandedRows:  # type: ignore[override]
        return _HandedRows(self.rows)

    def rollback(self) -> None:
        pass

    def commit(self) -> None:
        pass


def plain_frames(rows: PlainRows, chunk_rows: int) -> Iterator[pd.DataFrame]:
    """The data frames ``pandas.read_sql`` makes of ``rows``, ``chunk_rows`` at a time
    (one, with the columns, for no rows)."""
    import pandas as pd

    handing = sqlite3.connect(":memory:", factory=_HandingConnection, check_same_thread=False)
    handing.rows = rows
    try:
        yield from pd.read_sql("-- rows already read", handing, chunksize=chunk_rows)
    finally:
        handing.close()
