"""The commands that read the database: a report, and the color index tables."""

from __future__ import annotations

import contextlib
import functools
import sys

from ..core import (
    CheckedRequest,
    RequestError,
    TooManyRows,
    check_table_names,
    result_chunks,
    shaped,
)
from ..core.request.execution import sql_with_companion
from ..core.request.inputs import host_today
from ..core.request.row_limit import cut_note
from ..core.request.window import window_notes
from ..core.store.disk_cache import cached_capped
from ..database.catalog_reads import schema_tables
from ..database.color_tables import color_rows
from ..render.progress import Progress
from .about import command_about, database_label, report_about
from .arguments import (
    ReportRun,
    command_words,
    database_options,
    output_options,
    report_run,
    usage_error,
)
from .chart_file import draw_chart
from .database import database, query_errors
from .defaults import COLOR_SCHEMA
from .errors import CommandError, UsageError
from .result_output import emit, emit_chunks, write_stdout
from .rollups import say_unrolled
from .unplaced import count_unplaced, say_unplaced
from .values import say_why_empty


def run_report(args, progress: Progress) -> None:
    run = report_run(args)
    if run.compared:
        from .compare import run_comparison

        run_comparison(run, progress)
        return
    _run_checked(run, progress)


def _run_checked(run: ReportRun, progress: Progress) -> None:
    checked = run.request
    assert isinstance(checked, CheckedRequest)  # a comparison runs in run_comparison
    report = checked.report
    if run.sql:
        write_stdout(sql_with_companion(checked))
        return
    streamable = (
        run.output.streams
        and run.chart is None
        and not checked.result_ordering
        and not checked.totals
    )
    # A result that could be written as it is read is read whole while it fits under
    # the cap, as a plain statement the server may run with parallel workers (and kept,
    # with a cache); beyond it, written as it is read through a cursor, not kept.
    kept_may_stream = streamable and not checked.counts
    streamed = False
    # A workbook is read whole, to leave empty the ratios with no orders behind them,
    # while it fits under the cap; beyond it, written as it is read.
    workbook_may_stream = streamable and run.output.kind == "xlsx" and not checked.rollup
    try:
        with (
            database(run.database, progress) as db,
            query_errors(report.columns_hint, report.name),
        ):
            # One connection at a time: a run on several servers holds to the first.
            check_table_names(checked, db.engine)
            # A workbook names its database: a sample one says so, however reached.
            label = database_label(run.database, db.engine if run.output.kind == "xlsx" else None)
            with db.engine.connect() as connection:
                if report.dates:
                    _say_window_notes(checked, connection)
                # Counted first: a workbook written as it is read says it on its About sheet.
                unplaced = count_unplaced(checked, connection, progress, run.cache)
                about = functools.partial(_about, run, label, unplaced=unplaced)
                if streamed:  # the rows go out as they are read
                    rows = _streamed(run, checked, connection, about, progress)
                else:
                    with progress.step(f"running the {report.name} report{_window(checked)}"):
                        # Shaped below (see cached_capped).
                        try:
                            frame, labels = cached_capped(
                                run.cache, checked, connection, run.max_rows, _instead(run)
                            )
                        except TooManyRows:
                            if not (workbook_may_stream or kept_may_stream):
                                raise
                            connection.rollback()
                            streamed = True
                    if streamed:
                        if workbook_may_stream:
                            print(
                                f"reports: {_STREAMED_WORKBOOK.format(run.max_rows)}",
                                file=sys.stderr,
                            )
                        rows = _streamed(run, checked.uncounted(), connection, about, progress)
                    else:
                        rows = len(frame)
            report_rows = rows
            if not rows and checked.kwargs.get("filters"):
                say_why_empty(report, checked.kwargs, db.engine, progress)
        cut = cut_note(report, report_rows, read_whole=checked.read_whole)
        if cut:  # on stderr whatever the output: a program reading it gets it too
            print(f"reports: {cut}", file=sys.stderr)
        if streamed:
            say_unplaced(report.name, unplaced)
            return
        if run.chart is not None:
            with progress.step(f"drawing {run.chart}"):
                draw_chart(run.chart, checked, frame)
        frame, labels = shaped(checked, frame)
        rows = len(frame) - (1 if checked.totals and len(frame) else 0)
    except RequestError as exc:
        raise usage_error(exc, report.name) from None
    say_unrolled(checked)
    say_unplaced(report.name, unplaced)
    about_lines = about(rows=rows, report_rows=report_rows)
    emit(run.output, frame, labels=labels, about=about_lines, progress=progress, rows=rows)


