"""Whole results kept while the data is unchanged, so that a sorted page, a chart, a
workbook or a comparison's window of a request already read takes its rows from memory
(see page_cache for the data version they are kept under).

A result read whole (up to the row cap) is kept under everything that shapes it (see
reports.core.store.cache_key); a header's sort is applied after, to a copy. Results read
for a page are kept only once the page's queries are known to have read one unchanged
data version, and a kept result is handed out as a copy: no reader changes another's
rows.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    import pandas as pd

from reports.core.store.cache_key import result_key
from reports.core.store.result_cache import DataVersion
from reports.core.store.result_store import FrameStore

__all__ = ["KeptFrames"]


def _frame_key(checked) -> str:
    return result_key(checked, "whole, in memory")


class KeptFrames:
    """The whole results of one page's run: taken from ``store`` where kept at
    ``before`` (the data version read before the run's first query), else read and
    kept by ``commit`` once the version is known to have held."""

    def __init__(self, store: FrameStore, before: DataVersion):
        self._store = store
        self._before = before
        self._read: list[tuple[str, pd.DataFrame]] = []

    def frame(self, checked, read: Callable[[], tuple]) -> tuple:
        """``read()``'s (frame, total) for ``checked``, or the kept one."""
        key = _frame_key(checked)
        kept = self._store.kept_frame(self._before, key)
        if kept is not None:
            frame, _ = kept
            return frame, len(frame)
        frame, total = read()
        # Kept as it is at commit, which comes before the run hands the frame on.
        self._read.append((key, frame))
        return frame, total

    def commit(self, version: DataVersion | None) -> None:
        """Keep what was read, where ``version`` (None: the data moved) held."""
        if version is None:
            return
        for key, frame in self._read:
            self._store.keep_frame(version, key, frame, None)
