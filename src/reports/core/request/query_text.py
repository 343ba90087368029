"""The query text a report runs, got without a database: the report is called with a
database object whose ``engine`` records the statement ``pandas.read_sql`` is asked to
run and stops it there. Nothing shared is swapped: the engine is a DB-API connection
(SQLite's, which pandas reads through without asking first whether the text names a
table) whose cursors record into the calling thread's own list and never reach SQLite,
so any number of threads may do this at once. (Through an SQLAlchemy engine pandas
would first ask SQLite about tables: twenty times the cost of the report itself.)"""

from __future__ import annotations

import dataclasses
import functools
import sqlite3
import threading
import types
from typing import TYPE_CHECKING, NoReturn, Protocol

from .refusals import RequestError
from .report_call import ReportArguments, ReportFunction

if TYPE_CHECKING:
    from .catalog import Report

__all__ = ["QueryTexts", "attempted_texts", "query_text", "report_texts", "shown_query_text"]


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


def query_text(function: ReportFunction, kwargs: ReportArguments) -> str:
    """The query text ``function`` runs for ``kwargs``, as PostgreSQL receives it;
    arguments the report refuses end as a RequestError (no field: the report does not
    say which of its arguments it refused)."""
    # psycopg2 reads "%%" as "%": pandas sends the query with an (empty) parameter set.
    return _recorded(function, kwargs, attempts=1)[0].replace("%%", "%")


def attempted_texts(function: ReportFunction, kwargs: ReportArguments) -> list[str]:
    """The texts ``function`` hands ``pandas.read_sql`` for ``kwargs``, in turn, as long
    as each fails: one for most reports, two for mtd (mid_id for mid_number). As the
    driver is given them, percent signs doubled."""
    return _recorded(function, kwargs, attempts=2)


def _recorded(function: ReportFunction, kwargs: ReportArguments, attempts: int) -> list[str]:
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


@dataclasses.dataclass(frozen=True)
class QueryTexts:
    """Every text a checked request may run, recorded once when it is checked; each as
    the driver is given it (percent signs doubled)."""

    #: The report's own text, then for a report that runs again under other column
    #: names when its table lacks one (mtd), the second.
    attempts: tuple[str, ...]
    #: The companion count query run beside the report's text where the report has one.
    companion: str | None = None
    #: The report's text with the companion's counts added after its columns: what runs
    #: in its place when the request counts (None where the report tries two texts).
    one_scan: str | None = None

    @property
    def sql(self) -> str:
        """The report's own text as PostgreSQL receives it."""
        return self.attempts[0].replace("%%", "%")


def report_texts(report: Report, function: ReportFunction, kwargs: ReportArguments) -> QueryTexts:
    """The texts of ``report``'s ``function`` called with ``kwargs`` (see QueryTexts)."""
    from ..evidence.denominators import COMPANIONS, companion_text, counted_text
    from .row_limit import without_limit

    attempts = tuple(attempted_texts(function, kwargs))
    if report.name not in COMPANIONS:
        return QueryTexts(attempts)
    # The companion's columns are not the report's: it takes no ordering by them.
    unordered = {**kwargs, "order_by": False} if "order_by" in kwargs else kwargs
    text = attempts[0] if unordered is kwargs else attempted_texts(function, unordered)[0]
    if report.row_limit is not None:
        # Every group's counts: a limit cut through ties may keep other groups than the
        # report's own run kept; the join takes those of the report's rows.
        text = without_limit(text)
    companion = companion_text(report.name, text)
    one_scan = counted_text(report.name, attempts[0]) if len(attempts) == 1 else None
    return QueryTexts(attempts, companion, one_scan)


class _Texted(Protocol):
    """What of a checked request its shown text is made from (the request module
    imports this one)."""

    @property
    def texts(self) -> QueryTexts: ...
    @property
    def report(self) -> Report: ...


def shown_query_text(checked: _Texted) -> str:
    """The query text, and for a report that runs again under other column names when its
    table lacks one (mtd), that second text too, after a comment that says when it runs."""
    # As the driver is given them: "%%" is one percent sign.
    texts = [text.replace("%%", "%") for text in checked.texts.attempts]
    retried = checked.report.retried_names
    if not retried:
        texts = texts[:1]
    shown = [text if text.endswith("\n") else text + "\n" for text in texts]
    if len(shown) > 1:
        names = ", ".join(f"{new} for {old}" for old, new in retried)
        when = f"-- if that query fails (a table without {retried[0][0]}), the report runs"
        if shown[1] == shown[0]:  # nothing in this request names the retried column
            shown[1] = f"{when} it once more, unchanged ({names} changes nothing here)\n"
        else:
            shown[1] = f"{when} this one, with {names}:\n{shown[1]}"
    return "".join(shown)
