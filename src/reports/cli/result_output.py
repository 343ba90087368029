"""Where a result goes: a table (aligned or expanded, paged on a terminal), Markdown,
CSV or JSON on stdout, a CSV file, or any of them or an Excel workbook in the file of
--output (the files themselves: ``output_files``)."""

from __future__ import annotations

import dataclasses
import json
import os
import shutil
import sys
from collections.abc import Iterable, Iterator
from typing import Protocol

from ..core.shaping.totals import marked_rows, split_totals
from ..render.output import (
    format_csv,
    format_expanded,
    format_markdown,
    format_table,
    frame_records,
    table_width,
)
from ..render.progress import Progress
from ..render.streamed_output import csv_pieces, json_pieces
from ..render.workbook import missing_library
from .errors import CommandError, UsageError
from .output_files import CsvTarget, csv_target, write_target
from .pager import show
from .stdout import StdoutFailed, write_stdout

__all__ = [
    "CsvTarget",
    "OutputPlan",
    "StdoutFailed",
    "csv_target",
    "emit",
    "emit_chunks",
    "output_plan",
    "write_stdout",
]


class AboutLines(Protocol):
    """The About lines of a result of ``rows`` rows, once they are known."""

    def __call__(self, *, rows: int) -> list[tuple[str, str]]: ...


@dataclasses.dataclass(frozen=True)
class OutputPlan:
    """Where a result goes and how it is written, as the output options ask, checked."""

    #: What is written: table, csv, json, markdown or xlsx.
    kind: str = "table"
    #: The file of --csv FILE (not '-') and where it writes.
    csv_name: str | None = None
    csv_target: CsvTarget | None = None
    #: --output as given ('-': stdout) and the file it writes, if any.
    output_name: str | None = None
    output_target: CsvTarget | None = None
    null: str = ""
    #: Text cells starting like a formula are written as they are (--raw-csv).
    formulas: bool = False
    fractions: bool = False
    expanded: bool = False
    no_expanded: bool = False
    pager: bool = True
    #: The command's words ("reports affid"), a workbook's title and About line.
    command: str = "reports"

    @property
    def streams(self) -> bool:
        """Whether the result goes out as it is read (CSV or JSON on stdout or in --csv's
        file), a chunk at a time."""
        if self.output_name is not None:  # a workbook too, a row at a time
            return self.kind in ("csv", "json", "xlsx")
        return self.csv_target is not None or self.kind in ("csv", "json")


def output_plan(
    *,
    command: str,
    kind: str,
    csv: str | None = None,
    output: str | None = None,
    chart: str | None = None,
    null: str = "",
    formulas: bool = False,
    fractions: bool = False,
    expanded: bool = False,
    no_expanded: bool = False,
    pager: bool = True,
) -> OutputPlan:
    """The plan the output options name, an output file that cannot be written refused
    (UsageError) before any work is done."""
    csv_file = None if csv is None or csv == "-" else csv_target(csv)
    if kind == "xlsx":
        missing = missing_library()
        if missing:
            raise UsageError(f"--format xlsx needs {missing}: pip install 'orvesta-reports[excel]'")
        if output is None:
            raise UsageError("--format xlsx writes a workbook: name its file with --output FILE")
        if null:
            raise UsageError("--null does not apply to --format xlsx: NULL is an empty cell")
    output_file = None
    if output is not None:
        if csv is not None:
            raise UsageError("--output cannot be combined with --csv (write --format csv --output)")
        if output == "-":
            if kind == "xlsx" and sys.stdout.isatty():
                raise UsageError("--output -: will not write a workbook to a terminal")
        else:
            output_file = csv_target(output, "--output")
            if chart and os.path.realpath(chart) == os.path.realpath(output_file.path):
                raise UsageError(f"--output {output}: --chart writes the same file")
    return OutputPlan(
        kind=kind,
        csv_name=None if csv_file is None else csv,
        csv_target=csv_file,
        output_name=output,
        output_target=output_file,
        null=null,
        formulas=formulas,
        fractions=fractions,
        expanded=expanded,
        no_expanded=no_expanded,
        pager=pager,
        command=command,
    )


def _write_stdout_bytes(content: bytes) -> None:
    if sys.stdout is None:  # started with stdout closed
        raise StdoutFailed("cannot write to stdout: it is closed")
    try:
        sys.stdout.flush()
        sys.stdout.buffer.write(content)
        sys.stdout.buffer.flush()
    except BrokenPipeError:
        raise
    except OSError as exc:
        raise StdoutFailed(f"cannot write to stdout: {exc.strerror or exc}") from None


def _rows_text(count: int) -> str:
    return f"{count:,} row{'' if count == 1 else 's'}"


