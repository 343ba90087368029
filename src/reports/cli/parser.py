"""The command line: subcommands, options and the checks of single option values.

Values that need one another (a date range, a grouping that must hold a column) are
checked in ``arguments``; a parse error ends the command with one line, not a usage text.
"""

from __future__ import annotations

import argparse
import sys
from collections.abc import Callable

from ..requests import (
    DEFAULT_ROW_CAP,
    PERIODS,
    REPORTS,
    Report,
    nearest_names,
    read_date,
    read_filter,
    read_names,
    read_period,
    read_positive,
)
from ..requests.compare import read_compare
from .completion import ColumnCompleter, color_table_names, names_completer
from .completion import add_parser as add_completion_parser
from .database import DEFAULT_STATEMENT_TIMEOUT, ENV_STATEMENT_TIMEOUT
from .defaults import COLOR_SCHEMA, ENV_URL, MAX_REPLICAS, MAX_SCALE, SAMPLE_SCALE
from .errors import UsageError
from .pager import DEFAULT_PAGER
from .replicas import add_replica_options
from .saved import add_parser as add_saved_parser

FORMATS = ("table", "csv", "json", "markdown", "xlsx")

__all__ = ["build_parser"]


class _Parser(argparse.ArgumentParser):
    """An argument parser whose errors end the command with one line, not a usage text.

    Abbreviated options are refused: a script written with ``--group`` would start to
    fail, or change meaning, once another option beginning with it is added."""

    def __init__(self, *args, **kwargs):
        kwargs.setdefault("allow_abbrev", False)
        super().__init__(*args, **kwargs)
        self.add_argument(
            "--debug",
            action="store_true",
            default=argparse.SUPPRESS,
            help="on an unexpected failure, show the traceback",
        )

    def _check_value(self, action, value):
        # A mistyped command ("afid") is named with the nearest one.
        if action.dest == "command" and action.choices is not None and value not in action.choices:
            nearest = nearest_names(value, action.choices)
            guess = f"did you mean {nearest[0]}? " if nearest else ""
            choices = ", ".join(map(repr, action.choices))
            raise argparse.ArgumentError(
                action, f"invalid choice: {value!r} ({guess}choose from {choices})"
            )
        super()._check_value(action, value)

    def error(self, message: str):
        raise UsageError(f"{message} (see '{self.prog} --help')", self.prog)

    def _print_message(self, message, file=None):
        # --help and --version: a closed or full stdout ends the command with one line.
        from .emit import write_stdout

        if not message:
            return
        if file is None or file is sys.stdout:
            write_stdout(message)
        else:
            super()._print_message(message, file)


def _read_by(reader: Callable):
    """An argparse type that reads with ``reader``: its ValueError becomes the option's
    error, message unchanged."""

    def read(text: str):
        try:
            return reader(text)
        except ValueError as exc:
            raise argparse.ArgumentTypeError(str(exc)) from None

    read.__name__ = reader.__name__
    return read


_date = _read_by(read_date)
_period = _read_by(read_period)
_names = _read_by(read_names)
_filter = _read_by(read_filter)
_positive = _read_by(read_positive)


def _seconds(text: str) -> float:
    try:
        seconds = float(text)
    except ValueError:
        seconds = -1.0
    if not 0 <= seconds < float("inf"):
        raise argparse.ArgumentTypeError(f"expected seconds (0 for no limit), got {text!r}")
    return seconds


def _version() -> str:
    from importlib.metadata import PackageNotFoundError, version

    try:
        return version("reports")
    except PackageNotFoundError:
        return "(not installed)"


def _scale(text: str) -> int:
    number = _positive(text)
    if number > MAX_SCALE:
        raise argparse.ArgumentTypeError(
            f"at most {MAX_SCALE:,} orders in a sample database, got {text!r}"
        )
    return number


def _replica_count(text: str) -> int:
    try:
        number = int(text)
    except ValueError:
        number = -1
    if not 0 <= number <= MAX_REPLICAS:
        raise argparse.ArgumentTypeError(f"expected 0 to {MAX_REPLICAS} standbys, got {text!r}")
    return number


