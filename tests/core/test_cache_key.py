"""The one key every store keeps a result under: each option that shapes a result changes
it, in the command's directory and in the web host's memory alike; what shapes none
(how the request was typed, the day a comparison is asked on, the order of a page's
query parameters) leaves it."""

from __future__ import annotations

import dataclasses
import datetime as dt
from urllib.parse import urlencode

import pytest
from starlette.requests import Request

from reports.core import ComparedRequest, ReportRequest
from reports.core.request.request import CheckedRequest
from reports.core.store.cache_key import NOT_SHAPING, SHAPING
from reports.core.store.disk_cache import request_key
from reports.tintora import Tintora
from reports.web.page_cache import page_key
from reports.web.result_memory import _frame_key

R = ReportRequest
WINDOW = {"start": "2026-10-01", "end": "2026-10-31"}
AFFID = R("affid", **WINDOW)
APPROVAL = R("approval", **WINDOW)
BIN = R("bin", **WINDOW)

# (what changes, the request before, the request after): one shaping option at a time.
CHANGED = [
    ("window", AFFID, R("affid", start="2026-10-02", end="2026-10-31")),
    ("last day", AFFID, R("affid", start="2026-10-01", end="2026-10-30")),
    ("grouping", AFFID, R("affid", group_by="affid,crm_id", **WINDOW)),
    ("filter", AFFID, R("affid", filters=[("crm_id", "1")], **WINDOW)),
    ("filter value", R("affid", filters=[("crm_id", "1")], **WINDOW),
     R("affid", filters=[("crm_id", "2")], **WINDOW)),
    ("test cards", AFFID, R("affid", include_test_cards=True, **WINDOW)),
    ("query ordering", AFFID, R("affid", order_by="-initials", **WINDOW)),
    ("result ordering", AFFID, R("affid", order_by='"mc %" desc', **WINDOW)),
    ("ordering direction", R("affid", order_by='"mc %" desc', **WINDOW),
     R("affid", order_by='"mc %" asc', **WINDOW)),
    ("columns", AFFID, R("affid", columns="affid,initials", **WINDOW)),
    ("limit", AFFID, R("affid", limit=5, **WINDOW)),
    ("totals", AFFID, R("affid", totals=True, **WINDOW)),
    ("where", AFFID, R("affid", where=["initials >= 3"], **WINDOW)),
    ("where value", R("affid", where=["initials >= 3"], **WINDOW),
     R("affid", where=["initials >= 4"], **WINDOW)),
    ("min volume", AFFID, R("affid", min_volume=7, **WINDOW)),
    ("roll-up", R("affid", group_by="affid,crm_id", **WINDOW),
     R("affid", group_by="affid,crm_id", rollup="crm_id", **WINDOW)),
    ("with counts", APPROVAL, R("approval", with_counts=True, **WINDOW)),
    ("counts run", APPROVAL, R("approval", counts=True, **WINDOW)),
    ("no data blank", APPROVAL, R("approval", blank_no_data=True, **WINDOW)),
    ("read whole", BIN, R("bin", read_whole=True, **WINDOW)),
    ("report", AFFID, R("mtd", **WINDOW)),
]  # fmt: skip

# Comparisons: the window compared with, and what applies to the joined rows.
COMPARED = [
    ("comparison window", (AFFID, "previous"), (AFFID, "year")),
    ("compared with dates", (AFFID, "2026-09-01:2026-09-30"), (AFFID, "2026-08-01:2026-08-31")),
    ("compared ordering", (AFFID, "previous"),
     (R("affid", order_by='"Δ% initials" desc', **WINDOW), "previous")),
    ("compared columns", (AFFID, "previous"),
     (R("affid", columns="affid,initials", **WINDOW), "previous")),
    ("compared limit", (AFFID, "previous"), (R("affid", limit=3, **WINDOW), "previous")),
    ("compared where", (AFFID, "previous"),
     (R("affid", where=["Δ% initials < 0"], **WINDOW), "previous")),
    ("compared grouping", (AFFID, "previous"),
     (R("affid", group_by="affid,crm_id", **WINDOW), "previous")),
    ("plain or compared", (AFFID, None), (AFFID, "previous")),
]  # fmt: skip


