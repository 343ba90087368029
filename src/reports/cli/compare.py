"""``--compare WINDOW``: a report run for two windows, its rows joined."""

from __future__ import annotations

import sys
from pathlib import Path

from ..core import RequestError, ResultError, check_table_names
from ..core.shaping.explanation import explain_change, with_explanations
from ..core.store.disk_cache import cached_run
from ..render.progress import Progress
from .about import command_about
from .arguments import ReportRun, usage_error
from .chart_file import write_chart
from .database import database, query_errors
from .errors import CommandError
from .result_output import emit, write_stdout
from .rollups import say_unrolled

__all__ = ["run_comparison"]


def run_comparison(run: ReportRun, progress: Progress) -> None:
    compared = run.request
    assert compared.compared  # run_report sends comparisons here
    report = compared.now.report
    if run.sql:
        write_stdout(compared.sql)
        return
    try:
        with database(run.database, progress) as db:
            check_table_names(compared.now, db.engine)
            frames = []
            for checked in compared.windows:
                with (
                    progress.step(
                        f"running the {report.name} report, {checked.start} to {checked.end}"
                    ),
                    query_errors(report.columns_hint, report.name),
                ):
                    frames.append(cached_run(run.cache, checked, db))
            frame = compared.joined(*frames)
            if run.explain:
                with (
                    progress.step(f"explaining by {', '.join(run.explain)}"),
                    query_errors(report.columns_hint, report.name),
                ):
                    found = explain_change(
                        db,
                        compared,
                        run.explain,
                        run=lambda one, on: cached_run(run.cache, one, on),
                    )
                frame = with_explanations(frame, compared.labels, found)
        if run.chart is not None:
            from ..render.compare_chart import comparison_chart_image

            with progress.step(f"drawing {run.chart}"):
                try:
                    data = comparison_chart_image(
                        compared, frame, Path(run.chart).suffix[1:].lower()
                    )
                except ResultError as exc:
                    raise CommandError(f"--chart: {exc}") from None
                write_chart(run.chart, data)
        frame, labels = compared.shaped(frame)
    except RequestError as exc:
        raise usage_error(exc, report.name) from None
    say_unrolled(compared.now)
    about = command_about(run.output.command, run.database, rows=len(frame))
    if compared.note:  # on stderr whatever the output, and on a workbook's About sheet
        print(f"reports: {compared.note}", file=sys.stderr)
        about.append(("Note", compared.note))
    emit(run.output, frame, labels=labels, about=about, progress=progress)
