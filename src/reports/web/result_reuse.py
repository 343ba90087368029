"""Pages through the result cache (reports.requests.result_cache): a report's whole
result, up to the row cap, is kept by its query texts and the answering server's data
version; a page, a sorted page, a comparison's window, a chart, a workbook and a
download of the same request take their rows from it while the data is unchanged. A
result past the row cap is not kept: its pages read it as they would without a cache.
"""

from __future__ import annotations

import dataclasses
import datetime as dt

from reports.requests import TooManyRows, capped_result
from reports.requests.query_text import attempted_texts
from reports.requests.result_cache import ResultCache, read_data_version, texts_key
from reports.requests.running import ordered, shaped

__all__ = ["ReusedReading", "table_bytes"]


def _texts(checked) -> tuple[str, ...]:
    return texts_key(attempted_texts(checked.function, checked.kwargs))


def _as_queried(checked):
    """The request as its query gives it: every row and column, in the query's order."""
    return dataclasses.replace(checked, limit=None, columns=(), totals=False, result_ordering=None)


class ReusedReading:
    """A page's reading (see reports.web.running) that takes the result from ``cache``
    or computes and keeps it; ``read`` (first_rows, whole_result) reads a result too
    large to keep. After a call, ``reused_from`` is when the oldest result it reused
    was computed (None: none was reused)."""

    def __init__(self, cache: ResultCache, read, cap: int, shown: int | None = None):
        self._cache = cache
        self._read = read
        self._cap = cap
        #: Rows the page shows of the result (None: every one), as ``read`` gives them.
        self._shown = shown
        self.reused_from: dt.datetime | None = None
        #: The kept result the last call read from (None: none).
        self.kept = None

    def __call__(self, checked, connection, page):
        dbapi = connection.connection.dbapi_connection

        def compute():
            try:
                frame, _ = capped_result(_as_queried(checked), connection, self._cap, "")
            except TooManyRows:
                return None
            return frame

        def check_cancelled() -> None:
            page.engine  # noqa: B018 - raises Cancelled once the page is cancelled

        kept, reused = self._cache.result(
            lambda: read_data_version(dbapi), _texts(checked), compute, check_cancelled
        )
        if kept.frame is None:
            self.kept = None
            return self._read(checked, connection, page)
        self.kept = kept
        if reused:
            at = kept.computed_at
            self.reused_from = at if self.reused_from is None else min(self.reused_from, at)
        frame, _ = shaped(checked, ordered(checked, kept.frame))
        if self._shown is not None:  # the rows first_rows gives, and how many in all
            return frame.head(self._shown), len(frame)
        return frame, len(frame)

    def palette(self, make, names: list[str]):
        """The palette ``make()`` reads for the columns ``names`` of the kept result
        last read, made once."""
        if self.kept is None:
            return make()
        key = ("palette", *names)
        return self._cache.made_of(self.kept, key, make, lambda palette: 4096)

    def kept_frame(self, checked, connection):
        """The kept result of ``checked``, ordered and shaped, or None; runs nothing."""
        version = read_data_version(connection.connection.dbapi_connection)
        kept = self._cache.kept(version, _texts(checked))
        if kept is None or kept.frame is None:
            return None
        return shaped(checked, ordered(checked, kept.frame))[0]


def table_bytes(parts) -> int:
    """About the memory a page's table and sort links hold."""
    table, links = parts
    return len(table.body) + len(table.footer or "") + sum(len(str(link)) for link in links)
