"""Results kept in a directory, for runs that ask for the same reports again.

A result is kept under the data version of the server that answered (see result_cache)
and every query text it took, and reused only while that version is unchanged. The
version is read on the connection the query runs on, just before it; the result is
written only when no write was in progress then and the position is the same after.

A file holds one data frame in Arrow's IPC format: columns of numbers and times as
Arrow keeps them, object columns as tagged texts read back into the same Python values
(Decimal, date, None, ...). Never pickle: a directory may be shared, and unpickling runs
code. A file that cannot be read, or was written for another key, is a miss. Files are
written whole (a temporary file renamed over), and after each write the least recently
used ones go until the directory holds at most the bound; only this module's files are
ever removed.
"""

from __future__ import annotations

import contextlib
import functools
import hashlib
import json
import os
import tempfile
import time
import types
from collections.abc import Callable
from pathlib import Path

from .frame_file import read_frame, write_frame
from .result_cache import read_data_version, texts_key

__all__ = [
    "DEFAULT_CACHE_MB",
    "SUFFIX",
    "CacheDirError",
    "DiskCache",
    "cached_capped",
    "cached_run",
    "request_key",
]

DEFAULT_CACHE_MB = 256
SUFFIX = ".reports-cache"
_PART = ".reports-cache-part"
_FORMAT = 1
#: A temporary file this old was left by a run that was killed while writing it.
_STALE_PART_SECONDS = 3600


#: Another run may remove or replace a file at any moment.
_ignored = functools.partial(contextlib.suppress, OSError)


class CacheDirError(Exception):
    """The cache directory cannot be created or written."""


class DiskCache:
    """Frames by data version and key in ``directory`` (created if missing), at most
    ``max_bytes`` of files."""

    def __init__(self, directory: str | os.PathLike, max_bytes: int):
        if max_bytes <= 0:
            raise ValueError(f"a cache needs a positive size, not {max_bytes}")
        self.directory = Path(directory)
        self.max_bytes = max_bytes
        try:
            self.directory.mkdir(parents=True, exist_ok=True)
            # Written once now, so that a directory the run cannot use is said at once.
            fd, probe = tempfile.mkstemp(dir=self.directory, prefix=".", suffix=_PART)
            os.close(fd)
            os.unlink(probe)
        except OSError as exc:
            raise CacheDirError(f"{directory}: {exc.strerror or exc}") from None

    def held(self, dbapi_connection, key: tuple[str, ...], compute: Callable[[], tuple]):
        """``compute()``'s (frame, extra) for ``key``, from the directory while the data
        version read on ``dbapi_connection`` is the one it was kept at; ``extra`` is
        plain data (JSON). A result computed here is kept when the version held still."""
        before = _version(dbapi_connection)
        # As the file's JSON gives it back, to be compared with it.
        identity = {"scope": before.scope, "position": before.position, "key": key}
        identity = json.loads(json.dumps(identity, default=str))
        path = self._path(identity)
        found = self._read(path, identity)
        if found is not None:
            return found
        frame, extra = compute()
        if before.settled and _version(dbapi_connection).position == before.position:
            self._write(path, identity, frame, extra)
        return frame, extra

    def _path(self, identity: dict) -> Path:
        text = json.dumps({"format": _FORMAT, **identity}, sort_keys=True)
        return self.directory / (hashlib.sha256(text.encode()).hexdigest() + SUFFIX)

    def _read(self, path: Path, identity: dict):
        try:
            frame, meta = read_frame(path.read_bytes())
            if meta.get("format") != _FORMAT or meta.get("identity") != identity:
                raise ValueError("written for another key")
            extra = meta["extra"]
        except FileNotFoundError:
            return None
        except Exception:  # noqa: BLE001 - truncated, foreign or damaged: a miss
            with _ignored():
                path.unlink()
            return None
        with _ignored():
            os.utime(path)  # recently used
        return frame, extra

    def _write(self, path: Path, identity: dict, frame, extra) -> None:
        import pyarrow as pa

        meta = {"format": _FORMAT, "identity": identity, "extra": extra}
        part = None
        try:
            fd, part = tempfile.mkstemp(dir=self.directory, prefix=".", suffix=_PART)
            with os.fdopen(fd, "wb") as sink:
                write_frame(sink, frame, meta)
            if os.path.getsize(part) > self.max_bytes:
                return
            os.replace(part, path)
            self._trim()
        # Not kept: a value the file does not read back exactly (Unkeepable, a
        # ValueError), or a full disk. The run goes on with its result.
        except (ValueError, TypeError, pa.ArrowException, OSError):
            return
        finally:
            if part is not None:
                with _ignored():
                    os.unlink(part)

    def _trim(self) -> None:
        """Remove this cache's files, least recently used first, until they fit."""
        files, now = [], time.time()
        for entry in os.scandir(self.directory):
            with _ignored():
                if entry.name.endswith(SUFFIX) and entry.is_file(follow_symlinks=False):
                    stat = entry.stat(follow_symlinks=False)
                    files.append((stat.st_mtime, stat.st_size, entry.path))
                elif entry.name.endswith(_PART) and entry.is_file(follow_symlinks=False):
                    if now - entry.stat(follow_symlinks=False).st_mtime > _STALE_PART_SECONDS:
                        os.unlink(entry.path)
        total = sum(size for _, size, _ in files)
        for _, size, name in sorted(files):
            if total <= self.max_bytes:
                break
            with _ignored():
                os.unlink(name)
                total -= size


def _version(dbapi_connection):
    """The data version, read outside any transaction of the connection."""
    autocommit = dbapi_connection.autocommit
    dbapi_connection.autocommit = True
    try:
        return read_data_version(dbapi_connection)
    finally:
        dbapi_connection.autocommit = autocommit


def request_key(checked, how: str) -> tuple[str, ...]:
    """What a result of ``checked`` depends on: every text it may run (a retry's too,
    and the companion count query), and what is done with the rows afterwards."""
    from .._version import __version__
    from .query_text import attempted_texts
    from .running import companion_sql

    texts = attempted_texts(checked.function, checked.kwargs)
    companion = companion_sql(checked)
    shaping = (how, repr(checked.rollup), repr(checked.result_ordering), __version__)
    return (*shaping, *texts_key([*texts, *([companion] if companion else [])]))


def cached_capped(cache: DiskCache | None, checked, connection, cap: int, instead: str):
    """``capped_result`` of ``checked`` on ``connection``, through ``cache``."""
    from .streaming import capped_result

    if cache is None:
        return capped_result(checked, connection, cap, instead)

    def compute():
        frame, labels = capped_result(checked, connection, cap, instead)
        return frame, {"labels": labels}

    dbapi = connection.connection.dbapi_connection
    frame, extra = cache.held(dbapi, request_key(checked, f"capped at {cap}"), compute)
    return frame, extra["labels"]


def cached_run(cache: DiskCache | None, checked, db):
    """``run_request`` of ``checked`` on ``db``, through ``cache``: on one connection,
    each statement on its own as the engine would run it."""
    from .running import run_request

    if cache is None:
        return run_request(checked, db)
    with db.engine.connect() as connection:
        connection = connection.execution_options(isolation_level="AUTOCOMMIT")
        bound = types.SimpleNamespace(engine=connection)
        dbapi = connection.connection.dbapi_connection
        frame, _ = cache.held(
            dbapi, request_key(checked, "whole"), lambda: (run_request(checked, bound), {})
        )
    return frame