def _checked(asked):
    request, compare = asked if isinstance(asked, tuple) else (asked, None)
    return ComparedRequest.of(request, compare) if compare else request.check()


# Both stores: the command's directory (as it reads a whole result) and the web host's
# memory (a whole result read for a page).
STORES = {"disk": lambda checked: request_key(checked, "whole"), "memory": _frame_key}


@pytest.mark.parametrize("store", STORES)
def test_each_shaping_option_changes_the_key(store):
    key = STORES[store]
    seen: dict[str, str] = {}
    for name, before, after in [*CHANGED, *COMPARED]:
        old, new = _checked(before), _checked(after)
        assert old != new, name  # the case changes the request it names
        assert key(old) != key(new), name
        seen.setdefault(key(new), name)
    # No two of the changed requests share a key either.
    assert len(seen) == len({name for name, _, _ in [*CHANGED, *COMPARED]})


def test_what_shapes_no_result_leaves_the_key():
    typed = R("mtd", start=dt.date(2026, 11, 1), end=dt.date(2026, 11, 30),
              group_by=["processor", "crm_id"]).check()  # fmt: skip
    texts = R("mtd", start="2026-11-01", end=" 2026-11-30", group_by="processor, crm_id").check()
    assert request_key(typed, "whole") == request_key(texts, "whole")
    assert _frame_key(typed) == _frame_key(texts)
    # The note a comparison carries names the day it was asked on; its rows do not.
    early = ComparedRequest.of(AFFID, "previous", today=dt.date(2026, 10, 15))
    late = ComparedRequest.of(AFFID, "previous", today=dt.date(2026, 12, 24))
    assert early.note != late.note
    assert _frame_key(early) == _frame_key(late)
    # How the rows are read is part of the key.
    assert request_key(typed, "whole") != request_key(typed, "capped at 10")


def test_a_request_field_without_a_place_in_the_key_is_refused():
    declared = {
        kind: set(SHAPING[kind]) | set(NOT_SHAPING[kind]) for kind in SHAPING
    }  # every field of both request classes is declared, as shaping or not
    for kind in (CheckedRequest, ComparedRequest):
        assert {f.name for f in dataclasses.fields(kind)} == declared[kind.__name__]
    # A request class grown by a field nobody declared has no key.
    grown = dataclasses.make_dataclass(
        "CheckedRequest", [("sample_rate", float, 1.0)], bases=(CheckedRequest,), frozen=True
    )
    checked = AFFID.check()
    with pytest.raises(TypeError, match="sample_rate"):
        _frame_key(grown(**{f.name: getattr(checked, f.name) for f in dataclasses.fields(checked)}))


def _request(query: list[tuple[str, str]], root_path: str = "") -> Request:
    scope = {
        "type": "http",
        "method": "GET",
        "path": "/report/affid",
        "root_path": root_path,
        "query_string": urlencode(query).encode(),
        "headers": [],
    }
    return Request(scope)


def test_the_page_key_adds_display_choices_in_any_order():
    from reports.core import REPORTS

    report = REPORTS["affid"]
    query = [("start", "2026-10-01"), ("end", "2026-10-31"), ("group_by", "affid,crm_id"),
             ("f.crm_id", "1"), ("more", "affid=x"), ("counts", "on")]  # fmt: skip
    key = page_key(_request(query), report, Tintora)
    assert page_key(_request(query[::-1]), report, Tintora) == key
    assert page_key(_request([*query[3:], *query[:3]]), report, Tintora) == key
    others = {
        "sorted": [*query, ("sort", "-affid")],
        "every row": [*query, ("rows", "all")],
        "raw formulas": [*query, ("raw", "1")],
        "shaped": [*query, ("rollup", "affid")],
        "typed otherwise": [(n, v.replace(",", ", ")) for n, v in query],  # the form shows it
    }
    keys = {name: page_key(_request(asked), report, Tintora) for name, asked in others.items()}
    keys["mounted"] = page_key(_request(query, root_path="/reports"), report, Tintora)
    assert key not in keys.values() and len(set(keys.values())) == len(keys), keys
    # A request the page refuses has no key.
    assert page_key(_request([("start", "tomorrow")]), report, Tintora) is None
