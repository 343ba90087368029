"""The result store's bound: least recently used results leave first, a result larger
than the bound is not kept, a scope's results of an older data version leave as soon
as one of a newer version is kept, and nothing is kept while a write was in progress."""

from __future__ import annotations

import datetime as dt

from reports.core.store.result_cache import (
    DataVersion,
    ResultCache,
    custom_option_names,
    texts_key,
)

NOW = dt.datetime(2026, 3, 2, tzinfo=dt.timezone.utc)


def test_bound_in_bytes_least_recently_used_first_and_versions():
    cache = ResultCache(250)
    at_1 = DataVersion(("server", "db"), "0/1", True)
    assert cache.keep(at_1, "a", "A", 100, NOW) and cache.keep(at_1, "b", "B", 100, NOW)
    assert cache.kept(at_1, "a").value == "A"  # a used after b
    cache.keep(at_1, "c", "C", 100, NOW)  # over the bound: b, the least recently used, leaves
    assert cache.kept(at_1, "b") is None
    assert cache.kept(at_1, "a") and cache.kept(at_1, "c")
    assert cache.kept_bytes <= cache.max_bytes

    assert not cache.keep(at_1, "big", "BIG", 1000, NOW)  # larger than the bound
    assert cache.kept(at_1, "big") is None and cache.kept(at_1, "a")

    other = DataVersion(("other server", "db"), "0/1", True)
    cache.keep(other, "a", "A elsewhere", 10, NOW)
    at_2 = DataVersion(("server", "db"), "0/2", True)
    cache.keep(at_2, "a", "A later", 10, NOW)  # the data moved on: what was kept at 0/1 leaves
    assert cache.kept(at_1, "a") is None and cache.kept(at_1, "c") is None
    assert cache.kept(other, "a").value == "A elsewhere"
    assert cache.kept(at_2, "a").value == "A later"
    assert cache.kept_bytes == 20

    unsettled = DataVersion(("server", "db"), "0/3", False)  # a write in progress
    assert not cache.keep(unsettled, "a", "A", 10, NOW)
    assert cache.kept(unsettled, "a") is None


def test_a_timestamp_cast_to_a_date_keys_by_its_day_only():
    def text(stamp: str, cast: str = "date") -> tuple[str]:
        return (f"SELECT 1 WHERE d > '{stamp}'::{cast}",)

    morning, evening = text("2026-03-01 08:00:01.5"), text("2026-03-01 19:59:59")
    assert texts_key(morning) == texts_key(evening)
    assert texts_key(morning) != texts_key(text("2026-03-02 08:00:01.5"))
    # Not cast to a date: the time counts.
    stamp = text("2026-03-01 08:00:01.5", "timestamp")
    assert texts_key(stamp) != texts_key(text("2026-03-01 19:59:59", "timestamp"))


def test_the_custom_settings_a_connections_options_name():
    options = r"-c app.crm=2 -capp.region=eu --my.tenant=7 -c work_mem=4MB -c x.y=a\ b.c=d"
    assert custom_option_names(options) == ["app.crm", "app.region", "my.tenant", "x.y"]
    assert custom_option_names("") == []
