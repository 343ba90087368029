"""The file a result is written to (--csv, --output, --chart), checked before any work
and written whole.

A file that is absent or regular is written through a temporary file renamed into
place, so that a reader never sees half a result; it keeps an existing file's mode and
owner. A symlink is followed first, and every refusal applies to where it leads.
Anything else (a device, a FIFO, /dev/stdout) is opened and written in place, as a
shell's ``>`` would: renaming over it would replace the device or pipe with a plain
file.
"""

from __future__ import annotations

import dataclasses
import os
import re
import stat
from pathlib import Path

from ..render.output import write_file
from .errors import UsageError

__all__ = ["CsvTarget", "csv_target", "write_target"]

# Pseudo-file systems: a write there changes the kernel's settings, never a result file.
_REFUSED = ("/proc", "/sys")
# An open file descriptor as the kernel shows it (what /dev/stdout and /dev/fd/N lead to).
_DESCRIPTOR = re.compile(r"/proc/(?:self|\d+)/fd/\d+")
# As the kernel's own limit on links followed in one path.
_MAX_LINKS = 40


@dataclasses.dataclass(frozen=True)
class CsvTarget:
    path: Path
    #: Opened and written as it is (a device, a FIFO, /dev/stdout).
    in_place: bool = False
    #: Permission bits and (uid, gid) of the regular file that the result replaces.
    mode: int | None = None
    owner: tuple[int, int] | None = None


def _may(path: str, mode: int) -> bool:
    # As open() will decide: by the effective user, which is who writes.
    return os.access(path, mode, effective_ids=os.access in os.supports_effective_ids)


def _under(path: str, roots: tuple[str, ...]) -> bool:
    return any(path == root or path.startswith(root + "/") for root in roots)


def _link_target(absolute: str, refuse) -> tuple[str, bool]:
    """Where ``absolute`` leads once every symlink on the way is followed, and whether
    that is an open file descriptor (/dev/stdout leads to /proc/self/fd/1, which the
    kernel links to a pipe or a terminal that has no path)."""
    path = absolute
    for _ in range(_MAX_LINKS):
        path = os.path.join(os.path.realpath(os.path.dirname(path)), os.path.basename(path))
        if _DESCRIPTOR.fullmatch(path):
            return path, True
        try:
            link = os.readlink(path)
        except OSError:  # not a link, or nothing there yet
            return path, False
        path = os.path.normpath(os.path.join(os.path.dirname(path), link))
    refuse("too many levels of symbolic links")
    raise AssertionError("unreachable")


def csv_target(given: str, option: str = "--csv") -> CsvTarget:
    """Where ``--csv given`` (or another file option) writes, refused (UsageError) when
    it cannot be written."""
    if not given:
        stdout = " ('-' for stdout)" if option == "--csv" else ""
        raise UsageError(f"{option} needs a file name{stdout}")

    def refuse(why: str):
        raise UsageError(f"{option} {given}: {why}")

    absolute = os.path.normpath(os.path.abspath(given))
    if _under(absolute, _REFUSED):
        refuse(f"will not write under {', '.join(_REFUSED)}")
    real, descriptor = _link_target(absolute, refuse)
    try:
        found = os.stat(real)
    except FileNotFoundError:
        found = None
    except OSError as exc:
        refuse(exc.strerror or str(exc))
    if _under(real, _REFUSED) and not (descriptor and found is not None):
        refuse(f"will not write under {', '.join(_REFUSED)}")
    if found is not None and stat.S_ISDIR(found.st_mode):
        refuse("is a directory")
    if found is not None and (
        descriptor or not stat.S_ISREG(found.st_mode) or _under(absolute, ("/dev",))
    ):
        if not _may(real, os.W_OK):
            refuse("not writable")
        return CsvTarget(Path(absolute), in_place=True)
    parent = os.path.dirname(real)
    if not os.path.isdir(parent):
        raise UsageError(f"{option} {given}: no such directory {parent}")
    if not _may(parent, os.W_OK | os.X_OK):
        raise UsageError(f"{option} {given}: cannot write in {parent}")
    if found is None:
        return CsvTarget(Path(real))
    if not _may(real, os.W_OK):
        raise UsageError(f"{option} {given}: the file is not writable")
    owner = (found.st_uid, found.st_gid)
    return CsvTarget(Path(real), mode=stat.S_IMODE(found.st_mode), owner=owner)


def write_target(target: CsvTarget, content) -> None:
    """Write ``content`` (whole, text in pieces, or a function that writes bytes to the
    file it is given) to ``target``."""
    if target.in_place:
        if callable(content):
            with open(target.path, "wb") as fh:
                content(fh)
        elif isinstance(content, bytes):
            with open(target.path, "wb") as fh:
                fh.write(content)
        else:
            with open(target.path, "w", encoding="utf-8", newline="") as fh:
                fh.writelines([content] if isinstance(content, str) else content)
        return
    write_file(target.path, content, mode=target.mode, owner=target.owner)
