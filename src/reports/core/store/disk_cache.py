"""Results kept in a directory, for runs that ask for the same reports again.

A result is kept under the data version of the server that answered (see result_cache)
and every query text it took, and reused only while that version is unchanged. The
version is read on the connection the query runs on, just before it; the result is
written only when no write was in progress then and the position is the same after.

A file holds one data frame in Arrow's IPC format: columns of numbers and times as
Arrow keeps them, object columns as tagged texts read back into the same Python values
(Decimal, date, None, ...). Never pickle: a directory may be shared, and unpickling runs
code. The folder is read as untrusted input (see cache_folder): a file is parsed only
once its keyed digest shows this user wrote it for this key, at most ``max_age`` seconds
ago; anything else is a miss. Files are written whole (a temporary file renamed over),
and after each write the least recently used ones go until the directory holds at most
the bound; only this module's files are ever removed.

``max_age`` bounds what the data version cannot see: views and functions that read the
clock, unlogged and temporary tables, foreign tables' remote data.
"""

from __future__ import annotations

import io
import json
import os
import time
import types
from collections.abc import Callable, Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Any, TypeVar

from .cache_folder import PART, SUFFIX, CacheDirError, CacheFolder
from .cache_key import request_texts, result_key
from .frame_file import read_frame, write_frame
from .result_cache import DataVersion, read_data_version

if TYPE_CHECKING:
    import pandas as pd
    import sqlalchemy

    from ..request.report_call import Database
    from ..request.request import CheckedRequest

__all__ = [
    "DEFAULT_CACHE_MAX_AGE",
    "DEFAULT_CACHE_MB",
    "SUFFIX",
    "CacheDirError",
    "DiskCache",
    "cached_capped",
    "cached_run",
    "request_key",
]

DEFAULT_CACHE_MB = 256
#: Seconds a kept result is reused at most unless --cache-max-age says otherwise.
DEFAULT_CACHE_MAX_AGE = 900
_FORMAT = 2
#: A temporary file this old was left by a run that was killed while writing it.
_STALE_PART_SECONDS = 3600


class DiskCache:
    """Frames by data version and key in ``directory`` (created if missing), at most
    ``max_bytes`` of files, each reused for at most ``max_age`` seconds."""

    def __init__(
        self,
        directory: str | os.PathLike[str],
        max_bytes: int,
        max_age: float = DEFAULT_CACHE_MAX_AGE,
    ):
        if max_bytes <= 0:
            raise ValueError(f"a cache needs a positive size, not {max_bytes}")
        if not max_age > 0:
            raise ValueError(f"a cache needs a positive maximum age, not {max_age}")
        self.directory = Path(directory)
        self.max_bytes = max_bytes
        self.max_age = max_age
        self._folder = CacheFolder(directory, max_bytes)

    def held(
        self,
        dbapi_connection: Any,
        key: str | tuple[str, ...],
        compute: Callable[[], tuple[pd.DataFrame, Any]],
        texts: Sequence[str] = (),
    ) -> tuple[pd.DataFrame, Any]:
        """``compute()``'s (frame, extra) for ``key``, from the directory while the data
        version read on ``dbapi_connection`` is the one it was kept at; ``extra`` is
        plain data (JSON). A result computed here is kept when the version held still.
        Where the warehouse counts writes, the version is that of the relations
        ``texts`` (the texts ``compute`` runs) read."""
        before = _version(dbapi_connection)
        reads = None
        if before.counters is not None and texts:
            from ...database.data_versions import relations_read

            reads = _outside_transaction(dbapi_connection, relations_read, texts)
        stamp = before.stamp(reads)
        # As the file's JSON gives it back, to be compared with it.
        identity = {"scope": before.scope, "position": stamp, "key": key}
        identity = json.loads(json.dumps(identity, default=str))
        entry = json.dumps({"format": _FORMAT, **identity}, sort_keys=True).encode()
        found = self._read(entry, identity)
        if found is not None:
            return found
        frame, extra = compute()
        settled = before.settled or stamp[0] == "relations"
        if settled and before.holds(_version(dbapi_connection), reads):
            self._write(entry, identity, frame, extra)
        return frame, extra

    def _read(self, entry: bytes, identity: dict[str, Any]) -> tuple[pd.DataFrame, Any] | None:
        try:
            payload = self._folder.read(entry, self.max_age)
        except OSError:
            return None
        if payload is None:
            return None
        try:  # bytes this user wrote for this key: only another version reads them amiss
            frame, meta = read_frame(payload)
            if meta.get("format") != _FORMAT or meta.get("identity") != identity:
                raise ValueError("written for another key")
            return frame, meta["extra"]
        except Exception:  # written by another version of this package
            self._folder.remove(self._folder.name(entry))
            return None

    def _write(
        self, entry: bytes, identity: dict[str, Any], frame: pd.DataFrame, extra: object
    ) -> None:
        import pyarrow as pa

        meta = {"format": _FORMAT, "identity": identity, "extra": extra}
        try:
            sink = io.BytesIO()
            write_frame(sink, frame, meta)
            if self._folder.write(entry, sink.getvalue()):
                self._trim()
        # Not kept: a value the file does not read back exactly (Unkeepable, a
        # ValueError), or a full disk. The run goes on with its result.
        except (ValueError, TypeError, pa.ArrowException, OSError):
            return

    def _trim(self) -> None:
        """Remove this user's files of this cache, least recently used first, until they
        fit."""
        now = time.time()
        for name, found in self._folder.entries(PART):
            if now - found.st_mtime > _STALE_PART_SECONDS:
                self._folder.remove(name)
        files = [(f.st_mtime, f.st_size, name) for name, f in self._folder.entries(SUFFIX)]
        total = sum(size for _, size, _ in files)
        for _, size, name in sorted(files):
            if total <= self.max_bytes:
                break
            self._folder.remove(name)
            total -= size


