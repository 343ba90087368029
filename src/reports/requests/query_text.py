"""The query text a report runs, got without a database: the report is called with a
database object whose engine records the statement it is asked to run and stops it
there. Nothing shared is swapped: the engine (an in-memory SQLite one that never runs a
report's statement) keeps one connection per thread and records into the calling
thread's own list, so any number of threads may do this at once."""

from __future__ import annotations

import functools
import threading
import types
from collections.abc import Callable

from .errors import RequestError

__all__ = ["query_text"]


class _Recorded(BaseException):
    """Stops the report once its statement is recorded. Not an Exception: the
    month-to-date report retries a failed query, and must not build it again."""


_recording = threading.local()


def _record(connection, cursor, statement, parameters, context, executemany):
    if statement.startswith("PRAGMA"):
        # pandas first asks whether the text names a table; SQLite answers "no".
        return
    _recording.statements.append(statement)
    raise _Recorded


@functools.cache
def _recording_engine():
    # Made once: making an engine costs more than building a report's query.
    import sqlalchemy

    engine = sqlalchemy.create_engine("sqlite://")
    sqlalchemy.event.listen(engine, "before_cursor_execute", _record)
    return engine


def query_text(function: Callable, kwargs: dict) -> str:
    """The query text ``function`` runs for ``kwargs``, as PostgreSQL receives it;
    arguments the report refuses end as a RequestError (no field: the report does not
    say which of its arguments it refused)."""
    statements: list[str] = []
    _recording.statements = statements
    try:
        function(types.SimpleNamespace(engine=_recording_engine()), **kwargs)
    except _Recorded:
        pass
    except (ValueError, TypeError) as exc:
        raise RequestError(None, str(exc)) from None
    finally:
        del _recording.statements
    if not statements:
        raise RuntimeError(f"{function.__name__} ran no query")
    # psycopg2 reads "%%" as "%": pandas sends the query with an (empty) parameter set.
    return statements[0].replace("%%", "%")
