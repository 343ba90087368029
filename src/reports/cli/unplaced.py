"""The orders a report's window holds that its result leaves out (see
reports.core.evidence.unplaced_orders): counted beside the report, said on stderr whatever the
output, so that a program reading the result gets it too."""

from __future__ import annotations

import sys

from ..core.evidence.unplaced_orders import Unplaced, read_unplaced
from ..core.store.result_cache import texts_key
from ..core.store.result_store import FrameStore, held_frame
from ..render.progress import Progress

__all__ = ["count_unplaced", "say_unplaced"]


def count_unplaced(
    checked, connection, progress: Progress, cache: FrameStore | None = None
) -> Unplaced | None:
    """The orders ``checked``'s report cannot place, counted on ``connection`` (a
    SQLAlchemy connection) in a transaction of its own, or taken from ``cache`` (--cache)
    while the data is unchanged; None for a report that places every order it reads."""
    import pandas as pd

    def counted(text: str):
        try:
            return pd.read_sql(text, connection)
        finally:
            connection.rollback()

    def read(text: str):
        if cache is None:
            return counted(text)
        dbapi = connection.connection.dbapi_connection
        key = ("unplaced", *texts_key([text]))
        return held_frame(cache, dbapi, key, lambda: (counted(text), {}), (text,))[0]

    with progress.step(f"counting the orders the {checked.report.name} report cannot place"):
        return read_unplaced(checked, read)


def say_unplaced(report_name: str, unplaced: Unplaced | None) -> None:
    """Say on stderr how many orders the report left out, and why (nothing when none)."""
    if unplaced is not None and unplaced.total:
        print(f"reports: {report_name}: {unplaced.note}", file=sys.stderr)