def _version(dbapi_connection: Any) -> DataVersion:
    """The data version, read outside any transaction of the connection."""
    return _outside_transaction(dbapi_connection, read_data_version)


_Read = TypeVar("_Read")


def _outside_transaction(dbapi_connection: Any, read: Callable[..., _Read], *args: Any) -> _Read:
    autocommit = dbapi_connection.autocommit
    dbapi_connection.autocommit = True
    try:
        return read(dbapi_connection, *args)
    finally:
        dbapi_connection.autocommit = autocommit


def request_key(checked: CheckedRequest, how: str) -> str:
    """What a result of ``checked`` read as ``how`` is kept under (see cache_key)."""
    return result_key(checked, how)


def cached_capped(
    cache: DiskCache | None,
    checked: CheckedRequest,
    connection: sqlalchemy.Connection,
    cap: int,
    instead: str,
) -> tuple[pd.DataFrame, int]:
    """``capped_result`` of the rows ``checked`` reads (``checked.as_read()``: shaped
    after, by the caller) on ``connection``, through ``cache``: one kept result serves
    every shaping of the same rows."""
    from ..request.result_chunks import capped_result

    checked = checked.as_read()

    if cache is None:
        return capped_result(checked, connection, cap, instead)

    def compute() -> tuple[pd.DataFrame, dict[str, int]]:
        frame, labels = capped_result(checked, connection, cap, instead)
        return frame, {"labels": labels}

    dbapi = connection.connection.dbapi_connection
    key = request_key(checked, f"capped at {cap}")
    frame, extra = cache.held(dbapi, key, compute, request_texts(checked))
    return frame, int(extra["labels"])


def cached_run(cache: DiskCache | None, checked: CheckedRequest, db: Database) -> pd.DataFrame:
    """``run_request`` of ``checked`` on ``db``, through ``cache``: on one connection,
    each statement on its own as the engine would run it."""
    from ..request.execution import run_request

    if cache is None:
        return run_request(checked, db)
    with db.engine.connect() as connection:
        connection = connection.execution_options(isolation_level="AUTOCOMMIT")
        bound = types.SimpleNamespace(engine=connection)
        dbapi = connection.connection.dbapi_connection
        frame, _ = cache.held(
            dbapi,
            request_key(checked, "whole"),
            lambda: (run_request(checked, bound), {}),
            request_texts(checked),
        )
    return frame
