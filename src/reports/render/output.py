"""Showing results: an aligned text table, expanded records, Markdown, CSV, JSON-ready
rows, and a file written whole. Every form shows a value the same way: NULL as an empty
cell (or the text asked for; null in JSON), booleans as true/false."""

from __future__ import annotations

import contextlib
import csv
import datetime as dt
import io
import math
import os
import stat
import tempfile
from collections.abc import Callable, Iterable, Sequence
from decimal import Decimal
from pathlib import Path
from typing import BinaryIO

from .temp_files import sweep_leftovers, temporary_prefix
from .width import display_width

__all__ = [
    "column_cells",
    "format_csv",
    "format_expanded",
    "format_markdown",
    "format_table",
    "frame_records",
    "percent_text",
    "table_width",
    "write_file",
]


# A line break or tab inside a value would break the table's rows and columns apart.
_CONTROL_ESCAPES = {
    **{c: f"\\x{c:02x}" for c in [*range(0x20), *range(0x7F, 0xA0)]},
    ord("\n"): "\\n",
    ord("\r"): "\\r",
    ord("\t"): "\\t",
    # Marks that reorder the text around them: a value could make the rest of its row
    # read backwards, or pass for another value.
    **{
        c: f"\\u{c:04x}"
        for c in [0x061C, 0x200E, 0x200F, *range(0x202A, 0x202F), *range(0x2066, 0x206A)]
    },
}


def _escaped(text: str) -> str:
    return text.translate(_CONTROL_ESCAPES) if not text.isprintable() else text


def _pad(text: str, width: int, right: bool) -> str:
    fill = " " * (width - display_width(text))
    return fill + text if right else text + fill


def _is_null(value) -> bool:
    if value is None:
        return True
    if isinstance(value, float):
        return math.isnan(value)
    if isinstance(value, Decimal):
        return value.is_nan()
    if isinstance(value, (str, int, dt.date, dt.time)) and not hasattr(value, "asm8"):
        return False
    import pandas as pd

    return bool(pd.api.types.is_scalar(value) and pd.isna(value))


def _decimals(values: Sequence[float]) -> int:
    """The fewest decimals, at most 4, that show every value as it is."""
    finite = [v for v in values if math.isfinite(v)]
    for decimals in range(5):
        if all(abs(round(v, decimals) - v) <= 1e-9 * max(1.0, abs(v)) for v in finite):
            return decimals
    return 4


def percent_text(value, decimals: int = 2) -> str:
    """A fraction as a percentage: 0.33905 as "33.91%"."""
    return f"{value * 100:,.{decimals}f}%"


def _column_cells(
    name: str, values: list, null: str = "", fractions: bool = False
) -> tuple[list[str], bool]:
    """A column as text cells, and whether it aligns right (numbers). Ratio columns
    (names with "%") hold fractions, shown as percentages unless ``fractions``."""
    present = [v for v in values if not _is_null(v)]
    numeric = bool(present) and all(
        isinstance(v, (int, float, Decimal)) and not isinstance(v, bool) for v in present
    )
    if numeric and "%" in name and not fractions:
        return [null if _is_null(v) else percent_text(v) for v in values], True
    if numeric:
        fractional = [float(v) for v in present if not isinstance(v, int)]
        decimals = 0
        if fractional:
            decimals = 2 if "$" in name else 4 if "%" in name else _decimals(fractional)
            if name.startswith("impact ") and "$" not in name:
                decimals = 0  # orders moved, an estimate: "-96 approvals", not -95.7838
        cells = []
        for v in values:
            if _is_null(v):
                cells.append(null)
            elif isinstance(v, int) and decimals == 0:
                cells.append(f"{v:,}")
            else:
                cells.append(f"{v:,.{decimals}f}")
        return cells, True
    return [null if _is_null(v) else _escaped(_text(v)) for v in values], False


def _text(value) -> str:
    if _is_null(value):
        return ""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, dt.datetime):
        return value.isoformat(sep=" ")
    if isinstance(value, (dt.date, dt.time)):
        return value.isoformat()
    return str(value)


def _blocks(widths: list[int], labels: int, width: int | None) -> list[list[int]]:
    """Column indexes per block of a table that must fit ``width`` characters; the first
    ``labels`` columns start every block."""
    indexes = list(range(len(widths)))
    labels = min(labels, len(widths))
    if width is None or labels == len(widths):
        return [indexes]
    head = indexes[:labels]
    used = sum(widths[i] + 2 for i in head)
    blocks, block, block_width = [], list(head), used
    for i in indexes[labels:]:
        if len(block) > labels and block_width + widths[i] > width:
            blocks.append(block)
            block, block_width = list(head), used
        block.append(i)
        block_width += widths[i] + 2
    blocks.append(block)
    return blocks


