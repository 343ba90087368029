"""The options the report command's subcommands share, and the readers of single option
values: a value refused here ends the command with the option's one-line error."""

from __future__ import annotations

import argparse
from collections.abc import Callable

from ..core import (
    DEFAULT_ROW_CAP,
    PERIODS,
    Report,
    period_help,
    read_date,
    read_filter,
    read_names,
    read_period,
    read_positive,
)
from ..core.request.where import VOLUME_COLUMNS
from ..core.shaping.comparison import read_compare
from ..core.shaping.explanation import read_explain
from ..core.shaping.rollup import read_rollup
from ..core.store.disk_cache import DEFAULT_CACHE_MAX_AGE, DEFAULT_CACHE_MB
from .completion import ColumnCompleter, names_completer
from .database import DEFAULT_STATEMENT_TIMEOUT, ENV_STATEMENT_TIMEOUT
from .defaults import ENV_URL, MAX_REPLICAS, MAX_SCALE, SAMPLE_SCALE
from .pager import DEFAULT_PAGER
from .replica_options import add_replica_options

FORMATS = ("table", "csv", "json", "markdown", "xlsx")


def read_by(reader: Callable):
    """An argparse type that reads with ``reader``: its ValueError becomes the option's
    error, message unchanged."""

    def read(text: str):
        try:
            return reader(text)
        except ValueError as exc:
            raise argparse.ArgumentTypeError(str(exc)) from None

    read.__name__ = reader.__name__
    return read


read_date_option = read_by(read_date)
read_period_option = read_by(read_period)
read_names_option = read_by(read_names)
read_filter_option = read_by(read_filter)
read_positive_option = read_by(read_positive)


def read_seconds(text: str) -> float:
    try:
        seconds = float(text)
    except ValueError:
        seconds = -1.0
    if not 0 <= seconds < float("inf"):
        raise argparse.ArgumentTypeError(f"expected seconds (0 for no limit), got {text!r}")
    return seconds


def package_version() -> str:
    # The version the build wrote into the package, not the distribution's metadata:
    # reading that imports importlib.metadata, a tenth of a second at every start.
    from reports import __version__

    return __version__


def read_scale(text: str) -> int:
    number = read_positive_option(text)
    if number > MAX_SCALE:
        raise argparse.ArgumentTypeError(
            f"at most {MAX_SCALE:,} orders in a sample database, got {text!r}"
        )
    return number


def read_replica_count(text: str) -> int:
    try:
        number = int(text)
    except ValueError:
        number = -1
    if not 0 <= number <= MAX_REPLICAS:
        raise argparse.ArgumentTypeError(f"expected 0 to {MAX_REPLICAS} standbys, got {text!r}")
    return number


def add_database_options(parser: argparse.ArgumentParser, *, sample: bool = True) -> None:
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
            type=read_scale,
            metavar="N",
            help=f"orders in the sample database (default {SAMPLE_SCALE}, at most "
            f"{MAX_SCALE:,}; not with --db)",
        )
    group.add_argument(
        "--statement-timeout",
        type=read_seconds,
        metavar="SECONDS",
        help=f"cancel a report's statement that runs longer (default: "
        f"${ENV_STATEMENT_TIMEOUT}, else {DEFAULT_STATEMENT_TIMEOUT}; 0: no limit)",
    )


def add_output_options(parser: argparse.ArgumentParser, *, report: bool = False) -> None:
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
        "XlsxWriter: pip install 'orvesta-reports[excel]')",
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
        "--with-counts",
        action="store_true",
        help="add the denominator of each ratio as a column (approval's orders per "
        "cycle, ...), so that the output carries the orders behind each ratio",
    )
    group.add_argument(
        "--limit",
        type=read_positive_option,
        metavar="N",
        help="the first N rows, in the report's order",
    )
    group.add_argument(
        "--columns",
        type=read_names_option,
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
        "(needs matplotlib: pip install 'orvesta-reports[charts]')",
    )
    group.add_argument(
        "--max-rows",
        type=read_positive_option,
        metavar="N",
        default=DEFAULT_ROW_CAP,
        help="most rows a result shown as a table or chart may have (default "
        f"{DEFAULT_ROW_CAP:,}); CSV and JSON stream every row whatever their number",
    )


def read_megabytes(text: str) -> int:
    try:
        number = int(text)
    except ValueError:
        number = 0
    if number < 1:
        raise argparse.ArgumentTypeError(f"expected megabytes (1 or more), got {text!r}")
    return number


def read_max_age(text: str) -> float:
    try:
        seconds = float(text)
    except ValueError:
        seconds = 0.0
    if not 0 < seconds < float("inf"):
        raise argparse.ArgumentTypeError(f"expected seconds (more than 0), got {text!r}")
    return seconds