def _add_database_options(parser: argparse.ArgumentParser, *, sample: bool = True) -> None:
    group = parser.add_argument_group("database")
    group.add_argument(
        "--db",
        metavar="URL",
        help=f"SQLAlchemy URL of a PostgreSQL database (default: ${ENV_URL}; without "
        "either, a sample database is started for this run and removed afterwards); "
        "several servers: postgresql://USER@/DB?host=H1:PORT&host=H2:PORT, "
        "postgresql://USER@H1:PORT,H2:PORT/DB or a libpq connection string",
    )
    add_replica_options(group)
    if sample:
        group.add_argument(
            "--scale",
            type=_scale,
            metavar="N",
            help=f"orders in the sample database (default {SAMPLE_SCALE}, at most "
            f"{MAX_SCALE:,}; not with --db)",
        )
    group.add_argument(
        "--statement-timeout",
        type=_seconds,
        metavar="SECONDS",
        help=f"cancel a report's statement that runs longer (default: "
        f"${ENV_STATEMENT_TIMEOUT}, else {DEFAULT_STATEMENT_TIMEOUT}; 0: no limit)",
    )


def _add_output_options(parser: argparse.ArgumentParser, *, report: bool = False) -> None:
    group = parser.add_argument_group("output (default: an aligned table on stdout)")
    exclusive = group.add_mutually_exclusive_group()
    exclusive.add_argument(
        "--csv",
        metavar="FILE",
        help="write CSV to FILE ('-' for stdout); FILE appears only once it is complete",
    )
    exclusive.add_argument("--json", action="store_true", help="write JSON to stdout")
    exclusive.add_argument(
        "--format",
        choices=FORMATS,
        help="what to write on stdout: table (default), csv, json, markdown (a table "
        "to paste into a ticket or wiki), or xlsx (an Excel workbook, with --output; needs "
        "XlsxWriter: pip install 'reports[excel]')",
    )
    group.add_argument(
        "--output",
        metavar="FILE",
        help="write what --format or --json chooses to FILE instead of stdout; FILE "
        "appears only once it is complete",
    )
    group.add_argument(
        "--null", metavar="TEXT", default="", help="how NULL is shown (default: empty)"
    )
    group.add_argument(
        "--raw-csv",
        action="store_true",
        help="CSV text cells exactly as they are, for programs: by default a text that a "
        "spreadsheet would run as a formula (starting with =, +, -, @, a tab or a carriage "
        "return) gets a ' before it",
    )
    layout = group.add_mutually_exclusive_group()
    layout.add_argument(
        "--expanded",
        action="store_true",
        help="one block per row, a line per column (as psql's \\x); on a terminal, chosen "
        "by itself when the table is wider than the screen",
    )
    layout.add_argument("--no-expanded", action="store_true", help="never the expanded layout")
    group.add_argument(
        "--no-pager",
        action="store_true",
        help="on a terminal, output longer than the screen goes through $PAGER (default "
        f"'{DEFAULT_PAGER}'); this writes it directly",
    )
    if not report:
        return
    group.add_argument(
        "--fractions",
        action="store_true",
        help="show ratio columns (names with %%) as the fractions the report returns, not "
        "as percentages (CSV and JSON always hold the fractions)",
    )
    group.add_argument(
        "--totals",
        action="store_true",
        help="add a totals row: sums of counts and amounts, and the ratios that the totals "
        "give exactly",
    )
    group.add_argument(
        "--limit", type=_positive, metavar="N", help="the first N rows, in the report's order"
    )
    group.add_argument(
        "--columns",
        type=_names,
        action="append",
        metavar="COLUMNS",
        help="result columns to show, in this order, comma-separated or repeated",
    )
    group.add_argument(
        "--sql",
        action="store_true",
        help="print the query the report would run, as the database receives it, and stop "
        "(nothing is run, no server is started)",
    )
    group.add_argument(
        "--chart",
        metavar="FILE",
        help="also draw the report's headline figure per group into FILE.png or FILE.svg "
        "(needs matplotlib: pip install 'reports[charts]')",
    )
    group.add_argument(
        "--max-rows",
        type=_positive,
        metavar="N",
        default=DEFAULT_ROW_CAP,
        help="most rows a result shown as a table or chart may have (default "
        f"{DEFAULT_ROW_CAP:,}); CSV and JSON stream every row whatever their number",
    )