def _cells(
    frame, null: str, fractions: bool = False
) -> tuple[list[str], list[tuple[list[str], bool]], list[int]]:
    """Column names, cells with their alignment, and widths, as every text layout shows
    them."""
    names = [str(name) for name in frame.columns]
    columns = [
        _column_cells(name, frame.iloc[:, i].tolist(), null, fractions)
        for i, name in enumerate(names)
    ]
    names = [_escaped(name) for name in names]
    widths = [
        max([display_width(name), *(display_width(cell) for cell in cells)])
        for name, (cells, _) in zip(names, columns, strict=True)
    ]
    return names, columns, widths


def table_width(frame, *, null: str = "", fractions: bool = False) -> int:
    """Terminal columns of the table's widest line, in one block."""
    widths = _cells(frame, null, fractions)[2]
    return sum(widths) + 2 * max(len(widths) - 1, 0)


def format_table(
    frame,
    *,
    label_columns: int = 0,
    width: int | None = None,
    null: str = "",
    fractions: bool = False,
) -> str:
    """The data frame as an aligned text table: column names as they are, numbers
    right-aligned with thousands separators, NULL as an empty cell (or ``null``).
    Ratio columns (names with "%") show percentages with two decimals (with
    ``fractions``, the fractions with four), money columns (names with "$") two
    decimals, the orders a change moved (``impact approvals``) whole, other fractional
    numbers as few as show the values, at most four.

    With ``width`` the columns are split into blocks no wider than that where possible,
    each block repeating the first ``label_columns`` columns.
    """
    names, columns, widths = _cells(frame, null, fractions)
    lines: list[str] = []
    for number, block in enumerate(_blocks(widths, label_columns, width)):
        if number:
            lines.append("")

        def line(texts, block=block):
            parts = []
            for i, text in zip(block, texts, strict=True):
                right = columns[i][1]
                parts.append(_pad(text, widths[i], right))
            return "  ".join(parts).rstrip()

        lines.append(line([names[i] for i in block]))
        lines.append(line(["-" * widths[i] for i in block]))
        lines.extend(line([columns[i][0][row] for i in block]) for row in range(len(frame)))
    if len(frame) == 0:
        lines.append("(no rows)")
    return "\n".join(lines) + "\n"


def format_expanded(frame, *, null: str = "", fractions: bool = False) -> str:
    """One block per row, a line per column ("name | value"), under a "-[ RECORD n ]"
    rule: for results too wide for the screen."""
    names, columns, _ = _cells(frame, null, fractions)
    if len(frame) == 0:
        return "(no rows)\n"
    name_width = max(display_width(name) for name in names)
    value_width = max(display_width(cell) for cells, _ in columns for cell in cells)
    rule_width = name_width + 3 + value_width
    lines = []
    for row in range(len(frame)):
        title = f"-[ RECORD {row + 1} ]"
        lines.append(title + "-" * max(rule_width - len(title), 0))
        for name, (cells, _) in zip(names, columns, strict=True):
            lines.append(f"{_pad(name, name_width, False)} | {cells[row]}".rstrip())
    return "\n".join(lines) + "\n"


# Characters that Markdown would read as markup (emphasis, links, code, the table's own
# bars); a backslash before each keeps it literal.
_MARKDOWN_ESCAPES = {ord(c): "\\" + c for c in "\\`*_[]<>|~#"}


def format_markdown(frame, *, null: str = "", fractions: bool = False) -> str:
    """The data frame as a Markdown (GitHub) pipe table: cells as the text table shows
    them, numbers aligned right."""
    names, columns, _ = _cells(frame, null, fractions)

    def row(texts) -> str:
        return "| " + " | ".join(text.translate(_MARKDOWN_ESCAPES) for text in texts) + " |"

    lines = [row(names), "|" + "|".join("--:" if right else "---" for _, right in columns) + "|"]
    lines.extend(row([cells[number] for cells, _ in columns]) for number in range(len(frame)))
    return "\n".join(lines) + "\n"


