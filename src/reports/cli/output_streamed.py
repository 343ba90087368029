"""The file of --output (or stdout, for ``--output -``) written as the result is read,
a chunk at a time: CSV and JSON as their text, a workbook a row at a time. A file is
written through a temporary file renamed into place, as every result file is."""

from __future__ import annotations

import sys
from collections.abc import Callable, Iterable, Sequence

from ..render.streamed_output import csv_pieces, json_pieces
from .errors import CommandError

__all__ = ["write_output_chunks"]


def _workbook_writer(plan, frames: Iterable, about: Callable, count: list[int]):
    from ..render.workbook import WorkbookError, write_workbook

    def write(file) -> None:
        try:
            count[0] = write_workbook(file, frames, about, title=plan.command)
        except WorkbookError as exc:
            raise CommandError(f"cannot write the workbook: {exc}") from None

    return write


def write_output_chunks(
    plan,
    frames: Iterable,
    write_target: Callable,
    write_stdout: Callable[[str], None],
    about: Callable[[int], Sequence[tuple[str, str]]],
) -> int:
    """Write the chunks ``frames`` as the OutputPlan ``plan``'s kind (csv, json or xlsx)
    to its --output file (stdout for ``--output -``) and say so on stderr; the rows
    written (``frames`` counts them as they pass)."""
    kind, target = plan.kind, plan.output_target
    count = [0]
    counted = _counting(frames, count)
    content: Callable[..., None] | Iterable[str]
    if kind == "xlsx":
        content = _workbook_writer(plan, counted, about, count)
    elif kind == "json":
        content = json_pieces(counted)
    else:
        content = csv_pieces(counted, null=plan.null, formulas=plan.formulas)
    if target is None:
        if callable(content):
            sys.stdout.flush()
            content(sys.stdout.buffer)
            sys.stdout.buffer.flush()
        else:
            for piece in content:
                write_stdout(piece)
        return count[0]
    try:
        write_target(target, content)
    except OSError as exc:
        raise CommandError(f"cannot write {plan.output_name}: {exc.strerror or exc}") from None
    rows = count[0]
    shown = f"{rows:,} row{'' if rows == 1 else 's'}"
    print(f"reports: wrote {shown} to {plan.output_name}", file=sys.stderr)
    return rows


def _counting(frames: Iterable, count: list[int]):
    for frame in frames:
        count[0] += len(frame)
        yield frame
