"""The sample reporting warehouse: its schema and deterministic sample data.

    engine = sqlalchemy.create_engine(url)
    tables = reports.warehouse.load(engine, scale=2000, seed=7)

``load`` (re)creates every schema and relation that the report queries read, fills
them with the rows of ``generate``, gives them the indexes and statistics of
``tuning_sql`` (``tune``) and returns those rows, one pandas DataFrame per table, so
that callers can work out by other means what a report should return.

The data are a function of ``scale``, ``seed``, ``today`` and ``span_days`` only. They
come from a model of a card-not-present subscription business: customers arrive through
affiliates and campaigns, take a trial (cycle 0, step 1, sometimes an upsell as step 2)
and are then billed monthly until they cancel or their card keeps declining; declined
attempts are retried on later days (each attempt is an order); refunds, alerts and
chargebacks follow approved orders; costs follow revenue; processors, corporations and
MIDs differ in approval, one gateway approved about a third of what its peers do and
another declined everything until the business retired both weeks ago, and one
affiliate brings customers who decline, cancel and dispute more. The last week tells
a story for the tools to find (``STORY``, see _story): one MID's approval falls, one
BIN's chargebacks rise, one affiliate's refunds jump. ``scale`` is the number of
orders (order cycles and CRM orders are the same orders); subscriptions, continuity
rows and money movements follow from them, and gateways (about 45 orders a week each),
BINs and blacklist entries grow with it. A few thousand orders suit tests, a
million a benchmark.

Dates are laid out around ``today`` (the current date by default) as a warehouse that
has been running for ``span_days`` (two years by default) holds them: customers arrive
over the ``span_days`` up to today, continuity cycles run to six weeks after today, so
that a report's date window reads its own slice. Tables lie in date order, as rows are
stored in the order they arrive (the cohort table, reporting.cpa_orders, in order of
acquisition). The rows cover the cases the reports must get right: inactive recurring
orders with and without retry dates and with unknown (NULL) ``active``; gateways lacking
settings, cap or trailing-cap rows; MIDs without a corporation; every card type, test
cards ('TESTCARD') and unknown card types; cap-fill, pp-customer, pending and retried
orders; declines, a gateway whose cycles are all declined; blocked, shaved, neutral and
unlisted BINs, an archived instance; chargebacks, alerts per provider and refunds without
one; revenue reversals; continuity cycles on, before and after today with retry counts
below, at and above 6; and a few color index tables, one of them empty.
"""

from __future__ import annotations

import contextlib
import datetime as dt
from collections.abc import Mapping
from concurrent.futures import ThreadPoolExecutor
from importlib import resources
from typing import Any

import pandas as pd
import sqlalchemy
from psycopg import sql

from ._chunks import generate_tables, order_chunks
from ._copy import copy_frame
from ._generate import dimension_tables
from ._more_orders import copy_orders
from ._partitions import (
    MONTHS_AHEAD,
    PARTITION_KEYS,
    add_month_partitions,
    month_partitions_sql,
    partitioned_tables_sql,
)
from ._story import STORY, Story

__all__ = [
    "CHUNK_ORDERS",
    "DEFAULT_SPAN_DAYS",
    "MONTHS_AHEAD",
    "PARTITION_KEYS",
    "add_month_partitions",
    "SAMPLE_COMMENT",
    "SCHEMAS",
    "STORY",
    "Story",
    "TABLES",
    "copy_frames",
    "copy_orders",
    "create_schema",
    "fill",
    "generate",
    "load",
    "schema_sql",
    "tune",
    "tuning_sql",
]

#: The comment on the reporting schema that marks these rows as made up, for every front
#: end that connects to a sample warehouse (``reports serve --detach``) to say so.
SAMPLE_COMMENT = "sample warehouse (made-up data)"

#: The schemas that the warehouse consists of.
SCHEMAS = (
    "processing",
    "reporting",
    "augmented_data",
    "crm_global",
    "ui_54407332_clients",
    "ui_54407332_bins",
    "ui_tintora",
)

#: Every table, as "schema.table", in the order ``generate`` returns them.
TABLES = (
    "ui_54407332_clients.instance_data",
    "ui_54407332_clients.corps",
    "ui_54407332_clients.mids",
    "ui_54407332_clients.steps",
    "ui_54407332_clients.gateway_settings",
    "processing.cap",
    "processing.trailing_cap",
    "ui_54407332_bins.bin_blacklist",
    "processing.recurring_orders",
    "reporting.continuity",
    "augmented_data.order_cycles",
    "crm_global.orders",
    "reporting.cpa_orders",
    "reporting.ui_revenue_transactions",
    "ui_tintora.approval_bands",
    "ui_tintora.bin_category_colors",
    "ui_tintora.status_colors",
    "ui_tintora.chargeback_bands",
    "ui_tintora.gateway_status_colors",
    "ui_tintora.empty_palette",
)

