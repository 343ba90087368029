"""What a page adds for an analyst: suggestions for its filter boxes (the command's
``values``), the line under an empty result that names the filter that matched nothing,
the totals row, and ratios as percentages."""

from __future__ import annotations

import html
import json
import re

import pytest


def test_suggestions_are_the_commands_values_for_the_screens_filter(client, command):
    params = {"column": "card_type", "period": "90"}  # the screen's name for cc_type
    response = client.get("/report/affid/values.json", params=params)
    assert response.status_code == 200
    listed = json.loads(command("values", "affid", "cc_type", "--period", "90", "--json"))
    assert response.json() == [{"value": row["cc_type"], "rows": row["rows"]} for row in listed]
    assert len(listed) > 1
    narrowed = client.get("/report/affid/values.json", params={**params, "like": "vi"}).json()
    assert [item["value"] for item in narrowed] == ["Visa"]


@pytest.mark.parametrize(
    ("path", "params", "status", "message"),
    [
        ("/report/affid/values.json", {"column": "cc_tpe"}, 400, "no column 'cc_tpe'"),
        ("/report/affid/values.json", {"column": ""}, 400, "name a column"),
        ("/report/affid/values.json", {"column": "cc_type", "period": "x"}, 400, "period"),
        ("/report/inactive/values.json", {"column": "crm_id"}, 400, "takes no grouping"),
        ("/report/nothing/values.json", {"column": "crm_id"}, 404, None),
    ],
)
def test_suggestions_refused(client, path, params, status, message):
    response = client.get(path, params=params)
    assert response.status_code == status
    if message:
        assert message in response.json()["error"]


def test_empty_result_page_names_the_filter_that_matched_nothing(client, page_error):
    response = client.get("/report/affid", params={"period": "90", "f.card_type": "visa"})
    assert response.status_code == 200, page_error(response.text)
    hints = re.findall(r'<p class="note hint">(.*?)</p>', response.text)
    assert [html.unescape(re.sub(r" · <a .*", "", h)) for h in hints] == [
        "cc_type has no 'visa'; it has 'Visa'"
    ]


def _cells(row: str) -> list[str]:
    return [html.unescape(text) for text in re.findall(r"<td[^>]*>(.*?)</td>", row)]


def test_totals_row_sums_every_row_and_ratios_show_as_percentages(client):
    params = {"period": "90", "group_by": "processor"}
    page = client.get("/report/mtd", params=params).text
    header = [html.unescape(n) for n in re.findall(r'class="sort"[^>]*>(.*?)<', page)]
    footer = re.search(r"<tfoot[^>]*>(.*?)</tfoot>", page, re.S)[1]
    totals = dict(zip(header, _cells(footer), strict=True))
    rows = client.get("/report/mtd.json", params=params).json()
    assert totals["processor"] == "total" and len(rows) > 1
    for name in ("revenue_$", "total_$", "cpa_$"):
        want = sum(row[name] for row in rows)
        assert float(totals[name].replace(",", "")) == pytest.approx(want, abs=0.005)
    gm = sum(row["total_$"] for row in rows) / sum(row["revenue_$"] for row in rows)
    assert totals["gm_%"].endswith("%")
    assert float(totals["gm_%"][:-1]) / 100 == pytest.approx(gm, abs=5e-5)
    body = re.search(r"<tbody>(.*?)</tbody>", page, re.S)[1]
    shown = [_cells(row)[-1] for row in re.findall(r"<tr>(.*?)</tr>", body)]
    assert [float(cell[:-1]) / 100 for cell in shown] == pytest.approx(
        [row["gm_%"] for row in rows], abs=5e-5
    )


def _td(row: str) -> list[tuple[str, str]]:
    """(attributes, text) of each cell of a table row."""
    return [(a, html.unescape(t)) for a, t in re.findall(r"<td([^>]*)>(.*?)</td>", row)]


def test_a_ratio_is_colored_only_where_its_band_is_certain(client, command, page_error):
    params = {"period": "90", "rollup": "processor,mid_number", "counts": "on"}
    response = client.get("/report/approval", params=params)
    assert response.status_code == 200, page_error(response.text)
    head, body = re.search(
        r'<table id="result">(.*?)<tbody>(.*?)</tbody>', response.text, re.S
    ).groups()
    header = [html.unescape(name) for name in re.findall(r'class="sort"[^>]*>(.*?)<', head)]
    rows = [_td(row) for row in re.findall(r"<tr>(.*?)</tr>", body, re.S)]
    rows_by_command = json.loads(
        command(
            "approval",
            "--period",
            "90",
            "--rollup",
            "processor,mid_number",
            "--json",
            "--with-counts",
        )
    )
    assert len(rows) == len(rows_by_command) > 1
    kinds = set()
    for cells, row in zip(rows, rows_by_command, strict=True):
        for ratio, count in [("approval C0%", "orders C0"), ("approval%", "order count")]:
            attributes, text = cells[header.index(ratio)]
            orders = row[count]
            if orders == 0:  # no orders: empty, uncolored, and the reason on hover
                assert text == "" and "data-color" not in attributes
                assert 'title="no orders behind this ratio"' in attributes
                kinds.add("empty")
            elif "data-color" in attributes:
                kinds.add("colored")
            else:  # its interval reaches into another band
                assert f"{orders} orders: the rate lies between" in html.unescape(attributes)
                kinds.add("uncertain")
    assert kinds == {"empty", "colored", "uncertain"}
    # Rolled up and compared: the windows joined on the rolled-up rows, as the command.
    params = {"period": "90", "rollup": "mid_number", "compare": "previous"}
    response = client.get("/report/approval", params=params)
    assert response.status_code == 200, page_error(response.text)
    head = re.search(r'<table id="result">(.*?)<tbody>', response.text, re.S)[1]
    header = [html.unescape(name) for name in re.findall(r'class="sort"[^>]*>(.*?)<', head)]
    argv = ["approval", "--period", "90", "--rollup", "mid_number", "--compare", "previous"]
    assert header == list(json.loads(command(*argv, "--json"))[0])
    assert "orders C0" not in header and "rolled up" not in response.text  # all roll up
