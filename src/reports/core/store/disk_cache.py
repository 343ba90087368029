"""Results kept in a directory, for runs that ask for the same reports again.

A result is kept under the data version of the server that answered (see result_cache)
and every query text it took, and reused only while that version is unchanged. The
version is read on the connection the query runs on, just before it; the result is
written only when it held still (see result_store: held_frame, version_held).

A file holds one data frame in Arrow's IPC format: columns of numbers and times as
Arrow keeps them, object columns as tagged texts read back into the same Python values
(Decimal, date, None, ...). Never pickle: a directory may be shared, and unpickling runs
code (so no general disk cache library either: theirs keep pickles). The folder is read
as untrusted input (see cache_folder): a file is parsed only once its keyed digest
shows this user wrote it for this key, at most ``max_age`` seconds ago; anything else is
a miss. Files are written whole (a temporary file renamed over), and after each write
the least recently used ones go until the directory holds at most the bound; only this
module's files are ever removed.

``max_age`` bounds what the data version cannot see: views and functions that read the
clock, unlogged and temporary tables, foreign tables' remote data.
"""

from __future__ import annotations

import io
import json
import os
import time
import types
from collections.abc import Hashable
from pathlib import Path
from typing import TYPE_CHECKING, Any

from .cache_folder import PART, SUFFIX, CacheDirError, CacheFolder
from .cache_key import request_texts, result_key
from .frame_file import read_frame, write_frame
from .result_cache import DataVersion
from .result_store import FrameStore, held_frame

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

    def kept_frame(self, version: DataVersion, key: Hashable) -> tuple[pd.DataFrame, Any] | None:
        """The frame kept under ``key`` (plain data: JSON) at ``version`` (its stamp for
        ``version.reads``) and the plain data beside it, read from its file; or None."""
        entry, identity = _entry(version, key)
        return self._read(entry, identity)

    def keep_frame(
        self, version: DataVersion, key: Hashable, frame: pd.DataFrame, extra: Any
    ) -> bool:
        """Write ``frame`` and ``extra`` (plain data: JSON) under ``key`` at ``version``
        (with the relations it read, ``version.reads``); whether the file was written."""
        if not version.keepable(version.reads):
            return False
        entry, identity = _entry(version, key)
        return self._write(entry, identity, frame, extra)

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
    ) -> bool:
        import pyarrow as pa

        meta = {"format": _FORMAT, "identity": identity, "extra": extra}
        try:
            sink = io.BytesIO()
            write_frame(sink, frame, meta)
            written = self._folder.write(entry, sink.getvalue())
            if written:
                self._trim()
        # Not kept: a value the file does not read back exactly (Unkeepable, a
        # ValueError), or a full disk. The run goes on with its result.
        except (ValueError, TypeError, pa.ArrowException, OSError):
            return False
        return written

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


def _entry(version: DataVersion, key: Hashable) -> tuple[bytes, dict[str, Any]]:
    """What a result is kept under at ``version``: the file's entry, and its identity as
    the file's JSON gives it back, to be compared with it."""
    identity = {"scope": version.scope, "position": version.stamp(version.reads), "key": key}
    identity = json.loads(json.dumps(identity, default=str))
    return json.dumps({"format": _FORMAT, **identity}, sort_keys=True).encode(), identity


def request_key(checked: CheckedRequest, how: str) -> str:
    """What a result of ``checked`` read as ``how`` is kept under (see cache_key)."""
    return result_key(checked, how)


def cached_capped(
    cache: FrameStore | None,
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
    frame, extra = held_frame(cache, dbapi, key, compute, request_texts(checked))
    return frame, int(extra["labels"])


def cached_run(cache: FrameStore | None, checked: CheckedRequest, db: Database) -> pd.DataFrame:
    """``run_request`` of ``checked`` on ``db``, through ``cache``: on one connection,
    each statement on its own as the engine would run it."""
    from ..request.execution import run_request

    if cache is None:
        return run_request(checked, db)
    with db.engine.connect() as connection:
        connection = connection.execution_options(isolation_level="AUTOCOMMIT")
        bound = types.SimpleNamespace(engine=connection)
        dbapi = connection.connection.dbapi_connection
        frame, _ = held_frame(
            cache,
            dbapi,
            request_key(checked, "whole"),
            lambda: (run_request(checked, bound), {}),
            request_texts(checked),
        )
    return frame
