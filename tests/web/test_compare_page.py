"""A page comparing two windows: the command's comparison, changes colored by their
direction, and a chart with both windows' bars."""

from __future__ import annotations

import datetime as dt
import html
import io
import json
import re
from urllib.parse import urlencode

import openpyxl
import pytest
import sqlalchemy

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


# Approval's orders and approved orders (each cycle of an order of a known MID, both
# dated in the window), in a window of whole days.
APPROVAL_SQL = sqlalchemy.text(
    """
    SELECT count(*) FILTER (WHERE cy.decline_reason IS NULL) AS approved, count(*) AS orders
    FROM augmented_data.order_cycles cy
    JOIN crm_global.orders o ON o.crm_id = cy.crm_id AND o.order_id = cy.order_id
    JOIN ui_54407332_clients.steps s ON s.crm_id = o.crm_id AND s.gateway_id = o.gateway_id
    JOIN ui_54407332_clients.mids m ON m.mid_id = s.mid_id
    JOIN ui_54407332_clients.corps c ON c.corp_id = m.corp_id
    WHERE cy.month_date >= :first AND cy.month_date < :after
      AND o.month_date >= :first AND o.month_date < :after
    """
)


def _approval(db, first: dt.date, last: dt.date) -> tuple[int, int]:
    with db.engine.connect() as connection:
        window = {"first": first, "after": last + dt.timedelta(days=1)}
        row = connection.execute(APPROVAL_SQL, window).one()
    return row.approved, row.orders


def test_totals_row_of_both_windows_and_a_running_day_said(client, db, page_error):
    """The page's totals row holds each window's approval (approved over orders of that
    window) and its change; a window that holds today says it is compared with whole
    days."""
    today = dt.date.today()
    first = today - dt.timedelta(days=today.day - 1)
    then = (first - (today - first) - dt.timedelta(days=1), first - dt.timedelta(days=1))
    if (today + dt.timedelta(days=1)).day == 1:  # a whole month by its dates: the one before
        then = (then[1].replace(day=1), then[1])
    form = urlencode({"period": "month_to_date", "compare": "previous"})
    page = client.get("/report/approval?" + form)
    assert page.status_code == 200, page_error(page.text)
    note = re.search(r'<p class="note" id="compare-note">(.*?)</p>', page.text)
    assert note and html.unescape(note[1]).startswith(
        f"{first} to {today} includes today, a day still running, and is compared with "
        f"{then[0]} to {then[1]}, whole days"
    )
    book = client.get("/report/approval.xlsx?" + form)
    assert book.status_code == 200, book.text
    about = {
        row[0]: row[1] for row in openpyxl.load_workbook(io.BytesIO(book.content))["About"].values
    }
    assert about["Note"] == html.unescape(note[1])
    assert about["Window"] == f"{first} to {today}"
    assert about["Compared with"] == f"{then[0]} to {then[1]}"
    header = [html.unescape(n) for n in re.findall(r'class="sort"[^>]*>(.*?)<', page.text)]
    footer = re.search(r"<tfoot[^>]*>(.*?)</tfoot>", page.text, re.S)[1]
    cells = [html.unescape(t) for t in re.findall(r"<td[^>]*>(.*?)</td>", footer)]
    totals = dict(zip(header, cells, strict=True))
    (approved, orders), (approved_then, orders_then) = (
        _approval(db, first, today),
        _approval(db, *then),
    )
    assert orders and orders_then
    assert int(totals["order count then"].replace(",", "")) == orders_then
    for name, want in [
        ("approval%", approved / orders),
        ("approval% then", approved_then / orders_then),
        ("Δ approval%", approved / orders - approved_then / orders_then),
    ]:
        assert float(totals[name].rstrip("%")) / 100 == pytest.approx(want, abs=5e-5), name