def _json_value(value):
    if _is_null(value):
        return None
    if isinstance(value, (bool, int, str)):
        return value
    if isinstance(value, float):
        return value if math.isfinite(value) else str(value)
    if isinstance(value, Decimal):
        return int(value) if value == value.to_integral_value() else float(value)
    if isinstance(value, dt.datetime):
        return value.isoformat(sep=" ")
    if isinstance(value, (dt.date, dt.time)):
        return value.isoformat()
    if hasattr(value, "item"):  # numpy scalars
        return _json_value(value.item())
    return str(value)


# A spreadsheet runs a cell that starts with one of these as a formula; affiliate ids and
# other texts come from outside parties (=HYPERLINK("http://evil.example/?"&A1) in a cell).
_FORMULA_STARTS = ("=", "+", "-", "@", "\t", "\r")


def _csv_text(value, null: str = "", *, formulas: bool = False) -> str:
    value = _json_value(value)
    if value is None:
        return null
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, str):
        # A leading quote makes a spreadsheet show the text as it is; numbers stay numbers.
        return value if formulas or not value.startswith(_FORMULA_STARTS) else "'" + value
    return str(value)


def format_csv(frame, *, null: str = "", formulas: bool = False, header: bool = True) -> str:
    """The data frame as CSV: a header of the column names (unless not ``header``: a
    later chunk of one result), NULL as an empty field, booleans as true/false, numbers
    in full. A text cell that a spreadsheet would run as a formula gets a ``'`` before
    it, unless ``formulas`` (for programs)."""
    buffer = io.StringIO()
    writer = csv.writer(buffer, lineterminator="\n")
    # The writer quotes a field with a line feed but not one with a carriage return,
    # which a reader takes for the end of the row: such rows are quoted whole.
    quoting_all = csv.writer(buffer, lineterminator="\n", quoting=csv.QUOTE_ALL)
    if header:
        writer.writerow([str(name) for name in frame.columns])
    columns = [frame.iloc[:, i].tolist() for i in range(frame.shape[1])]
    for row in zip(*columns, strict=True):
        fields = [_csv_text(value, null, formulas=formulas) for value in row]
        (quoting_all if any("\r" in field for field in fields) else writer).writerow(fields)
    return buffer.getvalue()


def frame_records(frame) -> list[dict]:
    """The rows of a data frame as JSON-ready dictionaries, column names as keys."""
    names = [str(name) for name in frame.columns]
    columns = [frame.iloc[:, i].tolist() for i in range(len(names))]
    return [
        {name: _json_value(value) for name, value in zip(names, row, strict=True)}
        for row in zip(*columns, strict=True)
    ]


def _current_mode_and_owner(target: Path) -> tuple[int, tuple[int, int]] | None:
    try:
        found = os.stat(target)
    except OSError:
        return None
    return stat.S_IMODE(found.st_mode), (found.st_uid, found.st_gid)


def write_file(
    path: str | os.PathLike,
    text: str | bytes | Iterable[str] | Callable[[BinaryIO], object],
    *,
    mode: int | None = None,
    owner: tuple[int, int] | None = None,
) -> None:
    """Write ``text`` to a temporary file beside ``path`` and rename it into place, so
    that ``path`` never holds half a result. The file gets the mode and owner (uid, gid)
    that the file it replaces has at that moment (a chmod made while the report ran is
    kept), else ``mode`` and ``owner``, else what a new file gets."""
    target = Path(path)
    folder = target.absolute().parent
    sweep_leftovers(folder, target.name)  # of runs killed before they could clean up
    fd, temporary = tempfile.mkstemp(dir=folder, prefix=temporary_prefix(target.name))
    try:
        if isinstance(text, bytes):
            with os.fdopen(fd, "wb") as fh:
                fh.write(text)
        elif callable(text):  # writes the bytes itself (a workbook written row by row)
            with os.fdopen(fd, "wb") as fh:
                text(fh)
        else:
            with os.fdopen(fd, "w", encoding="utf-8", newline="") as fh:
                # A text, or its pieces as they come (a result streamed in chunks).
                fh.writelines([text] if isinstance(text, str) else text)
        current = _current_mode_and_owner(target)
        if current is not None:
            mode, owner = current
        if mode is None:
            umask = os.umask(0)
            os.umask(umask)
            mode = 0o666 & ~umask
        if owner is not None and owner != (os.geteuid(), os.getegid()):
            with contextlib.suppress(OSError):  # only root may give a file away
                os.chown(temporary, *owner)
        os.chmod(temporary, mode)
        os.replace(temporary, target)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise


def column_cells(name: str, values: list, null: str = "") -> tuple[list[str], bool]:
    """A result column as the table shows its cells, and whether it is numeric."""
    return _column_cells(name, values, null)
