"""Cell colors from the color index tables of ui_tintora, read with ``Tintora(db).get``.

A rule names the result columns it colors and the table it reads: a band table (rows
with ``lower_bound``, ``upper_bound`` and ``color``) colors a ratio by the band it falls
in; a value table colors a cell by the row keyed by the cell's text. Each table a page
needs is read once for the page, never per cell, and a table the database lacks leaves
its columns uncolored instead of failing the page.
"""

from __future__ import annotations

import dataclasses
import math
import re
from collections.abc import Callable, Mapping, Sequence
from typing import Any, TypeAlias

__all__ = [
    "RULES",
    "ColorRule",
    "Palette",
    "band_of",
    "band_rows",
    "change_color",
    "read_palette",
    "value_key",
]

# Only a hex color or a plain color name reaches a style attribute: the tables hold text
# that anyone with write access to them chose.
_SAFE_COLOR = re.compile(r"#[0-9a-fA-F]{3,8}|[a-zA-Z]{3,30}")


@dataclasses.dataclass(frozen=True)
class ColorRule:
    table: str
    key: str
    #: Whether a result column (by name) takes its colors from this table.
    applies: Callable[[str], bool]
    #: "band" for ratio bands, "value" for a color per cell text.
    kind: str


def _ratio(*words: str) -> Callable[[str], bool]:
    def applies(column: str) -> bool:
        name = column.strip().lower()
        return name.endswith("%") and any(word in name for word in words)

    return applies


RULES: tuple[ColorRule, ...] = (
    ColorRule("approval_bands", "band", _ratio("approval"), "band"),
    ColorRule(
        "chargeback_bands", "band", lambda c: c.strip().lower() in {"cb %", "chargeback %"}, "band"
    ),
    ColorRule("bin_category_colors", "bin_category", lambda c: c == "bin_category", "value"),
    ColorRule("gateway_status_colors", "status", lambda c: c == "enabled", "value"),
)


#: A color table as Tintora.get reads it: row key -> column -> value (as text).
ColorTable: TypeAlias = Mapping[str, Mapping[str, Any]]
#: Reads a color table by its name and key column (a Tintora instance's ``get``).
ReadTable: TypeAlias = Callable[[str, str], ColorTable]
#: A cell of a result, as pandas gives it.
Cell: TypeAlias = Any


def _color(text: object) -> str | None:
    return text if isinstance(text, str) and _SAFE_COLOR.fullmatch(text) else None


def band_rows(rows: ColorTable) -> list[tuple[float, float, str]]:
    """A band table's readable bands as (lower, upper, name), highest first: on a shared
    bound the higher band wins (0.5 is "mid", not "low")."""
    bands = []
    for name, row in rows.items():
        try:
            lower, upper = float(row["lower_bound"]), float(row["upper_bound"])
        except (KeyError, TypeError, ValueError):
            continue
        if lower <= upper:
            bands.append((lower, upper, str(name)))
    return sorted(bands, reverse=True)


def band_of(bands: list[tuple[float, float, str]], value: Cell) -> str | None:
    """The name of the band (of ``band_rows``) that ``value`` falls in, or None for no
    band, a NULL or a value that is not a number."""
    if isinstance(value, bool):
        return None
    try:
        number = float(value)
    except (TypeError, ValueError):
        return None
    if math.isnan(number):
        return None
    return next((name for lower, upper, name in bands if lower <= number <= upper), None)


def value_key(value: Cell) -> str:
    """The key of a value table's row for a cell: its text, booleans as true/false, NULL
    as "unknown"."""
    if value is None:
        return "unknown"
    return str(value).lower() if isinstance(value, bool) else str(value)


