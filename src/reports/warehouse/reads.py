"""What the reports read of a warehouse: the relations of each report and the color
tables, their columns and types, and the indexes the sample gives them.

Columns, types and indexes are read from the sample's own ``schema.sql`` and
``tuning.sql``, so that the sample and what a warehouse is checked against
(``reports doctor``) cannot drift apart; what is declared here is only which report
reads which relation, and the columns a report reads only when a run names them.

    relation = relations()["reporting.cpa_orders"]
    relation.readers         # ('bin', 'affid')
    relation.columns["bin"]  # 'text'
"""

from __future__ import annotations

import dataclasses
import functools
import re
from importlib import resources

__all__ = [
    "COLOR_READER",
    "COLOR_TABLES",
    "REPORT_RELATIONS",
    "SampleIndex",
    "WarehouseRelation",
    "relations",
    "relations_of",
    "sample_indexes",
    "type_family",
]

#: The relations each report's query reads (the month-to-date report names mid_number
#: first and mid_id when that fails: only mid_id is needed).
REPORT_RELATIONS: dict[str, tuple[str, ...]] = {
    "inactive": (
        "processing.recurring_orders",
        "ui_54407332_clients.steps",
        "processing.cap",
        "processing.trailing_cap",
        "ui_54407332_clients.gateway_settings",
    ),
    "continuity": ("reporting.continuity",),
    "approval": (
        "augmented_data.order_cycles",
        "crm_global.orders",
        "ui_54407332_clients.steps",
        "ui_54407332_clients.mids",
        "ui_54407332_clients.corps",
    ),
    "bin": (
        "ui_54407332_bins.bin_blacklist",
        "ui_54407332_clients.instance_data",
        "reporting.cpa_orders",
    ),
    "affid": ("reporting.cpa_orders",),
    "mtd": ("reporting.ui_revenue_transactions",),
}

#: The color tables the pages and ``reports check`` read (reports.core.evidence.bands):
#: without one, its cells stay uncolored and ``check`` refuses to judge them.
COLOR_TABLES = (
    "ui_tintora.approval_bands",
    "ui_tintora.chargeback_bands",
    "ui_tintora.bin_category_colors",
    "ui_tintora.gateway_status_colors",
)
#: How the readers of a color table are named.
COLOR_READER = "colors"

#: Columns of the sample that no query reads unless a run names them (grouping,
#: filters, ordering) or that only identify a row: a warehouse without them runs every
#: report as it comes.
NAMED_ONLY: dict[str, tuple[str, ...]] = {
    "ui_54407332_clients.instance_data": ("crm_name",),
    "processing.recurring_orders": ("order_id",),
    "reporting.cpa_orders": ("order_id", "campaign_id", "gateway_id"),
    "reporting.continuity": ("continuity_id", "gateway_id", "affid", "cc_type"),
    "reporting.ui_revenue_transactions": ("transaction_id", "gateway_id"),
    "ui_tintora.approval_bands": ("note",),
    "ui_tintora.chargeback_bands": ("note",),
    "ui_tintora.bin_category_colors": ("sort_order", "highlighted"),
    "ui_tintora.gateway_status_colors": ("label",),
}

# Types the queries treat alike: a comparison, a cast or an aggregate written for one
# works for the others of its family.
_FAMILIES = {
    "number": ("smallint", "integer", "bigint", "numeric", "real", "double precision"),
    "text": ("text", "character varying", "character", "varchar", "char", "name", "citext"),
    "boolean": ("boolean",),
    "date or time": (
        "date",
        "timestamp",
        "timestamp without time zone",
        "timestamp with time zone",
    ),
}


def type_family(type_name: str) -> str:
    """The family of a type as schema.sql or PostgreSQL's format_type spells it
    ("numeric(12,2)" -> "number"); an unknown type is a family of its own."""
    bare = re.sub(r"\(.*?\)", "", type_name).strip().lower()
    return next((family for family, names in _FAMILIES.items() if bare in names), bare)


@dataclasses.dataclass(frozen=True)
class WarehouseRelation:
    """A relation as the sample creates it, and who reads it."""

    name: str  # schema.table
    #: column -> type, in the sample's order.
    columns: dict[str, str]
    #: The reports that read it, or COLOR_READER.
    readers: tuple[str, ...]
    #: The columns read only when a run names them.
    named_only: tuple[str, ...] = ()

    @property
    def schema(self) -> str:
        return self.name.partition(".")[0]

    @property
    def is_color_table(self) -> bool:
        return self.readers == (COLOR_READER,)

    @property
    def read_columns(self) -> list[str]:
        """The columns every run of its readers needs."""
        return [column for column in self.columns if column not in self.named_only]


