"""The digest of a window: new problems, persistent ones, the biggest movers and the
data's health, each line with its evidence and the report page that shows it.

    digest = kept_digest(db, start, end, store)    # computed once per data version
    digest.new, digest.persistent, digest.movers, digest.health

A digest is plain data (``as_json``/``from_json``), so that a result store keeps it as
it keeps a page, under the data version of the server that answered (see
store.result_cache): the time on it is the time that version was read.
"""

from __future__ import annotations

import dataclasses
import datetime as dt
import urllib.parse
from typing import Any

from ..request.request import naming_columns, report_named
from ..store.result_cache import read_data_version
from ..store.result_store import held_frame, version_held
from . import sources

__all__ = [
    "Digest",
    "DigestLine",
    "build_digest",
    "digest_window",
    "disk_kept_digest",
    "kept_digest",
    "page_link",
]

#: What the result stores keep a digest under, beside its window.
_KEY = "digest/2"


@dataclasses.dataclass(frozen=True)
class DigestLine:
    """One line of the digest: what it names, its evidence and the page that shows it."""

    section: str
    report: str
    key: str
    #: The grain (a finding's roll-up or the report's rows), the ratio and its band.
    grain: str = ""
    ratio: str = ""
    band: str | None = None
    status: str = ""
    since: str | None = None
    value: float | None = None
    lower: float | None = None
    upper: float | None = None
    then: float | None = None
    orders: int | None = None
    impact_orders: float | None = None
    impact_value: float | None = None
    finer: tuple[str, ...] = ()
    #: A mover's "significant" or "not significant" (its change against noise).
    significance: str | None = None
    #: Its change against the window before split across one more dimension:
    #: "MN700000 -50.7 pts: rate -50.5 (visa -23.5, master -20.7, …), mix -0.2".
    explanation: str = ""
    #: A health line's own sentence.
    detail: str = ""
    link: str = ""


@dataclasses.dataclass(frozen=True)
class Digest:
    start: dt.date
    end: dt.date
    #: When the data version it was computed from was read (UTC), and that version.
    computed_at: dt.datetime
    position: str
    new: tuple[DigestLine, ...] = ()
    persistent: tuple[DigestLine, ...] = ()
    movers: tuple[DigestLine, ...] = ()
    health: tuple[DigestLine, ...] = ()

    def sections(self) -> list[tuple[str, tuple[DigestLine, ...]]]:
        return [
            ("New problems", self.new),
            ("Persistent problems", self.persistent),
            ("Biggest movers", self.movers),
            ("Data health", self.health),
        ]

    def as_json(self) -> dict[str, Any]:
        return {
            "start": self.start.isoformat(),
            "end": self.end.isoformat(),
            "computed_at": self.computed_at.isoformat(),
            "data_version": self.position,
            **{
                name: [dataclasses.asdict(line) for line in lines]
                for name, lines in (
                    ("new", self.new),
                    ("persistent", self.persistent),
                    ("movers", self.movers),
                    ("health", self.health),
                )
            },
        }

    @classmethod
    def from_json(cls, data: dict[str, Any]) -> Digest:
        def lines(name: str) -> tuple[DigestLine, ...]:
            return tuple(
                DigestLine(**{**item, "finer": tuple(item["finer"])}) for item in data[name]
            )

        return cls(
            dt.date.fromisoformat(data["start"]),
            dt.date.fromisoformat(data["end"]),
            dt.datetime.fromisoformat(data["computed_at"]),
            data["data_version"],
            lines("new"),
            lines("persistent"),
            lines("movers"),
            lines("health"),
        )


def digest_window(today: dt.date | None = None) -> tuple[dt.date, dt.date]:
    """The last 7 whole days before ``today``."""
    today = today or dt.date.today()
    return today - dt.timedelta(days=7), today - dt.timedelta(days=1)


def page_link(
    report: str,
    start: dt.date,
    end: dt.date,
    *,
    rollup: tuple[str, ...] = (),
    compare: bool = True,
    explain: str = "",
) -> str:
    """The report page showing a line: its window, roll-up, comparison and the
    dimension its change is explained by (a compared page only)."""
    query = {"start": start.isoformat(), "end": end.isoformat()}
    if rollup:
        query["rollup"] = ",".join(rollup)
    if compare:
        query["compare"] = "previous"
        if explain:
            query["explain"] = explain
    return f"/report/{report}?{urllib.parse.urlencode(query)}"


