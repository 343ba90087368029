"""What the form's boxes take and show: a saved report's filters each in its own box,
one ordering syntax for the Order-by box and a header's sort, conditions on result
columns in the Where box, the names the color tables give values, and a filter value
that exists but for its case offered in its right case."""

from __future__ import annotations

import html
import json
import re
from urllib.parse import parse_qs

from reports.cli.presets import Preset
from reports.web.saved import saved_links

FORM = {"period": "800"}


def _inputs(page: str) -> dict[str, list[str]]:
    """The form's boxes: name -> values, textareas included."""
    found: dict[str, list[str]] = {}
    for name, value in re.findall(r'<input name="([^"]+)" value="([^"]*)"', page):
        found.setdefault(html.unescape(name), []).append(html.unescape(value))
    textareas = r'<textarea name="([^"]+)"(?:[^>"]|"[^"]*")*>(.*?)</textarea>'
    for name, value in re.findall(textareas, page, re.S):
        found.setdefault(name, []).append(html.unescape(value))
    return found


def _column(page: str, name: str) -> list[str]:
    head, body = re.search(r'<table id="result">(.*?)<tbody>(.*?)</tbody>', page, re.S).groups()
    names = [html.unescape(n) for n in re.findall(r'class="sort"[^>]*>(.*?)<', head)]
    at = names.index(name)
    rows = re.findall(r"<tr>(.*?)</tr>", body, re.S)
    return [html.unescape(re.findall(r"<td[^>]*>(.*?)</td>", row)[at]) for row in rows]


def test_saved_filters_land_in_their_own_boxes(client):
    preset = Preset("morning", "approval", (
        ("period", "90"),
        ("filter", ["processor=proc_beta", "cc_type=visa", "cc_type=master",
                    "corporation_name=A, B", "mid_id=7"]),
        ("where", "approval% < 50%"),
        ("min-volume", 3),
    ))  # fmt: skip
    (link,) = saved_links([preset])
    boxes = _inputs(client.get(link.href).text)
    assert boxes["f.processor"] == ["proc_beta"]
    assert boxes["f.card_type"] == ["visa", "master"]
    # A value with a comma, which a box splits, and a column without a box: in More.
    assert boxes["more"] == ["corporation_name=A, B\nmid_id=7"]
    assert boxes["where"] == ["approval% < 50%\norder count >= 3"] and not link.left_out


def test_order_by_box_and_header_sort_take_one_syntax(client, page_error):
    by_box = client.get("/report/bin", params={**FORM, "order_by": "-GM %, bin"})
    assert by_box.status_code == 200, page_error(by_box.text)
    by_header = client.get("/report/bin", params={**FORM, "sort": "-GM %"})
    quoted = client.get("/report/bin", params={**FORM, "sort": '"GM %" desc'})
    shown = _column(by_box.text, "GM %")
    assert len(set(shown)) > 2
    assert _column(by_header.text, "GM %") == _column(quoted.text, "GM %") == shown
    assert 'aria-sort="descending"' in quoted.text
    # What a header writes, the box reads: its link, sent as the ordering.
    head = re.search(r'<table id="result">(.*?)</thead>', by_header.text, re.S)[1]
    link = html.unescape(re.search(r'href="/report/bin\?([^"]*)">GM %</a>', head)[1])
    (sort,) = parse_qs(link)["sort"]
    written = client.get("/report/bin", params={**FORM, "order_by": sort})
    assert written.status_code == 200, page_error(written.text)


def test_where_box_keeps_rows_as_the_command_does(client, command):
    condition = "Natural Approval Initial % >= 50.5%"
    page = client.get("/report/bin", params={**FORM, "where": f"{condition}\ninitial >= 2"})
    kept = json.loads(command("bin", "--period", "800", "--json", "--where", condition,
                              "--min-volume", "2"))  # fmt: skip
    assert kept and _column(page.text, "bin") == [row["bin"] for row in kept]
    assert _inputs(page.text)["where"] == [f"{condition}\ninitial >= 2"]
    refused = client.get("/report/bin", params={**FORM, "where": "initial >= 5%"})
    assert refused.status_code == 400 and "where 'initial >= 5%'" in html.unescape(refused.text)


def test_values_shown_by_their_color_table_names(client):
    enabled = _column(client.get("/report/inactive").text, "enabled")
    assert {"enabled", "disabled"} <= set(enabled) <= {"enabled", "disabled", "no setting"}


def test_value_that_matches_but_for_case_is_offered(client):
    form = {**FORM, "group_by": "bin,cc_type"}
    for sent in ({"f.card_type": "VISA"}, {"more": "cc_type=VISA"}):
        page = client.get("/report/bin", params={**form, **sent}).text
        assert "cc_type has no &#39;VISA&#39;; it has &#39;Visa&#39;" in page
        offer = html.unescape(re.search(r'class="offer" href="([^"]+)">run with Visa<', page)[1])
        rows = _column(client.get(offer).text, "cc_type")
        assert rows and set(rows) == {"Visa"}
