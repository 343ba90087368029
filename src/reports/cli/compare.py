"""``--compare WINDOW``: a report run for two windows, its rows joined."""

from __future__ import annotations

from pathlib import Path

from ..render.progress import Progress
from ..requests import ComparedRequest, RequestError, ResultError, check_table_names, run_request
from .arguments import report_request, usage_error
from .charts import check_chart, write_chart
from .database import check_database_options, database, query_errors
from .emit import check_output, emit, write_stdout
from .errors import CommandError
from .rollups import say_unrolled

__all__ = ["run_comparison"]


def run_comparison(args, progress: Progress) -> None:
    report = args.report
    try:
        compared = ComparedRequest.of(report_request(args), args.compare)
    except RequestError as exc:
        raise usage_error(exc, report.name) from None
    check_database_options(args)
    check_output(args)
    if args.chart is not None:
        check_chart(args.chart, report)
    if args.sql:
        write_stdout(compared.sql)
        return
    try:
        with database(args, progress) as db:
            check_table_names(compared.now, db.engine)
            frames = []
            for checked in (compared.now, compared.then):
                with (
                    progress.step(
                        f"running the {report.name} report, {checked.start} to {checked.end}"
                    ),
                    query_errors(report.columns_hint),
                ):
                    frames.append(run_request(checked, db))
        frame = compared.joined(*frames)
        if args.chart is not None:
            from ..render.compare_chart import comparison_chart_image

            with progress.step(f"drawing {args.chart}"):
                try:
                    data = comparison_chart_image(
                        compared, frame, Path(args.chart).suffix[1:].lower()
                    )
                except ResultError as exc:
                    raise CommandError(f"--chart: {exc}") from None
                write_chart(args.chart, data)
        frame, labels = compared.shaped(frame)
    except RequestError as exc:
        raise usage_error(exc, report.name) from None
    say_unrolled(compared.now)
    emit(args, frame, labels=labels, progress=progress)
