"""The result store's bound: least recently used results leave first, a result larger
than the bound is handed out but not kept, and a scope's results of an older data
version leave as soon as one of a newer version is kept."""

from __future__ import annotations

import pandas as pd

from reports.requests.result_cache import DataVersion, ResultCache, frame_bytes, texts_key


def _frame(rows: int) -> pd.DataFrame:
    return pd.DataFrame({"name": [f"row {i}" for i in range(rows)], "n": range(rows)})


def _ask(cache: ResultCache, version: DataVersion, text: str, rows: int):
    computed = []

    def compute():
        computed.append(text)
        return _frame(rows)

    kept, reused = cache.result(lambda: version, (text,), compute, lambda: None)
    assert reused == (not computed)
    return kept


def test_bound_in_bytes_least_recently_used_first_and_versions():
    one = frame_bytes(_frame(100))
    cache = ResultCache(int(one * 2.5))
    at_1 = DataVersion(("server", "db"), "0/1", True)
    _ask(cache, at_1, "a", 100)
    _ask(cache, at_1, "b", 100)
    assert _ask(cache, at_1, "a", 100) is cache.kept(at_1, ("a",))  # a used after b
    _ask(cache, at_1, "c", 100)  # over the bound: b, the least recently used, leaves
    assert cache.kept(at_1, ("b",)) is None
    assert cache.kept(at_1, ("a",)) and cache.kept(at_1, ("c",))
    assert cache.kept_bytes <= cache.max_bytes

    big = _ask(cache, at_1, "big", 1000)  # larger than the bound: handed out only
    assert len(big.frame) == 1000 and cache.kept(at_1, ("big",)) is None

    other = DataVersion(("other server", "db"), "0/1", True)
    _ask(cache, other, "a", 10)
    at_2 = DataVersion(("server", "db"), "0/2", True)
    _ask(cache, at_2, "a", 10)  # the data moved on: what was kept at 0/1 leaves
    assert cache.kept(at_1, ("a",)) is None and cache.kept(at_1, ("c",)) is None
    assert cache.kept(other, ("a",)) and cache.kept(at_2, ("a",))

    unsettled = DataVersion(("server", "db"), "0/3", False)  # a write in progress
    _ask(cache, unsettled, "a", 10)
    assert cache.kept(unsettled, ("a",)) is None


def test_a_timestamp_cast_to_a_date_keys_by_its_day_only():
    def text(stamp: str, cast: str = "date") -> tuple[str]:
        return (f"SELECT 1 WHERE d > '{stamp}'::{cast}",)

    morning, evening = text("2026-03-01 08:00:01.5"), text("2026-03-01 19:59:59")
    assert texts_key(morning) == texts_key(evening)
    assert texts_key(morning) != texts_key(text("2026-03-02 08:00:01.5"))
    # Not cast to a date: the time counts.
    stamp = text("2026-03-01 08:00:01.5", "timestamp")
    assert texts_key(stamp) != texts_key(text("2026-03-01 19:59:59", "timestamp"))
