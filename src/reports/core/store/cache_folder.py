"""The files of a result cache folder, read as untrusted input.

A folder may be shared (``/tmp``), or its files damaged by a full disk, a crash or a
copy. So every entry is opened without following a link and checked on the open
descriptor: a regular file of the running user's, readable by no one else, no larger
than the folder's bound. Only then are its bytes read (never more than its size, never
more than the bound) and its keyed digest checked: HMAC-SHA256 under a secret kept in
the folder, readable by its owner only. No byte reaches a parser before the digest
holds, so a flipped bit, a planted file or another user's file is a miss, whatever it
holds; and the entry is removed before anything could read it again.

An entry:

    magic (16) | HMAC-SHA256 of the rest (32) | written at (float64, Unix time) |
    size once decompressed (uint64) | SHA-256 of its key (32) | zstd-compressed payload

The size once decompressed is signed too, and may not pass ``UNPACKED_RATIO`` times the
bound: a small file never becomes a huge one in memory. An entry's name is a keyed
digest of its key, so that no one without the secret can tell the name the next run
will use.

A folder that others may write to is refused unless it is sticky (as ``/tmp`` is):
there, others could replace the entries and the secret of the folder's user.
"""

from __future__ import annotations

import contextlib
import hashlib
import hmac
import os
import secrets
import stat
import struct
import time
from collections.abc import Iterator

__all__ = ["PART", "SUFFIX", "UNPACKED_RATIO", "CacheDirError", "CacheFolder"]

SUFFIX = ".reports-cache"
PART = ".reports-cache-part"
_MAGIC = b"reports-cache-2\n"
_MAC = hashlib.sha256().digest_size
_SIGNED = struct.Struct(">dQ32s")  # written at, size decompressed, digest of the key
_HEADER = len(_MAGIC) + _MAC + _SIGNED.size
#: An entry is at most this many times the folder's bound once decompressed (results
#: compress 3 to 10 times).
UNPACKED_RATIO = 16
# One secret per user, so that users who share a sticky folder each keep their own.
_SECRET_NAME = ".reports-cache-secret.{uid}"
_SECRET_BYTES = 32
_OPEN_ENTRY = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC  # a FIFO: no wait
_CREATE = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC


class CacheDirError(Exception):
    """The cache directory cannot be created, written or trusted."""


