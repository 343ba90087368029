"""The query text a report runs, got without a database: the report is called with a
database object of its own whose engine records the statement it is asked to run and
stops it there. Nothing shared is swapped, so any number of threads may do this at
once; the engine is an in-memory SQLite one that never runs the statement."""

from __future__ import annotations

from collections.abc import Callable

from .errors import RequestError

__all__ = ["query_text"]


class _Recorded(BaseException):
    """Stops the report once its statement is recorded. Not an Exception: the
    month-to-date report retries a failed query, and must not build it again."""


class _RecordingDatabase:
    """The database object the report takes: ``engine`` records, never runs."""

    def __init__(self):
        import sqlalchemy

        self.statements: list[str] = []
        self.engine = sqlalchemy.create_engine("sqlite://")
        sqlalchemy.event.listen(self.engine, "before_cursor_execute", self._record)

    def _record(self, connection, cursor, statement, parameters, context, executemany):
        if statement.startswith("PRAGMA"):
            # pandas first asks whether the text names a table; SQLite answers "no".
            return
        self.statements.append(statement)
        raise _Recorded


def query_text(function: Callable, kwargs: dict) -> str:
    """The query text ``function`` runs for ``kwargs``, as PostgreSQL receives it;
    arguments the report refuses end as a RequestError (no field: the report does not
    say which of its arguments it refused)."""
    database = _RecordingDatabase()
    try:
        function(database, **kwargs)
    except _Recorded:
        pass
    except (ValueError, TypeError) as exc:
        raise RequestError(None, str(exc)) from None
    finally:
        database.engine.dispose()
    if not database.statements:
        raise RuntimeError(f"{function.__name__} ran no query")
    # psycopg2 reads "%%" as "%": pandas sends the query with an (empty) parameter set.
    return database.statements[0].replace("%%", "%")
