"""Single values of a request read from text: dates, periods, column lists, filters.

Each reader raises ValueError with a message that does not name the field; the command's
parser and the request's own check put the field in front."""

from __future__ import annotations

import contextlib
import datetime as dt
import re
from collections.abc import Callable, Iterator

__all__ = [
    "PERIODS",
    "fixed_today",
    "host_today",
    "period_help",
    "read_date",
    "read_filter",
    "read_names",
    "read_period",
    "read_positive",
    "whole_days",
]

#: Named periods: those ``reports.dependencies._get_interval_date`` knows, the
#: ``last_N_days`` ones read as whole days (see ``read_period``).
PERIODS = (
    "today",
    "yesterday",
    "last_7_days",
    "last_30_days",
    "month_to_date",
    "last_month",
    "year_to_date",
)
_DATE = re.compile(r"\d{4}-\d{2}-\d{2}")

# Where every period, default window and running-day note reads the date.
_clock: Callable[[], dt.date] = dt.date.today


def host_today() -> dt.date:
    """This host's date: what "today" means to a period, a default window and the notes
    on days still running."""
    return _clock()


@contextlib.contextmanager
def fixed_today(day: dt.date) -> Iterator[None]:
    """Within the block, ``host_today()`` is ``day``: a run whose periods read as of one
    day, whenever the clock turns."""
    global _clock
    saved, _clock = _clock, lambda: day
    try:
        yield
    finally:
        _clock = saved


def read_date(text: str) -> dt.date:
    try:
        if _DATE.fullmatch(text.strip()):
            return dt.date.fromisoformat(text.strip())
    except ValueError as exc:
        raise ValueError(f"not a date: {text!r} ({exc})") from None
    raise ValueError(f"not a date: {text!r} (expected YYYY-MM-DD)")


_LAST_DAYS = re.compile(r"last_(\d+)_days")


def _last_month(today: dt.date) -> tuple[dt.date, dt.date]:
    last = today.replace(day=1) - dt.timedelta(days=1)
    return last.replace(day=1), last


# The named periods that are not whole days, with the dates that
# reports.dependencies._get_interval_date gives them (a test holds the two equal):
# written here because importing that module brings numpy and SQLAlchemy, and every
# parse of the command reads periods, --help included.
_CALENDAR_PERIODS: dict[str, Callable[[dt.date], tuple[dt.date, dt.date]]] = {
    "today": lambda today: (today, today),
    "yesterday": lambda today: (today - dt.timedelta(days=1), today - dt.timedelta(days=1)),
    "month_to_date": lambda today: (today.replace(day=1), today),
    "last_month": _last_month,
    "year_to_date": lambda today: (dt.date(today.year, 1, 1), today),
}


def whole_days(days: int, today: dt.date) -> tuple[dt.date, dt.date]:
    """The ``days`` whole days ending yesterday: a day still running is never compared
    with whole ones."""
    yesterday = today - dt.timedelta(days=1)
    return yesterday - dt.timedelta(days=days - 1), yesterday


def read_period(text: str, today: dt.date | None = None) -> tuple[dt.date, dt.date]:
    """A named period or a number of days, as (first day, last day).

    ``last_N_days`` and a number N are the N whole days ending yesterday; ``today``,
    ``month_to_date`` and ``year_to_date`` include today; ``yesterday`` and
    ``last_month`` are whole days anyway."""
    name = text.strip().lower()
    today = today or host_today()
    if name.lstrip("-").isdigit():
        days = int(name)
        if days < 1:
            raise ValueError(f"a period of {text!r} days: give at least 1")
        if days > (today - dt.date.min).days:
            raise ValueError(f"a period of {text!r} days reaches before year 1")
        return whole_days(days, today)
    last_days = _LAST_DAYS.fullmatch(name)
    if last_days and name in PERIODS:
        return whole_days(int(last_days.group(1)), today)
    if name in _CALENDAR_PERIODS:
        return _CALENDAR_PERIODS[name](today)
    raise ValueError(
        f"unknown period {text!r} (choose from {', '.join(PERIODS)} or a number of days)"
    )


def period_help(today: dt.date | None = None) -> str:
    """Each named period with its dates today, for a help text."""
    today = today or host_today()
    parts = []
    for name in PERIODS:
        first, last = read_period(name, today)
        parts.append(f"{name} ({first}" + (f" to {last})" if last != first else ")"))
    return ", ".join(parts)


def read_names(text: str) -> list[str]:
    """A comma-separated list of column names."""
    names = [name.strip() for name in text.split(",")]
    if not all(names):
        raise ValueError(f"empty column name in {text!r}")
    return names


def read_filter(text: str) -> tuple[str, str]:
    """COLUMN=VALUE; the value is everything after the first "=", as typed."""
    column, equals, value = text.partition("=")
    if not equals or not column.strip():
        raise ValueError(f"expected COLUMN=VALUE, got {text!r}")
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:  # bytes the shell passed that are not UTF-8
        shown = text.encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")
        raise ValueError(f"not valid UTF-8: {shown}") from None
    return column.strip(), value


def read_positive(text: str) -> int:
    try:
        number = int(text)
    except ValueError:
        number = 0
    if number < 1:
        raise ValueError(f"expected a positive whole number, got {text!r}")
    return number
