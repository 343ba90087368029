"""A page and its workbook say how many orders of the window the report cannot place,
as SQL over the same whole days counts them."""

from __future__ import annotations

import datetime as dt
import html
import io
import re

import openpyxl
import sqlalchemy

_TODAY = dt.date.today()
FORM = {"start": str(_TODAY - dt.timedelta(days=90)), "end": str(_TODAY - dt.timedelta(days=1))}

# The window's cycles (their orders in the window too) whose MID has no row, and those
# whose MID's corporation has none.
_UNPLACED = sqlalchemy.text("""
    SELECT count(*) FILTER (WHERE m.mid_id IS NULL),
           count(*) FILTER (WHERE m.mid_id IS NOT NULL AND p.corp_id IS NULL)
    FROM augmented_data.order_cycles c
    JOIN crm_global.orders o USING (crm_id, order_id)
    JOIN ui_54407332_clients.steps s ON s.crm_id = o.crm_id AND s.gateway_id = o.gateway_id
    LEFT JOIN ui_54407332_clients.mids m ON m.mid_id = s.mid_id
    LEFT JOIN ui_54407332_clients.corps p ON p.corp_id = m.corp_id
    WHERE c.month_date BETWEEN :start AND :end AND o.month_date BETWEEN :start AND :end""")


def test_page_and_workbook_say_the_orders_left_out(client, db, page_error):
    window = {name: dt.date.fromisoformat(day) for name, day in FORM.items()}
    with db.engine.connect() as connection:
        no_mid, no_corp = connection.execute(_UNPLACED, window).one()
    assert no_corp, "the test warehouse has a MID whose corporation has no row"
    said = [
        f"{no_mid + no_corp:,} order cycles in the window are not in the result",
        f"{no_corp:,} have no row for their MID's corporation in ui_54407332_clients.corps",
    ]
    if no_mid:
        said.append(f"{no_mid:,} have no row for their MID in ui_54407332_clients.mids")
    page = client.get("/report/approval", params=FORM)
    assert page.status_code == 200, page_error(page.text)
    note = html.unescape(re.search(r'<p class="note" id="unplaced">(.*?)</p>', page.text)[1])
    assert all(part in note for part in said), note

    book = client.get("/report/approval.xlsx", params=FORM)
    assert book.status_code == 200, book.text
    about = dict(openpyxl.load_workbook(io.BytesIO(book.content))["About"].values)
    assert about["Not placed"] == note

    # A report that places every order it reads shows no such note.
    assert 'id="unplaced"' not in client.get("/report/mtd", params=FORM).text
