"""Results kept while the data they were computed from is unchanged.

A result is kept under its query text(s) and the data version of the server that
answered: its WAL position (``pg_current_wal_insert_lsn()`` on a primary,
``pg_last_wal_replay_lsn()`` on a standby), read before the query. Every committed
change moves that position, so a result is reused only while nothing has been written
since it was computed: no reader ever gets numbers older than the database holds. (The
insert position, not the written one: with asynchronous commit a commit is visible
before its WAL is written.)

The position is read in a statement of its own just before the query, together with
whether any transaction on the server holds a transaction id. A commit's WAL record is
written a moment before the commit becomes visible; a result read in that moment would
miss it under a position that already counts it. So a result is kept only when no write
was in progress as the position was read, and the position is the same once the query
has run; otherwise it is handed to those who asked for it and not kept.

A result is kept apart per scope: the server, the database and everything the session
itself set that may change which rows a query sees or how it computes them (its roles,
search_path and TimeZone, every setting whose source is the client or the session, and
the custom settings the connection's options name, such as ``-c app.crm=2`` read by a
row-level policy). Two sessions that differ in any of them never share a result.

What the position does not see: unlogged and temporary tables (their changes write no
WAL), foreign tables, and views or functions that read the clock (``now()``,
``current_date``). So a store may also be given a ``max_age``: a result is reused for
at most that many seconds after it was kept, whatever the position says. It sees more
than it needs: a change to any database of the server, or a checkpoint, starts the
results afresh.

Where the warehouse counts the writes to each relation the reports read (``reports
cache install``, see reports.database.data_versions), a result whose relations are all
counted is kept under their counters instead of the position: it is reused until one
of the relations it read is written, however else the position moves. The counters
move in the writing transaction, so they need no settling.

The store is bounded in bytes (least recently used first out); a result larger than
the bound is not kept.
"""

from __future__ import annotations

import collections
import dataclasses
import datetime as dt
import functools
import json
import re
import threading
import time
from collections.abc import Callable, Hashable, Iterable
from typing import TYPE_CHECKING, Any, TypeAlias, cast

if TYPE_CHECKING:
    import pandas as pd

__all__ = [
    "DEFAULT_CACHE_BYTES",
    "DataVersion",
    "Kept",
    "ResultCache",
    "custom_option_names",
    "frame_bytes",
    "own_copy",
    "read_data_version",
    "texts_key",
]

#: Bytes of results a process keeps unless told otherwise.
DEFAULT_CACHE_BYTES = 128 * 1024 * 1024

# Where the answering server's data stands, and who it answers as: the same texts on
# another database, role, search_path or time zone, or under another setting a row-level
# policy reads, give other rows. Custom settings (``app.crm``) are not in pg_settings:
# the names the connection's options set are read one by one (the parameter, a text[]).
# The transaction's own state (read only, isolation), shown with the source "session"
# inside a transaction, is no setting of the session's.
_VERSION = """\
SELECT CASE WHEN pg_is_in_recovery() THEN pg_last_wal_replay_lsn()
            ELSE pg_current_wal_insert_lsn() END::text,
       pg_is_in_recovery()
         OR NOT EXISTS (SELECT 1 FROM pg_stat_activity
                        WHERE backend_xid IS NOT NULL AND pid <> pg_backend_pid())
            AND NOT EXISTS (SELECT 1 FROM pg_prepared_xacts),
       inet_server_addr()::text, inet_server_port(), current_database(), current_user,
       current_setting('search_path'), session_user, current_setting('role'),
       current_setting('TimeZone'),
       (SELECT array_agg(name || '=' || setting ORDER BY name) FROM pg_settings
        WHERE source IN ('client', 'session')
          AND name NOT IN ('transaction_isolation', 'transaction_read_only',
                           'transaction_deferrable')),
       (SELECT array_agg(current_setting(name, true) ORDER BY n)
        FROM unnest(%s::text[]) WITH ORDINALITY AS given(name, n)),
       to_regclass('reports_cache.relation_versions') IS NOT NULL"""

# Where writes are counted: each counted relation's counter, and the layout of the
# database: its partitions (a partition attached or detached changes what a read reads)
# and how many relations it has (a color table made since, a table dropped).
_COUNTERS = """SELECT coalesce(array_agg(relid::bigint ORDER BY relid), '{}'),
       coalesce(array_agg(version ORDER BY relid), '{}'),
       (SELECT md5(coalesce(string_agg(inhrelid::text || '<' || inhparent::text, ','
                                       ORDER BY inhrelid), ''))
        FROM pg_inherits)
         || ':' || (SELECT count(*) FROM pg_class
                    WHERE relkind IN ('r', 'p', 'v', 'm', 'f') AND relpersistence <> 't')
FROM reports_cache.relation_versions"""

