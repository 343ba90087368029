"""Checks from the color index tables: the cells of a report's result that fall in a band
(or take a value) that its color table marks as bad.

A table marks its rows in the column ``severity``: ``ok``, ``warn`` or ``bad``. The
tables are read with ``Tintora(db).get`` through the same rules that color the pages
(``reports.core.evidence.bands``), once per table. A band table that does not mark every band is
refused (ThresholdError), so that a check never passes because nothing was marked; a
value table without the column (the BIN categories) only colors, it is not checked.
"""

from __future__ import annotations

import dataclasses
import math
from collections.abc import Callable, Mapping, Sequence
from typing import Any

from .bands import RULES, Cell, ColorRule, ColorTable, ReadTable, band_of, band_rows, value_key
from .intervals import (
    DEFAULT_CONFIDENCE,
    DEFAULT_MIN_VOLUME,
    Row,
    RowEvidence,
    interval_bands,
    row_evidence,
)

__all__ = ["SEVERITIES", "Flag", "Thresholds", "ThresholdError", "read_thresholds"]

#: Severities from best to worst.
SEVERITIES = ("ok", "warn", "bad")
SEVERITY_COLUMN = "severity"


def is_ratio_column(name: str) -> bool:
    return "%" in name


class ThresholdError(ValueError):
    """A color table cannot be read as thresholds."""


@dataclasses.dataclass(frozen=True)
class Marked:
    """One color table read as thresholds: a cell value to (label, severity)."""

    table: str
    find: Callable[[object], str | None]
    severity: dict[str, str]
    #: How a value table names its rows ("disabled" for "false"); bands by their key.
    labels: dict[str, str]
    #: A band table's bands, as band_rows gives them (empty for a value table).
    bands: list[tuple[float, float, str]] = dataclasses.field(default_factory=list)
    #: Per band, the orders a flag needs behind it (column min_volume, NULL: not said).
    min_volume: dict[str, int] = dataclasses.field(default_factory=dict)

    def judged(self, value: Cell) -> tuple[str, str] | None:
        key = self.find(value)
        if key is None or key not in self.severity:
            return None
        return self.labels.get(key, key), self.severity[key]


def _mark(row: Mapping[str, Any]) -> str | None:
    """A row's severity; None where it has none (Tintora gives a NULL as the text
    "None", a float NULL as "nan")."""
    mark = row.get(SEVERITY_COLUMN)
    return None if mark is None or str(mark).strip() in ("", "None", "nan") else str(mark)


def _marked(rule: ColorRule, rows: ColorTable) -> Marked | None:
    name = f"ui_tintora.{rule.table}"
    if rule.kind == "band":
        if not rows:
            raise ThresholdError(f"{name} has no bands to check against")
        unmarked = [str(key) for key, row in rows.items() if _mark(row) is None]
        if unmarked:
            raise ThresholdError(
                f"{name} does not mark its band {unmarked[0]!r} as ok, warn or bad (column "
                f"{SEVERITY_COLUMN}): nothing to check against"
            )
        bands = band_rows(rows)

        def find(value: Cell) -> str | None:
            return band_of(bands, value)

        labels: dict[str, str] = {}
        volumes = {str(key): _volume(row.get("min_volume")) for key, row in rows.items()}
        min_volume = {key: volume for key, volume in volumes.items() if volume is not None}
    else:
        bands, min_volume = [], {}
        if not rows or all(SEVERITY_COLUMN not in row for row in rows.values()):
            return None  # a palette, not a health table
        labels = {str(key): str(row.get("label", key)) for key, row in rows.items()}

        def find(value: Cell) -> str | None:
            return value_key(value)

    severity: dict[str, str] = {}
    for key, row in rows.items():
        mark = _mark(row)
        if mark is None:
            continue
        if mark not in SEVERITIES:
            raise ThresholdError(
                f"{name} marks {str(key)!r} as {mark!r}; expected one of {', '.join(SEVERITIES)}"
            )
        severity[str(key)] = mark
    return Marked(rule.table, find, severity, labels, bands, min_volume)


def _volume(value: Cell) -> int | None:
    """A band's min_volume (Tintora gives values as text; NULL as "None" or "nan")."""
    try:
        number = float(value)
    except (TypeError, ValueError):
        return None
    return None if math.isnan(number) else max(0, int(number))


@dataclasses.dataclass(frozen=True)
class Flag:
    column: str
    value: object
    #: None for a cell of the other window that had no orders behind it.
    band: str | None
    severity: str | None
    table: str
    #: The orders behind a ratio, and the interval of its rate (None: not a rate).
    volume: float | None = None
    interval: tuple[float, float] | None = None
    #: The orders of ``volume`` the rate counts (its numerator), where it is a rate.
    numerator: float | None = None


