"""A report's data frame as the page shows it: the command's cell texts and the cell
colors of the page's palette.

The rows are written here as escaped HTML rather than by a template loop: a BIN report
page holds tens of thousands of cells, and a template spends several microseconds on
each of them, which would cost more than the report's query.
"""

from __future__ import annotations

import dataclasses

from markupsafe import Markup, escape

from reports.render.output import column_cells

from ..core.evidence.bands import Palette

__all__ = ["MAX_ROWS", "Table", "build_table"]

#: Rows shown on a page unless all are asked for; the downloads always hold every row.
MAX_ROWS = 500


@dataclasses.dataclass(frozen=True)
class Table:
    columns: list[tuple[str, bool]]  # name, numeric
    body: Markup  # the <tr> elements
    shown_rows: int
    total_rows: int
    colored_columns: list[str]
    #: The totals row (a <tr>), or None.
    footer: Markup | None = None


def _cells(name: str, values: list, palette: Palette) -> tuple[list[str], bool]:
    texts, numeric = column_cells(name, values)
    cells = []
    for row, (value, text) in enumerate(zip(values, texts, strict=True)):
        attributes = ' class="num"' if numeric else ""
        doubt = palette.doubt(name, row)
        picked = palette.color(name, value) if doubt is None else None
        if doubt is not None:
            # Its band is not certain: no band color, and the reason on hover.
            attributes += f' title="{escape(doubt)}"'
        elif picked is not None:
            color, title = (escape(part) for part in picked)
            attributes += f' style="--c: {color}" data-color="{color}" title="{title}"'
        # A value the color table names shows by that name (enabled, not true).
        label = palette.label(name, value)
        cells.append(f"<td{attributes}>{escape(text if label is None else label)}</td>")
    return cells, numeric


def _footer(frame, names: list[str], totals: dict) -> Markup:
    """The totals row: "total" first, each total shown as its column's cells are."""
    cells = []
    for i, name in enumerate(names):
        text, numeric = "total" if i == 0 else "", False
        if i and name in totals:
            texts, numeric = column_cells(name, [*frame.iloc[:, i].tolist(), totals[name]])
            text = texts[-1]
        attributes = ' class="num"' if numeric else ""
        cells.append(f"<td{attributes}>{escape(text)}</td>")
    return Markup(f"<tr>{''.join(cells)}</tr>")


def build_table(
    frame,
    palette: Palette,
    max_rows: int | None = MAX_ROWS,
    totals: dict | None = None,
    total_rows: int | None = None,
) -> Table:
    """The table of ``frame``'s first ``max_rows`` rows (all with None), with a totals
    row from ``totals`` (column -> total of every row) when given; ``total_rows``: the
    result's, when ``frame`` holds only its first rows."""
    shown = frame if max_rows is None else frame.iloc[:max_rows]
    names = [str(name) for name in frame.columns]
    columns = [_cells(name, shown.iloc[:, i].tolist(), palette) for i, name in enumerate(names)]
    cells = [column for column, _ in columns]
    body = "\n".join(f"<tr>{''.join(row)}</tr>" for row in zip(*cells, strict=True))
    footer = _footer(frame, names, totals) if totals is not None and len(frame) else None
    return Table(
        [(name, numeric) for name, (_, numeric) in zip(names, columns, strict=True)],
        Markup(body),
        len(shown),
        len(frame) if total_rows is None else total_rows,
        sorted(palette.columns),
        footer,
    )
