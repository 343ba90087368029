"""The ``reports`` command: run a report or read a color index table from the shell.

    reports affid --group-by crm_id,affid --start 2026-11-01 --end 2026-11-30
    reports mtd --db postgresql://analyst@warehouse/reporting --group-by processor --csv mtd.csv
    reports colors status_colors --json

Without ``--db`` (or REPORTS_DATABASE_URL) a run starts a throwaway PostgreSQL cluster,
fills it with the sample warehouse, runs the report and removes the cluster again;
``reports serve`` keeps such a database running for several runs.

Every argument that reaches the query is checked before any database work starts, by
building the report's query once against a stand-in database object (see
``_check_arguments``), so that a typo costs no server start. Failures end the command
with one line on stderr: exit status 2 for input refused before the database was
touched, 1 for a database that cannot be reached or that refuses the query, 130 when
interrupted.
"""

from __future__ import annotations

import argparse
import contextlib
import dataclasses
import datetime as dt
import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import threading
import time
import types
from collections.abc import Callable, Iterator, Sequence
from pathlib import Path

from .output import Progress, format_table, frame_records, write_file

__all__ = ["ENV_URL", "REPORTS", "build_parser", "main"]

#: Environment variable read for the database URL when ``--db`` is not given.
ENV_URL = "REPORTS_DATABASE_URL"
#: Number of orders in the sample warehouse unless ``--scale`` says otherwise.
SAMPLE_SCALE = 500
COLOR_SCHEMA = "ui_tintora"

EXIT_FAILED = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130

# Written into the directory of a server left running by ``serve --detach``; ``stop``
# removes only directories that carry it.
_SERVE_MARKER = "reports-serve.json"
_PERIODS = (
    "today",
    "yesterday",
    "last_7_days",
    "last_30_days",
    "month_to_date",
    "last_month",
    "year_to_date",
)
_DATE = re.compile(r"\d{4}-\d{2}-\d{2}")


class CommandError(Exception):
    """Ends the command with one line on stderr and a non-zero exit status."""

    status = EXIT_FAILED

    def __init__(self, message: str, prog: str | None = None):
        super().__init__(message)
        self.prog = prog


class UsageError(CommandError):
    """Input refused before any database work."""

    status = EXIT_USAGE


# -- the reports --------------------------------------------------------------------------


@dataclasses.dataclass(frozen=True)
class Report:
    """What the command needs to know of one report function of ``orvesta``."""

    name: str
    summary: str
    description: str
    #: Where grouping and filter columns come from, said when the database does not
    #: know a column.
    columns_hint: str = ""
    #: The grouping used when --group-by is not given; empty for reports that do not group.
    group_by: tuple[str, ...] = ()
    #: A column that every grouping of this report must hold.
    required_group: str | None = None
    filters: bool = True
    order_by: bool = False
    test_cards: bool = False
    #: Columns after the grouping columns that still identify a row (the BIN report's
    #: category and card brand); for reports that do not group, the leading columns
    #: that identify a row. They are repeated in every block of a wide table.
    label_columns: int = 0

    @property
    def function_name(self) -> str:
        return f"{self.name}_report"

    def labels(self, group_by: Sequence[str]) -> int:
        return len(group_by) + self.label_columns