def _default_order(report: Report) -> str:
    own = ", ".join(report.result_order).replace("%", "%%")
    if report.group_by:
        return f"the grouping columns, then {own}" if own else "the grouping columns"
    return own or "the report's own order"


def _add_dates(parser: argparse.ArgumentParser, *, shown: bool = True) -> None:
    dates = parser.add_argument_group("date range (default: the current month up to today)")
    # A report that ignores dates still parses them, to refuse them with its own reason.
    helps = (
        "first day, YYYY-MM-DD (default: the first day of the end date's month)",
        "last day (default: today)",
        f"instead of --start/--end: {', '.join(PERIODS)}, or N for the last N days",
    )
    if not shown:
        helps = (argparse.SUPPRESS,) * 3
    dates.add_argument("--start", type=_date, metavar="DATE", help=helps[0])
    dates.add_argument("--end", type=_date, metavar="DATE", help=helps[1])
    period = dates.add_argument("--period", type=_period, metavar="NAME", help=helps[2])
    period.completer = names_completer(PERIODS)
    dates.add_argument(
        "--compare",
        type=_read_by(read_compare),
        metavar="WINDOW",
        help=argparse.SUPPRESS
        if not shown
        else "also run the window 'previous' (as long, just before), 'year' (the same "
        "dates a year earlier) or START:END, and show each measure now, then and its "
        "change (Δ NAME: ratios in points; Δ%% NAME: counts and amounts, relative)",
    )


def _add_report_parser(commands, report: Report) -> None:
    parser = commands.add_parser(
        report.name,
        help=report.summary,
        description=report.description,
    )
    _add_dates(parser, shown=report.dates)
    query = parser.add_argument_group("query")
    if report.group_by:
        group_by = query.add_argument(
            "--group-by",
            type=_names,
            action="append",
            metavar="COLUMNS",
            help=f"grouping columns, comma-separated or repeated (default: "
            f"{','.join(report.group_by)})",
        )
        group_by.completer = ColumnCompleter(report)
    if report.filters:
        filters = query.add_argument(
            "--filter",
            type=_filter,
            action="append",
            metavar="COLUMN=VALUE",
            help="keep rows whose COLUMN equals VALUE; repeat it for more columns, or for "
            "more values of one column (rows matching any of them)",
        )
        filters.completer = ColumnCompleter(report, assign=True)
    query.add_argument(
        "--order-by",
        type=_names,
        action="append",
        metavar="COLUMNS",
        help="row order, comma-separated or repeated: COLUMN, 'COLUMN desc' or "
        "--order-by=-COLUMN, where COLUMN is a column of the result as the output "
        "names it; double-quote a name with spaces or signs: '\"mc %%\" desc' "
        f"(default: {_default_order(report)})",
    )
    if report.test_cards:
        query.add_argument(
            "--include-test-cards", action="store_true", help="count orders of test cards too"
        )
    _add_database_options(parser)
    _add_output_options(parser, report=True)
    parser.set_defaults(report=report)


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
  reports affid --sql                  the query it would run, not run
  reports mtd --columns crm_id,revenue_$ --limit 5 --format markdown
  reports columns affid                what affid can group and filter by
  reports values affid cc_type         the values --filter cc_type=... can match
  reports approval --period 7 --compare previous   this week against the last
  reports check --period yesterday     cells the color tables mark bad (exit 3)
  reports colors                       list the color index tables
  reports run morning --limit 5        the saved report 'morning' of reports.toml
  export {ENV_URL}=$(reports serve --detach)
  reports stop                         stop the server that serve --detach started

