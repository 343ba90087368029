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

What the position does not see: unlogged and temporary tables (their changes write no
WAL). It sees more than it needs: a change to any database of the server, or a
checkpoint, starts the results afresh.

The store is bounded in bytes (least recently used first out); a result larger than
the bound is not kept. Identical requests that arrive while the first one runs wait
for it instead of running again (one query per text and data version).
"""

from __future__ import annotations

import collections
import concurrent.futures
import dataclasses
import datetime as dt
import re
import threading
from collections.abc import Callable, Hashable

__all__ = [
    "DEFAULT_CACHE_BYTES",
    "DataVersion",
    "KeptResult",
    "ResultCache",
    "frame_bytes",
    "read_data_version",
    "texts_key",
]

#: Bytes of results a process keeps unless told otherwise.
DEFAULT_CACHE_BYTES = 128 * 1024 * 1024

# Where the answering server's data stands, and who it answers as: the same texts on
# another database, role or search_path read other tables.
_VERSION = """\
SELECT CASE WHEN pg_is_in_recovery() THEN pg_last_wal_replay_lsn()
            ELSE pg_current_wal_insert_lsn() END::text,
       pg_is_in_recovery()
         OR NOT EXISTS (SELECT 1 FROM pg_stat_activity
                        WHERE backend_xid IS NOT NULL AND pid <> pg_backend_pid())
            AND NOT EXISTS (SELECT 1 FROM pg_prepared_xacts),
       inet_server_addr()::text, inet_server_port(), current_database(), current_user,
       current_setting('search_path')"""


# A timestamp taken as a date: the continuity report compares with the time it was
# built at, cast to a date, which keys its result by the day rather than the microsecond.
_TIMESTAMP_AS_DATE = re.compile(r"'(\d{4}-\d\d-\d\d) \d\d:\d\d:\d\d(?:\.\d+)?'::date\b")


def texts_key(texts) -> tuple[str, ...]:
    """The key of query ``texts``: texts that give the same rows on the same data have
    the same key."""
    return tuple(_TIMESTAMP_AS_DATE.sub(r"'\1'::date", text) for text in texts)


@dataclasses.dataclass(frozen=True)
class DataVersion:
    """The data version of the server at the other end of a connection."""

    #: The server, database, role and search_path: results of one scope share versions.
    scope: tuple
    #: The WAL position: unchanged while no change has been written.
    position: str
    #: No write was in progress when the position was read (always so on a standby).
    settled: bool


def read_data_version(dbapi_connection) -> DataVersion:
    """The data version of the server at the other end of a DB-API connection (one
    statement; run it outside the query's transaction, just before it)."""
    info = getattr(dbapi_connection, "info", None)  # psycopg2: where libpq connected
    cursor = dbapi_connection.cursor()
    try:
        cursor.execute(_VERSION)
        position, settled, ip, port, *rest = cursor.fetchone()
    finally:
        cursor.close()
    where = (getattr(info, "host", None) or ip, getattr(info, "port", None) or port)
    return DataVersion((*where, *rest), position, bool(settled))


@dataclasses.dataclass(eq=False)
class KeptResult:
    """A result and when it was computed. ``frame`` is None for a result too large to
    keep (its readers read it themselves); it is shared: never change it in place."""

    frame: object
    computed_at: dt.datetime
    #: Bytes of the frame and of what is made of it (see ResultCache.made_of).
    nbytes: int
    #: What readers made of the frame, by name (a page's table, ...).
    made: dict = dataclasses.field(default_factory=dict)


def frame_bytes(frame) -> int:
    """The memory a data frame holds, its texts included."""
    return int(frame.memory_usage(index=True, deep=True).sum())


class ResultCache:
    """Results by query texts and data version, at most ``max_bytes`` of them; safe to
    use from many threads."""

    def __init__(self, max_bytes: int = DEFAULT_CACHE_BYTES):
        if max_bytes <= 0:
            raise ValueError(f"a result cache needs a positive size, not {max_bytes}")
        self.max_bytes = max_bytes
        self._lock = threading.Lock()
        self._kept: collections.OrderedDict[Hashable, KeptResult] = collections.OrderedDict()
        self._bytes = 0
        self._running: dict[Hashable, concurrent.futures.Future] = {}
        #: The position each scope's kept results were computed at.
        self._positions: dict[tuple, str] = {}
        #: Queries run through this cache (not those answered by a kept result).
        self.computed = 0

    @property
    def kept_bytes(self) -> int:
        return self._bytes

    def kept(self, version: DataVersion, texts: tuple[str, ...]) -> KeptResult | None:
        """The result kept for ``texts`` at ``version``, or None; runs nothing."""
        with self._lock:
            return self._hit((version.scope, version.position, texts))

    def result(
        self,
        version: Callable[[], DataVersion],
        texts: tuple[str, ...],
        compute: Callable[[], object],
        check_cancelled: Callable[[], None],
    ) -> tuple[KeptResult, bool]:
        """The result of ``texts``: the one kept at the data version ``version()``
        reads, the one being computed for it (waited for, calling ``check_cancelled``
        now and then, which raises to stop waiting), or ``compute()``'s (a data frame,
        or None when it is too large to keep), kept when the version held still; and
        whether it is a result kept from an earlier request."""
        while True:
            before = version()
            key = (before.scope, before.position, tuple(texts))
            with self._lock:
                found = self._hit(key)
                if found is not None:
                    return found, True
                running = self._running.get(key)
                if running is None:
                    running = self._running[key] = concurrent.futures.Future()
                    leading = True
                else:
                    leading = False
            if leading:
                return self._lead(key, running, before, version, compute), False
            try:
                return _waited(running, check_cancelled), False
            except _LeaderFailed:
                continue  # its reader left, or its query failed: run it anew

    def made_of(self, kept: KeptResult, name: Hashable, make: Callable, size: Callable):
        """What ``make()`` makes of ``kept``'s frame (deterministically: the same for
        the same ``name``), made once and kept with it, its ``size(made)`` bytes counted
        against the bound."""
        with self._lock:
            if name in kept.made:
                return kept.made[name]
        made = make()
        nbytes = size(made)
        with self._lock:
            if name not in kept.made and any(k is kept for k in self._kept.values()):
                kept.made[name] = made
                kept.nbytes += nbytes
                self._bytes += nbytes
                self._shrink()
        return made

    def _hit(self, key) -> KeptResult | None:
        found = self._kept.get(key)
        if found is not None:
            self._kept.move_to_end(key)
        return found

    def _lead(self, key, running, before: DataVersion, version, compute) -> KeptResult:
        try:
            frame = compute()
            computed = KeptResult(
                frame,
                dt.datetime.now(dt.timezone.utc),
                0 if frame is None else frame_bytes(frame),
            )
            after = version() if before.settled else None
        except BaseException as exc:
            with self._lock:
                del self._running[key]
            running.set_exception(_LeaderFailed(exc))
            raise
        with self._lock:
            del self._running[key]
            self.computed += 1
            if after is not None and after.position == before.position:
                self._keep(key, computed)
        running.set_result(computed)
        return computed

    def _keep(self, key, computed: KeptResult) -> None:
        scope, position, _ = key
        if self._positions.get(scope) != position:
            # The data moved on: what was kept for the scope can never be asked for again.
            for old in [k for k in self._kept if k[0] == scope]:
                self._drop(old)
            self._positions[scope] = position
        if computed.nbytes > self.max_bytes:
            return
        if key in self._kept:
            self._drop(key)
        self._kept[key] = computed
        self._bytes += computed.nbytes
        self._shrink()

    def _shrink(self) -> None:
        while self._bytes > self.max_bytes:
            self._drop(next(iter(self._kept)))

    def _drop(self, key) -> None:
        self._bytes -= self._kept.pop(key).nbytes


class _LeaderFailed(Exception):
    """The request computing a result failed; those waiting for it run it themselves."""


def _waited(running: concurrent.futures.Future, check_cancelled) -> KeptResult:
    while True:
        try:
            return running.result(timeout=0.1)
        except concurrent.futures.TimeoutError:
            check_cancelled()
