"""``reports check`` over one window: each report's problems as findings (see
core/evidence/findings), at the grain that proves them, new or persistent, with what
they cost; cells judged by value (a gateway's status) as before, at the report's grain."""

from __future__ import annotations

from collections.abc import Callable
from typing import TYPE_CHECKING, TypeAlias

from ..core.evidence.findings import Finding, find_problems
from ..core.evidence.thresholds import is_ratio_column
from ..render.output import percent_text

if TYPE_CHECKING:
    import pandas as pd

    from ..core.evidence.bands import ReadTable
    from ..core.request.report_call import Database
    from ..core.request.request import CheckedRequest

__all__ = ["FINDING_COLUMNS", "finding_rows", "impact_text", "run_findings"]

#: The table's columns: a cell check's first, then what a finding adds.
FINDING_COLUMNS = [
    "report", "row", "column", "value", "interval", "orders", "band",
    "grain", "status", "since", "impact",
]  # fmt: skip

#: A row of the list, by column (a table's cells, or JSON's values).
Row: TypeAlias = dict[str, object]


def _key_text(key: tuple[tuple[str, object], ...]) -> str:
    return ", ".join(f"{c}={'NULL' if v is None else v}" for c, v in key)


def impact_text(finding: Finding) -> str:
    """What a finding costs, as a reader takes it: "≈ 94 approvals lost ($5,130)"."""
    name = finding.ratio.lower()
    if "approval" in name:
        what = "approvals lost"
    elif "cb" in name or "chargeback" in name:
        what = "chargebacks more"
    else:
        what = "orders"
    text = f"≈ {finding.impact_orders:,.0f} {what}"
    if finding.impact_value is not None:
        text += f" (${finding.impact_value:,.0f})"
    return text


def _shown(finding: Finding, depth: int) -> Row:
    return {
        "report": finding.report,
        "row": "  " * (depth - 1) + "└ " * bool(depth) + _key_text(finding.key),
        "column": finding.ratio,
        "value": percent_text(finding.value),
        "interval": f"{percent_text(finding.lower)}–{percent_text(finding.upper)}",
        "orders": finding.orders,
        "band": finding.band,
        "grain": ", ".join(finding.grain),
        "status": finding.status,
        "since": None if finding.since is None else str(finding.since),
        "impact": impact_text(finding),
    }


def _numbers(finding: Finding) -> Row:
    return {
        "report": finding.report,
        "grain": list(finding.grain),
        "row": _key_text(finding.key),
        "key": {c: v for c, v in finding.key},
        "column": finding.ratio,
        "value": finding.value,
        "value %": percent_text(finding.value),
        "interval": [finding.lower, finding.upper],
        "interval %": f"{percent_text(finding.lower)}–{percent_text(finding.upper)}",
        "orders": finding.orders,
        "band": finding.band,
        "status": finding.status,
        "since": None if finding.since is None else str(finding.since),
        "impact orders": finding.impact_orders,
        "impact $": finding.impact_value,
        "finer": [_numbers(f) for f in finding.finer],
    }


def finding_rows(findings: list[Finding]) -> tuple[list[Row], list[Row]]:
    """The findings as the table shows them (each followed by its finer rows, indented)
    and as JSON gives them (the finer rows nested)."""
    shown: list[Row] = []

    def add(finding: Finding, depth: int) -> None:
        shown.append(_shown(finding, depth))
        for finer in finding.finer:
            add(finer, depth + 1)

    for finding in findings:
        add(finding, 0)
    return shown, [_numbers(f) for f in findings]


def run_findings(
    db: Database,
    checked: CheckedRequest,
    *,
    history: int,
    confidence: float,
    min_volume: int | None,
    read_table: ReadTable,
    run: Callable[[CheckedRequest], pd.DataFrame],
) -> tuple[list[Row], list[Row], int]:
    """The findings of ``checked``'s report over its window, and its cells judged by value
    alone: (table rows, JSON rows, found) with ``run(checked)`` running each request."""
    dated = checked.report.dates
    found = find_problems(
        db,
        checked.report.name,
        checked.start if dated else None,
        checked.end if dated else None,
        history_weeks=history if dated else 0,
        confidence=confidence,
        min_volume=min_volume,
        read_table=read_table,
        run=run,
    )
    shown, numbers = finding_rows(found)
    return shown, numbers, len(found)


def value_cells(flags: list[Row], grain: str | list[str]) -> list[Row]:
    """Cells flagged by value (not ratios) as findings' rows show them: new, at the
    report's own grain (its columns as a text for a table, as a list for JSON)."""
    return [
        {**cell, "grain": grain, "status": "new", "since": None, "impact": None}
        for cell in flags
        if not is_ratio_column(str(cell["column"]))
    ]
