"""A result as an Excel workbook: typed cells on a first sheet, what the result is on a
second one and in the file's properties.

Written with XlsxWriter (the optional extra ``excel``): it writes the file in one pass
without reading a template, sets number formats, frozen panes and autofilters directly,
and depends on nothing else. Every cell is written by its own type with the explicit
``write_*`` call, never ``write()``, which would turn a text starting with "=" into a
formula and a text that looks like a web address into a link.
"""

from __future__ import annotations

import datetime as dt
import io
import math
from collections.abc import Callable, Iterable, Sequence
from decimal import Decimal
from typing import BinaryIO

from .output import _csv_text, _decimals, _is_null
from .width import display_width

#: The media type of an Excel workbook, for a download.
XLSX_MEDIA_TYPE = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"

__all__ = ["MAX_ROWS", "WorkbookError", "missing_library", "workbook_bytes", "write_workbook"]

#: Rows of an Excel sheet, the header included.
MAX_ROWS = 1_048_576
MAX_COLUMNS = 16_384
#: Characters an Excel cell holds; a longer text would be cut.
MAX_TEXT = 32_767
#: Integers beyond this lose digits as Excel's doubles; they are written as text.
_EXACT_INTEGER = 10**15
#: Excel's calendar starts in 1900.
_FIRST_DATE = dt.date(1900, 1, 1)
_MAX_WIDTH = 60
#: The header's filter button takes about three characters.
_FILTER_BUTTON = 3


class WorkbookError(Exception):
    """The result cannot be written as a workbook without losing part of it."""


def missing_library() -> str | None:
    """The name of the library the workbook needs when it is not installed, else None."""
    try:
        # XlsxWriter ships no types and no stub package for it exists.
        import xlsxwriter  # type: ignore[import-untyped]  # noqa: F401
    except ImportError:
        return "XlsxWriter"
    return None


def _number_format(name: str, values: list) -> str:
    """The number format of a numeric column: ratios (fractions, "%" in the name) as
    percentages, money ("$") with two decimals, other numbers with the decimals the
    table shows."""
    if "%" in name:
        return "0.00%"
    if "$" in name:
        return "#,##0.00"
    fractional = [float(v) for v in values if isinstance(v, (float, Decimal))]
    decimals = _decimals(fractional) if fractional else 0
    return "#,##0" + ("." + "0" * decimals if decimals else "")


def _plain(value):
    """numpy and pandas scalars as the built-in value they hold."""
    if hasattr(value, "to_pydatetime"):
        return value.to_pydatetime()
    if hasattr(value, "item") and not isinstance(value, (Decimal, str)):
        return value.item()
    return value


def _is_number(value) -> bool:
    return isinstance(value, (int, float, Decimal)) and not isinstance(value, bool)


class _Sheet:
    """Writes cells by their type, keeping the widest shown text of each column."""

    def __init__(self, workbook, worksheet):
        self.sheet = worksheet
        self.text = workbook.add_format({"num_format": "@"})
        self.date = workbook.add_format({"num_format": "yyyy-mm-dd"})
        self.datetime = workbook.add_format({"num_format": "yyyy-mm-dd hh:mm:ss"})
        self.workbook = workbook
        self.formats: dict[str, object] = {}
        self.widths: dict[int, int] = {}

    def number_format(self, num_format: str):
        if num_format not in self.formats:
            self.formats[num_format] = self.workbook.add_format({"num_format": num_format})
        return self.formats[num_format]

    def _widen(self, column: int, shown: str) -> None:
        self.widths[column] = max(self.widths.get(column, 0), display_width(shown))

    def write(self, row: int, column: int, name: str, value, number) -> None:
        value = _plain(value)
        if _is_null(value):
            return
        sheet = self.sheet
        if isinstance(value, bool):
            sheet.write_boolean(row, column, value)
            self._widen(column, "FALSE")
        elif _is_number(value) and not math.isfinite(value):
            # As the CSV shows it: Excel's numbers have no infinity.
            text = "inf" if value > 0 else "-inf" if value < 0 else "nan"
            sheet.write_string(row, column, text, self.text)
            self._widen(column, text)
        elif _is_number(value) and not (isinstance(value, int) and abs(value) >= _EXACT_INTEGER):
            sheet.write_number(row, column, float(value), number)
            self._widen(column, f"{float(value):,.2f}")
        elif (
            isinstance(value, dt.date)
            and value.year >= _FIRST_DATE.year
            and not (isinstance(value, dt.datetime) and value.tzinfo is not None)
        ):
            # Excel has no time zones and no dates before 1900: those stay text.
            timed = isinstance(value, dt.datetime)
            sheet.write_datetime(row, column, value, self.datetime if timed else self.date)
            self._widen(column, "2000-01-01 00:00:00" if timed else "2000-01-01")
        else:
            # A typed text cell is never run as a formula: no quote in front, unlike CSV.
            text = _csv_text(value, formulas=True)
            if len(text) > MAX_TEXT:
                raise WorkbookError(
                    f"a value of column {name!r} is longer than the {MAX_TEXT:,} characters "
                    "an Excel cell holds"
                )
            sheet.write_string(row, column, text, self.text)
            self._widen(column, text)

    def fit_columns(self, names: Sequence[str]) -> None:
        for column, name in enumerate(names):
            shown = max(self.widths.get(column, 0), display_width(name) + _FILTER_BUTTON)
            self.sheet.set_column(column, column, min(shown + 1, _MAX_WIDTH))


