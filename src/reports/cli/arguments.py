"""The command's one parse: parsed options become typed values here, each checked once
and before any database work (a report request, an output plan, a database target);
the steps after it take those values, never the options themselves. The request's
refusals are worded as the command's options."""

from __future__ import annotations

import dataclasses
import pathlib

from ..core import (
    DEFAULT_ROW_CAP,
    REPORTS,
    CheckedRequest,
    ComparedRequest,
    ReportRequest,
    RequestError,
)
from ..core.evidence.bands import RULES
from ..core.evidence.intervals import DEFAULT_CONFIDENCE
from ..core.store.disk_cache import (
    DEFAULT_CACHE_MAX_AGE,
    DEFAULT_CACHE_MB,
    CacheDirError,
    DiskCache,
)
from ..core.store.result_store import FrameStore
from .database import DatabaseTarget, database_target
from .errors import UsageError
from .replica_options import lag_bound
from .result_output import OutputPlan, output_plan

__all__ = [
    "OPTION_NAMES",
    "CheckRun",
    "ReportRun",
    "cache_options",
    "check_run",
    "checked_reports",
    "command_words",
    "database_options",
    "output_options",
    "report_request",
    "report_run",
    "usage_error",
]

#: A request's fields as the command's options.
OPTION_NAMES = {
    "start": "--start",
    "end": "--end",
    "period": "--period",
    "group_by": "--group-by",
    "filters": "--filter",
    "order_by": "--order-by",
    "columns": "--columns",
    "limit": "--limit",
    "compare": "--compare",
    "where": "--where",
    "min_volume": "--min-volume",
    "rollup": "--rollup",
    "explain": "--explain",
}


def _joined(lists: list[list[str]] | None) -> list[str]:
    return [name for names in lists or [] for name in names]


def report_request(args) -> ReportRequest:
    """The request that parsed arguments ``args`` make."""
    return ReportRequest(
        args.report.name,
        start=args.start,
        end=args.end,
        period=args.period,
        group_by=_joined(getattr(args, "group_by", None)),
        filters=list(getattr(args, "filter", None) or []),
        order_by=_joined(getattr(args, "order_by", None)),
        limit=args.limit,
        columns=_joined(args.columns),
        include_test_cards=getattr(args, "include_test_cards", False),
        totals=getattr(args, "totals", False),
        where=list(getattr(args, "where", None) or []),
        min_volume=getattr(args, "min_volume", None),
        rollup=getattr(args, "rollup", None) or (),
        with_counts=getattr(args, "with_counts", False),
        counts=_for_reading(args) or getattr(args, "chart", None) is not None,
        blank_no_data=_for_reading(args),
    )


def _for_reading(args) -> bool:
    """Whether the result is shown for reading (a table, Markdown, a workbook), where a
    ratio with nothing behind it is shown empty, rather than written for a program (CSV,
    JSON), which keeps the report's own value."""
    if getattr(args, "json", False) or getattr(args, "csv", None) is not None:
        return False
    return getattr(args, "format", None) in (None, "table", "markdown", "xlsx")


def usage_error(exc: RequestError, report_name: str) -> UsageError:
    """A refusal as the command words it: fields as options, and where to look up the
    columns a report takes."""
    more = (f"see 'reports columns {report_name}'",) if exc.lists_columns else ()
    return UsageError(exc.worded(OPTION_NAMES, more))


def command_words(args) -> str:
    """The command as a workbook's title and About sheet name it: ``reports columns bin``."""
    named = [getattr(args, name, None) for name in ("report_name", "table")]
    return " ".join(["reports", args.command, *(word for word in named if word)])


def database_options(args) -> DatabaseTarget:
    """The database the options and the environment name, checked."""
    return database_target(
        getattr(args, "db", None),
        statement_seconds=getattr(args, "statement_timeout", None),
        scale=getattr(args, "scale", None),
        max_lag=lag_bound(
            allow_lag=getattr(args, "allow_lag", False), max_lag=getattr(args, "max_lag", None)
        ),
    )