REPORTS: dict[str, Report] = {
    report.name: report
    for report in (
        Report(
            "inactive",
            "gateways carrying inactive recurring orders, with their caps and settings",
            "One row per gateway that carries inactive recurring orders (no longer active, "
            "no retry date): how many in all, through a dead-MID cascade and per card "
            "type, with the gateway's corporation, MID number, close date, enabled "
            "setting and remaining caps. The rows show the current state; the date range "
            "does not change them.",
            filters=False,
            label_columns=4,
        ),
        Report(
            "continuity",
            "upcoming recurring cycles: counts, projected approvals and revenue",
            "Looks ahead at the recurring orders whose next cycle falls after today and "
            "that were retried fewer than 6 times, and gives per group the natural, "
            "cycle 1, cycle 2+ and retried-decline counts, projected approvals and "
            "revenue. The rows do not depend on the date range. Grouping, filter and "
            "ordering columns are those of reporting.continuity; --order-by also takes "
            'result columns ("projected_revenue $" desc).',
            columns_hint="grouping and filter columns are those of reporting.continuity",
            group_by=("crm_id",),
            order_by=True,
        ),
        Report(
            "approval",
            "approval rates per corporation, processor, MID number and card type",
            "Order cycles of the date range per corporation, processor, MID number and "
            "card type, with the share approved over all cycles and for cycle 0, 1 and "
            "2+. Filters apply to these result columns: corporation_name (or corp), "
            "processor, mid_number, cc_type.",
            columns_hint="filters apply to corporation_name (or corp), processor, "
            "mid_number and cc_type",
            label_columns=4,
        ),
        Report(
            "bin",
            "approval, retention, refund and chargeback ratios per card BIN",
            "Orders of the date range per group and BIN category (block, shave, normal), "
            "with approval, pending, retention, refund, chargeback and margin ratios: at "
            "most 1000 groups, most approved initial orders first. The grouping must "
            "hold bin; grouping and filter columns are those of reporting.cpa_orders.",
            columns_hint="grouping and filter columns are those of reporting.cpa_orders",
            group_by=("bin",),
            required_group="bin",
            label_columns=2,
        ),
        Report(
            "affid",
            "affiliate figures: initials, approvals, rebills, retention, refunds, margins",
            "Orders of the date range per group: initial, pending, approval, rebill, "
            "retention, refund, chargeback, cost and margin figures. Test cards are left "
            "out unless --include-test-cards is given. Grouping and filter columns are "
            "those of reporting.cpa_orders; --order-by also takes result columns "
            "(initials, mc).",
            columns_hint="grouping and filter columns are those of reporting.cpa_orders",
            group_by=("affid",),
            order_by=True,
            test_cards=True,
        ),
        Report(
            "mtd",
            "money movements: revenue by cycle, refunds, alerts, chargebacks, costs",
            "Revenue transactions of the date range per group: revenue per cycle and in "
            "total, refunds and alert costs per provider, chargebacks, reserves, costs, "
            "the grand total and its ratio to revenue. Grouping and filter columns are "
            "those of reporting.ui_revenue_transactions; --order-by also takes result "
            'columns ("revenue_$ desc").',
            columns_hint="grouping and filter columns are those of "
            "reporting.ui_revenue_transactions",
            group_by=("crm_id",),
            order_by=True,
        ),
    )
}


# -- parsing ------------------------------------------------------------------------------


class _Parser(argparse.ArgumentParser):
    """An argument parser whose errors end the command with one line, not a usage text."""

    def error(self, message: str):
        raise UsageError(f"{message} (see '{self.prog} --help')", self.prog)


def _date(text: str) -> dt.date:
    try:
        if _DATE.fullmatch(text.strip()):
            return dt.date.fromisoformat(text.strip())
    except ValueError as exc:
        raise argparse.ArgumentTypeError(f"not a date: {text!r} ({exc})") from None
    raise argparse.ArgumentTypeError(f"not a date: {text!r} (expected YYYY-MM-DD)")


def _period(text: str) -> tuple[dt.date, dt.date]:
    from reports.dependencies import _get_interval_date

    name = text.strip().lower()
    interval: str | int = int(name) if name.isdigit() else name
    try:
        return _get_interval_date(interval, dt.date.today())
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"unknown period {text!r} (choose from {', '.join(_PERIODS)} or a number of days)"
        ) from None


def _names(text: str) -> list[str]:
    names = [name.strip() for name in text.split(",")]
    if not all(names):
        raise argparse.ArgumentTypeError(f"empty column name in {text!r}")
    return names


def _filter(text: str) -> tuple[str, str]:
    column, equals, value = text.partition("=")
    if not equals or not column.strip():
        raise argparse.ArgumentTypeError(f"expected COLUMN=VALUE, got {text!r}")
    return column.strip(), value


def _positive(text: str) -> int:
    try:
        number = int(text)
    except ValueError:
        number = 0
    if number < 1:
        raise argparse.ArgumentTypeError(f"expected a positive whole number, got {text!r}")
    return number


