"""One PostgreSQL cluster with one sample warehouse for the whole end-to-end run: the
reports run as a host runs them, and expected figures are worked out in pandas from
the rows that were loaded."""

from __future__ import annotations

import datetime as dt
import importlib
import types

import pytest
import sqlalchemy

from reports import warehouse
from reports.cli.defaults import SAMPLE_SCALE, SAMPLE_SPAN_DAYS
from reports.database.pg import EmbeddedPostgres

SCALE = 6000  # enough orders for the BIN report's 1000-row limit
SEED = 20240517
# Four months of history: the tests' 30-day windows hold a quarter of the orders,
# enough for every case they look for; the generator's default span is two years.
SPAN_DAYS = 120


@pytest.fixture(scope="session")
def postgres():
    with EmbeddedPostgres(dbname="warehouse") as pg:
        yield pg


@pytest.fixture(scope="session")
def today() -> dt.date:
    return dt.date.today()


@pytest.fixture(scope="session")
def load_arguments(today) -> dict:
    """What the sample warehouse is loaded from, for loading it again in another shape."""
    return {"scale": SCALE, "seed": SEED, "today": today, "span_days": SPAN_DAYS}


@pytest.fixture(scope="session")
def tables(postgres, load_arguments):
    """The generated rows as loaded, "schema.table" -> DataFrame."""
    return warehouse.load(postgres.engine, **load_arguments)


@pytest.fixture(scope="session")
def sample(postgres, today):
    """The command's default sample (its scale and span), in a database of its own in
    the session's cluster: read only, by the tests of its story and its money."""
    name = "default_sample"
    with postgres.engine.connect().execution_options(isolation_level="AUTOCOMMIT") as conn:
        conn.exec_driver_sql(f'CREATE DATABASE "{name}"')
    engine = sqlalchemy.create_engine(sqlalchemy.make_url(postgres.url).set(database=name))
    try:
        warehouse.fill(engine, scale=SAMPLE_SCALE, span_days=SAMPLE_SPAN_DAYS, today=today)
        yield types.SimpleNamespace(engine=engine)
    finally:
        engine.dispose()


@pytest.fixture(scope="session", params=["psycopg", "psycopg2"])
def db(request, postgres, tables):
    """What a host hands to the reports: anything with ``engine``. Every test of a
    report runs through an engine of each driver a host may use, and finds the same
    figures."""
    if request.param == "psycopg":
        yield types.SimpleNamespace(engine=postgres.engine)
        return
    url = sqlalchemy.make_url(postgres.url).set(drivername=f"postgresql+{request.param}")
    engine = sqlalchemy.create_engine(url)
    try:
        yield types.SimpleNamespace(engine=engine)
    finally:
        engine.dispose()


# Imported by fixtures, so that a missing build fails only the tests that need it.
@pytest.fixture(scope="session")
def orvesta():
    return importlib.import_module("reports.orvesta")


@pytest.fixture(scope="session")
def tintora():
    return importlib.import_module("reports.tintora")


@pytest.fixture(scope="session")
def period(today):
    """The last 30 days."""
    return {"start_date": today - dt.timedelta(days=30), "end_date": today}


@pytest.fixture(scope="session")
def whole_period(today):
    """Holds every generated order."""
    start = today - dt.timedelta(days=SPAN_DAYS)
    return {"start_date": start, "end_date": today + dt.timedelta(days=1)}
