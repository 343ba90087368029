"""The temporary file a result is written to beside its target, and the sweep of those
a run killed outright (``kill -9``, a power cut) left behind.

The temporary name carries the writing process's id and start time (``.NAME.PID-START.``
and eight random letters), so that a later run can tell a file whose writer is gone
from one another run is writing at this moment: only the first kind is removed, and
only when it is a regular file of this user, in the target's own folder.
"""

from __future__ import annotations

import contextlib
import functools
import os
import re
import stat

from ..database.processes import process_start

__all__ = ["sweep_leftovers", "temporary_prefix"]

# Bytes of the target's name kept in the temporary name: ".NAME.PID-START." and
# mkstemp's eight letters must stay within the 255 bytes a file name may have.
_NAME_BYTES_KEPT = 200
_WRITER = re.compile(r"(\d+)-(\d+)\.[A-Za-z0-9_]{8}")


@functools.cache
def _this_process() -> str:
    return f"{os.getpid()}-{process_start(os.getpid()) or 0}"


def _kept_name(name: str) -> str:
    return "." + os.fsdecode(os.fsencode(name)[:_NAME_BYTES_KEPT]) + "."


def temporary_prefix(name: str) -> str:
    """The prefix of the temporary file this process writes the file ``name`` through."""
    return _kept_name(name) + _this_process() + "."


def sweep_leftovers(directory: str | os.PathLike[str], name: str) -> None:
    """Remove from ``directory`` the temporary files of ``name`` whose writing process
    is gone (no process of that id, or one started at another time)."""
    prefix = _kept_name(name)
    with contextlib.suppress(OSError), os.scandir(directory) as entries:
        for entry in entries:
            if not entry.name.startswith(prefix):
                continue
            found = _WRITER.fullmatch(entry.name[len(prefix) :])
            if found is None or process_start(int(found[1])) == found[2]:
                continue
            with contextlib.suppress(OSError):
                info = entry.stat(follow_symlinks=False)
                if stat.S_ISREG(info.st_mode) and info.st_uid == os.geteuid():
                    os.unlink(entry.path)
