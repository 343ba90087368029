"""Each report page against the sample warehouse: the table the command would print, its
colored cells, and downloads byte for byte the command's output; refused forms."""

from __future__ import annotations

import datetime as dt
import html
import io
import json
import re

import openpyxl
import pytest

SIXTY_DAYS_AGO = str(dt.date.today() - dt.timedelta(days=60))


def _table(page: str) -> tuple[list[str], list[list[tuple[str, str]]]]:
    """The result table's header, and its rows as (text, attributes) per cell."""
    head, body = re.search(r'<table id="result">(.*?)<tbody>(.*?)</tbody>', page, re.S).groups()
    header = [html.unescape(name) for name in re.findall(r'class="sort"[^>]*>(.*?)<', head)]
    rows = [
        [(html.unescape(text), attrs) for attrs, text in re.findall(r"<td([^>]*)>(.*?)</td>", row)]
        for row in re.findall(r"<tr>(.*?)</tr>", body, re.S)
    ]
    return header, rows


#: The sample's gateway_status_colors labels, which a page shows for what the command
#: prints as true, false and NULL.
STATUS_LABELS = {"enabled": "true", "disabled": "false", "no setting": ""}


def _as_printed(text: str) -> str:
    return STATUS_LABELS.get(text, text)


# report, form fields, the same request as command arguments, a column colored from
# ui_tintora (None: none of the report's columns has a color table)
CASES = [
    ("inactive", {}, [], "enabled"),
    ("continuity", {"group_by": "cc_type,crm_id", "f.crm": ["1", "2"]},
     ["--group-by", "cc_type,crm_id", "--filter", "crm_id=1", "--filter", "crm_id=2"],
     "natural_projected_approval %"),
    ("approval", {"period": "last_30_days", "f.card_type": ["visa", "master"]},
     ["--period", "last_30_days", "--filter", "cc_type=visa", "--filter", "cc_type=master"],
     None),  # too few orders per row for a certain band: see test_values_and_totals
    ("bin", {"period": "90"}, ["--period", "90"], "bin_category"),
    ("affid", {"start": SIXTY_DAYS_AGO, "group_by": "crm_id,affid", "f.crm": "1",
               "test_cards": "on", "order_by": "-initials"},
     ["--start", SIXTY_DAYS_AGO, "--group-by", "crm_id,affid", "--filter", "crm_id=1",
      "--include-test-cards", "--order-by=-initials"], None),  # as approval
    ("mtd", {"period": "last_30_days", "group_by": "processor", "more": "crm_id=2"},
     ["--period", "last_30_days", "--group-by", "processor", "--filter", "crm_id=2"], None),
]  # fmt: skip


@pytest.mark.parametrize(("name", "form", "argv", "colored"), CASES, ids=[c[0] for c in CASES])
def test_report_page_shows_the_commands_result(
    client, command, page_error, name, form, argv, colored
):
    response = client.get(f"/report/{name}", params=form)
    assert response.status_code == 200, page_error(response.text)
    header, rows = _table(response.text)
    assert rows, "a page without rows proves nothing"
    assert f"{len(rows):,} row" in response.text
    # The cells are the command's table cells, row by row and in its order.
    printed = command(name, *argv).splitlines()
    assert printed[0].split() == " ".join(header).split()
    for line, row in zip(printed[2:], rows, strict=True):
        assert line.split() == " ".join(_as_printed(text) for text, _ in row).split()
    # Colors come from the color tables, only on the columns that have one.
    colored_at = {i for row in rows for i, (_, attrs) in enumerate(row) if "data-color" in attrs}
    ratios = {i for i, name in enumerate(header) if name.endswith("%")}
    expected = {header.index(colored)} if colored else set()
    assert expected <= colored_at <= expected | ratios
    # The SQL shown is the command's --sql text; the chart is its --chart drawing.
    shown = re.search(r'<pre id="sql">(.*?)</pre>', response.text, re.S)[1]
    now = re.compile(r"\d\d:\d\d:\d\d\.\d+")  # continuity looks ahead from now()
    assert now.sub("", html.unescape(shown) + "\n") == now.sub("", command(name, *argv, "--sql"))
    chart = client.get(f"/report/{name}.svg", params=form)
    assert chart.headers["content-type"] == "image/svg+xml" and 'id="bar-1-1"' in chart.text
    # Downloads: the command's --csv and --json output for the same request.
    csv = client.get(f"/report/{name}.csv", params=form)
    assert csv.headers["content-disposition"].startswith(f'attachment; filename="{name}')
    assert csv.text == command(name, *argv, "--csv", "-")
    downloaded = client.get(f"/report/{name}.json", params=form).text
    assert downloaded == command(name, *argv, "--json")
    assert len(json.loads(downloaded)) == len(rows)


