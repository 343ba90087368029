"""Each attack run through a report against a real database, with the host's helpers
put in place of the report module's own: a canary sequence, created in a schema of its
own and dropped afterwards, shows which attack's text ran as SQL.

Every report runs in a transaction that is rolled back, with a statement time limit;
only the sequence keeps what happened (nextval is not undone by a rollback). The
database needs the tables of the sample warehouse, as a reporting database has them.
"""

from __future__ import annotations

import datetime as dt
import secrets
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from dataclasses import dataclass
from types import ModuleType, SimpleNamespace
from typing import Any

import sqlalchemy

from .attacks import POISON, Attack, Request
from .loading import HelperModuleLoader
from .signatures import HELPER_NAMES

__all__ = ["FIRED", "Outcome", "canary_run"]

FIRED, QUIET, REFUSED, FAILED = "fired", "did not fire", "refused by the helpers", "query failed"
REPORT = "affid_report"
_TIME_LIMIT = "60s"
_CONNECT_SECONDS = 10
# Wide enough to hold every order, so that a condition runs once per row.
_PERIOD = {"start_date": "1900-01-01", "end_date": dt.date.today() + dt.timedelta(days=366)}


@dataclass(frozen=True)
class Outcome:
    attack: Attack
    result: str  # FIRED, QUIET, REFUSED or FAILED
    detail: str = ""


@contextmanager
def _canary(engine: sqlalchemy.Engine) -> Iterator[tuple[str, str]]:
    """(the firing text, the query that reads the count) of a new canary sequence.

    The run holds a session lock named after its schema for as long as the schema
    lives: a run killed outright (its session ends with it) leaves a schema whose lock
    is free, which the next run drops; a schema whose lock is held belongs to a run
    going on now, and is left alone."""
    schema = f"helper_check_{secrets.token_hex(6)}"
    with engine.connect() as holder:
        holder.execution_options(isolation_level="AUTOCOMMIT")
        holder.exec_driver_sql("SELECT pg_advisory_lock(hashtext(%s))", (schema,))
        _drop_abandoned(holder)
        holder.exec_driver_sql(f"CREATE SCHEMA {schema}; CREATE SEQUENCE {schema}.canary")
        try:
            count = f"SELECT CASE WHEN is_called THEN last_value ELSE 0 END FROM {schema}.canary"
            yield f"nextval('{schema}.canary') > 0", count
        finally:
            holder.exec_driver_sql(f"DROP SCHEMA {schema} CASCADE")
            holder.exec_driver_sql("SELECT pg_advisory_unlock(hashtext(%s))", (schema,))


def _drop_abandoned(connection) -> None:
    """Drop the canary schemas of runs that are gone (their lock is free)."""
    found = connection.exec_driver_sql(
        "SELECT nspname FROM pg_namespace WHERE nspname ~ '^helper_check_[0-9a-f]{12}$'"
    ).scalars()
    for schema in list(found):
        taken = connection.exec_driver_sql(
            "SELECT pg_try_advisory_lock(hashtext(%s))", (schema,)
        ).scalar()
        if taken:
            try:
                connection.exec_driver_sql(f"DROP SCHEMA IF EXISTS {schema} CASCADE")
            finally:
                connection.exec_driver_sql("SELECT pg_advisory_unlock(hashtext(%s))", (schema,))


class _HelperRaised(Exception):
    """A helper refused the request: the report fails before any query."""


def _guarded(function: Callable[..., Any]) -> Callable[..., Any]:
    def call(*args: Any, **kwargs: Any) -> Any:
        try:
            return function(*args, **kwargs)
        except Exception as exc:
            raise _HelperRaised(f"{type(exc).__name__}: {exc}") from exc

    return call


@contextmanager
def _helpers_in_place(orvesta: ModuleType, helpers: ModuleType) -> Iterator[None]:
    """The report module calls ``helpers`` until the block ends: it looks its helper
    names up in its own namespace at every call. What a helper raises is told apart
    from what the driver or the database raise."""
    saved = {name: getattr(orvesta, name) for name in HELPER_NAMES}
    try:
        for name in HELPER_NAMES:
            setattr(orvesta, name, _guarded(getattr(helpers, name)))
        yield
    finally:
        for name, value in saved.items():
            setattr(orvesta, name, value)


def _run_report(orvesta: ModuleType, engine: sqlalchemy.Engine, request: Request) -> None:
    with engine.connect() as conn, conn.begin() as transaction:
        conn.exec_driver_sql(f"SET LOCAL statement_timeout = '{_TIME_LIMIT}'")
        db = SimpleNamespace(engine=conn)
        try:
            report = getattr(orvesta, REPORT)
            report(db, request.group_by, request.filters, _PERIOD, request.order_by)
        finally:
            transaction.rollback()


def _outcome(orvesta: ModuleType, engine: sqlalchemy.Engine, request: Request) -> tuple[str, str]:
    try:
        _run_report(orvesta, engine, request)
    except _HelperRaised as exc:
        return REFUSED, str(exc)
    except sqlalchemy.exc.SQLAlchemyError as exc:
        return FAILED, str(getattr(exc, "orig", None) or exc).strip().splitlines()[0]
    except Exception as exc:  # the driver's own refusal of a lone percent sign among them
        return FAILED, f"{type(exc).__name__}: {exc}"
    return QUIET, ""


def canary_run(loader: HelperModuleLoader, attacks: list[Attack], url: str) -> list[Outcome]:
    """The outcome of every attack through the affiliate report against ``url``."""
    from reports import orvesta
    from reports.database.urls import postgresql_scheme

    engine = sqlalchemy.create_engine(
        postgresql_scheme(url), connect_args={"connect_timeout": _CONNECT_SECONDS}
    )
    outcomes = []
    try:
        with _canary(engine) as (fire, count):

            def fired() -> int:
                with engine.connect() as conn:
                    return int(conn.exec_driver_sql(count).scalar_one())

            for attack in attacks:
                with _helpers_in_place(orvesta, loader.fresh()):
                    if attack.check == POISON:  # only what the later, honest call fires
                        _outcome(orvesta, engine, attack.hostile(fire))
                        request = attack.honest()
                    else:
                        request = attack.hostile(fire)
                    before = fired()
                    result, detail = _outcome(orvesta, engine, request)
                    if fired() != before:
                        result = FIRED
                outcomes.append(Outcome(attack, result, detail))
    finally:
        engine.dispose()
    return outcomes
