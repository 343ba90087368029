"""Which process made a file or a throwaway cluster: a pid alone is not enough, as the
system hands a pid out again once its process ended. Reads /proc only, so that the
output code can use it without loading a database driver."""

from __future__ import annotations

from pathlib import Path

__all__ = ["process_start"]


def process_start(pid: int) -> str | None:
    """When process ``pid`` started (clock ticks after boot), which tells it from a later
    process given the same pid; None when there is no such process."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    # The command name, in parentheses, may hold spaces and parentheses itself.
    return stat.rsplit(")", 1)[1].split()[19]
