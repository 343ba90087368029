"""``explain=`` on a compared report page: each row's explanation beside it, as the
command gives it, and refusals worded on the page."""

from __future__ import annotations

import html
import json
from urllib.parse import urlencode

FORM = {"start": "2026-06-01", "end": "2026-08-31", "compare": "year", "rollup": "mid_number"}


def test_a_compared_page_explains_each_row_as_the_command_does(client, command, page_error):
    asked = {**FORM, "explain": "card_type"}
    page = client.get("/report/approval?" + urlencode(asked))
    assert page.status_code == 200, page_error(page.text)
    argv = ["--start", FORM["start"], "--end", FORM["end"], "--compare", "year"]
    rows = json.loads(
        command("approval", *argv, "--rollup", "mid_number", "--explain", "card_type", "--json")
    )
    lines = [row["explanation"] for row in rows if row["explanation"]]
    assert len(lines) > 3
    # The page's rows in the command's order, each with its line.
    shown = html.unescape(page.text)
    places = [shown.index(line) for line in lines]
    assert places == sorted(places)
    download = client.get("/report/approval.json?" + urlencode(asked))
    assert download.json() == rows

    refused = client.get("/report/approval?" + urlencode({**asked, "explain": "mid_number"}))
    assert refused.status_code == 400
    assert "'mid_number' already names the compared rows" in html.unescape(page_error(refused.text))
    plain = {"start": FORM["start"], "end": FORM["end"], "explain": "card_type"}
    refused = client.get("/report/approval?" + urlencode(plain))
    assert refused.status_code == 400
    assert "explain explains a change" in page_error(refused.text)