def _add_database_options(parser: argparse.ArgumentParser, *, sample: bool = True) -> None:
    group = parser.add_argument_group("database")
    group.add_argument(
        "--db",
        metavar="URL",
        help=f"SQLAlchemy URL of a PostgreSQL database (default: ${ENV_URL}; without "
        "either, a sample database is started for this run and removed afterwards)",
    )
    if sample:
        group.add_argument(
            "--scale",
            type=_positive,
            metavar="N",
            help=f"orders in the sample database (default {SAMPLE_SCALE}; not with --db)",
        )


def _add_output_options(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group("output (default: an aligned table on stdout)")
    exclusive = group.add_mutually_exclusive_group()
    exclusive.add_argument(
        "--csv",
        metavar="FILE",
        help="write CSV to FILE ('-' for stdout); FILE appears only once it is complete",
    )
    exclusive.add_argument("--json", action="store_true", help="write JSON to stdout")


def _add_report_parser(commands, report: Report) -> None:
    parser = commands.add_parser(
        report.name,
        help=report.summary,
        description=report.description,
    )
    dates = parser.add_argument_group("date range (default: the current month up to today)")
    dates.add_argument(
        "--start",
        type=_date,
        metavar="DATE",
        help="first day, YYYY-MM-DD (default: the first day of the end date's month)",
    )
    dates.add_argument("--end", type=_date, metavar="DATE", help="last day (default: today)")
    dates.add_argument(
        "--period",
        type=_period,
        metavar="NAME",
        help=f"instead of --start/--end: {', '.join(_PERIODS)}, or N for the last N days",
    )
    query = parser.add_argument_group("query")
    if report.group_by:
        query.add_argument(
            "--group-by",
            type=_names,
            action="append",
            metavar="COLUMNS",
            help=f"grouping columns, comma-separated or repeated (default: "
            f"{','.join(report.group_by)})",
        )
    if report.filters:
        query.add_argument(
            "--filter",
            type=_filter,
            action="append",
            metavar="COLUMN=VALUE",
            help="keep rows whose COLUMN equals VALUE; repeat it for more columns, or for "
            "more values of one column (rows matching any of them)",
        )
    if report.order_by:
        query.add_argument(
            "--order-by",
            type=_names,
            action="append",
            metavar="COLUMNS",
            help="row order, comma-separated or repeated: COLUMN, 'COLUMN desc' or "
            "--order-by=-COLUMN (default: the grouping columns)",
        )
    if report.test_cards:
        query.add_argument(
            "--include-test-cards", action="store_true", help="count orders of test cards too"
        )
    _add_database_options(parser)
    _add_output_options(parser)
    parser.set_defaults(handler=_run_report, report=report)


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog="reports",
        description="Run a report, or read a color index table, against a PostgreSQL\n"
        "reporting database or against a sample warehouse started for the purpose.",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog=f"""\
examples:
  reports affid --period last_30_days --group-by crm_id,affid
  reports mtd --group-by processor --filter crm_id=1 --filter crm_id=2 --json
  reports approval --db postgresql://analyst@dbhost/warehouse --csv approval.csv
  reports colors                       list the color index tables
  export {ENV_URL}=$(reports serve --detach)
  reports stop                         stop the server that serve --detach started

'reports COMMAND --help' describes each command.
Exit status: 0 done, 1 database unreachable or query failed, 2 bad input, 130 interrupted.""",
    )
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", title="commands")
    for report in REPORTS.values():
        _add_report_parser(commands, report)

    colors = commands.add_parser(
        "colors",
        help=f"read a color index table of schema {COLOR_SCHEMA}, or list them",
        description=f"Reads a table of schema {COLOR_SCHEMA} keyed by one of its columns, "
        "every value as text; lists the tables and their columns when no TABLE is given.",
    )
    colors.add_argument("table", nargs="?", metavar="TABLE", help="table name")
    colors.add_argument(
        "--key", metavar="COLUMN", help="column that keys the rows (default: the first)"
    )
    _add_database_options(colors)
    _add_output_options(colors)
    colors.set_defaults(handler=_run_colors)

    serve = commands.add_parser(
        "serve",
        help="start a sample database and print its URL",
        description="Starts a PostgreSQL server holding the sample warehouse and prints its "
        f"URL on stdout, for --db or {ENV_URL}. It runs until Ctrl-C (or SIGTERM); with "
        "--detach the command returns at once and 'reports stop URL' stops the server.",
    )
    serve.add_argument(
        "--scale", type=_positive, metavar="N", help=f"orders (default {SAMPLE_SCALE})"
    )
    serve.add_argument(
        "--detach", action="store_true", help="leave the server running in the background"
    )
    serve.set_defaults(handler=_run_serve)

    stop = commands.add_parser(
        "stop",
        help="stop a sample database started by serve --detach",
        description="Stops a server started by 'reports serve --detach' and removes its files.",
    )
    stop.add_argument("url", nargs="?", metavar="URL", help=f"its URL (default: ${ENV_URL})")
    stop.set_defaults(handler=_run_stop)

    from reports.web.command_line import add_parser as add_web_parser

    add_web_parser(commands, _add_database_options)
    return parser