# A setting given in libpq's options: ``-c name=value``, ``-cname=value`` or
# ``--name=value``; only dotted (custom) names, the others are in pg_settings.
_OPTION_NAME = re.compile(r"(?:^|\s)(?:-c\s*|--)([A-Za-z_][\w$]*(?:\.[A-Za-z_][\w$]*)+)=")


# A timestamp taken as a date: the continuity report compares with the time it was
# built at, cast to a date, which keys its result by the day rather than the microsecond.
_TIMESTAMP_AS_DATE = re.compile(r"'(\d{4}-\d\d-\d\d) \d\d:\d\d:\d\d(?:\.\d+)?'::date\b")


def texts_key(texts: Iterable[str]) -> tuple[str, ...]:
    """The key of query ``texts``: texts that give the same rows on the same data have
    the same key."""
    return tuple(_TIMESTAMP_AS_DATE.sub(r"'\1'::date", text) for text in texts)


@dataclasses.dataclass(frozen=True)
class DataVersion:
    """The data version of the server at the other end of a connection."""

    #: The server, database and what the session set (roles, search_path, TimeZone,
    #: client and session settings, custom settings of its options): results of one
    #: scope share versions.
    scope: tuple[object, ...]
    #: The WAL position: unchanged while no change has been written.
    position: str
    #: No write was in progress when the position was read (always so on a standby).
    settled: bool
    #: (relation oid, counter) of each counted relation, or None where writes are not
    #: counted; with ``layout``, the partitions of the database as the counters were read.
    counters: tuple[tuple[int, int], ...] | None = None
    layout: str = ""
    #: The relations a result at this version read (oids), once known: a result kept
    #: at this version is kept under their counters.
    reads: frozenset[int] | None = None

    def stamp(self, reads: frozenset[int] | None) -> Stamp:
        """What a result that read ``reads`` is kept under: the counters of those
        relations where all are counted, else the WAL position."""
        counted = self._counted
        if reads is not None and counted is not None:
            if reads <= counted.keys():
                return ("relations", self.layout, tuple((r, counted[r]) for r in sorted(reads)))
        return ("position", self.position)

    @functools.cached_property
    def _counted(self) -> dict[int, int] | None:
        # Made once per version: every lookup of a kept result stamps with it.
        return None if self.counters is None else dict(self.counters)

    def keepable(self, reads: frozenset[int] | None) -> bool:
        """Whether a result that read ``reads`` may be kept at this version: under the
        relations' counters always (they move in the writing transaction), under the WAL
        position only when no write was in progress as it was read."""
        return self.settled or self.stamp(reads)[0] == "relations"

    def holds(self, after: DataVersion, reads: frozenset[int] | None) -> bool:
        """Whether a result that read ``reads`` between this version and ``after`` read
        data of this version."""
        return self.scope == after.scope and self.stamp(reads) == after.stamp(reads)


def read_data_version(dbapi_connection: Any) -> DataVersion:
    """The data version of the server at the other end of a DB-API connection (one
    statement; run it outside the query's transaction, just before it)."""
    info = getattr(dbapi_connection, "info", None)  # psycopg2: where libpq connected
    names = custom_option_names(getattr(info, "options", None) or "")
    cursor = dbapi_connection.cursor()
    try:
        cursor.execute(_VERSION, (names,))
        position, settled, ip, port, *rest, settings, custom, counted = cursor.fetchone()
        counters, layout = None, ""
        if counted:
            cursor.execute(_COUNTERS)
            relids, versions, layout = cursor.fetchone()
            counters = tuple(zip(map(int, relids), map(int, versions), strict=True))
    finally:
        cursor.close()
    where = (getattr(info, "host", None) or ip, getattr(info, "port", None) or port)
    session = (tuple(settings or ()), tuple(zip(names, custom or (), strict=True)))
    scope = (*where, *rest, *session)
    return DataVersion(scope, position, bool(settled), counters, layout)


def custom_option_names(options: str) -> list[str]:
    """The custom settings (dotted names) libpq's ``options`` text sets, sorted."""
    return sorted({found.group(1) for found in _OPTION_NAME.finditer(options)})


#: A kept result's place: the scope of its data version, then its key.
_FullKey: TypeAlias = "tuple[tuple[object, ...], Hashable]"
#: What a result is kept under (DataVersion.stamp): ("position", WAL position), or
#: ("relations", layout, ((oid, counter), ...)).
Stamp: TypeAlias = "tuple[object, ...]"


@dataclasses.dataclass(eq=False)
class Kept:
    """What was made of a result, when the result was computed, and the bytes it holds.
    Shared by every reader: never change ``value`` in place."""

    value: object
    computed_at: dt.datetime
    nbytes: int
    #: The store's clock when it was kept (see ResultCache's max_age).
    kept_at: float = 0.0
    #: What it was kept under (DataVersion.stamp) and the relations it read.
    stamp: Stamp = ()
    reads: frozenset[int] | None = None