@dataclasses.dataclass
class Palette:
    """The colors of one page: per colored column, a function from cell value to
    (color, title) or None."""

    columns: dict[str, Callable[[object], tuple[str, str] | None]]
    #: Tables that could not be read, for a note on the page.
    missing: list[str]
    #: Per column whose value table names its values (a label column): the name of a
    #: cell's value ("disabled" for false), or None.
    labels: dict[str, Callable[[object], str | None]] = dataclasses.field(default_factory=dict)
    #: Per band-colored column, its bands (as band_rows gives them).
    bands: dict[str, list[tuple[float, float, str]]] = dataclasses.field(default_factory=dict)
    #: Per column, per row: why the cell's band is not certain (None where it is), for
    #: ratios whose orders are known (see intervals.band_doubts).
    doubts: dict[str, list[str | None]] = dataclasses.field(default_factory=dict)

    def color(self, column: str, value: Cell) -> tuple[str, str] | None:
        pick = self.columns.get(column)
        return pick(value) if pick is not None else None

    def label(self, column: str, value: Cell) -> str | None:
        """What the color table calls ``value`` of ``column``, or None."""
        name = self.labels.get(column)
        return name(value) if name is not None else None

    def doubt(self, column: str, row: int) -> str | None:
        """Why the cell of ``column`` on ``row`` takes no band color, or None."""
        found = self.doubts.get(column)
        return found[row] if found is not None and row < len(found) else None


def _band_picker(rows: ColorTable) -> Callable[[Cell], tuple[str, str] | None]:
    colors = {name: _color(row.get("color")) for name, row in rows.items()}
    # Bands without a color a page can show leave their values uncolored.
    bands = [band for band in band_rows(rows) if colors.get(band[2]) is not None]

    def pick(value: Cell) -> tuple[str, str] | None:
        name = band_of(bands, value)
        color = colors.get(name) if name is not None else None
        return (color, name) if color is not None and name is not None else None

    return pick


def _value_picker(rows: ColorTable) -> Callable[[Cell], tuple[str, str] | None]:
    colors = {key: _color(row.get("color")) for key, row in rows.items()}
    labels = {key: str(row.get("label", key)) for key, row in rows.items()}

    def pick(value: Cell) -> tuple[str, str] | None:
        key = value_key(value)
        color = colors.get(key)
        return (color, labels[key]) if color else None

    return pick


def _label_picker(rows: ColorTable) -> Callable[[Cell], str | None]:
    """A cell's name in a value table with a label column; None for a value it lacks."""
    labels = {key: row.get("label") for key, row in rows.items()}

    def name(value: Cell) -> str | None:
        label = labels.get(value_key(value))
        # Tintora.get gives a NULL as the text "None".
        return label if isinstance(label, str) and label.strip() not in ("", "None") else None

    return name


def change_color(value: Cell) -> tuple[str, str] | None:
    """A change's color by its direction alone: whether up is good depends on the
    measure (approval up, chargebacks down), so neither reads as green or red."""
    if isinstance(value, bool):
        return None
    try:
        number = float(value)
    except (TypeError, ValueError):
        return None
    if math.isnan(number) or number == 0:
        return None
    return ("#2f6fd0", "up") if number > 0 else ("#e07b00", "down")


def read_palette(read_table: ReadTable, columns: Sequence[str]) -> Palette:
    """The palette for a result with ``columns``: ``read_table(name, key)`` (a Tintora
    instance's ``get``) is called once for each table that one of the columns needs."""
    needed = {rule: [c for c in columns if rule.applies(str(c))] for rule in RULES}
    palette = Palette({}, [])
    for rule, matched in needed.items():
        if not matched:
            continue
        try:
            rows = read_table(rule.table, rule.key)
        except Exception:
            palette.missing.append(rule.table)
            continue
        picker = _band_picker(rows) if rule.kind == "band" else _value_picker(rows)
        named = rule.kind == "value" and any("label" in row for row in rows.values())
        for column in matched:
            palette.columns[column] = picker
            if named:
                palette.labels[column] = _label_picker(rows)
            if rule.kind == "band":
                palette.bands[column] = band_rows(rows)
    return palette
