"""The query text a report runs, got without a database: the report is called with a
database object whose ``engine`` records the statement ``pandas.read_sql`` is asked to
run and stops it there. Nothing shared is swapped: the engine is a DB-API connection
(SQLite's, which pandas reads through without asking first whether the text names a
table) whose cursors record into the calling thread's own list and never reach SQLite,
so any number of threads may do this at once. (Through an SQLAlchemy engine pandas
would first ask SQLite about tables: twenty times the cost of the report itself.)"""

from __future__ import annotations

import functools
import sqlite3
import threading
import types
from typing import NoReturn

from .refusals import RequestError
from .report_call import ReportArguments, ReportFunction

__all__ = ["recorded_texts"]


class _Recorded(BaseException):
    """Stops the report once its statement is recorded. Not an Exception: the
    month-to-date report retries a failed query, and must not build it again."""


class _Failed(Exception):
    """A recorded statement that fails as a database error would: a report that tries
    again (mtd) records its second text."""


_recording = threading.local()


class _RecordingCursor:
    def execute(self, statement: str, *parameters: object) -> NoReturn:
        _recording.statements.append(statement)
        if len(_recording.statements) < _recording.attempts:
            raise _Failed
        raise _Recorded

    def close(self) -> None:
        pass


class _RecordingConnection(sqlite3.Connection):
    """What pandas takes for an SQLite connection: every cursor records."""

    def cursor(self, *args: object, **kwargs: object) -> _RecordingCursor:  # type: ignore[override]
        return _RecordingCursor()

    def rollback(self) -> None:  # after a recorded failure; nothing ran
        pass

    def commit(self) -> None:
        pass


@functools.cache
def _recording_engine() -> sqlite3.Connection:
    # Made once, shared by every thread: nothing of SQLite's own is ever used.
    return sqlite3.connect(":memory:", factory=_RecordingConnection, check_same_thread=False)


def recorded_texts(function: ReportFunction, kwargs: ReportArguments, attempts: int) -> list[str]:
    """The texts ``function`` hands ``pandas.read_sql`` for ``kwargs``, as the driver is
    given them (percent signs doubled: pandas sends each with an empty parameter set),
    the first ``attempts - 1`` of them failing as a database error would: a report that
    tries again (mtd, mid_id for mid_number) records its second. Arguments the report
    refuses end as a RequestError (no field: the report does not say which)."""
    statements: list[str] = []
    # A report that reads another's text (see row_limit) records inside a recording.
    outer = getattr(_recording, "statements", None), getattr(_recording, "attempts", None)
    _recording.statements = statements
    _recording.attempts = attempts
    try:
        function(types.SimpleNamespace(engine=_recording_engine()), **kwargs)
    except (_Recorded, _Failed):
        pass
    except Exception as exc:
        # pandas hands a failed statement on as its own DatabaseError: a report that
        # does not try again ends with it.
        if not isinstance(exc.__cause__, _Failed):
            if isinstance(exc, (ValueError, TypeError)):
                raise RequestError(None, str(exc)) from None
            raise
    finally:
        _recording.statements, _recording.attempts = outer
    if not statements:
        raise RuntimeError(f"{function.__name__} ran no query")
    return statements