def frame_bytes(frame: pd.DataFrame) -> int:
    """The memory a data frame holds, its texts included."""
    return int(frame.memory_usage(index=True, deep=True).sum())


def own_copy(frame: pd.DataFrame) -> pd.DataFrame:
    """A copy of ``frame`` that shares neither its rows nor its ``attrs`` with it."""
    copy = frame.copy()
    copy.attrs = dict(frame.attrs)
    return copy


class ResultCache:
    """Results by key and data version, at most ``max_bytes`` of them, least recently
    used first out, each reused for at most ``max_age`` seconds after it was kept (None:
    while the data version holds) as ``clock`` counts them; safe to use from many
    threads."""

    def __init__(
        self,
        max_bytes: int = DEFAULT_CACHE_BYTES,
        max_age: float | None = None,
        clock: Callable[[], float] = time.monotonic,
    ):
        if max_bytes <= 0:
            raise ValueError(f"a result cache needs a positive size, not {max_bytes}")
        if max_age is not None and not max_age > 0:
            raise ValueError(f"a result cache needs a positive age, not {max_age}")
        self.max_bytes = max_bytes
        self.max_age = max_age
        self._clock = clock
        self._lock = threading.Lock()
        # Least recently used first out by a few lines of our own rather than a library's
        # byte-bounded LRU: a lookup also compares stamps and ages, a keep also drops a
        # scope's older positions, and every step needs this lock all the same.
        self._kept: collections.OrderedDict[_FullKey, Kept] = collections.OrderedDict()
        self._bytes = 0
        #: The position each scope's kept results were computed at.
        self._positions: dict[tuple[object, ...], str] = {}

    @property
    def kept_bytes(self) -> int:
        return self._bytes

    def kept(self, version: DataVersion, key: Hashable) -> Kept | None:
        """What is kept under ``key`` at ``version``, or None."""
        full_key = (version.scope, key)
        with self._lock:
            found = self._kept.get(full_key)
            if found is None:
                return None
            if found.stamp != version.stamp(found.reads):
                return None  # kept at another version (the next keep replaces it)
            if self.max_age is not None and self._clock() - found.kept_at > self.max_age:
                self._drop(full_key)  # what the version does not track may have moved
                return None
            self._kept.move_to_end(full_key)
            return found

    def keep(
        self,
        version: DataVersion,
        key: Hashable,
        value: object,
        nbytes: int,
        computed_at: dt.datetime,
    ) -> bool:
        """Keep ``value`` (``nbytes`` of memory) under ``key`` at ``version`` (with the
        relations it read, ``version.reads``), computed at ``computed_at``; whether it
        was kept (not when larger than the bound, or when kept under a WAL position read
        while a write was in progress)."""
        if not version.keepable(version.reads):
            return False
        stamp = version.stamp(version.reads)
        with self._lock:
            scope = version.scope
            if stamp[0] == "position" and self._positions.get(scope) != version.position:
                # The data moved on: what was kept for the scope under the position can
                # never be asked for again.
                for old in [
                    k
                    for k, v in self._kept.items()
                    if k[0] == scope and v.stamp[:1] == ("position",)
                ]:
                    self._drop(old)
                self._positions[scope] = version.position
            if nbytes > self.max_bytes:
                return False
            full_key = (scope, key)
            if full_key in self._kept:
                self._drop(full_key)
            self._kept[full_key] = Kept(
                value, computed_at, nbytes, self._clock(), stamp, version.reads
            )
            self._bytes += nbytes
            while self._bytes > self.max_bytes:
                self._drop(next(iter(self._kept)))
            return full_key in self._kept

    def kept_frame(self, version: DataVersion, key: Hashable) -> tuple[pd.DataFrame, Any] | None:
        """The frame kept under ``key`` at ``version``, as a copy of its own (no reader
        changes another's rows), with the plain data kept beside it; or None."""
        kept = self.kept(version, key)
        if kept is None:
            return None
        frame, extra = cast("tuple[pd.DataFrame, Any]", kept.value)  # kept by keep_frame
        return own_copy(frame), extra

    def keep_frame(
        self, version: DataVersion, key: Hashable, frame: pd.DataFrame, extra: Any
    ) -> bool:
        """Keep a copy of ``frame`` as it is now, and ``extra`` (plain data), under ``key``
        at ``version`` (see keep); whether it was kept."""
        copy = own_copy(frame)
        nbytes = frame_bytes(copy) + len(json.dumps(extra, default=str))
        return self.keep(version, key, (copy, extra), nbytes, dt.datetime.now(dt.timezone.utc))

    def _drop(self, key: _FullKey) -> None:
        self._bytes -= self._kept.pop(key).nbytes
