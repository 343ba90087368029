"""The web host inside a host's own application: mounted under a prefix in the FastAPI
example, in a Starlette app whose own routes share its route names, and behind a proxy
that strips the prefix (``reports web --root-path``); the token's cookie there. Every
link, form, download, chart, static file and redirect stays under the prefix."""

from __future__ import annotations

import html.parser
import importlib.util
import urllib.parse
import urllib.request
import warnings
from pathlib import Path

import pytest
import sqlalchemy
from starlette.applications import Starlette
from starlette.responses import PlainTextResponse
from starlette.routing import Mount, Route

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    from starlette.testclient import TestClient

from reports.tintora import Tintora
from reports.web.app import create_app

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
TOKEN = "s3cret"


class _Links(html.parser.HTMLParser):
    """Every address a page makes the browser ask for or go to."""

    def __init__(self) -> None:
        super().__init__()
        self.found: list[str] = []

    def handle_starttag(self, tag, attrs):
        for name, value in attrs:
            if name in ("href", "src", "action", "data-values") and value is not None:
                self.found.append(value)


def links_of(page: str) -> list[str]:
    parser = _Links()
    parser.feed(page)
    return parser.found


def load_example(name: str):
    spec = importlib.util.spec_from_file_location(f"example_{name}", EXAMPLES / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture
def kept_names():
    # create_app puts its filter names into Tintora._col_map, as a host does.
    saved = dict(Tintora._col_map)
    yield
    Tintora._col_map.clear()
    Tintora._col_map.update(saved)


@pytest.fixture
def fastapi_host(db, kept_names, monkeypatch):
    monkeypatch.delenv("REPORTS_WEB_TOKEN", raising=False)

    def make(token: str | None = None, base: str = "http://127.0.0.1", **options):
        if token is not None:
            monkeypatch.setenv("REPORTS_WEB_TOKEN", token)
        app = load_example("fastapi_app").host_app(str(db.url))
        return TestClient(app, base_url=base, **options)

    return make


def test_every_address_of_a_mounted_page_stays_under_the_prefix(fastapi_host):
    with fastapi_host() as client:
        index = client.get("/reports/")
        page = client.get("/reports/report/affid", params={"period": "90", "group_by": "affid"})
    assert index.status_code == 200 and page.status_code == 200
    assert 'id="result"' in page.text  # a result, not a refusal
    addresses = links_of(index.text) + links_of(page.text)
    kinds = {urllib.parse.urlsplit(a).path.rsplit(".", 1)[-1] for a in addresses}
    assert {"css", "js", "csv", "json", "xlsx", "svg"} <= kinds  # every kind was seen
    assert [a for a in addresses if not a.startswith("/reports/")] == []
    # And each answers there: pages, downloads, the chart, suggestions, static files.
    with fastapi_host() as client:
        failed = {}
        for address in sorted(set(addresses)):
            if "values.json" in address:
                address += "&period=90"
            status = client.get(address).status_code
            if status != 200:
                failed[address] = status
    assert failed == {}


def test_static_files_are_the_mounts_own_whatever_the_hosts_routes_are_named(db, kept_names):
    def hosts_own(request):
        return PlainTextResponse("the host's own", status_code=404)

    outer = Starlette(
        routes=[
            Route("/report/{name}", hosts_own, name="report"),
            Mount("/static", routes=[Route("/{path:path}", hosts_own)], name="static"),
            Mount("/tools/reports", create_app(db.engine)),
        ]
    )
    with TestClient(outer, base_url="http://127.0.0.1") as client:
        page = client.get("/tools/reports/report/bin", params={"period": "30"})
        assert page.status_code == 200
        addresses = links_of(page.text)
        assert "/tools/reports/static/web.css" in addresses
        assert [a for a in addresses if not a.startswith("/tools/reports/")] == []
        assert client.get("/tools/reports/static/web.css").text.startswith(
            (EXAMPLES.parent / "src/reports/web/static/web.css").read_text()[:40]
        )


def test_a_prefix_the_proxy_strips_is_kept_in_links_and_redirects(web_server):
    base, printed, _ = web_server("--root-path", "/reports/", "--token", TOKEN)
    # The proxy passes /reports/report/mtd?... on as /report/mtd?..., saying that the
    # browser's request came over HTTPS.
    opener = urllib.request.build_opener(_NoRedirects)
    address = f"{base}/report/mtd?token={TOKEN}&group_by=processor"
    forwarded = urllib.request.Request(address, headers={"X-Forwarded-Proto": "https"})
    with pytest.raises(urllib.error.HTTPError) as redirect:
        opener.open(forwarded)
    assert redirect.value.code == 303
    assert redirect.value.headers["location"] == "/reports/report/mtd?group_by=processor"
    cookie = _set_cookie(redirect.value)
    assert (cookie["path"], "secure" in cookie, "httponly" in cookie) == ("/reports", True, True)
    bearer = {"Authorization": f"Bearer {TOKEN}"}
    with urllib.request.urlopen(urllib.request.Request(f"{base}/report/mtd", headers=bearer)) as r:
        page = r.read().decode()
    addresses = links_of(page)
    assert addresses and [a for a in addresses if not a.startswith("/reports/")] == []


class _NoRedirects(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


def _set_cookie(response) -> dict[str, str]:
    """The token cookie's attributes, names in lower case (the value under "value")."""
    header = response.headers["set-cookie"]
    first, *attributes = [part.strip() for part in header.split(";")]
    found = {"value": first.partition("=")[2]}
    for attribute in attributes:
        name, _, value = attribute.partition("=")
        found[name.lower()] = value
    return found


@pytest.mark.parametrize(
    ("base", "secure"), [("http://127.0.0.1", False), ("https://127.0.0.1", True)]
)
def test_token_cookie_flags_under_the_mount(fastapi_host, base, secure):
    with fastapi_host(TOKEN, base=base, follow_redirects=False) as client:
        response = client.get(f"/reports/report/affid?token={TOKEN}&period=30")
    assert response.status_code == 303
    assert response.headers["location"] == "/reports/report/affid?period=30"
    cookie = _set_cookie(response)
    assert cookie["value"] == TOKEN
    assert "httponly" in cookie and cookie["samesite"].lower() == "strict"
    # Only the mount's own requests carry it, never the host's other pages.
    assert cookie["path"] == "/reports"
    assert ("secure" in cookie) is secure


def test_no_page_or_link_carries_the_token(fastapi_host):
    with fastapi_host(TOKEN, follow_redirects=False) as client:
        first = client.get(f"/reports/report/bin?period=30&token={TOKEN}")
        cookie = {"Cookie": f"reports_token={TOKEN}"}
        bearer = {"Authorization": f"Bearer {TOKEN}"}
        # An address with the token, opened again with the cookie (a bookmark of the
        # printed address) or by a script with the header, still loses it at once.
        again = client.get(f"/reports/report/bin?token={TOKEN}&period=30", headers=cookie)
        scripted = client.get(f"/reports/?token={TOKEN}", headers=bearer)
        wrong = client.get("/reports/?token=guess", headers=cookie)
        assert [r.status_code for r in (first, again, scripted, wrong)] == [303] * 4
        assert [r.headers["location"] for r in (first, again, scripted, wrong)] == [
            "/reports/report/bin?period=30", "/reports/report/bin?period=30",
            "/reports/", "/reports/",
        ]  # fmt: skip
        assert "set-cookie" not in wrong.headers  # a wrong token sets nothing
        client.cookies.clear()  # each request below carries only what it is given
        pages = [client.get(first.headers["location"], headers=h) for h in (cookie, bearer)]
        pages.append(client.get("/reports/report/bin.csv?period=30", headers=bearer))
        assert not client.cookies
        assert [page.status_code for page in pages] == [200, 200, 200]
        assert 'id="result"' in pages[0].text and 'id="result"' in pages[1].text
        assert pages[2].text.count("\n") > 1  # the download's rows, for a script
        for page in pages:
            assert TOKEN not in page.text
            assert [a for a in links_of(page.text) if "token" in a] == []
        # Without the token, nothing but the refusal.
        refused = client.get("/reports/report/bin?period=30")
        assert refused.status_code == 401 and "Authorization: Bearer" in refused.text


def test_flask_example_page_returns_the_reports_rows(db, tmp_path):
    # The host's package as it would stand: the example files and the report module
    # copied from the installed package (as from the wheel) into myapp/.
    import shutil
    import subprocess
    import sys

    import reports.orvesta

    shutil.copytree(EXAMPLES, tmp_path / "host")
    shutil.copy(reports.orvesta.__file__, tmp_path / "host" / "myapp")
    script = (
        "import sys, flask_app, myapp.orvesta as o\n"
        "assert o.__name__ == 'myapp.orvesta' and 'myapp.dependencies' in sys.modules\n"
        "client = flask_app.create_app(sys.argv[1]).test_client()\n"
        "page = client.get('/affiliates')\n"
        "assert page.status_code == 200, page.text\n"
        "sys.stdout.write(page.text)\n"
    )
    url = str(db.url)
    run = subprocess.run(
        [sys.executable, "-c", script, url],
        cwd=tmp_path / "host",
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert run.returncode == 0, run.stderr
    rows = _table_rows(run.stdout)
    header, body = rows[0], rows[1:]
    shown = {row[header.index("affid")]: int(row[header.index("initials")]) for row in body}
    # The same window and card types, counted by SQL of this test's own.
    with db.engine.connect() as connection:
        expected = dict(
            connection.execute(
                sqlalchemy.text(
                    "SELECT affid, count(*) FILTER (WHERE bc_inferred = '0' AND step = '1'"
                    " AND refund_amount = 0 AND decline_reason IS NULL AND pp_customer = '0'"
                    " AND cap_fill IS NOT TRUE) FROM reporting.cpa_orders"
                    " WHERE acquisition_date BETWEEN CURRENT_DATE - 30 AND CURRENT_DATE"
                    " AND cc_type IN ('Visa', 'Master') GROUP BY affid"
                )
            ).all()
        )
    assert len(shown) > 1 and sum(shown.values()) > 0
    assert shown == expected


class _Table(html.parser.HTMLParser):
    def __init__(self) -> None:
        super().__init__()
        self.rows: list[list[str]] = []
        self._cell: list[str] | None = None

    def handle_starttag(self, tag, attrs):
        if tag == "tr":
            self.rows.append([])
        elif tag in ("td", "th"):
            self._cell = []

    def handle_data(self, data):
        if self._cell is not None:
            self._cell.append(data)

    def handle_endtag(self, tag):
        if tag in ("td", "th") and self._cell is not None:
            self.rows[-1].append("".join(self._cell).strip())
            self._cell = None


def _table_rows(page: str) -> list[list[str]]:
    parser = _Table()
    parser.feed(page)
    return parser.rows


@pytest.fixture(scope="module")
def quiet_db():
    """A warehouse whose WAL position only the tests move, so that pages are reused."""
    import types

    from reports import warehouse
    from reports.database.pg import EmbeddedPostgres

    quiet = {"wal_level": "minimal", "max_wal_senders": 0, "autovacuum": "off"}
    with EmbeddedPostgres(dbname="mounts", settings=quiet) as pg:
        warehouse.load(pg.engine, scale=300, seed=3)
        with pg.engine.connect() as connection:
            connection.execution_options(isolation_level="AUTOCOMMIT").exec_driver_sql(
                "VACUUM ANALYZE"
            )
        yield types.SimpleNamespace(engine=pg.engine)


def test_a_page_reused_under_another_mount_links_under_that_mount(quiet_db, kept_names):
    from reports.core.store.result_cache import ResultCache

    # One application, and so one cache, answering under two prefixes.
    pages = create_app(quiet_db.engine, result_cache=ResultCache(16 * 2**20))
    outer = Starlette(routes=[Mount("/team-a", pages), Mount("/team-b", pages)])
    query = {"start": "2000-01-01", "end": "2099-12-31", "group_by": "affid"}
    with TestClient(outer, base_url="http://127.0.0.1") as client:
        for prefix in ("/team-a", "/team-b", "/team-a"):
            for _ in range(5):  # the first reads after the load may move the position
                page = client.get(f"{prefix}/report/affid", params=query).text
                if 'id="reused"' in page:
                    break
            assert 'id="reused"' in page, f"{prefix}: never reused"
            addresses = links_of(page)
            assert addresses and [a for a in addresses if not a.startswith(f"{prefix}/")] == []
