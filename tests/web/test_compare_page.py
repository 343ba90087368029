"""A page comparing two windows: the command's comparison, changes colored by their
direction, and a chart with both windows' bars."""

from __future__ import annotations

import json
import re
from urllib.parse import urlencode

import pytest

FORM = {"start": "2026-06-01", "end": "2026-08-31", "compare": "year"}


def _cells(html: str) -> list[list[tuple[str, str | None]]]:
    """(text, title) of each cell, per row of the result table."""
    body = html.split('<table id="result">', 1)[1].split("</table>", 1)[0]
    rows = re.findall(r"<tr>(.*?)</tr>", body.split("<tbody>", 1)[1].split("</tbody>")[0], re.S)
    cell = re.compile(r'<td[^>]*?(?: title="([^"]*)")?>(.*?)</td>')
    return [[(text, title or None) for title, text in cell.findall(row)] for row in rows]


def test_page_is_the_commands_comparison(client, command, page_error):
    page = client.get("/report/affid?" + urlencode(FORM))
    assert page.status_code == 200, page_error(page.text)
    assert 'compared with <span id="then">2025-06-01 to 2025-08-31</span>' in page.text
    rows = json.loads(
        command("affid", "--start", FORM["start"], "--end", FORM["end"], "--compare", "year",
                "--json")
    )  # fmt: skip
    download = client.get("/report/affid.json?" + urlencode(FORM))
    assert download.json() == rows and len(rows) > 1

    headers = re.findall(r'<a class="sort"[^>]*>([^<]*)</a>', page.text)
    assert headers == list(rows[0])
    changes = [i for i, name in enumerate(headers) if name.startswith("Δ")]
    directions = set()
    for row, cells in zip(rows, _cells(page.text), strict=True):
        for i in changes:
            value = row[headers[i]]
            want = None if value in (None, 0) else "up" if value > 0 else "down"
            assert cells[i][1] == want, (headers[i], value)
            directions.add(want)
    assert {"up", "down"} <= directions


def test_chart_draws_both_windows(client):
    chart = client.get("/report/approval.svg?" + urlencode({**FORM, "compare": "previous"}))
    assert chart.status_code == 200 and chart.headers["content-type"] == "image/svg+xml"
    now = set(re.findall(r'id="bar-now-(\d+)"', chart.text))
    then = set(re.findall(r'id="bar-then-(\d+)"', chart.text))
    assert now and now == then


@pytest.mark.parametrize(
    "form, message",
    [
        ({"compare": "soon"}, "compare with: expected previous, year or START:END"),
        ({"compare": "previous", "order_by": '"Δ gm%"'}, "did you mean Δ gm %"),
    ],
)
def test_refused_comparison_names_the_field(client, page_error, form, message):
    page = client.get("/report/affid?" + urlencode(form))
    assert page.status_code == 400 and message in page_error(page.text)
