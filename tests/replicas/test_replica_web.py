"""The web host on a primary with standbys: each page names the server that answered,
a standby too far behind is refused, and the pages keep coming when a standby stops."""

from __future__ import annotations

import re
import warnings

import pytest

from reports.cli import database
from reports.database.replicas import ReadPolicy
from reports.render.progress import Progress
from reports.tintora import Tintora
from reports.web.app import create_app

with warnings.catch_warnings():
    warnings.simplefilter("ignore")  # newer Starlette prefers another HTTP client
    from starlette.testclient import TestClient


def _server_note(html: str) -> str | None:
    found = re.search(r'<p class="note" id="server">answered by (.*?)</p>', html)
    return found[1] if found else None


@pytest.fixture
def pages():
    """A test client of the app the web host makes for ``url`` with ``policy``."""
    saved = dict(Tintora._col_map)
    engines = []

    def client(url: str, policy: ReadPolicy) -> TestClient:
        given = database.DatabaseTarget((url, "--db"))
        engine = database.connect(url, "--db", Progress(enabled=False), given, pinned=False)
        engines.append(engine)
        return TestClient(create_app(engine, read_policy=policy), base_url="http://127.0.0.1")

    yield client
    for engine in engines:
        engine.dispose()
    Tintora._col_map.clear()
    Tintora._col_map.update(saved)


def test_pages_name_the_server_and_survive_a_stopped_standby(cluster, extra_standby, url_of, pages):
    standby = f"{extra_standby.socket_dir}:5432"
    client = pages(url_of(extra_standby, cluster.primary), ReadPolicy(name_primary=True))
    first = client.get("/report/inactive")
    assert first.status_code == 200
    assert _server_note(first.text) == f"the standby {standby} (up to date)"

    extra_standby.stop()  # the app's pooled connection now leads nowhere
    for _ in range(3):
        page = client.get("/report/mtd?period=730")
        assert page.status_code == 200, page.text
        assert _server_note(page.text) == f"the primary {cluster.primary.socket_dir}:5432"
        assert page.text.count("<tr") > 1


def test_a_page_refuses_a_standby_too_far_behind(cluster, pages, lagging):
    standby = cluster.standbys[0]
    client = pages(standby.url, ReadPolicy(max_lag=0.001))
    with lagging(standby):
        refused = client.get("/report/inactive")
        assert refused.status_code == 503
        assert f"the standby {standby.socket_dir}:5432 is " in refused.text
        assert "behind its primary, more than 0.0 s allowed" in refused.text
    fresh = client.get("/report/inactive")
    assert fresh.status_code == 200
    # A standby is named even where the URL names no other server.
    assert _server_note(fresh.text) == f"the standby {standby.socket_dir}:5432 (up to date)"