@dataclasses.dataclass
class Thresholds:
    """The marked color tables of a result's columns. A ratio of ``report`` is judged by
    the orders behind it (see intervals): it is flagged only where the interval of its
    rate lies wholly in bad bands and at least ``min_volume`` orders (None: the band's
    own, else DEFAULT_MIN_VOLUME) stand behind it; a ratio whose denominator is not
    known is not flagged at all. Other cells are judged by their value."""

    columns: dict[str, Marked]
    report: str = ""
    confidence: float = DEFAULT_CONFIDENCE
    min_volume: int | None = None

    def judged(self, column: str, value: Cell) -> tuple[str, str] | None:
        """(label, severity) of ``value`` in ``column``, or None when nothing marks it."""
        marked = self.columns.get(column)
        return marked.judged(value) if marked is not None else None

    def flag(self, column: str, row: Row, value_column: str | None = None) -> Flag | None:
        """``row[column]`` (or ``row[value_column]``) as a Flag where its verdict is
        certain, None otherwise."""
        marked = self.columns[column]
        value = row.get(value_column or column)
        judged = marked.judged(value)
        if judged is None:
            return None
        if not marked.bands or not is_ratio_column(column):
            return Flag(column, value, *judged, marked.table)
        evidence = row_evidence(self.report, column, {**row, column: value}, self.confidence)
        if evidence is None or evidence.interval is None:
            return None
        needed = self.min_volume
        if needed is None:
            needed = marked.min_volume.get(judged[0], DEFAULT_MIN_VOLUME)
        if evidence.volume is None or evidence.volume < needed:
            return None
        reached = interval_bands(marked.bands, *evidence.interval)
        severities = {marked.severity.get(name) for name in reached}
        if len(severities) != 1:
            return None
        return Flag(
            column, value, *judged, marked.table, evidence.volume, evidence.interval,
            evidence.successes,
        )  # fmt: skip

    def flags(self, row: Row) -> list[Flag]:
        """The cells of ``row`` that are certainly in a bad band, in column order."""
        found = []
        for column in self.columns:
            flag = self.flag(column, row)
            if flag is not None and flag.severity == "bad":
                found.append(flag)
        return found

    def worsened(self, row: Row, then: Callable[[str], str]) -> list[tuple[Flag, Flag | None]]:
        """The cells of ``row`` whose severity is worse than that of the same cell then
        (``then(column)`` names the column holding it): (now, then) pairs. The cell now
        counts only where its verdict is certain (see flag); a row found now only, or a
        cell with no orders behind it then, counts as having been ok. The cell then
        carries its band, and wherever its row was found then, the orders behind it and
        the interval of its rate (None for a row found now only)."""
        found = []
        for column, marked in self.columns.items():
            flag_now = self.flag(column, row)
            if flag_now is None:
                continue
            then_row = {name: row.get(then(name)) for name in row}
            flag_then = self.flag(column, then_row)
            before = marked.judged(row.get(then(column)))
            evidence = row_evidence(self.report, column, then_row, self.confidence)
            if evidence is not None and not evidence.volume:
                before = None  # no orders then: no band then either
            rank_before = SEVERITIES.index(before[1]) if before else 0
            if SEVERITIES.index(flag_now.severity) > rank_before:
                if flag_then is None:
                    flag_then = _cell_then(column, row.get(then(column)), before, evidence, marked)
                found.append((flag_now, flag_then))
        return found


def _cell_then(
    column: str,
    value: Cell,
    before: tuple[str, str] | None,
    evidence: RowEvidence | None,
    marked: Marked,
) -> Flag | None:
    """A cell of the other window whose verdict is not certain, as a check shows it: its
    band by value, the orders behind it and the interval of its rate; with no orders
    behind it, those orders (0) alone; None where its row was not found then."""
    volume = evidence.volume if evidence is not None else None
    interval = evidence.interval if evidence is not None else None
    successes = evidence.successes if evidence is not None else None
    if before is None:
        if volume != 0:
            return None
        return Flag(column, None, None, None, marked.table, volume, None, successes)
    return Flag(column, value, *before, marked.table, volume, interval, successes)


def read_thresholds(
    read_table: ReadTable,
    columns: Sequence[str],
    report: str = "",
    confidence: float = DEFAULT_CONFIDENCE,
    min_volume: int | None = None,
) -> Thresholds:
    """The thresholds for a result with ``columns``; ``read_table(name, key)`` (a Tintora
    instance's ``get``) is called once per table one of the columns needs. A table the
    database lacks or cannot give raises as ``read_table`` does."""
    tables: dict[ColorRule, Marked | None] = {}
    marked: dict[str, Marked] = {}
    for column in columns:
        for rule in RULES:
            if not rule.applies(str(column)):
                continue
            if rule not in tables:
                tables[rule] = _marked(rule, read_table(rule.table, rule.key))
            table = tables[rule]
            if table is not None:
                marked[str(column)] = table
            break
    return Thresholds(marked, report, confidence, min_volume)