def output_options(args, *, chart: str | None = None) -> OutputPlan:
    """Where the options send the result, its files checked."""
    csv = getattr(args, "csv", None)
    if getattr(args, "json", False):
        kind = "json"
    elif csv == "-":
        kind = "csv"
    else:
        kind = getattr(args, "format", None) or "table"
    return output_plan(
        command=command_words(args),
        kind=kind,
        csv=csv,
        output=getattr(args, "output", None),
        chart=chart,
        null=getattr(args, "null", ""),
        formulas=getattr(args, "raw_csv", False),
        fractions=getattr(args, "fractions", False),
        expanded=getattr(args, "expanded", False),
        no_expanded=getattr(args, "no_expanded", False),
        pager=not getattr(args, "no_pager", False),
    )


def _file_in_the_way(directory: str) -> str | None:
    """The path, or its nearest existing parent, where that is not a folder; else None."""
    path = pathlib.Path(directory)
    for place in (path, *path.parents):
        if place.exists():
            return None if place.is_dir() else str(place)
    return None


def cache_options(args) -> DiskCache | None:
    """The result cache --cache names (its directory created and written to once), or
    None."""
    directory = getattr(args, "cache", None)
    megabytes = getattr(args, "cache_size", None)
    max_age = getattr(args, "cache_max_age", None)
    if directory is None:
        if megabytes is not None:
            raise UsageError("--cache-size needs --cache DIR")
        if max_age is not None:
            raise UsageError("--cache-max-age needs --cache DIR")
        return None
    if not directory.strip():
        raise UsageError("--cache is empty (leave it out to run without a cache)")
    not_a_folder = _file_in_the_way(directory)
    if not_a_folder:
        raise UsageError(
            f"--cache {directory}: {not_a_folder} is a file, not a folder: give the path of "
            "a folder (it is made if missing), or move the file"
        )
    try:
        return DiskCache(
            directory,
            (megabytes or DEFAULT_CACHE_MB) * 1024 * 1024,
            max_age or DEFAULT_CACHE_MAX_AGE,
        )
    except CacheDirError as exc:
        raise UsageError(f"--cache {exc}") from None


@dataclasses.dataclass(frozen=True)
class ReportRun:
    """A report subcommand's run, as its options ask: the checked request (two windows
    joined with --compare), where the result goes and which database it reads."""

    #: Two windows joined with --compare.
    request: CheckedRequest | ComparedRequest
    output: OutputPlan
    database: DatabaseTarget
    chart: str | None = None
    sql: bool = False
    max_rows: int = DEFAULT_ROW_CAP
    #: The ordering items as given, for the About sheet.
    ordering: tuple[str, ...] = ()
    #: The columns --explain splits each compared row's change across.
    explain: tuple[str, ...] = ()
    #: Where results are kept between runs (--cache), or None.
    cache: FrameStore | None = None

    @property
    def compared(self) -> bool:
        return self.request.compared


def report_run(args) -> ReportRun:
    """The run that a report subcommand's options ask for, every option checked: the
    request first, then the database, the output and the chart."""
    from .chart_file import check_chart

    report = args.report
    try:
        request = report_request(args)
        compare = getattr(args, "compare", None)
        checked = ComparedRequest.of(request, compare) if compare is not None else request.check()
    except RequestError as exc:
        raise usage_error(exc, report.name) from None
    explain = tuple(getattr(args, "explain", None) or ())
    if explain and compare is None:
        raise UsageError("--explain explains a change: add --compare")
    database = database_options(args)
    output = output_options(args, chart=args.chart)
    if args.chart is not None:
        check_chart(args.chart, report)
    return ReportRun(
        checked,
        output,
        database,
        chart=args.chart,
        sql=args.sql,
        max_rows=args.max_rows,
        ordering=tuple(_joined(getattr(args, "order_by", None))),
        explain=explain,
        # --sql runs nothing: its directory is neither needed nor made.
        cache=None if args.sql else cache_options(args),
    )


