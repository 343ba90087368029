"""Sorting by a column header on a warehouse big enough for pages that show only part of
their rows: the server sorts all of them, the URL keeps the sort, the header shows it."""

from __future__ import annotations

import html
import json
import re

import pytest
from starlette.testclient import TestClient

from reports import warehouse
from reports.database.pg import EmbeddedPostgres
from reports.tintora import Tintora
from reports.web.app import create_app
from reports.web.table import MAX_ROWS

FORM = {"period": "800", "group_by": "bin,affid"}
COLUMN = "CLTV $"


@pytest.fixture(scope="module")
def big_client():
    saved = dict(Tintora._col_map)
    try:
        with EmbeddedPostgres(dbname="sorting") as pg:
            warehouse.load(pg.engine, scale=20_000, seed=11)
            with TestClient(create_app(pg.engine), base_url="http://127.0.0.1") as client:
                yield client
    finally:
        Tintora._col_map.clear()
        Tintora._col_map.update(saved)


def _shown_column(page: str, name: str) -> list[str]:
    head, body = re.search(r'<table id="result">(.*?)<tbody>(.*?)</tbody>', page, re.S).groups()
    names = [html.unescape(n) for n in re.findall(r'class="sort"[^>]*>(.*?)<', head)]
    at = names.index(name)
    rows = re.findall(r"<tr>(.*?)</tr>", body, re.S)
    return [html.unescape(re.findall(r"<td[^>]*>(.*?)</td>", row)[at]) for row in rows]


def _money(value) -> str:
    return "" if value is None else f"{value:,.2f}"


@pytest.mark.parametrize("sort, descending", [(COLUMN, False), (f"-{COLUMN}", True)])
def test_sort_covers_every_row_not_only_those_shown(big_client, sort, descending):
    everything = json.loads(big_client.get("/report/bin.json", params=FORM).text)
    assert len(everything) > MAX_ROWS, "the warehouse must give more rows than a page shows"
    present = sorted((row[COLUMN] for row in everything if row[COLUMN] is not None),
                     reverse=descending)  # fmt: skip
    expected = present + [None] * (len(everything) - len(present))

    page = big_client.get("/report/bin", params={**FORM, "sort": sort})
    assert page.status_code == 200
    assert _shown_column(page.text, COLUMN) == [_money(v) for v in expected[:MAX_ROWS]]
    # The download of the sorted page holds every row in that order.
    sorted_download = json.loads(
        big_client.get("/report/bin.json", params={**FORM, "sort": sort}).text
    )
    assert [row[COLUMN] for row in sorted_download] == expected
    # The header shows the sort, and its link turns it around; the other headers sort up.
    header = re.search(rf'<th[^>]*aria-sort="(\w+)"><a class="sort" href="([^"]*)">'
                       rf"{re.escape(html.escape(COLUMN))}<", page.text)  # fmt: skip
    assert header and header[1] == ("descending" if descending else "ascending")
    following = html.unescape(header[2])
    assert ("sort=CLTV+%24" in following) == descending
    assert "period=800" in following and "group_by=bin%2Caffid" in following
    assert "rows=all" not in following
    # Every row shown, sorted the same; the header links keep showing every row.
    every = big_client.get("/report/bin", params={**FORM, "sort": sort, "rows": "all"})
    assert _shown_column(every.text, COLUMN) == [_money(v) for v in expected]
    assert every.text.count("&amp;rows=all") >= len(everything[0])


def test_sort_by_a_column_the_result_lacks_is_refused(big_client):
    page = big_client.get("/report/bin", params={**FORM, "sort": "-CLTV"})
    assert page.status_code == 400
    assert "sort: no result column &#39;CLTV&#39;" in page.text