@dataclasses.dataclass(frozen=True)
class SampleIndex:
    """An index of the sample: a primary key of schema.sql or an index of tuning.sql."""

    name: str
    relation: str
    method: str
    #: Key columns or expressions, as written.
    keys: tuple[str, ...]
    predicate: str | None
    #: The statement that creates it on a warehouse.
    statement: str


def _sql_file(name: str) -> str:
    return resources.files(__package__).joinpath(name).read_text(encoding="utf-8")


def _without_comments(text: str) -> str:
    return re.sub(r"--[^\n]*", "", text)


def _top_level_split(text: str) -> list[str]:
    """``text`` split at the commas outside parentheses."""
    parts, depth, start = [], 0, 0
    for index, char in enumerate(text):
        depth += {"(": 1, ")": -1}.get(char, 0)
        if char == "," and depth == 0:
            parts.append(text[start:index])
            start = index + 1
    parts.append(text[start:])
    return [part.strip() for part in parts if part.strip()]


_CREATE_TABLE = re.compile(r"CREATE TABLE (\w+\.\w+) \((.*?)\n\);", re.DOTALL)
_COLUMN = re.compile(r"(\w+)\s+(\w+(?: precision)?(?:\(\d+(?:,\s*\d+)?\))?)(.*)", re.DOTALL)
_PRIMARY_KEY = re.compile(r"PRIMARY KEY \(([^)]*)\)")


@functools.cache
def _schema() -> tuple[dict[str, dict[str, str]], tuple[SampleIndex, ...]]:
    """Per relation of schema.sql its columns and types; and its primary keys."""
    tables: dict[str, dict[str, str]] = {}
    keys: list[SampleIndex] = []
    for match in _CREATE_TABLE.finditer(_without_comments(_sql_file("schema.sql"))):
        name, columns = match[1], {}
        for item in _top_level_split(match[2]):
            key = _PRIMARY_KEY.match(item)
            if key:
                found = tuple(part.strip() for part in key[1].split(","))
            else:
                column = _COLUMN.fullmatch(item)
                if column is None:
                    raise ValueError(f"schema.sql: cannot read {item!r} of {name}")
                columns[column[1]] = column[2]
                if "PRIMARY KEY" not in column[3]:
                    continue
                found = (column[1],)
            keys.append(
                SampleIndex(
                    f"{name.partition('.')[2]}_pkey",
                    name,
                    "btree",
                    found,
                    None,
                    f"ALTER TABLE {name} ADD PRIMARY KEY ({', '.join(found)});",
                )
            )
        tables[name] = columns
    return tables, tuple(keys)


_CREATE_INDEX = re.compile(
    r"CREATE INDEX (\w+)\s+ON (\w+\.\w+)(?: USING (\w+))?\s*\((.*?)\)"
    r"(?:\s+INCLUDE \([^)]*\))?(?:\s+WHERE (.*?))?;",
    re.DOTALL,
)


def _keys(text: str) -> tuple[str, ...]:
    return tuple(_top_level_split(text))


@functools.cache
def sample_indexes() -> tuple[SampleIndex, ...]:
    """Every index the sample has: its primary keys, then the indexes of tuning.sql."""
    found = list(_schema()[1])
    tuning = _without_comments(_sql_file("tuning.sql"))
    for match in _CREATE_INDEX.finditer(tuning):
        statement = " ".join(match[0].split())
        predicate = " ".join(match[5].split()) if match[5] else None
        found.append(
            SampleIndex(
                match[1], match[2], match[3] or "btree", _keys(match[4]), predicate, statement
            )
        )
    if len(found) - len(_schema()[1]) != tuning.count("CREATE INDEX"):
        raise ValueError("tuning.sql holds an index this module cannot read")
    return tuple(found)


@functools.cache
def relations() -> dict[str, WarehouseRelation]:
    """Every relation the reports and the color tables read, by schema.table."""
    tables = _schema()[0]
    readers: dict[str, list[str]] = {}
    for report, names in REPORT_RELATIONS.items():
        for name in names:
            readers.setdefault(name, []).append(report)
    for name in COLOR_TABLES:
        readers.setdefault(name, []).append(COLOR_READER)
    return {
        name: WarehouseRelation(name, tables[name], tuple(who), NAMED_ONLY.get(name, ()))
        for name, who in readers.items()
    }


def relations_of(report: str) -> list[WarehouseRelation]:
    """The relations ``report`` reads, in the order of its query."""
    return [relations()[name] for name in REPORT_RELATIONS.get(report, ())]
