"""How the reports' queries would run on a warehouse: which of the sample's indexes it
has (or one that serves as well), and which indexes each report's plan reads, the query
planned with EXPLAIN and never run."""

from __future__ import annotations

import json
import re
from collections.abc import Iterable, Mapping, Sequence
from typing import Any

import sqlalchemy

from ..warehouse.reads import SampleIndex, relations, sample_indexes
from .doctor_findings import DOCS, ERROR, OK, WARNING, Finding, database_reason

__all__ = ["index_findings", "plan_findings"]


def _indexes_text(version: int) -> sqlalchemy.TextClause:
    keys = "indnkeyatts" if version >= 110000 else "indnatts"  # INCLUDE came with 11
    return sqlalchemy.text(
        f"""
SELECT n.nspname || '.' || t.relname AS relation, i.relname AS name,
       ARRAY(SELECT pg_get_indexdef(x.indexrelid, k, true)
             FROM generate_series(1, x.{keys}) AS k) AS keys,
       pg_get_expr(x.indpred, x.indrelid, true) AS predicate
FROM pg_catalog.pg_index x
JOIN pg_catalog.pg_class i ON i.oid = x.indexrelid
JOIN pg_catalog.pg_class t ON t.oid = x.indrelid
JOIN pg_catalog.pg_namespace n ON n.oid = t.relnamespace
WHERE n.nspname || '.' || t.relname = ANY(:names)
ORDER BY 1, 2
"""
    )


def _plain(text: str | None) -> str | None:
    return None if text is None else re.sub(r'[\s()"]', "", text.lower())


def _serves(index: SampleIndex, row: sqlalchemy.Row[Any]) -> bool:
    """Whether the warehouse's index ``row`` serves what the sample's ``index`` does:
    the same leading keys (any method: a B-tree finds a date window as a BRIN does), and
    no condition or the same one."""
    wanted = [_plain(key) for key in index.keys]
    have = [_plain(key) for key in row.keys]
    if have[: len(wanted)] != wanted:
        return False
    return row.predicate is None or _plain(row.predicate) == _plain(index.predicate)


def _report_indexes(present: Iterable[str]) -> list[SampleIndex]:
    """The sample's indexes on relations the reports read, on columns they read."""
    known = relations()
    chosen = []
    for index in sample_indexes():
        relation = known.get(index.relation)
        if relation is None or relation.is_color_table or index.relation not in present:
            continue
        if any(_plain(key) in map(_plain, relation.named_only) for key in index.keys):
            continue  # a key of rows (order_id, transaction_id): no report looks rows up by it
        chosen.append(index)
    return chosen


def index_findings(
    connection: sqlalchemy.Connection, version: int, present: Iterable[str]
) -> list[Finding]:
    wanted = _report_indexes(present)
    rows = list(connection.execute(_indexes_text(version), {"names": sorted(present)}))
    lines = []
    for index in wanted:
        keys = f"({', '.join(index.keys)})"
        where = f"{index.relation} {keys}"
        serving = [
            row.name for row in rows if row.relation == index.relation and _serves(index, row)
        ]
        if serving:
            sample = "" if index.name in serving else f" (in the sample: {index.name})"
            lines.append(Finding(OK, "index", where, ", ".join(serving) + sample))
        else:
            lines.append(
                Finding(
                    WARNING,
                    "missing index",
                    where,
                    f"the reports run slower without it, as the sample has it: {index.statement}",
                )
            )
    return lines


def _index_names(plan: object) -> list[str]:
    """The indexes a JSON plan reads, in order, once each."""
    names: list[str] = []
    stack = [plan]
    while stack:
        node = stack.pop()
        if isinstance(node, dict):
            name = node.get("Index Name")
            if name and name not in names:
                names.append(name)
            stack.extend(reversed(list(node.values())))
        elif isinstance(node, list):
            stack.extend(reversed(node))
    return names


def plan_findings(
    connection: sqlalchemy.Connection, texts: Mapping[str, Sequence[str]]
) -> list[Finding]:
    """Each report's query (per report: the texts it tries in turn) planned, never run:
    ok with the indexes its plan reads, or an error with the database's reason."""
    lines = []
    for report, attempts in texts.items():
        failure = ""
        for text in attempts:
            try:
                with connection.begin_nested():
                    plan = connection.exec_driver_sql("EXPLAIN (FORMAT JSON) " + text).scalar()
            except sqlalchemy.exc.DBAPIError as exc:
                failure = database_reason(exc)
                continue
            plan = json.loads(plan) if isinstance(plan, str) else plan
            used = _index_names(plan)
            todo = f"reads {', '.join(used)}" if used else "reads no index"
            lines.append(Finding(OK, "query plans", f"the {report} report", todo))
            break
        else:
            lines.append(
                Finding(
                    ERROR,
                    "query fails",
                    f"the {report} report",
                    f"{failure} (see the lines above and {DOCS})",
                )
            )
    return lines