'reports COMMAND --help' describes each command.
Exit status: 0 done; 1 failed (database unreachable, query refused, output not
written); 2 input refused before any database work; 3 check: something flagged;
130 Ctrl-C; 143 SIGTERM.""",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {_version()}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", title="commands")
    for report in REPORTS.values():
        _add_report_parser(commands, report)

    columns = commands.add_parser(
        "columns",
        help="list the columns a report can group and filter by, with their types",
        description="Lists the columns of the table a report reads, with their types, from "
        "the database's catalog: the names --group-by and --filter take.",
    )
    columns.add_argument("report_name", metavar="REPORT", choices=list(REPORTS), help="report")
    _add_database_options(columns)
    _add_output_options(columns)

    values = commands.add_parser(
        "values",
        help="list the most common values of a column a report filters on, with counts",
        description="Lists the most common values of COLUMN in the table REPORT reads, "
        "with the rows holding each, in the report's date range for a report that takes "
        "one: what --filter COLUMN=VALUE can match.",
    )
    values.add_argument("report_name", metavar="REPORT", choices=list(REPORTS), help="report")
    values.add_argument("column", metavar="COLUMN", help="a column --filter takes")
    values.add_argument(
        "--like",
        metavar="TEXT",
        help="only values containing TEXT, ignoring case; with %% in it, a LIKE pattern "
        "(%% any text, _ one character) that the whole value must match",
    )
    values.add_argument(
        "--limit",
        type=_positive,
        default=20,
        metavar="N",
        help="at most N values (default 20; never more than 1,000)",
    )
    dates = values.add_argument_group("date range (default: the current month up to today)")
    dates.add_argument("--start", type=_date, metavar="DATE", help="first day, YYYY-MM-DD")
    dates.add_argument("--end", type=_date, metavar="DATE", help="last day (default: today)")
    dates.add_argument(
        "--period",
        type=_period,
        metavar="NAME",
        help=f"instead of --start/--end: {', '.join(PERIODS)}, or N for the last N days",
    )
    _add_database_options(values)
    _add_output_options(values)

    colors = commands.add_parser(
        "colors",
        help=f"read a color index table of schema {COLOR_SCHEMA}, or list them",
        description=f"Reads a table of schema {COLOR_SCHEMA} keyed by one of its columns, "
        "every value as text; lists the tables and their columns when no TABLE is given.",
    )
    table = colors.add_argument("table", nargs="?", metavar="TABLE", help="table name")
    table.completer = color_table_names
    colors.add_argument(
        "--key", metavar="COLUMN", help="column that keys the rows (default: the first)"
    )
    _add_database_options(colors)
    _add_output_options(colors)

    serve = commands.add_parser(
        "serve",
        help="start a sample database and print its URL",
        description="Starts a PostgreSQL server holding the sample warehouse and prints its "
        f"URL on stdout, for --db or {ENV_URL}. It runs until Ctrl-C (or SIGTERM); with "
        "--detach the command returns at once and 'reports stop URL' stops the server.",
    )
    serve.add_argument(
        "--scale",
        type=_scale,
        metavar="N",
        help=f"orders (default {SAMPLE_SCALE}, at most {MAX_SCALE:,})",
    )
    serve.add_argument(
        "--detach", action="store_true", help="leave the server running in the background"
    )
    serve.add_argument(
        "--replicas",
        type=_replica_count,
        default=0,
        metavar="N",
        help="also start N streaming standbys of it (pg_basebackup -R) and print one URL "
        "naming every server",
    )
    serve.add_argument(
        "--partitioned",
        action="store_true",
        help="partition the time-ordered tables by month (the reports' results are the same)",
    )

    stop = commands.add_parser(
        "stop",
        help="stop a sample database started by serve --detach",
        description="Stops a server started by 'reports serve --detach' and removes its files; "
        "with --all, every such server of this user and what killed runs left behind.",
    )
    stop.add_argument("url", nargs="?", metavar="URL", help=f"its URL (default: ${ENV_URL})")
    stop.add_argument(
        "--all",
        action="store_true",
        help="stop and remove every detached sample server of this user and the sample "
        "servers of runs that were killed, listing each",
    )

    add_saved_parser(commands, build_parser)
    add_completion_parser(commands)

    from .web import add_parser as add_web_parser

    add_web_parser(commands, _add_database_options, build_parser)
    from reports.helpercheck.command_line import add_parser as add_check_helpers_parser

    add_check_helpers_parser(commands)
    from .check import add_parser as add_check_parser

    add_check_parser(commands, _add_dates, _add_database_options, _add_output_options)
    return parser