# -- databases ----------------------------------------------------------------------------


def _database_message(exc: BaseException) -> str:
    """The database's own message for a failure, first line only."""
    orig = getattr(exc, "orig", None) or exc
    primary = getattr(getattr(orig, "diag", None), "message_primary", None)
    if primary:
        return primary.strip()
    text = str(orig).strip()
    return text.splitlines()[0].strip() if text else type(orig).__name__


def _database_url(args) -> tuple[str, str] | None:
    """The URL to use and where it came from, or None for a sample database."""
    if getattr(args, "db", None):
        return args.db, "--db"
    if os.environ.get(ENV_URL, "").strip():
        return os.environ[ENV_URL].strip(), ENV_URL
    return None


def _connect(url_text: str, source: str, progress: Progress):
    import sqlalchemy
    from sqlalchemy.engine import make_url

    try:
        url = make_url(url_text)
    except (sqlalchemy.exc.ArgumentError, ValueError):
        raise UsageError(
            f"{source} is not a database URL (expected postgresql://USER:PASSWORD@HOST/DATABASE)"
        ) from None
    backend = url.get_backend_name()
    if backend != "postgresql":
        raise UsageError(f"{source} names a {backend} database; the reports need PostgreSQL")
    connect_args = {}
    if url.get_driver_name() == "psycopg2" and "connect_timeout" not in url.query:
        connect_args["connect_timeout"] = 15
    try:
        engine = sqlalchemy.create_engine(url, connect_args=connect_args)
    except (sqlalchemy.exc.ArgumentError, ImportError) as exc:
        raise UsageError(f"{source}: {exc}") from None
    shown = url.render_as_string(hide_password=True)
    try:
        with progress.step(f"connecting to {shown}"), engine.connect() as connection:
            connection.exec_driver_sql("select 1")
    except sqlalchemy.exc.DBAPIError as exc:
        engine.dispose()
        raise CommandError(f"cannot reach the database {shown}: {_database_message(exc)}") from None
    return engine


@contextlib.contextmanager
def _started_sample(scale: int, progress: Progress):
    """A running embedded PostgreSQL cluster holding the sample warehouse; the caller
    stops it."""
    from reports import warehouse
    from reports.pg import EmbeddedPostgres, PostgresCommandError, PostgresNotFoundError

    server = EmbeddedPostgres()
    try:
        try:
            with progress.step("starting a sample PostgreSQL database"):
                server.start()
        except PostgresNotFoundError:
            raise CommandError(
                "no PostgreSQL server installed for the sample database (Debian package "
                "'postgresql'); install it or pass --db URL"
            ) from None
        except PostgresCommandError as exc:
            raise CommandError(f"could not start the sample database: {exc}") from None
        with progress.step(f"loading the sample warehouse ({scale} orders)"):
            warehouse.load(server.engine, scale=scale)
    except BaseException:
        with progress.step("stopping the sample database"):
            server.stop()
        raise
    yield server


@contextlib.contextmanager
def _database(args, progress: Progress):
    """The database object the reports take (anything with ``engine``), for this run."""
    target = _database_url(args)
    if target is None:
        with _started_sample(args.scale or SAMPLE_SCALE, progress) as server:
            try:
                yield types.SimpleNamespace(engine=server.engine)
            finally:
                with progress.step("stopping the sample database"):
                    server.stop()
        return
    engine = _connect(*target, progress)
    try:
        yield types.SimpleNamespace(engine=engine)
    finally:
        engine.dispose()