#: Days of history the generated warehouse holds unless told otherwise: two years.
DEFAULT_SPAN_DAYS = 730

#: Orders generated and copied at a time: the loader's memory follows from it, not from
#: the scale. A sample of at most this many orders is one chunk.
CHUNK_ORDERS = 250_000


def schema_sql() -> str:
    """The DDL text that creates the schemas and tables, with their primary keys."""
    return resources.files(__package__).joinpath("schema.sql").read_text(encoding="utf-8")


def tuning_sql() -> str:
    """The DDL text that creates the indexes and extended statistics the reports need."""
    return resources.files(__package__).joinpath("tuning.sql").read_text(encoding="utf-8")


def _execute_script(engine: sqlalchemy.Engine, text: str | sql.Composable) -> None:
    # Straight to the DBAPI cursor without parameters, so that nothing in the text is
    # taken for a parameter marker; as text, which either driver runs.
    raw = engine.raw_connection()
    try:
        with contextlib.closing(raw.cursor()) as cur:
            cur.execute(text if isinstance(text, str) else text.as_string())
        raw.commit()
    finally:
        raw.close()


def _vacuum_analyze(engine: sqlalchemy.Engine) -> None:
    raw = engine.raw_connection()
    dbapi: Any = raw.driver_connection  # psycopg 3 or psycopg2
    try:
        dbapi.autocommit = True  # VACUUM refuses to run inside a transaction
        with dbapi.cursor() as cur:
            cur.execute("VACUUM (ANALYZE)")
    finally:
        dbapi.autocommit = False
        raw.close()


def _schema_ddl(replace: bool, partitioned_months: tuple[dt.date, dt.date] | None) -> sql.Composed:
    drop = ""
    if replace:
        drop = "".join(f"DROP SCHEMA IF EXISTS {name} CASCADE;\n" for name in SCHEMAS)
    steps: list[sql.Composable] = [sql.SQL(drop + schema_sql())]
    if partitioned_months is not None:
        first, last = partitioned_months
        ahead = last + dt.timedelta(days=31 * MONTHS_AHEAD)
        steps += [partitioned_tables_sql(), month_partitions_sql(first, ahead)]
    return sql.Composed(steps)


def create_schema(
    engine: sqlalchemy.Engine,
    *,
    replace: bool = False,
    partitioned_months: tuple[dt.date, dt.date] | None = None,
) -> None:
    """Create the warehouse schemas and tables in ``engine``'s database.

    With ``replace`` the seven schemas are dropped first, with everything in them.
    Without it, the tables must not exist yet. With ``partitioned_months`` (first,
    last) the tables of ``PARTITION_KEYS`` are partitioned by month, with partitions
    from ``first``'s month to ``MONTHS_AHEAD`` months after ``last``'s.
    """
    _execute_script(engine, _schema_ddl(replace, partitioned_months))


def tune(engine: sqlalchemy.Engine) -> None:
    """Give the loaded warehouse the indexes and statistics of ``tuning_sql``, then
    VACUUM (ANALYZE) it: statistics for the planner, the visibility map for index-only
    scans."""
    _execute_script(engine, tuning_sql())
    _vacuum_analyze(engine)


def _check_count(name: str, value: object, least: int) -> None:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    if value < least:
        raise ValueError(f"{name} must be at least {least}, got {value}")


def generate(
    scale: int = 500,
    seed: int = 0,
    *,
    today: dt.date | None = None,
    span_days: int = DEFAULT_SPAN_DAYS,
    chunk_orders: int = CHUNK_ORDERS,
) -> dict[str, pd.DataFrame]:
    """Sample rows for every table of ``TABLES``, as "schema.table" -> DataFrame.

    Each frame's columns are table columns; dates and timestamps are pandas datetimes,
    nullable integers and booleans use pandas' nullable dtypes, missing values are
    None/NaN/NA. The result depends only on the arguments. The orders are simulated
    ``chunk_orders`` at a time, each chunk customers of its own over the whole span;
    ``fill`` with the same arguments loads these rows.
    """
    _check_count("scale", scale, 1)
    _check_count("span_days", span_days, 1)
    _check_count("chunk_orders", chunk_orders, 1)
    today = _check_today(today)
    tables = generate_tables(scale, seed, today, span_days, chunk_orders)
    return {name: tables[name] for name in TABLES}


def copy_frames(engine: sqlalchemy.Engine, frames: Mapping[str, pd.DataFrame]) -> None:
    """Append each frame to its table ("schema.table" -> frame) with COPY, in one
    transaction. Frame columns must be table columns."""
    raw = engine.raw_connection()
    try:
        with contextlib.closing(raw.cursor()) as cur:
            for name, frame in frames.items():
                copy_frame(cur, name, frame)
        raw.commit()
    finally:
        raw.close()


