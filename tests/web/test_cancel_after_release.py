"""A page's cancel that arrives as its connection is given back reaches no other page's
statement: the release waits for a cancel being sent, and a connection that had one sent
is not handed out again."""

from __future__ import annotations

import threading

import sqlalchemy

from reports.database.engines import page_engine
from reports.web.running import _PageDatabase


class _HeldCancel:
    """The page's psycopg connection, whose cancel is held back until ``go`` is set
    (after it was decided on, before it is sent), then sent for real."""

    def __init__(self, real, entered: threading.Event, go: threading.Event):
        self._real = real
        self._entered = entered
        self._go = go

    def cancel_safe(self, timeout: float) -> None:
        self._entered.set()
        self._go.wait(60)
        self._real.cancel_safe(timeout=timeout)


def _active(engine, pid: int) -> bool:
    with engine.connect() as connection:
        state = connection.exec_driver_sql(
            "SELECT state FROM pg_stat_activity WHERE pid = %s", (pid,)
        ).scalar()
    return state == "active"


def test_a_cancel_sent_as_the_connection_is_released_reaches_no_other_statement(db):
    engine = page_engine(db.engine)
    connection = engine.connect()
    first_pid = connection.exec_driver_sql("SELECT pg_backend_pid()").scalar()
    page = _PageDatabase(connection)
    entered, go, next_started = threading.Event(), threading.Event(), threading.Event()
    statement = page._statement
    statement._connection = _HeldCancel(statement._connection, entered, go)
    outcome: dict = {}

    def next_page() -> None:
        closer.join()  # the first page's connection is back (or gone) before this one
        with engine.connect() as other:
            outcome["pid"] = other.exec_driver_sql("SELECT pg_backend_pid()").scalar()
            next_started.set()
            try:
                other.exec_driver_sql("SELECT pg_sleep(2)")
                outcome["error"] = None
            except sqlalchemy.exc.DBAPIError as exc:
                outcome["error"] = exc

    canceller = threading.Thread(target=page.cancel)
    canceller.start()
    assert entered.wait(30)  # the cancel is decided on, not yet sent
    closer = threading.Thread(target=page.close)
    closer.start()
    follower = threading.Thread(target=next_page)
    follower.start()
    # Where the release does not wait for the cancel, the next page runs now on the
    # pooled connection: the cancel is let go once its statement is under way.
    if next_started.wait(3):
        for _ in range(200):
            if _active(db.engine, outcome["pid"]):
                break
            threading.Event().wait(0.02)
    go.set()
    for thread in (canceller, closer, follower):
        thread.join(60)
        assert not thread.is_alive()
    assert outcome["error"] is None, outcome["error"]
    assert outcome["pid"] != first_pid  # the cancelled page's connection is not reused
