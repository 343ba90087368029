"""``reports check``: run reports and list the cells their color tables mark as bad; with
``--compare``, the cells that moved into a worse band. Exit 3 when anything is flagged."""

from __future__ import annotations

from ..render.progress import Progress
from ..requests import REPORTS, ComparedRequest, ReportRequest, RequestError, run_request
from ..requests.bands import RULES
from ..requests.compare import then_name
from ..requests.thresholds import ThresholdError, Thresholds, read_thresholds
from .about import command_about
from .arguments import command_words, database_options, output_options, usage_error
from .database import database, query_errors
from .defaults import COLOR_SCHEMA
from .emit import emit
from .errors import CommandError, UsageError

__all__ = ["EXIT_FLAGGED", "checked_reports", "run_check"]

#: Something was flagged.
EXIT_FLAGGED = 3


def checked_reports() -> list[str]:
    """The reports with a result column that a color table can mark."""
    return [
        name
        for name, report in REPORTS.items()
        if any(rule.applies(c) for c in report.known_result_columns() for rule in RULES)
    ]


def _requests(args) -> list:
    """The checked request of each report to run: a CheckedRequest, or with --compare a
    ComparedRequest. Reports without dates take none (and no --compare)."""
    names = args.reports or checked_reports()
    known = checked_reports()
    dated = args.start or args.end or args.period or args.compare
    requests = []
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
            request = ReportRequest(name, **dates)
            requests.append(
                ComparedRequest.of(request, args.compare) if args.compare else request.check()
            )
        except RequestError as exc:
            raise usage_error(exc, name) from None
    if not requests and dated:
        raise UsageError("none of the reports depends on dates")
    return requests


def _row_name(row: dict, labels: list[str]) -> str:
    return " / ".join("" if row[c] is None else str(row[c]) for c in labels)


def _report_flags(name: str, frame, labels: list[str], thresholds: Thresholds, compared) -> list:
    found = []
    for row in frame.astype(object).where(frame.notna(), None).to_dict("records"):
        where = {"report": name, "row": _row_name(row, labels)}
        if compared is None:
            for flag in thresholds.flags(row):
                found.append({**where, "column": flag.column, "value": flag.value,
                              "band": flag.band, "table": flag.table})  # fmt: skip
            continue
        for now, then in thresholds.worsened(row, then_name):
            found.append({**where, "column": now.column, "value": now.value, "band": now.band,
                          "then value": then.value if then else None,
                          "then band": then.band if then else None,
                          "table": now.table})  # fmt: skip
    return found


def run_check(args, progress: Progress) -> int:
    import pandas as pd

    from reports.tintora import Tintora

    requests = _requests(args)
    compare = args.compare is not None
    target = database_options(args)
    output = output_options(args)
    command = command_words(args)
    flagged: list[dict] = []
    with database(target, progress) as db:
        colors = Tintora(db)

        def read_table(table: str, key: str) -> dict:
            with progress.step(f"reading {COLOR_SCHEMA}.{table}"):
                try:
                    return colors.get(table, key)
                except Exception as exc:  # a missing table, a missing key column
                    raise CommandError(f"cannot read {COLOR_SCHEMA}.{table}: {exc}") from None

        for request in requests:
            compared = request if isinstance(request, ComparedRequest) else None
            checked = compared.now if compared else request
            name = checked.report.name
            frames = []
            for one in (compared.now, compared.then) if compared else (checked,):
                with (
                    progress.step(f"running the {name} report"),
                    query_errors(checked.report.columns_hint),
                ):
                    frames.append(run_request(one, db))
            frame = compared.joined(*frames) if compared else frames[0]
            labels = [str(c) for c in frame.columns[: checked.labels]]
            measures = [str(c) for c in frame.columns[checked.labels :]]
            if compared:
                measures = [c for c in measures if then_name(c) in measures]
            try:
                thresholds = read_thresholds(read_table, measures)
            except ThresholdError as exc:
                raise CommandError(str(exc)) from None
            flagged += _report_flags(name, frame, labels, thresholds, compared)
    columns = ["report", "row", "column", "value", "band"]
    if compare:
        columns += ["then value", "then band"]
    frame = pd.DataFrame(flagged, columns=[*columns, "table"])
    about = command_about(command, target, rows=len(frame))
    emit(output, frame, labels=2, about=about, progress=progress)
    progress.note(f"{len(flagged)} cells flagged" if flagged else "nothing flagged")
    return EXIT_FLAGGED if flagged else 0


def add_parser(commands, add_dates, add_database_options, add_output_options) -> None:
    check = commands.add_parser(
        "check",
        help="list the report cells that the color tables mark as bad (exit 3 if any)",
        description="Runs the reports (default: every report with a column a color table "
        f"marks) and lists the cells whose value falls in a band of {COLOR_SCHEMA} marked "
        "bad (column severity: ok, warn, bad), with the value and the band. With "
        "--compare, lists the cells whose band is worse than in the other window. Exit "
        "status: 0 nothing flagged, 3 something flagged.",
    )
    check.add_argument(
        "reports",
        nargs="*",
        metavar="REPORT",
        help=f"reports to check: {', '.join(checked_reports())}",
    )
    add_dates(check)
    add_database_options(check)
    add_output_options(check)
