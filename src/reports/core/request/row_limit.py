"""A report whose query keeps only its first rows (the BIN report's ``LIMIT 1000``), read
whole where a sum over its rows is asked for, and the note that a result may be cut.

A roll-up, a totals row or a comparison summed over the first 1,000 groups of a window
that has more would be wrong without a word. Those requests run the report's own text
with its final ``LIMIT`` taken off instead: the same rows, all of them. Everything else
runs the report as it is, and a result with exactly as many rows as the limit says that
rows past them may be missing."""

from __future__ import annotations

import functools
import re
from typing import TYPE_CHECKING, Any

from .catalog import Report
from .report_call import Database, ReportFunction

if TYPE_CHECKING:
    import pandas as pd

__all__ = ["cut_note", "uncut_report", "without_limit"]

#: The report text's last clause: its ordering and its limit, then blanks only.
_FINAL_LIMIT = re.compile(r"(ORDER BY [^\n]*?) LIMIT \d+(\s*)\Z")


def without_limit(text: str) -> str:
    """The report text ``text`` without its final LIMIT (unchanged if it has none)."""
    found = _FINAL_LIMIT.search(text)
    if found is None:  # not the text this was written for: run it as it is
        return text
    return text[: found.start()] + found.group(1) + found.group(2)


def uncut_report(function: ReportFunction) -> ReportFunction:
    """``function`` (a report of ``orvesta``) made to run its own text without its final
    LIMIT: what it would hand ``pandas.read_sql``, handed on uncut."""

    @functools.wraps(function)
    def uncut(db: Database, **kwargs: Any) -> pd.DataFrame:
        import pandas as pd

        from .query_text import recorded_texts

        text = recorded_texts(function, kwargs, 1)[0]
        return pd.read_sql(without_limit(text), db.engine)

    return uncut


def cut_note(report: Report, rows: int, *, read_whole: bool) -> str | None:
    """What to say of a result of ``rows`` rows of ``report``: that it may have been cut
    by the report's own limit, or None."""
    if report.row_limit is None or read_whole or rows < report.row_limit:
        return None
    return (
        f"the {report.name} report gives at most {report.row_limit:,} rows, and this "
        f"result has {rows:,}: rows past them may be missing (narrow the dates or the "
        "filters, or roll up or total the result, which reads every row)"
    )