def _check_database_options(args) -> None:
    target = _database_url(args)
    if target is not None and getattr(args, "scale", None) is not None:
        raise UsageError(f"--scale is for the sample database and cannot be used with {target[1]}")


def _wait_interruptibly(connection) -> None:
    """psycopg2 wait callback: waits on the socket in Python, where Ctrl-C can land; the
    interrupt cancels the query on the server and then ends the wait as an interrupt
    (not as the database's "canceling statement" error, which callers might retry)."""
    from psycopg2.extensions import POLL_OK, POLL_READ, POLL_WRITE

    interrupted = False
    while True:
        try:
            state = connection.poll()
        except Exception:
            if interrupted:
                raise KeyboardInterrupt from None
            raise
        if state == POLL_OK:
            break
        try:
            if state == POLL_READ:
                select.select([connection.fileno()], [], [])
            elif state == POLL_WRITE:
                select.select([], [connection.fileno()], [])
            else:
                raise connection.OperationalError(f"bad state from poll: {state}")
        except KeyboardInterrupt:
            if not interrupted:
                connection.cancel()
                interrupted = True
    if interrupted:
        raise KeyboardInterrupt


@contextlib.contextmanager
def _interruptible_queries() -> Iterator[None]:
    """Let Ctrl-C stop a running query. Not around COPY, which psycopg2 refuses while a
    wait callback is set."""
    try:
        from psycopg2 import extensions
    except ImportError:
        yield
        return
    previous = extensions.get_wait_callback()
    extensions.set_wait_callback(_wait_interruptibly)
    try:
        yield
    finally:
        extensions.set_wait_callback(previous)


@contextlib.contextmanager
def _query_errors(hint: str = "") -> Iterator[None]:
    import sqlalchemy

    try:
        yield
    except sqlalchemy.exc.DBAPIError as exc:
        message = _database_message(exc)
        if hint and getattr(exc.orig, "pgcode", None) == "42703":  # undefined_column
            message += f" ({hint})"
        raise CommandError(f"the query failed: {message}") from None


# -- output -------------------------------------------------------------------------------
def _check_output(args) -> None:
    """Refuse an output file that cannot be written before any work is done."""
    path = getattr(args, "csv", None)
    if path is None or path == "-":
        return
    target = Path(path)
    if target.is_dir():
        raise UsageError(f"--csv {path}: is a directory")
    parent = target.absolute().parent
    if not parent.is_dir():
        raise UsageError(f"--csv {path}: no such directory {parent}")
    if not os.access(parent, os.W_OK | os.X_OK):
        raise UsageError(f"--csv {path}: cannot write in {parent}")


def _emit(args, frame, *, labels: int, json_data=None, progress: Progress) -> None:
    if args.json:
        data = frame_records(frame) if json_data is None else json_data
        sys.stdout.write(json.dumps(data, indent=2, ensure_ascii=False) + "\n")
    elif args.csv:
        text = frame.to_csv(index=False)
        if args.csv == "-":
            sys.stdout.write(text)
        else:
            write_file(args.csv, text)
            progress.note(f"{len(frame)} rows written to {args.csv}")
    else:
        width = shutil.get_terminal_size().columns if sys.stdout.isatty() else None
        sys.stdout.write(format_table(frame, label_columns=labels, width=width))
    sys.stdout.flush()


# -- commands -----------------------------------------------------------------------------


def _joined(lists: list[list[str]] | None) -> list[str]:
    return [name for names in lists or [] for name in names]


def _date_range(args) -> tuple[dt.date, dt.date]:
    if args.period is not None:
        if args.start is not None or args.end is not None:
            raise UsageError("--period cannot be combined with --start or --end")
        return args.period
    end = args.end if args.end is not None else dt.date.today()
    start = args.start if args.start is not None else end.replace(day=1)
    if start > end:
        raise UsageError(f"the start date {start} is after the end date {end}")
    return start, end


def _filters(items: list[tuple[str, str]] | None) -> dict[str, str | list[str]]:
    """COLUMN=VALUE items as a filter dictionary: one value as it is, several values of
    one column as a list, columns in the order first given."""
    values: dict[str, list[str]] = {}
    for column, value in items or []:
        values.setdefault(column, []).append(value)
    return {column: found[0] if len(found) == 1 else found for column, found in values.items()}


