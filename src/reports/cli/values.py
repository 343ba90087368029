"""``reports values REPORT COLUMN``: the most common values of a column a report filters
on, with their counts; and, after a report that returned no rows, the filter that
matched nothing with the values nearest to it."""

from __future__ import annotations

import shlex
import sys

from ..core import REPORTS, Report, ReportRequest, RequestError
from ..core.request.column_values import (
    UnknownColumn,
    common_values,
    reading,
    value_source,
)
from ..core.request.hints import no_value_text, unmatched_filters
from ..core.request.window import window_days
from ..render.progress import Progress
from .about import command_about
from .arguments import command_words, database_options, output_options, usage_error
from .database import database, query_errors
from .errors import UsageError, nearest_hint
from .result_output import emit

__all__ = ["run_values", "say_why_empty"]


def _window(report: Report, args) -> tuple | None:
    request = ReportRequest(report.name, start=args.start, end=args.end, period=args.period)
    try:
        return request.window()
    except RequestError as exc:
        raise usage_error(exc, report.name) from None


def run_values(args, progress: Progress) -> None:
    import pandas as pd

    report = REPORTS[args.report_name]
    if report.source is None and not report.filter_names:
        raise UsageError(f"the {report.name} report takes no grouping or filter columns")
    dates = _window(report, args)
    column, like, limit = args.column, args.like, args.limit
    target = database_options(args)
    output = output_options(args)
    command = command_words(args)
    with (
        database(target, progress) as db,
        query_errors(),
        reading(db.engine) as connection,
    ):
        try:
            source = value_source(connection, report, column)
        except UnknownColumn as exc:
            raise UsageError(
                f"{exc} ({nearest_hint(exc.column, exc.known)}see 'reports columns {report.name}')"
            ) from None
        with progress.step(f"reading the values of {source.table}.{source.column}"):
            found = common_values(connection, source, dates=dates, like=like, limit=limit)
    frame = pd.DataFrame(found, columns=[source.column, "rows"])
    about = command_about(command, target, rows=len(frame))
    emit(output, frame, labels=1, about=about, progress=progress)


def say_why_empty(report: Report, kwargs: dict, engine, progress: Progress) -> None:
    """On stderr, a line per filter that matched nothing, with the nearest values. Said
    only where it can be: a failure to look stays unsaid (the result stands)."""
    import sqlalchemy

    window = kwargs.get("reporting_query")
    dates = window_days(window) if report.dates and window else None
    try:
        with (
            progress.step("looking for the filter that matched nothing"),
            reading(engine) as connection,
        ):
            found = unmatched_filters(connection, report, kwargs["filters"], dates)
    except (sqlalchemy.exc.SQLAlchemyError, ValueError):
        return
    for column, values, nearest in found:
        # A value that exists but for its case: the option that asks for it.
        cased = [
            f"--filter {shlex.quote(f'{column}={n}')}"
            for v in values
            for n in nearest
            if n.casefold() == v.casefold() and n != v
        ]
        offer = f" (run with {', '.join(cased)})" if cased else ""
        print(f"reports {report.name}: {no_value_text(column, values, nearest)}{offer}",
              file=sys.stderr)  # fmt: skip
