"""One interface over the stores a result is kept in, and the one check of whether a
result read the data of one version.

Two stores keep results: the command's folder (disk_cache.DiskCache) and the web host's
memory (result_cache.ResultCache). Each keeps a frame, with plain data beside it, under
a key (cache_key.result_key) at a data version (result_cache.DataVersion), and hands it
back only at a version whose stamp, for the relations the result read, is the one it
was kept at. A front end is written against ``FrameStore``, not either class: the
command reads a result through ``held_frame``; a web page reads several, and keeps them
once the whole page is known to have read one version (web/result_memory).

Whether a result may be kept is decided in one place, ``version_held``: the version
read before its queries may be kept under (``DataVersion.keepable``: always under the
relations' counters, under the WAL position only when no write was in progress), and
the version read after them is the same for what the result read (``DataVersion.holds``).

Single-flight (identical computations at once wait for the first, then take what it
kept) lives where identical computations meet: in the web host, whose page cache
(web/page_cache, ``_Flight``) holds identical page requests behind the first, and
reads a page's whole results inside that flight, and whose morning page computes its
digest under a lock. ``held_frame`` has none: a command process computes one result at
a time, and two commands asked the same at once are two processes, which each compute
and write a whole file (renamed over the other's).
"""

from __future__ import annotations

import dataclasses
from collections.abc import Callable, Hashable, Sequence
from typing import TYPE_CHECKING, Any, Protocol, TypeVar

from .result_cache import DataVersion, read_data_version

if TYPE_CHECKING:
    import pandas as pd

__all__ = ["FrameStore", "held_frame", "read_version_outside", "version_held"]


class FrameStore(Protocol):
    """A store of frames by key and data version (the command's folder, the web host's
    memory). It does not hold identical computations behind the first: see above for
    where that is done."""

    def kept_frame(self, version: DataVersion, key: Hashable) -> tuple[pd.DataFrame, Any] | None:
        """The frame kept under ``key`` at ``version`` (``version.reads``: the relations
        the result read, where known), and the plain data kept beside it; None when
        there is none, or it was kept at another version. The frame is the caller's
        own: changing it changes nothing kept."""
        ...

    def keep_frame(
        self, version: DataVersion, key: Hashable, frame: pd.DataFrame, extra: Any
    ) -> bool:
        """Keep ``frame`` as it is now and ``extra`` (plain data, as JSON takes it)
        under ``key`` at ``version``, which version_held gave; whether it was kept (a
        store may refuse a result larger than its bound, or one it cannot read back
        exactly)."""
        ...


def version_held(
    before: DataVersion,
    read_after: Callable[[], DataVersion],
    reads: frozenset[int] | None,
) -> DataVersion | None:
    """``before`` with ``reads``, where a result that read the relations ``reads``
    (None: not known, or writes are not counted) between ``before`` and the version
    ``read_after()`` reads once it is computed read the data of ``before``; else None
    (``read_after`` is not called where ``before`` may not be kept under)."""
    if not before.keepable(reads):
        return None
    if not before.holds(read_after(), reads):
        return None
    return dataclasses.replace(before, reads=reads)


_Read = TypeVar("_Read")


def _outside_transaction(dbapi_connection: Any, read: Callable[..., _Read], *args: Any) -> _Read:
    autocommit = dbapi_connection.autocommit
    dbapi_connection.autocommit = True
    try:
        return read(dbapi_connection, *args)
    finally:
        dbapi_connection.autocommit = autocommit


def read_version_outside(dbapi_connection: Any) -> DataVersion:
    """The data version, read outside any transaction of the connection."""
    return _outside_transaction(dbapi_connection, read_data_version)


def held_frame(
    store: FrameStore,
    dbapi_connection: Any,
    key: Hashable,
    compute: Callable[[], tuple[pd.DataFrame, Any]],
    texts: Sequence[str] = (),
) -> tuple[pd.DataFrame, Any]:
    """``compute()``'s (frame, extra) for ``key``, from ``store`` while the data version
    read on ``dbapi_connection`` is the one it was kept at; ``extra`` is plain data. A
    result computed here is kept when the version held still (version_held). Where the
    warehouse counts writes, the version is that of the relations ``texts`` (the texts
    ``compute`` runs) read."""
    before = read_version_outside(dbapi_connection)
    reads = None
    if before.counters is not None and texts:
        from ...database.data_versions import relations_read

        reads = _outside_transaction(dbapi_connection, relations_read, texts)
    found = store.kept_frame(dataclasses.replace(before, reads=reads), key)
    if found is not None:
        return found
    frame, extra = compute()
    held = version_held(before, lambda: read_version_outside(dbapi_connection), reads)
    if held is not None:
        store.keep_frame(held, key, frame, extra)
    return frame, extra