@dataclasses.dataclass(frozen=True)
class CheckRun:
    """A run of ``reports check``, as its options ask: the checked request of each report
    (two windows joined with --compare), the evidence a flag needs, where the list goes
    and which database the reports read."""

    requests: list[CheckedRequest | ComparedRequest]
    output: OutputPlan
    database: DatabaseTarget
    compare: bool = False
    confidence: float = DEFAULT_CONFIDENCE
    min_volume: int | None = None
    cache: FrameStore | None = None
    #: The reports whose rows --rollup does not name: checked without the roll-up.
    unrolled: tuple[str, ...] = ()
    #: Whole weeks before the window that a finding weighs (--history).
    history: int = 4
    #: Every flagged cell at the reports' own grain, as listed before findings (--cells).
    cells: bool = False

    @property
    def findings(self) -> bool:
        """Whether the check gives findings (one window, the reports' own rows) rather
        than cells (asked for, a comparison, or rows rolled up as asked)."""
        rolled = any(isinstance(r, CheckedRequest) and r.rollup for r in self.requests)
        return not (self.cells or self.compare or rolled)


def checked_reports() -> list[str]:
    """The reports with a result column that a color table can mark."""
    # A column per alert provider is told by its name's ending ("{provider}_cost_$"), as
    # a color rule reads it: the list of providers, and the module that holds it, are
    # not needed (the check's --help lists these names).
    return [
        name
        for name, report in REPORTS.items()
        if any(rule.applies(c) for c in report.result_columns for rule in RULES)
    ]


def _check_requests(args) -> tuple[list, list[str]]:
    """The checked request of each report to run: a CheckedRequest, or with --compare a
    ComparedRequest, and the names of the reports whose rows --rollup does not name,
    checked without it. Reports without dates take none (and no --compare)."""
    names = args.reports or checked_reports()
    known = checked_reports()
    dated = args.start or args.end or args.period or args.compare
    requests = []
    unrolled: list[str] = []
    refused = None  # the first report refusing the roll-up, and why
    for name in names:
        if name not in REPORTS:
            raise UsageError(f"no report {name!r} (reports: {', '.join(REPORTS)})")
        if name not in known:
            raise UsageError(f"the {name} report has no column a color table marks")
        report = REPORTS[name]
        if not report.dates and args.compare:
            if args.reports:
                raise UsageError(f"--compare: the {name} report does not depend on dates")
            continue
        dates = dict(start=args.start, end=args.end, period=args.period) if report.dates else {}
        try:
            requests.append(_check_request(args, name, dates, args.rollup or ()))
        except RequestError as exc:
            if exc.field != "rollup":
                raise usage_error(exc, name) from None
            # Checked whole rather than left out: said on stderr when the checks run.
            refused = refused or (exc, name)
            try:
                requests.append(_check_request(args, name, dates, ()))
            except RequestError as again:
                raise usage_error(again, name) from None
            unrolled.append(name)
    if args.rollup and requests and len(unrolled) == len(requests):
        if args.reports and refused is not None:
            raise usage_error(*refused)  # its own words: the columns that name its rows
        raise UsageError("--rollup: no report's rows are named by those columns")
    if not requests and dated:
        raise UsageError("none of the reports depends on dates")
    return requests, unrolled


def _check_request(args, name: str, dates: dict, rollup):
    request = ReportRequest(name, **dates, rollup=rollup, counts=True)
    return ComparedRequest.of(request, args.compare) if args.compare else request.check()


def check_run(args) -> CheckRun:
    """The run that ``reports check``'s options ask for, every option checked: the
    requests first, then the database and the output."""
    requests, unrolled = _check_requests(args)
    return CheckRun(
        requests,
        output_options(args),
        database_options(args),
        compare=args.compare is not None,
        confidence=args.confidence,
        min_volume=args.min_volume,
        cache=cache_options(args),
        unrolled=tuple(unrolled),
        history=getattr(args, "history", 4),
        cells=getattr(args, "cells", False),
    )