def _continuity_ordering(item: str) -> str:
    # continuity_report takes plain column orderings; "-name" is written out here.
    return f"{item[1:].strip()} DESC" if item.startswith("-") else item


def report_arguments(args) -> dict:
    """The keyword arguments of the report function for parsed arguments ``args``."""
    report: Report = args.report
    start, end = _date_range(args)
    kwargs: dict = {"reporting_query": {"start_date": start, "end_date": end}}
    if report.group_by:
        group_by = _joined(args.group_by) or list(report.group_by)
        required = report.required_group
        if required and required not in (name.strip('"') for name in group_by):
            raise UsageError(f"the {report.name} report's grouping must include {required}")
        kwargs["group_by"] = group_by
    if report.filters:
        kwargs["filters"] = _filters(args.filter)
    if report.order_by:
        order_by = _joined(args.order_by)
        if report.name == "continuity":
            order_by = [_continuity_ordering(item) for item in order_by]
        kwargs["order_by"] = order_by or False
    if report.test_cards:
        kwargs["inc_test_cc"] = args.include_test_cards
    return kwargs


class _NoDatabase(Exception):
    pass


class _Unconnected:
    """Stands in for the database object: the reports read ``engine`` only once the
    query text is complete, so reaching it means every argument was accepted."""

    @property
    def engine(self):
        raise _NoDatabase


def _check_arguments(function: Callable, kwargs: dict) -> None:
    try:
        function(_Unconnected(), **kwargs)
    except _NoDatabase:
        return
    except (ValueError, TypeError) as exc:
        raise UsageError(str(exc)) from None


def _run_report(args, progress: Progress) -> None:
    from reports import orvesta

    report: Report = args.report
    kwargs = report_arguments(args)
    _check_database_options(args)
    _check_output(args)
    function = getattr(orvesta, report.function_name)
    _check_arguments(function, kwargs)
    with _database(args, progress) as db:
        with (
            progress.step(f"running the {report.name} report"),
            _query_errors(report.columns_hint),
            _interruptible_queries(),
        ):
            frame = function(db, **kwargs)
    _emit(args, frame, labels=report.labels(kwargs.get("group_by", ())), progress=progress)


def _color_tables(engine) -> dict[str, list[str]]:
    """The tables (and views) of the color index schema with their columns, in order."""
    import sqlalchemy

    query = sqlalchemy.text(
        "SELECT table_name, column_name FROM information_schema.columns "
        "WHERE table_schema = :schema ORDER BY table_name, ordinal_position"
    )
    tables: dict[str, list[str]] = {}
    with engine.connect() as connection:
        for table, column in connection.execute(query, {"schema": COLOR_SCHEMA}):
            tables.setdefault(table, []).append(column)
    return tables


def _run_colors(args, progress: Progress) -> None:
    import pandas as pd

    if args.table is None and args.key is not None:
        raise UsageError("--key needs a TABLE")
    _check_database_options(args)
    _check_output(args)
    with _database(args, progress) as db, _query_errors():
        tables = _color_tables(db.engine)
        if args.table is None:
            listing = [{"table": name, "columns": columns} for name, columns in tables.items()]
            frame = pd.DataFrame(
                [(name, ", ".join(columns)) for name, columns in tables.items()],
                columns=["table", "columns"],
            )
            _emit(args, frame, labels=1, json_data=listing, progress=progress)
            return
        columns = tables.get(args.table)
        if columns is None:
            known = ", ".join(tables) or "none"
            raise CommandError(
                f"no table {args.table!r} in schema {COLOR_SCHEMA} (tables: {known})"
            )
        key = args.key if args.key is not None else columns[0]
        if key not in columns:
            raise CommandError(
                f"table {COLOR_SCHEMA}.{args.table} has no column {key!r} "
                f"(columns: {', '.join(columns)})"
            )
        from reports.tintora import Tintora

        with progress.step(f"reading {COLOR_SCHEMA}.{args.table}"):
            rows = Tintora(db).get(args.table, key)
    others = [column for column in columns if column != key]
    frame = pd.DataFrame(
        [[name, *(row.get(column) for column in others)] for name, row in rows.items()],
        columns=[key, *others],
        dtype=object,
    )
    _emit(args, frame, labels=1, json_data=rows, progress=progress)


