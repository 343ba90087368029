"""``reports columns REPORT``: the columns a report can group and filter by, listed from
the database's catalog."""

from __future__ import annotations

from ..core import REPORTS, source_columns
from ..render.progress import Progress
from .about import command_about
from .arguments import command_words, database_options, output_options
from .database import database, query_errors
from .errors import CommandError, UsageError
from .result_output import emit

__all__ = ["run_columns"]


def run_columns(args, progress: Progress) -> None:
    import pandas as pd

    report = REPORTS[args.report_name]
    if report.source is None and not report.filter_names:
        raise UsageError(f"the {report.name} report takes no grouping or filter columns")
    target = database_options(args)
    output = output_options(args)
    if report.source is None:
        frame = pd.DataFrame({"column": report.filter_names, "type": "result column"})
    else:
        with database(target, progress) as db, query_errors():
            known = source_columns(db.engine, report.source)
        if not known:
            raise CommandError(f"the database has no table {report.source}")
        frame = pd.DataFrame({"column": list(known), "type": list(known.values())})
    about = command_about(command_words(args), target, rows=len(frame))
    emit(output, frame, labels=1, about=about, progress=progress)
