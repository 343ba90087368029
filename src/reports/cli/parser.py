"""The command line: subcommands, options and the checks of single option values.

Values that need one another (a date range, a grouping that must hold a column) are
checked in ``arguments``; a parse error ends the command with one line, not a usage text.
"""

from __future__ import annotations

import argparse
import sys

from ..core import (
    REPORTS,
    nearest_names,
)
from .completion import add_parser as add_completion_parser
from .completion import color_table_names
from .defaults import COLOR_SCHEMA, ENV_URL, MAX_SCALE, SAMPLE_SCALE
from .errors import UsageError
from .options import (
    add_database_options,
    add_dates,
    add_output_options,
    add_report_parser,
    package_version,
    period_option_help,
    read_date_option,
    read_period_option,
    read_positive_option,
    read_replica_count,
    read_scale,
)
from .saved import add_parser as add_saved_parser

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
        from .stdout import write_stdout

        if not message:
            return
        if file is None or file is sys.stdout:
            write_stdout(message)
        else:
            super()._print_message(message, file)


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
  reports bin --where "CB % >= 0.9%" --min-volume 20   rows past a threshold
  reports columns affid                what affid can group and filter by
  reports values affid cc_type         the values --filter cc_type=... can match
  reports approval --period 7 --compare previous   this week against the last
  reports check --period yesterday     cells the color tables mark bad (exit 3)
  reports digest                       new problems, movers, data health (exit 3 if new)
  reports colors                       list the color index tables
  reports run --list                   the saved reports of reports.toml (what to write)
  export {ENV_URL}=$(reports serve --detach)
  reports stop                         stop the server that serve --detach started

'reports COMMAND --help' describes each command.
Exit status: 0 done; 1 failed (database unreachable, query refused, output not
written); 2 input refused before any database work; 3 check: something flagged,
digest: something new; 130 Ctrl-C; 143 SIGTERM.""",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {package_version()}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", title="commands")
    for report in REPORTS.values():
        add_report_parser(commands, report)

    columns = commands.add_parser(
        "columns",
        help="list the columns a report can group and filter by, with their types",
        description="Lists the columns of the table a report reads, with their types, from "
        "the database's catalog: the names --group-by and --filter take.",
    )
    columns.add_argument("report_name", metavar="REPORT", choices=list(REPORTS), help="report")
    add_database_options(columns)
    add_output_options(columns)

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
        type=read_positive_option,
        default=20,
        metavar="N",
        help="at most N values (default 20; never more than 1,000)",
    )
    dates = values.add_argument_group("date range (default: the current month up to today)")
    dates.add_argument(
        "--start", type=read_date_option, metavar="DATE", help="first day, YYYY-MM-DD"
    )
    dates.add_argument(
        "--end", type=read_date_option, metavar="DATE", help="last day (default: today)"
    )
    dates.add_argument(
        "--period",
        type=read_period_option,
        metavar="NAME",
        help=period_option_help(),
    )
    add_database_options(values)
    add_output_options(values)

    colors = commands.add_parser(
        "colors",
        help=f"read a color index table of schema {COLOR_SCHEMA}, or list them",
        description=f"Reads a table of schema {COLOR_SCHEMA} keyed by one of its columns, "
        "every value as text; lists the tables and their columns when no TABLE is given.",
    )
    table = colors.add_argument("table", nargs="?", metavar="TABLE", help="table name")
    # argcomplete reads the completer it asks each argparse action for by this name.
    table.completer = color_table_names  # type: ignore[attr-defined]
    colors.add_argument(
        "--key", metavar="COLUMN", help="column that keys the rows (default: the first)"
    )
    add_database_options(colors)
    add_output_options(colors)

    serve = commands.add_parser(
        "serve",
        help="start a sample database and print its URL",
        description="Starts a PostgreSQL server holding the sample warehouse and prints its "
        f"URL on stdout, for --db or {ENV_URL}. It runs until Ctrl-C (or SIGTERM); with "
        "--detach the command returns at once and 'reports stop URL' stops the server.",
    )
    serve.add_argument(
        "--scale",
        type=read_scale,
        metavar="N",
        help=f"orders (default {SAMPLE_SCALE}, at most {MAX_SCALE:,})",
    )
    serve.add_argument(
        "--detach", action="store_true", help="leave the server running in the background"
    )
    serve.add_argument(
        "--replicas",
        type=read_replica_count,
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

    add_web_parser(commands, add_database_options, build_parser)
    from reports.cli.check_helpers import add_parser as add_check_helpers_parser

    add_check_helpers_parser(commands)
    from .check import add_parser as add_check_parser

    add_check_parser(commands, add_dates, add_database_options, add_output_options)
    from .doctor import add_parser as add_doctor_parser

    add_doctor_parser(commands, add_database_options, add_output_options)
    from .write_counters import add_parser as add_cache_parser

    add_cache_parser(commands, add_database_options)
    from .digest import add_parser as add_digest_parser

    add_digest_parser(commands, add_database_options)
    return parser