def _streamed(run: ReportRun, checked, connection, about, progress: Progress) -> int:
    """Write the result of ``checked`` as it is read; the rows written. ``about(rows=)``:
    the workbook's About lines."""
    with contextlib.ExitStack() as stack:
        with progress.step(f"running the {checked.report.name} report{_window(checked)}"):
            result = stack.enter_context(result_chunks(checked, connection))
        return emit_chunks(
            run.output,
            result.chunks,
            progress=progress,
            about=about,
        )


#: Said when a workbook is too large to hold whole.
_STREAMED_WORKBOOK = (
    "the result has more than {:,} rows: the workbook is written as it is read, and a "
    "ratio with no orders behind it is left empty only where its row holds its orders"
)


def _about(run: ReportRun, label: str, *, rows: int, report_rows: int | None = None, unplaced=None):
    """What the workbook's About sheet says of this run (``report_rows``: the rows the
    report itself gave, where they are not those written)."""
    checked = run.request
    assert isinstance(checked, CheckedRequest)  # a comparison says its own About lines
    cut = cut_note(
        checked.report, rows if report_rows is None else report_rows, read_whole=checked.read_whole
    )
    return report_about(
        checked.report,
        checked.kwargs,
        ordering=run.ordering,
        database=label,
        rows=rows,
        cut=cut,
        unplaced=unplaced,
    )


def _say_window_notes(checked, connection) -> None:
    """On stderr: a window that ends after today, or whose last days are still running
    on the database's clock (the host's decides what the periods mean)."""
    server_today = connection.exec_driver_sql("SELECT current_date").scalar()
    connection.rollback()
    for note in window_notes(checked.start, checked.end, host_today(), server_today):
        print(f"reports: {note}", file=sys.stderr)


def _window(checked) -> str:
    """The dates a dated report reads, as its progress line names them."""
    return f", {checked.start} to {checked.end}" if checked.report.dates else ""


def _instead(run: ReportRun) -> str:
    """How to get a result too large to hold whole."""
    if run.chart is not None:
        return "narrow the dates or filters (--max-rows raises the cap)"
    return (
        "write it with --csv FILE or --json, which stream every row, or narrow the dates "
        "or filters (--max-rows raises the cap)"
    )


def run_colors(args, progress: Progress) -> None:
    import pandas as pd

    if args.table is None and args.key is not None:
        raise UsageError("--key needs a TABLE")
    table, key_given, as_json = args.table, args.key, args.json
    target = database_options(args)
    output = output_options(args)
    command = command_words(args)

    def about(rows: int) -> list[tuple[str, str]]:
        return command_about(command, target, rows=rows)

    with database(target, progress) as db, query_errors():
        tables = schema_tables(db.engine, COLOR_SCHEMA)
        if table is None:
            listing = [{"table": name, "columns": columns} for name, columns in tables.items()]
            frame = pd.DataFrame(
                [(name, ", ".join(columns)) for name, columns in tables.items()],
                columns=["table", "columns"],
            )
            emit(
                output,
                frame,
                labels=1,
                json_data=listing,
                about=about(len(listing)),
                progress=progress,
            )
            return
        columns = tables.get(table)
        if columns is None:
            known = ", ".join(tables) or "none"
            raise CommandError(f"no table {table!r} in schema {COLOR_SCHEMA} (tables: {known})")
        key = key_given if key_given is not None else columns[0]
        if key not in columns:
            raise CommandError(
                f"table {COLOR_SCHEMA}.{table} has no column {key!r} "
                f"(columns: {', '.join(columns)})"
            )
        if as_json:
            # JSON gives the rows as Tintora.get returns them, every value as text.
            from reports.tintora import Tintora

            with progress.step(f"reading {COLOR_SCHEMA}.{table}"):
                rows = Tintora(db).get(table, key)
            emit(output, None, labels=1, json_data=rows, about=about(len(rows)), progress=progress)
            return
        with progress.step(f"reading {COLOR_SCHEMA}.{table}"):
            frame = color_rows(
                db.engine,
                COLOR_SCHEMA,
                table,
                [key, *(c for c in columns if c != key)],
                own_order=key_given is None,
            )
    emit(output, frame, labels=1, about=about(len(frame)), progress=progress)