def _run_serve(args, progress: Progress) -> None:
    scale = args.scale or SAMPLE_SCALE
    with _started_sample(scale, progress) as server:
        if args.detach:
            marker = {"url": server.url, "pid": os.getpid(), "started": time.time()}
            (server.socket_dir / _SERVE_MARKER).write_text(json.dumps(marker), encoding="utf-8")
            server.engine.dispose()
            print(server.url, flush=True)
            print(
                f"sample warehouse ({scale} orders) running in the background; use it with "
                f"--db or {ENV_URL}; stop it with: reports stop '{server.url}'",
                file=sys.stderr,
                flush=True,
            )
            return
        try:
            print(server.url, flush=True)
            print(
                f"sample warehouse ({scale} orders) ready; use it with --db or {ENV_URL}; "
                "press Ctrl-C to stop it",
                file=sys.stderr,
                flush=True,
            )
            while True:
                signal.pause()
        except KeyboardInterrupt:
            pass
        finally:
            with progress.step("stopping the sample database"):
                server.stop()


def _run_stop(args, progress: Progress) -> None:
    from sqlalchemy.engine import make_url

    from reports.pg import find_bin_dir

    url_text = args.url or os.environ.get(ENV_URL, "").strip()
    if not url_text:
        raise UsageError(f"give the URL that serve printed (or set {ENV_URL})")
    try:
        host = make_url(url_text).query.get("host")
    except Exception:
        host = None
    directory = Path(host) if isinstance(host, str) and host else None
    if directory is None or not (directory / _SERVE_MARKER).is_file():
        raise UsageError(f"{url_text} is not a database started by 'reports serve --detach'")
    data = directory / "data"
    if (data / "postmaster.pid").exists():
        owner = data.stat()
        account = {}
        if os.geteuid() == 0 and owner.st_uid != 0:
            account = {"user": owner.st_uid, "group": owner.st_gid, "extra_groups": []}
        env = {k: v for k, v in os.environ.items() if not k.startswith("PG")}
        command = [str(find_bin_dir() / "pg_ctl"), "-D", str(data), "-m", "fast", "-w", "stop"]
        with progress.step("stopping the sample database"):
            result = subprocess.run(
                command,
                cwd=directory,
                env=env,
                stdin=subprocess.DEVNULL,
                capture_output=True,
                text=True,
                check=False,
                **account,
            )
        if result.returncode != 0:
            output = (result.stderr or result.stdout).strip().splitlines()
            raise CommandError(f"pg_ctl stop failed: {output[0] if output else result.returncode}")
    shutil.rmtree(directory, ignore_errors=True)
    progress.note(f"stopped and removed {directory}")


# -- entry point --------------------------------------------------------------------------


def _interrupt(signum, frame):
    raise KeyboardInterrupt


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command with ``argv`` (default: the process arguments); the exit status."""
    parser = build_parser()
    progress = Progress()
    command = None
    previous = None
    if threading.current_thread() is threading.main_thread():
        # SIGTERM unwinds like Ctrl-C, so that a sample server is stopped and removed.
        previous = signal.signal(signal.SIGTERM, _interrupt)
    try:
        args, extras = parser.parse_known_args(argv)
        command = args.command
        if extras:
            # Named here rather than by argparse, so that the message names the command.
            prog = f"reports {command}" if command else "reports"
            raise UsageError(
                f"unrecognized arguments: {' '.join(extras)} (see '{prog} --help')", prog
            )
        if command is None:
            raise UsageError(
                f"name a command: {', '.join(REPORTS)}, colors, serve or stop "
                "(see 'reports --help')"
            )
        args.handler(args, progress)
        return 0
    except SystemExit as exc:  # --help
        return exc.code if isinstance(exc.code, int) else 0
    except CommandError as exc:
        prog = exc.prog or (f"reports {command}" if command else "reports")
        print(f"{prog}: error: {exc}", file=sys.stderr)
        return exc.status
    except KeyboardInterrupt:
        print("reports: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED
    except BrokenPipeError:
        # The reader went away (reports ... | head): no traceback, and none at exit.
        with contextlib.suppress(OSError):
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
        return EXIT_FAILED
    finally:
        if previous is not None:
            signal.signal(signal.SIGTERM, previous)