def _table_text(
    plan: OutputPlan, frame, labels: int, null: str, rows: int, about: list[tuple[str, str]]
) -> str:
    terminal = sys.stdout is not None and sys.stdout.isatty()
    width = shutil.get_terminal_size().columns if terminal else None
    fractions = plan.fractions
    expanded = plan.expanded or (
        width is not None  # a terminal's
        and not plan.no_expanded
        and table_width(frame, null=null, fractions=fractions) > width
    )
    if expanded:
        text = format_expanded(frame, null=null, fractions=fractions)
    else:
        text = format_table(
            frame, label_columns=labels, width=width, null=null, fractions=fractions
        )
    # For the person reading: the dates read above the table and a count after it, as
    # psql gives; never in a pipe.
    if terminal:
        window = dict(about).get("Window")
        if window and window[:1].isdigit():
            text = f"{window}\n" + text
        if rows:
            text += f"({_rows_text(rows)})\n"
    return text


def _workbook(plan: OutputPlan, frame, about) -> bytes:
    from ..render.workbook import WorkbookError, workbook_bytes

    try:
        return workbook_bytes(frame, about, title=plan.command)
    except WorkbookError as exc:
        raise CommandError(f"cannot write the workbook: {exc}") from None


def emit(
    plan: OutputPlan,
    frame,
    *,
    labels: int,
    about: list[tuple[str, str]],
    json_data=None,
    progress: Progress,
    rows: int | None = None,
) -> None:
    """Write the result where ``plan`` says; ``about`` describes it in a workbook;
    ``rows`` is the number of result rows said on stderr and the terminal (default: all
    of ``frame``, which may end in a totals row)."""
    null, formulas, fractions = plan.null, plan.formulas, plan.fractions
    if rows is None:
        rows = len(json_data) if frame is None and json_data is not None else len(frame)
    if plan.csv_target is not None:
        try:
            write_target(
                plan.csv_target, format_csv(marked_rows(frame), null=null, formulas=formulas)
            )
        except OSError as exc:
            raise CommandError(f"cannot write {plan.csv_name}: {exc.strerror or exc}") from None
        print(f"reports: wrote {_rows_text(rows)} to {plan.csv_name}", file=sys.stderr)
        return
    kind = plan.kind
    output = plan.output_target
    content: str | bytes
    if kind == "xlsx":
        content = _workbook(plan, frame, about)
    elif kind == "json":
        data = _json_data(frame) if json_data is None else json_data
        content = json.dumps(data, indent=2, ensure_ascii=False) + "\n"
    elif kind == "csv":
        content = format_csv(marked_rows(frame), null=null, formulas=formulas)
    elif kind == "markdown":
        content = format_markdown(frame, null=null, fractions=fractions)
        # Pasted into a ticket, the table takes the dates it read along.
        window = dict(about).get("Window")
        if window and window[:1].isdigit():
            content = f"{window}\n\n{content}"
    elif output is None:
        show(_table_text(plan, frame, labels, null, rows, about), write_stdout, pager=plan.pager)
        return
    elif plan.expanded:
        content = format_expanded(frame, null=null, fractions=fractions)
    else:
        content = format_table(frame, label_columns=labels, null=null, fractions=fractions)
    if output is None:
        if isinstance(content, bytes):
            _write_stdout_bytes(content)
        else:
            write_stdout(content)
        return
    try:
        write_target(output, content)
    except OSError as exc:
        raise CommandError(f"cannot write {plan.output_name}: {exc.strerror or exc}") from None
    print(f"reports: wrote {_rows_text(rows)} to {plan.output_name}", file=sys.stderr)


def _json_data(frame):
    """The rows as JSON takes them; a result with a totals row as an object holding the
    rows and, apart, the totals."""
    rows, totals = split_totals(frame)
    if totals is None:
        return frame_records(frame)
    return {"rows": frame_records(rows), "totals": frame_records(pd_row(totals))[0]}


def pd_row(values: dict):
    import pandas as pd

    return pd.DataFrame([values], dtype=object)


def _counted(frames: Iterable, count: list[int]) -> Iterator:
    for frame in frames:
        count[0] += len(frame)
        yield frame


def emit_chunks(
    plan: OutputPlan,
    frames: Iterable,
    *,
    progress: Progress,
    about: AboutLines,
) -> int:
    """Write a result that comes in chunks as CSV (a file or stdout) or JSON, the same
    text as ``emit`` writes for it whole, or as the workbook of --output, holding one
    chunk at a time; the rows written. ``about(rows)``: the workbook's About lines."""
    if plan.output_name is not None:
        from .output_streamed import write_output_chunks

        return write_output_chunks(
            plan, frames, write_target, write_stdout, lambda rows: about(rows=rows)
        )
    null, formulas = plan.null, plan.formulas
    count = [0]
    frames = _counted(frames, count)
    if plan.csv_target is not None:
        pieces = csv_pieces(frames, null=null, formulas=formulas)
        try:
            write_target(plan.csv_target, pieces)
        except OSError as exc:
            raise CommandError(f"cannot write {plan.csv_name}: {exc.strerror or exc}") from None
        print(f"reports: wrote {_rows_text(count[0])} to {plan.csv_name}", file=sys.stderr)
        return count[0]
    if plan.kind == "json":
        pieces = json_pieces(frames)
    else:
        pieces = csv_pieces(frames, null=null, formulas=formulas)
    for piece in pieces:
        write_stdout(piece)
    return count[0]