@pytest.mark.parametrize(
    ("name", "form", "message"),
    [
        ("approval", {"start": "2026-13-01"}, "start: not a date: '2026-13-01'"),
        ("approval", {"period": "fortnight"}, "unknown period 'fortnight'"),
        ("bin", {"group_by": "crm_id"}, "grouping must include bin"),
        ("affid", {"f.card type": "visa"}, "invalid column name 'card type'"),
        ("affid", {"more": "cc_type visa"}, "expected COLUMN=VALUE"),
        ("mtd", {"order_by": "revenue_$; select 1"}, "no column 'revenue_$; select 1'"),
        # Checked against the database's catalog, as the command does.
        (
            "affid",
            {"group_by": "affid,campain_id"},
            "no grouping column 'campain_id' in reporting.cpa_orders (did you mean campaign_id",
        ),
        ("approval", {"f.card_type": "visa", "more": "bin=411111"}, "no filter column 'bin'"),
    ],
)
def test_refused_form_shows_one_line_and_keeps_the_form(client, page_error, name, form, message):
    response = client.get(f"/report/{name}", params=form)
    assert response.status_code == 400
    error = html.unescape(page_error(response.text) or "")
    assert message in error and "\n" not in error and "--" not in error
    assert 'id="result"' not in response.text
    for value in form.values():
        assert (
            f'value="{html.escape(value)}"' in response.text or html.escape(value) in response.text
        )
    download = client.get(f"/report/{name}.csv", params=form)
    assert (download.status_code, message in download.text) == (400, True)


def test_value_the_database_refuses_is_one_message(client, page_error):
    response = client.get("/report/affid", params={"f.crm": "first"})
    assert response.status_code == 400  # the form's mistake, not the database's
    error = html.unescape(page_error(response.text))
    assert error == 'filter crm: invalid input syntax for type integer: "first"'
    assert "Traceback" not in response.text and 'id="result"' not in response.text


def test_values_are_escaped(client):
    hostile = "<script>alert('x')</script>"
    response = client.get("/report/approval", params={"f.corporation": hostile})
    assert response.status_code == 200
    assert "<script>alert" not in response.text
    # And were anything ever to slip through, the browser runs only the package's script.
    assert "script-src" not in response.headers["content-security-policy"]
    assert response.headers["content-security-policy"].startswith("default-src 'self';")
    # Echoed in the form and written into the SQL (quotes doubled), escaped both times.
    assert 'value="&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"' in response.text
    assert "&#39;&lt;script&gt;alert(&#39;&#39;x&#39;&#39;)&lt;/script&gt;&#39;" in response.text
    # Text from the database is escaped too: the sample has a corporation "O'Hara & Sons".
    everything = client.get("/report/approval", params={"period": "90"}).text
    assert "O&#39;Hara &amp; Sons" in everything and "O'Hara & Sons" not in everything


def test_unknown_report_is_not_found(client):
    response = client.get("/report/nope")
    assert response.status_code == 404 and "no report &#39;nope&#39;" in response.text


def test_bin_filter_on_another_column_groups_by_it_and_says_so(client, page_error):
    response = client.get("/report/bin", params={"period": "800", "f.crm": "1"})
    assert response.status_code == 200, page_error(response.text)
    note = re.search(r'<p class="note" id="regrouped">(.*?)</p>', response.text)
    assert note and note[1].startswith("grouped by crm_id too")
    header, rows = _table(response.text)
    assert header[:2] == ["bin", "crm_id"]
    assert rows and {row[1][0] for row in rows} == {"1"}
    # Every grouped column has a box; crm_id's is the screen's own "CRM".
    assert 'name="f.bin"' in response.text and 'name="f.crm_id"' not in response.text
    # The grouping box shows what ran, and a filter the rows carry adds nothing.
    plain = client.get("/report/bin", params={"period": "800", "more": "initial=1"})
    assert plain.status_code == 200 and 'id="regrouped"' not in plain.text


def test_filter_box_takes_several_values_separated_by_commas(client, command, page_error):
    response = client.get("/report/affid", params={"period": "800", "f.crm": "1, 2",
                                                   "group_by": "crm_id"})  # fmt: skip
    assert response.status_code == 200, page_error(response.text)
    _, rows = _table(response.text)
    assert {row[0][0] for row in rows} == {"1", "2"}
    printed = command("affid", "--period", "800", "--group-by", "crm_id", "--filter",
                      "crm_id=1", "--filter", "crm_id=2")  # fmt: skip
    assert len(printed.splitlines()) - 2 == len(rows)