class CacheFolder:
    """Signed entries in ``directory`` (created, for its owner alone, if missing), none
    larger than ``max_bytes`` on disk, nor ``UNPACKED_RATIO`` times that decompressed."""

    def __init__(self, directory: str | os.PathLike[str], max_bytes: int) -> None:
        self.max_bytes = max_bytes
        self.max_unpacked = max_bytes * UNPACKED_RATIO
        self._uid = os.geteuid()
        self._directory = os.fspath(directory)
        self._fd = -1
        try:
            os.makedirs(directory, mode=0o700, exist_ok=True)
            self._fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
            mode = os.fstat(self._fd).st_mode
            if mode & (stat.S_IWGRP | stat.S_IWOTH) and not mode & stat.S_ISVTX:
                raise CacheDirError(
                    f"{directory}: writable by others and not sticky, so its files could "
                    "be replaced (chmod go-w, or chmod +t)"
                )
            # Written once now, so that a directory the run cannot use is said at once.
            os.unlink(self._new_part(b""), dir_fd=self._fd)
            self._secret = self._read_secret() or self._created_secret()
        except OSError as exc:
            self.close()
            raise CacheDirError(f"{directory}: {exc.strerror or exc}") from None
        except CacheDirError:
            self.close()
            raise

    def close(self) -> None:
        if self._fd >= 0:
            os.close(self._fd)
            self._fd = -1

    def __del__(self) -> None:
        self.close()

    # -- entries -------------------------------------------------------------------

    def name(self, key: bytes) -> str:
        """The entry name of ``key``: unknown to anyone without the secret."""
        return hmac.new(self._secret, b"name\0" + key, hashlib.sha256).hexdigest() + SUFFIX

    def read(self, key: bytes, max_age: float) -> bytes | None:
        """The payload kept under ``key``, written at most ``max_age`` seconds ago, or
        None; an entry that is not a good one for ``key`` is removed."""
        name = self.name(key)
        try:
            fd = os.open(name, _OPEN_ENTRY, dir_fd=self._fd)
        except FileNotFoundError:
            return None
        except OSError:  # a link, or not readable: not an entry of this user's
            self._remove(name, None)
            return None
        try:
            found = os.fstat(fd)
            payload = self._verified(fd, found, key, max_age)
            if payload is None:
                self._remove(name, found)
            else:
                with contextlib.suppress(OSError):
                    # Recently used, to the nanosecond: the kernel stamps files from a
                    # coarse clock, which can give a write and a later use one time.
                    os.utime(fd, ns=(time.time_ns(), time.time_ns()))
            return payload
        finally:
            os.close(fd)

    def write(self, key: bytes, payload: bytes) -> bool:
        """Keep ``payload`` under ``key`` (written whole, renamed into place); whether it
        was kept (not when larger than the bound)."""
        import pyarrow as pa

        if len(payload) > self.max_unpacked:
            return False
        packed = pa.compress(payload, codec="zstd", asbytes=True)
        signed = _SIGNED.pack(time.time(), len(payload), hashlib.sha256(key).digest())
        signed += packed
        mac = hmac.new(self._secret, signed, hashlib.sha256).digest()
        entry = _MAGIC + mac + signed
        if len(entry) > self.max_bytes:
            return False
        part = self._new_part(entry)
        try:
            now = time.time_ns()  # as a use is stamped: ordered with them
            os.utime(part, ns=(now, now), dir_fd=self._fd)
            os.replace(part, self.name(key), src_dir_fd=self._fd, dst_dir_fd=self._fd)
        except OSError:
            with contextlib.suppress(OSError):
                os.unlink(part, dir_fd=self._fd)
            raise
        return True

    def entries(self, suffix: str) -> Iterator[tuple[str, os.stat_result]]:
        """(name, stat) of this user's regular files in the folder ending in ``suffix``."""
        with os.scandir(self._fd) as found:
            for entry in found:
                if not entry.name.endswith(suffix):
                    continue
                with contextlib.suppress(OSError):
                    info = entry.stat(follow_symlinks=False)
                    if stat.S_ISREG(info.st_mode) and info.st_uid == self._uid:
                        yield entry.name, info

    def remove(self, name: str) -> None:
        with contextlib.suppress(OSError):
            os.unlink(name, dir_fd=self._fd)

    # -- checks ----------------------------------------------------------------------

    def _verified(self, fd: int, found: os.stat_result, key: bytes, max_age: float) -> bytes | None:
        """The payload of the open entry ``fd`` when every check holds, else None."""
        if not (
            stat.S_ISREG(found.st_mode)
            and found.st_uid == self._uid
            and found.st_mode & 0o077 == 0
            and _HEADER <= found.st_size <= self.max_bytes
        ):
            return None
        data = _read_exactly(fd, found.st_size)
        if data is None or data[: len(_MAGIC)] != _MAGIC:
            return None
        signed = memoryview(data)[len(_MAGIC) + _MAC :]
        mac = hmac.new(self._secret, signed, hashlib.sha256).digest()
        if not hmac.compare_digest(mac, data[len(_MAGIC) : len(_MAGIC) + _MAC]):
            return None
        # From here on the bytes are the ones this user wrote.
        written_at, size, key_digest = _SIGNED.unpack_from(signed)
        if key_digest != hashlib.sha256(key).digest() or size > self.max_unpacked:
            return None
        if not 0 <= time.time() - written_at <= max_age:
            return None
        import pyarrow as pa

        try:
            payload = pa.decompress(
                signed[_SIGNED.size :], decompressed_size=size, codec="zstd", asbytes=True
            )
        except (OSError, ValueError, pa.ArrowException):
            return None
        return payload if len(payload) == size else None

    def _remove(self, name: str, opened: os.stat_result | None) -> None:
        """Remove the entry ``name``, unless it is no longer the file that was ``opened``
        (another run replaced it meanwhile)."""
        with contextlib.suppress(OSError):
            now = os.stat(name, dir_fd=self._fd, follow_symlinks=False)
            if opened is None or (now.st_dev, now.st_ino) == (opened.st_dev, opened.st_ino):
                os.unlink(name, dir_fd=self._fd)

    def _new_part(self, data: bytes) -> str:
        """The name of a new temporary file holding ``data``, readable by its owner only."""
        name = f".{secrets.token_hex(8)}{PART}"
        fd = os.open(name, _CREATE, 0o600, dir_fd=self._fd)
        try:
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view) :]
        except BaseException:
            os.close(fd)
            with contextlib.suppress(OSError):
                os.unlink(name, dir_fd=self._fd)
            raise
        os.close(fd)
        return name

    def _read_secret(self) -> bytes | None:
        name = _SECRET_NAME.format(uid=self._uid)
        shown = os.path.join(self._directory, name)
        try:
            fd = os.open(name, _OPEN_ENTRY, dir_fd=self._fd)
        except FileNotFoundError:
            return None
        except OSError as exc:
            raise CacheDirError(f"{shown}: {exc.strerror or exc}; remove it") from None
        try:
            found = os.fstat(fd)
            secret = None
            if (
                stat.S_ISREG(found.st_mode)
                and found.st_uid == self._uid
                and found.st_mode & 0o077 == 0
                and found.st_size == _SECRET_BYTES
            ):
                secret = _read_exactly(fd, _SECRET_BYTES)
        finally:
            os.close(fd)
        if secret is None:
            raise CacheDirError(
                f"{shown} is not this user's secret (a file of {_SECRET_BYTES} bytes that "
                "only its owner can read); remove it"
            )
        return bytes(secret)

    def _created_secret(self) -> bytes:
        part = self._new_part(secrets.token_bytes(_SECRET_BYTES))
        try:
            # A link fails where the name exists: a run that made it meanwhile wins.
            os.link(
                part,
                _SECRET_NAME.format(uid=self._uid),
                src_dir_fd=self._fd,
                dst_dir_fd=self._fd,
                follow_symlinks=False,
            )
        except FileExistsError:
            pass
        finally:
            os.unlink(part, dir_fd=self._fd)
        secret = self._read_secret()
        if secret is None:
            raise CacheDirError(f"{self._directory}: its secret was removed as it was made")
        return secret


def _read_exactly(fd: int, size: int) -> bytearray | None:
    """``size`` bytes from ``fd``, or None when it holds fewer; never reads more."""
    data = bytearray(size)
    view, got = memoryview(data), 0
    while got < size:
        count = os.readv(fd, [view[got:]])
        if count == 0:
            return None
        got += count
    return data