def add_cache_options(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group("result cache")
    group.add_argument(
        "--cache",
        metavar="DIR",
        help="keep results in DIR (created if missing) and reuse one while the database "
        "has written no change since it was computed; results written as they are read "
        "(CSV or JSON beyond --max-rows) are not kept",
    )
    group.add_argument(
        "--cache-size",
        type=read_megabytes,
        metavar="MB",
        help=f"megabytes of results DIR may hold (default {DEFAULT_CACHE_MB}); the least "
        "recently used go first",
    )
    group.add_argument(
        "--cache-max-age",
        type=read_max_age,
        metavar="SECONDS",
        help=f"reuse a kept result for at most SECONDS (default {DEFAULT_CACHE_MAX_AGE}): "
        "what the database's data version does not track (unlogged and temporary tables, "
        "foreign tables' data, views or functions that read the clock such as now()) is "
        "at most this old; see 'The result cache' in docs/report-command.md",
    )


def default_order(report: Report) -> str:
    own = ", ".join(report.result_order).replace("%", "%%")
    if report.group_by:
        return f"the grouping columns, then {own}" if own else "the grouping columns"
    return own or "the report's own order"


def period_option_help() -> str:
    """--period's help: each name with its dates today, and what a number means."""
    return (
        f"instead of --start/--end: {period_help()}; or N for the N whole days ending "
        "yesterday (last_N_days are whole days too; today, month_to_date and "
        "year_to_date include today)"
    )


def add_dates(parser: argparse.ArgumentParser, *, shown: bool = True) -> None:
    dates = parser.add_argument_group("date range (default: the current month up to today)")
    # A report that ignores dates still parses them, to refuse them with its own reason.
    helps = (
        "first day, YYYY-MM-DD (default: the first day of the end date's month)",
        "last day (default: today)",
        period_option_help(),
    )
    if not shown:
        helps = (argparse.SUPPRESS,) * 3
    dates.add_argument("--start", type=read_date_option, metavar="DATE", help=helps[0])
    dates.add_argument("--end", type=read_date_option, metavar="DATE", help=helps[1])
    period = dates.add_argument("--period", type=read_period_option, metavar="NAME", help=helps[2])
    # argcomplete reads the completer it asks each argparse action for by this name.
    period.completer = names_completer(PERIODS)  # type: ignore[attr-defined]
    dates.add_argument(
        "--compare",
        type=read_by(read_compare),
        metavar="WINDOW",
        help=argparse.SUPPRESS
        if not shown
        else "also run the window 'previous' (as long, just before; whole calendar "
        "months compare with as many whole months before), 'year' (the same dates a "
        "year earlier) or START:END, and show each measure now, then and its change "
        "(Δ NAME: ratios in points, amounts in dollars; Δ%% NAME: counts and amounts, "
        "relative, + where the figure grew in its own direction)",
    )


def add_report_parser(commands, report: Report) -> None:
    parser = commands.add_parser(
        report.name,
        help=report.summary,
        description=report.description,
    )
    add_dates(parser, shown=report.dates)
    query = parser.add_argument_group("query")
    if report.group_by:
        group_by = query.add_argument(
            "--group-by",
            type=read_names_option,
            action="append",
            metavar="COLUMNS",
            help=f"grouping columns, comma-separated or repeated (default: "
            f"{','.join(report.group_by)})",
        )
        group_by.completer = ColumnCompleter(report)
    if report.filters:
        filters = query.add_argument(
            "--filter",
            type=read_filter_option,
            action="append",
            metavar="COLUMN=VALUE",
            help="keep rows whose COLUMN equals VALUE; repeat it for more columns, or for "
            "more values of one column (rows matching any of them)",
        )
        filters.completer = ColumnCompleter(report, assign=True)
    query.add_argument(
        "--order-by",
        type=read_names_option,
        action="append",
        metavar="COLUMNS",
        help="row order, comma-separated or repeated: COLUMN, 'COLUMN desc' or "
        "--order-by=-COLUMN, where COLUMN is a column of the result as the output "
        "names it; double-quote a name with spaces or signs: '\"mc %%\" desc' "
        f"(default: {default_order(report)})",
    )
    query.add_argument(
        "--where",
        action="append",
        metavar="CONDITION",
        help="keep the result's rows where 'COLUMN OP VALUE' holds (OP: < <= > >= = !=), "
        "COLUMN as the output names it; a ratio in percent as shown: --where 'CB %% >= "
        "0.9%%'; repeat it for more conditions (rows meeting all); applied to the result, "
        "before --limit",
    )
    if report.name in VOLUME_COLUMNS:
        query.add_argument(
            "--min-volume",
            type=read_positive_option,
            metavar="N",
            help=f"keep rows with at least N {VOLUME_COLUMNS[report.name]} (as --where "
            f"'{VOLUME_COLUMNS[report.name]} >= N')",
        )
    rollup = query.add_argument(
        "--rollup",
        type=read_by(read_rollup),
        metavar="COLUMNS",
        help="re-group the rows by some of the columns that name them (approval: "
        "processor or mid_number; bin: bin), a date column by day, week or month "
        "(acquisition_date:week): counts and amounts are summed, a ratio is its summed "
        "numerator over its summed denominator; a ratio whose denominator is unknown is "
        "left empty",
    )
    rollup.completer = ColumnCompleter(report)
    if report.dates:
        explain = query.add_argument(
            "--explain",
            type=read_by(read_explain),
            metavar="COLUMNS",
            help="with --compare: split each row's change of rate across one more "
            "column (card_type, processor, gateway_id, bin, affid, as the report's rows "
            "allow) into a rate part (each value's own rate moved) and a mix part (orders "
            "moved between values), naming the values that moved it most",
        )
        explain.completer = ColumnCompleter(report)
    if report.test_cards:
        query.add_argument(
            "--include-test-cards", action="store_true", help="count orders of test cards too"
        )
    add_database_options(parser)
    add_output_options(parser, report=True)
    add_cache_options(parser)
    parser.set_defaults(report=report)