@pytest.mark.parametrize(
    ("form", "argv", "on_page", "on_command"),
    [
        ({"period": "today", "end": "2026-11-01"}, ["--period", "today", "--end", "2026-11-01"],
         "period cannot be combined with start or end",
         "--period cannot be combined with --start or --end"),
        ({"order_by": "initals"}, ["--order-by", "initals"],
         "ordering: the affid report has no column 'initals' to order by (did you mean initials?)",
         "--order-by: the affid report has no column 'initals' to order by "
         "(did you mean initials? see 'reports columns affid')"),
    ],
)  # fmt: skip
def test_command_and_page_word_one_refusal(client, page_error, run_command, form, argv,
                                           on_page, on_command):  # fmt: skip
    response = client.get("/report/affid", params=form)
    assert response.status_code == 400
    assert html.unescape(page_error(response.text)) == on_page
    status, err = run_command("affid", *argv)
    assert (status, err) == (2, f"reports affid: error: {on_command}\n")


ORDERED_PAGES = [
    ("inactive", {"order_by": "-total_inactive"}, "total_inactive"),
    ("approval", {"order_by": "-approval%", "period": "800"}, "approval%"),
    ("bin", {"order_by": '-"CLTV $"', "period": "800"}, "CLTV $"),
]


@pytest.mark.parametrize(
    ("name", "form", "column"), ORDERED_PAGES, ids=[c[0] for c in ORDERED_PAGES]
)
def test_every_page_orders_by_a_result_column(client, page_error, name, form, column):
    response = client.get(f"/report/{name}", params=form)
    assert response.status_code == 200, page_error(response.text)
    assert 'name="order_by"' in response.text
    header, rows = _table(response.text)
    cells = [row[header.index(column)][0] for row in rows]
    values = [float(cell.replace(",", "").rstrip("%")) for cell in cells if cell]
    assert len(set(values)) > 1 and values == sorted(values, reverse=True)


def test_excel_download_is_the_commands_workbook(client, command, tmp_path):
    form = {"period": "90", "group_by": "crm_id,affid", "order_by": '"gm %" desc'}
    argv = ["--period", "90", "--group-by", "crm_id,affid", "--order-by", '"gm %" desc']
    response = client.get("/report/affid.xlsx", params=form)
    assert response.status_code == 200, response.text
    assert response.headers["content-disposition"].endswith('.xlsx"')
    path = tmp_path / "affid.xlsx"
    command("affid", *argv, "--format", "xlsx", "--output", str(path))
    downloaded = openpyxl.load_workbook(io.BytesIO(response.content))
    written = openpyxl.load_workbook(path)
    rows = list(downloaded["Report"].values)
    assert len(rows) > 1 and rows == list(written["Report"].values)
    about = dict(downloaded["About"].values)
    assert about["Database"] == "test warehouse" and about["Ordering"] == '"gm %" desc'
    assert about["Grouping"] == "crm_id, affid" and about["Rows"] == f"{len(rows) - 1:,}"


def test_index_links_saved_reports_to_their_pages(app, test_client, db, command, tmp_path):
    from reports.cli.parser import build_parser
    from reports.cli.saved import load_saved_reports
    from reports.web.app import create_app
    from reports.web.saved import saved_links

    path = tmp_path / "saved.toml"
    path.write_text(
        '[beta]\nreport = "mtd"\ndescription = "beta & co"\nperiod = "90"\n'
        'group-by = ["processor", "crm_id"]\nfilter = ["processor=proc_beta", "crm_id=1"]\n'
        'order-by = "-revenue_$"\nformat = "json"\n'
    )
    _, presets = load_saved_reports(str(path), build_parser)
    with test_client(create_app(db.engine, saved=saved_links(presets.values()))) as client:
        index = client.get("/reports").text
        href = re.search(r'<a href="([^"]+)"><strong>beta</strong>', index)[1]
        assert "mtd: beta &amp; co" in index and "(not on the page: --format)" in index
        page = client.get(html.unescape(href))
    header, rows = _table(page.text)
    printed = command("run", "--presets", str(path), "beta", "--format", "table").splitlines()
    assert rows and printed[0].split() == " ".join(header).split()
    for line, row in zip(printed[2:], rows, strict=True):
        assert line.split() == " ".join(text for text, _ in row).split()
