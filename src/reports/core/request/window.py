"""A report's window as the reports read it: from the first day's midnight to the last
moment of the last day.

The order tables hold times of day, so a bare last day would end the window at midnight
at its start. The end bound is the day's last microsecond instead, a ``datetime`` the
modules render exactly ('2026-12-12 23:59:59.999999'); a date column reads that text as
its own day, so one bound serves both kinds of column."""

from __future__ import annotations

import datetime as dt
from collections.abc import Mapping

__all__ = ["end_bound", "last_day", "window_days", "window_notes"]


def end_bound(day: dt.date) -> dt.datetime:
    """The last moment of ``day``."""
    return dt.datetime.combine(day, dt.time.max)


def last_day(bound: dt.date) -> dt.date:
    """The day an end bound ends (a date is its own day)."""
    if isinstance(bound, dt.datetime):
        return bound.date()
    return bound


def window_days(reporting_query: Mapping[str, dt.date]) -> tuple[dt.date, dt.date]:
    """The (first, last) day of a report call's window."""
    return reporting_query["start_date"], last_day(reporting_query["end_date"])


def window_notes(
    first: dt.date, last: dt.date, host_today: dt.date, server_today: dt.date | None = None
) -> list[str]:
    """What to say of a window read on ``host_today`` (which decides what "today",
    "yesterday" and the other periods mean) from a server whose date is
    ``server_today``: a window that ends after today, and one that holds a day still
    running on the server's clock although it is over on the host's."""
    notes = []
    if last > host_today:
        notes.append(
            f"the window ends on {last}, after today ({host_today}): the days after today "
            "hold no orders yet"
        )
    if server_today is not None and server_today < host_today and last >= server_today:
        notes.append(
            f"the database's date is {server_today} and this host's {host_today}: "
            f"{server_today} is still running there, so the window's last days are not "
            "whole; run with TZ set to the database's time zone"
        )
    return notes