def _rollup(report: str, grain: tuple[str, ...]) -> tuple[str, ...]:
    """The roll-up that shows a line's rows: none where they are the report's own."""
    own = tuple(naming_columns(report_named(report), ()))
    return () if grain == own else grain


def _finding_line(section: str, found: sources.Item, start: dt.date, end: dt.date) -> DigestLine:
    since = found.since
    explain = sources.EXPLAIN.get(found.report, "") if found.explanation else ""
    return DigestLine(
        section,
        found.report,
        found.key,
        grain=",".join(found.grain),
        ratio=found.ratio,
        band=found.band,
        status=found.status,
        since=since.isoformat() if since else None,
        value=found.value,
        lower=found.lower,
        upper=found.upper,
        then=found.then,
        orders=found.orders,
        impact_orders=found.impact_orders,
        impact_value=found.impact_value,
        finer=found.finer,
        significance=found.significance,
        explanation=found.explanation,
        link=page_link(
            found.report, start, end, rollup=_rollup(found.report, found.grain), explain=explain
        ),
    )


def build_digest(
    db: Any,
    start: dt.date,
    end: dt.date,
    computed_at: dt.datetime | None = None,
    position: str = "",
) -> Digest:
    """The digest of the window from ``start`` to ``end`` on ``db`` (anything with
    ``engine``)."""
    per_order = sources.average_order_value(db, start, end)
    found = sources.problems(db, start, end, per_order=per_order)
    moved = sources.movers(db, start, end, per_order=per_order)
    found, moved = _split(sources.explained(db, start, end, [*found, *moved]), len(found))
    unhealthy = sources.health(db, start, end)
    new = [_finding_line("new", f, start, end) for f in found if f.status == "new"]
    kept = [_finding_line("persistent", f, start, end) for f in found if f.status != "new"]
    movers = [_finding_line("movers", f, start, end) for f in moved]
    health = [
        DigestLine(
            "health",
            line.report,
            line.key,
            grain=line.kind,
            orders=line.orders,
            detail=line.detail,
            link=page_link(line.report, start, end, rollup=("mid_number",), compare=False)
            if line.report == "approval"
            else page_link(line.report, start, end, compare=False),
        )
        for line in unhealthy
    ]
    return Digest(
        start,
        end,
        computed_at or dt.datetime.now(dt.timezone.utc),
        position,
        tuple(new),
        tuple(kept),
        tuple(movers),
        tuple(health),
    )


def _split(items: list[sources.Item], at: int) -> tuple[list[sources.Item], list[sources.Item]]:
    return items[:at], items[at:]


def _version(db: Any) -> Any:
    """The data version of ``db``'s server, read on a connection of its own."""
    raw = db.engine.raw_connection()
    try:
        connection = raw.driver_connection
        autocommit = connection.autocommit
        connection.autocommit = True  # outside any transaction, as the stores read it
        try:
            return read_data_version(connection)
        finally:
            connection.autocommit = autocommit
    finally:
        raw.close()


def kept_digest(db: Any, start: dt.date, end: dt.date, store: Any = None) -> Digest:
    """The digest of the window, from ``store`` (a ResultCache) while the data version
    it was computed at holds, else computed (and kept when nothing was written
    meanwhile)."""
    version = _version(db)
    key = (_KEY, start.isoformat(), end.isoformat())
    if store is not None:
        found = store.kept(version, key)
        if found is not None:
            kept: Digest = found.value
            return kept
    digest = build_digest(db, start, end, dt.datetime.now(dt.timezone.utc), version.position)
    if store is not None:
        held = version_held(version, lambda: _version(db), None)
        if held is not None:
            store.keep(held, key, digest, 64 * 1024, digest.computed_at)
    return digest


def disk_kept_digest(db: Any, start: dt.date, end: dt.date, disk: Any) -> Digest:
    """The digest of the window through the command's disk store (see store.disk_cache),
    kept there as plain data beside an empty frame."""
    import pandas as pd

    def compute() -> tuple[Any, dict[str, Any]]:
        version = _version(db)
        digest = build_digest(db, start, end, dt.datetime.now(dt.timezone.utc), version.position)
        return pd.DataFrame(), digest.as_json()

    raw = db.engine.raw_connection()
    try:
        key = (_KEY, start.isoformat(), end.isoformat())
        _, data = held_frame(disk, raw.driver_connection, key, compute)
    finally:
        raw.close()
    return Digest.from_json(data)