def _column_formats(sheet: _Sheet, names: list[str], frame) -> list:
    """The number format of each column, from the rows of ``frame`` (the first chunk
    of the result: the rows after it are not read yet when the first is written)."""
    formats = []
    for column, name in enumerate(names):
        plain = [_plain(v) for v in frame.iloc[:, column].tolist()]
        present = [v for v in plain if not _is_null(v) and _is_number(v)]
        formats.append(sheet.number_format(_number_format(name, present)))
    return formats


def _write_result(workbook, frames: Iterable) -> int:
    """The sheet "Report", written a row at a time (in order, as the constant-memory
    mode needs) from the chunks ``frames``; the number of rows written."""
    worksheet = workbook.add_worksheet("Report")
    sheet = _Sheet(workbook, worksheet)
    header = workbook.add_format({"bold": True, "bottom": 1})
    worksheet.freeze_panes(1, 0)
    names: list[str] = []
    formats: list = []
    row = 0
    for frame in frames:
        if not names:
            names = [str(name) for name in frame.columns]
            _check_columns(len(names))
            for column, name in enumerate(names):
                worksheet.write_string(0, column, name, header)
            formats = _column_formats(sheet, names, frame)
        if row + len(frame) + 1 > MAX_ROWS:
            raise WorkbookError(f"the result has more rows than an Excel sheet ({MAX_ROWS - 1:,})")
        for values in frame.itertuples(index=False, name=None):
            row += 1
            for column, value in enumerate(values):
                sheet.write(row, column, names[column], value, formats[column])
    sheet.fit_columns(names)
    if names:
        worksheet.autofilter(0, 0, row, len(names) - 1)
    return row


def _check_columns(count: int) -> None:
    if count > MAX_COLUMNS:
        raise WorkbookError(
            f"{count:,} columns do not fit an Excel sheet ({MAX_COLUMNS:,} at most)"
        )


def _write_about(workbook, about: Sequence[tuple[str, str]]) -> None:
    worksheet = workbook.add_worksheet("About")
    bold = workbook.add_format({"bold": True})
    wrap = workbook.add_format({"text_wrap": True, "valign": "top"})
    for row, (label, value) in enumerate(about):
        worksheet.write_string(row, 0, label, bold)
        worksheet.write_string(row, 1, value, wrap)
    worksheet.set_column(0, 0, max((display_width(label) for label, _ in about), default=8) + 2)
    worksheet.set_column(1, 1, 80)


def write_workbook(
    file: BinaryIO,
    frames: Iterable,
    about: Callable[[int], Sequence[tuple[str, str]]],
    *,
    title: str,
) -> int:
    """Write the .xlsx file of the result that comes in the chunks ``frames`` to
    ``file`` (opened for writing bytes): the sheet "Report" with typed cells, the header
    frozen and filtered and the columns fitted, then the sheet "About" with the (label,
    value) lines ``about(rows)`` gives, which also make the file's comments. The rows
    are written as they come and kept in a temporary file, not in memory (XlsxWriter's
    constant-memory mode), so a million rows take no more memory than a thousand. The
    number of rows written; WorkbookError when a value cannot be written whole."""
    import xlsxwriter

    workbook = xlsxwriter.Workbook(file, {"constant_memory": True})
    try:
        rows = _write_result(workbook, frames)
        lines = list(about(rows))
        _write_about(workbook, lines)
        workbook.set_properties(
            {
                "title": title,
                "subject": dict(lines).get("Window", ""),
                "comments": "\n".join(f"{label}: {value}" for label, value in lines),
                "keywords": "reports",
            }
        )
    finally:
        workbook.close()
    return rows


def workbook_bytes(frame, about: Sequence[tuple[str, str]], *, title: str) -> bytes:
    """The .xlsx file of ``frame`` (see write_workbook), as bytes."""
    _check_columns(frame.shape[1])
    if len(frame) + 1 > MAX_ROWS:
        raise WorkbookError(
            f"{len(frame):,} rows do not fit an Excel sheet ({MAX_ROWS - 1:,} at most)"
        )
    buffer = io.BytesIO()
    write_workbook(buffer, [frame], lambda rows: about, title=title)
    return buffer.getvalue()