def _check_today(today: object) -> dt.date:
    if today is None:
        return dt.date.today()
    if isinstance(today, dt.datetime):
        return today.date()
    if not isinstance(today, dt.date):
        raise TypeError(f"today must be a date, not {type(today).__name__}")
    return today


def _stream(
    engine: sqlalchemy.Engine,
    ddl: sql.Composed,
    scale: int,
    seed: int,
    today: dt.date,
    span_days: int,
    chunk_orders: int,
    keep: dict[str, list[pd.DataFrame]] | None,
) -> dict[str, int]:
    """Run ``ddl``, then generate the warehouse a chunk of orders at a time and COPY each
    chunk while the next is generated (the server parses one while Python draws the
    other); at most two chunks are alive at once. One transaction: a failed load leaves
    the database as it was, and a server with wal_level = minimal writes no WAL for the
    rows of tables created in it. Returns the rows per table."""
    world, dimensions = dimension_tables(scale, seed, today, span_days)
    counts = dict.fromkeys(TABLES, 0)

    def copy_chunk(cur, frames: dict[str, pd.DataFrame]) -> None:
        for name, frame in frames.items():
            copy_frame(cur, name, frame)
            counts[name] += len(frame)
            if keep is not None:
                keep.setdefault(name, []).append(frame)

    raw = engine.raw_connection()
    try:
        with contextlib.closing(raw.cursor()) as cur, ThreadPoolExecutor(max_workers=1) as copier:
            cur.execute(ddl.as_string())
            copy_chunk(cur, dimensions)
            pending = None
            for frames in order_chunks(world, scale, seed, chunk_orders):
                if pending is not None:
                    pending.result()
                pending = copier.submit(copy_chunk, cur, frames)
                del frames  # the copier holds the chunk until it is copied
            if pending is not None:
                pending.result()
        raw.commit()
    finally:
        raw.close()
    return counts


def _load(
    engine: sqlalchemy.Engine,
    scale: int,
    seed: int,
    today: dt.date | None,
    span_days: int,
    replace: bool,
    tuned: bool,
    partitioned: bool,
    chunk_orders: int,
    keep: dict[str, list[pd.DataFrame]] | None,
) -> dict[str, int]:
    _check_count("scale", scale, 1)
    _check_count("span_days", span_days, 1)
    _check_count("chunk_orders", chunk_orders, 1)
    today = _check_today(today)
    first = today - dt.timedelta(days=span_days)
    ddl = _schema_ddl(replace, (first, today) if partitioned else None)
    counts = _stream(engine, ddl, scale, seed, today, span_days, chunk_orders, keep)
    _execute_script(
        engine, sql.SQL("COMMENT ON SCHEMA reporting IS {}").format(sql.Literal(SAMPLE_COMMENT))
    )
    if tuned:
        tune(engine)
    else:
        _execute_script(engine, "ANALYZE;")
    return counts


def load(
    engine: sqlalchemy.Engine,
    scale: int = 500,
    seed: int = 0,
    *,
    today: dt.date | None = None,
    span_days: int = DEFAULT_SPAN_DAYS,
    replace: bool = True,
    tuned: bool = True,
    partitioned: bool = False,
) -> dict[str, pd.DataFrame]:
    """Create the warehouse in ``engine``'s database, fill it with ``generate(scale,
    seed, today=today, span_days=span_days)`` and return those frames. ``replace`` drops
    the warehouse schemas first (see ``create_schema``); ``tuned=False`` leaves the
    tables with their primary keys and plain statistics (``ANALYZE``) instead of calling
    ``tune``; ``partitioned`` cuts the time-ordered tables into month partitions (see
    ``PARTITION_KEYS``), which changes no report's result.

    The frames are kept for the caller; ``fill`` loads the same rows without keeping
    them, in memory that does not grow with ``scale``."""
    keep: dict[str, list[pd.DataFrame]] = {}
    _load(engine, scale, seed, today, span_days, replace, tuned, partitioned, CHUNK_ORDERS, keep)
    return {
        name: parts[0] if len(parts) == 1 else pd.concat(parts, ignore_index=True)
        for name, parts in ((name, keep[name]) for name in TABLES)
    }


def fill(
    engine: sqlalchemy.Engine,
    scale: int = 500,
    seed: int = 0,
    *,
    today: dt.date | None = None,
    span_days: int = DEFAULT_SPAN_DAYS,
    replace: bool = True,
    tuned: bool = True,
    partitioned: bool = False,
    chunk_orders: int = CHUNK_ORDERS,
) -> dict[str, int]:
    """Load the warehouse as ``load`` does, without keeping its rows: generated and
    copied ``chunk_orders`` orders at a time, so that ten million orders load in the
    memory of a few hundred thousand. Returns the rows copied per table. With the
    default ``chunk_orders`` the rows are those of ``load``."""
    return _load(
        engine, scale, seed, today, span_days, replace, tuned, partitioned, chunk_orders, None
    )
