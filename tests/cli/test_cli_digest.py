"""``reports digest`` on the command's default sample: the story's problems first, the
closed MID and the disabled gateway under data health with the counts SQL gives, exit
statuses for cron, one computation per data version, and --post against receivers that
are slow, refuse and fail."""

from __future__ import annotations

import datetime as dt
import http.server
import json
import socket
import threading
import time
from typing import ClassVar

import pandas as pd
import pytest
import sqlalchemy

from reports import warehouse
from reports.cli import digest_post
from reports.cli.defaults import SAMPLE_SCALE, SAMPLE_SPAN_DAYS

STORY = warehouse.STORY


@pytest.fixture(scope="module")
def sample(postgres):
    """The command's default sample in a database of its own."""
    name = "digest_sample"
    with postgres.engine.connect().execution_options(isolation_level="AUTOCOMMIT") as conn:
        conn.exec_driver_sql(f'DROP DATABASE IF EXISTS "{name}"')
        conn.exec_driver_sql(f'CREATE DATABASE "{name}"')
    url = sqlalchemy.make_url(postgres.url).set(database=name)
    engine = sqlalchemy.create_engine(url)
    warehouse.fill(engine, scale=SAMPLE_SCALE, span_days=SAMPLE_SPAN_DAYS)
    try:
        yield engine, url.render_as_string(hide_password=False)
    finally:
        engine.dispose()


@pytest.fixture(scope="module")
def window():
    today = dt.date.today()
    return today - dt.timedelta(days=7), today - dt.timedelta(days=1)


@pytest.fixture(scope="module")
def cache(tmp_path_factory):
    return str(tmp_path_factory.mktemp("digest-cache"))


def _unstamped(text: str) -> dict:
    data = json.loads(text)
    return {k: v for k, v in data.items() if k not in ("computed_at", "data_version")}


def _digest(run, url, cache, *more):
    result = run("digest", "--db", url, "--cache", cache, *more)
    return result


# The window's cycles as the approval report reads them, with each gateway's MID, close
# date and setting: written here apart from the code under test.
_CYCLES = """
select s.mid_number, s.close_date, g.enabled, a.month_date, a.decline_reason
from augmented_data.order_cycles a
join crm_global.orders b using (crm_id, order_id)
join ui_54407332_clients.steps s on s.crm_id = b.crm_id and s.gateway_id = b.gateway_id
left join ui_54407332_clients.gateway_settings g
       on g.crm_id = b.crm_id and g.gateway_id = b.gateway_id::text
where a.month_date between %(start)s and %(end)s and b.month_date between %(start)s and %(end)s
"""


def test_digest_lists_the_story_first_and_the_data_health_as_sql_counts(run, sample, window, cache):
    engine, url = sample
    result = _digest(run, url, cache, "--format", "json")
    assert result.status == 3, result.err
    digest = json.loads(result.out)
    assert (digest["start"], digest["end"]) == tuple(day.isoformat() for day in window)
    new = {line["key"]: line for line in digest["new"]}
    story = {f"mid_number={STORY.mid_number}", f"affid={STORY.affid}", f"bin={STORY.bin}"}
    assert story <= set(new)  # the BIN at its own grain, its rows beneath it
    # The story's three problems lead, most costly first: the MID by the approvals it
    # lost, then the affiliate and the BIN by the chargebacks they brought.
    first = digest["new"][0]
    assert first["key"] == f"mid_number={STORY.mid_number}" and first["impact_orders"] < -50
    assert [line["key"].split(",")[0] for line in digest["new"][:3]] == [
        f"mid_number={STORY.mid_number}",
        f"affid={STORY.affid}",
        f"bin={STORY.bin}",
    ]
    assert all(line["status"] == "new" for line in digest["new"][:3])

    cycles = pd.read_sql(_CYCLES, engine, params={"start": window[0], "end": window[1]})
    mine = cycles[cycles["mid_number"] == STORY.mid_number]
    assert first["orders"] == len(mine)
    assert first["value"] == pytest.approx(mine["decline_reason"].isna().mean())
    assert first["lower"] < first["value"] < first["upper"]
    # Its cost: its rate over the 4 whole weeks before against its rate now, times its
    # orders now.
    history = _story_cycles(engine, window[0] - dt.timedelta(days=35), window[0])
    assert first["impact_orders"] == pytest.approx(
        (mine["decline_reason"].isna().mean() - history.mean()) * len(mine), abs=1e-6
    )
    _assert_explained_by_rate_across_cards(engine, first, window)

    health = {(line["grain"], line["key"]): line for line in digest["health"]}
    days = pd.to_datetime(cycles["month_date"])
    closed = cycles[days > pd.to_datetime(cycles["close_date"])]
    expected = closed.groupby("mid_number").size()
    found = {k: v["orders"] for (kind, k), v in health.items() if kind == "closed MID"}
    assert found == expected.to_dict()
    assert found["MN700296"] > 90  # the MID closed in March, still taking traffic
    disabled = cycles[cycles["enabled"].eq(False)].groupby("mid_number").size()
    found = {k: v["orders"] for (kind, k), v in health.items() if kind == "gateway status"}
    assert found == disabled.to_dict() and found["MN700074"] > 80

    # Every line links to the report page that shows it, window filled in.
    for line in [*digest["new"], *digest["persistent"], *digest["movers"], *digest["health"]]:
        assert line["link"].startswith(f"/report/{line['report']}?start={window[0]}&end=")


def _story_cycles(engine, before: dt.date, start: dt.date) -> pd.Series:
    """Whether each of the story MID's cycles in the whole weeks (Monday to Sunday)
    between ``before`` and ``start`` was approved."""
    day_before = start - dt.timedelta(days=1)
    last_sunday = day_before - dt.timedelta(days=day_before.isoweekday() % 7)
    first = last_sunday - dt.timedelta(days=27)
    assert first >= before
    frames = []
    for week in range(4):
        begin = first + dt.timedelta(days=7 * week)
        cycles = _cards(engine, begin, begin + dt.timedelta(days=6))
        frames.append(cycles[cycles["mid_number"] == STORY.mid_number]["approved"])
    return pd.concat(frames)


# The window's cycles per MID and card type as the approval report places them.
_CARDS = """
select s.mid_number, b.cc_type, a.decline_reason is null as approved
from augmented_data.order_cycles a
join crm_global.orders b using (crm_id, order_id)
join ui_54407332_clients.steps s on s.crm_id = b.crm_id and s.gateway_id = b.gateway_id
join ui_54407332_clients.mids d on d.mid_id = s.mid_id
join ui_54407332_clients.corps e on e.corp_id = d.corp_id
where a.month_date between %(start)s and %(end)s and b.month_date between %(start)s and %(end)s
"""


def _cards(engine, start: dt.date, end: dt.date) -> pd.DataFrame:
    return pd.read_sql(_CARDS, engine, params={"start": start, "end": end})


def _assert_explained_by_rate_across_cards(engine, line: dict, window) -> None:
    """The story MID's line says its fall against the week before is a rate change
    across its card types (symmetric shift-share, computed here in pandas), visa first."""
    start, end = window
    week = dt.timedelta(days=7)
    now, then = (
        c[c["mid_number"] == STORY.mid_number].groupby("cc_type")["approved"].agg(["sum", "count"])
        for c in (_cards(engine, start, end), _cards(engine, start - week, end - week))
    )
    cards = now.join(then, how="outer", lsuffix="1", rsuffix="0").fillna(0.0)
    w1, w0 = cards["count1"] / cards["count1"].sum(), cards["count0"] / cards["count0"].sum()
    r1 = (cards["sum1"] / cards["count1"]).fillna(cards["sum0"] / cards["count0"])
    r0 = (cards["sum0"] / cards["count0"]).fillna(r1)
    rate, mix = (w1 + w0) / 2 * (r1 - r0), (r1 + r0) / 2 * (w1 - w0)
    assert rate.abs().idxmax() == "visa" and abs(rate.sum()) > 10 * abs(mix.sum())

    def points(fraction: float) -> str:
        return f"{fraction * 100:+.1f}".replace("-", "\u2212")

    total = now["sum"].sum() / now["count"].sum() - then["sum"].sum() / then["count"].sum()
    said = f"{STORY.mid_number} {points(total)} pts: rate {points(rate.sum())} (visa "
    assert line["explanation"].startswith(said), line["explanation"]
    assert line["explanation"].endswith(f"mix {points(mix.sum())}")
    assert "explain=cc_type" in line["link"] and "compare=previous" in line["link"]


def test_digest_is_kept_per_data_version_and_shown_in_every_format(run, sample, cache):
    _, url = sample
    first = json.loads(_digest(run, url, cache, "--format", "json").out)
    again = json.loads(_digest(run, url, cache, "--format", "json").out)
    assert again == first  # the same computation: its time too
    html = _digest(run, url, cache, "--format", "html")
    assert html.status == 3 and html.out.startswith("<!doctype html>")
    assert f'<a href="/report/approval?start={first["start"]}' in html.out
    stamp = dt.datetime.fromisoformat(first["computed_at"]).strftime("%Y-%m-%d %H:%M:%S")
    markdown = _digest(run, url, cache, "--format", "markdown", "--base-url", "http://h:8000/")
    assert stamp in markdown.out and stamp in html.out
    assert (
        f"[approval mid_number={STORY.mid_number}](http://h:8000/report/approval?" in markdown.out
    )
    table = _digest(run, url, cache)
    sections = [
        table.out.index(t) for t in ("New problems", "Persistent", "Biggest", "Data health")
    ]
    assert sections == sorted(sections)


def test_digest_of_a_window_with_nothing_new_exits_0(run, sample):
    _, url = sample
    result = run("digest", "--db", url, "--start", "2001-01-01", "--end", "2001-01-07")
    assert result.status == 0, result.err
    assert "New problems (0)" in result.out


class _Receiver(http.server.BaseHTTPRequestHandler):
    bodies: ClassVar[list] = []
    status = 200
    delay = 0.0

    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        type(self).bodies.append(json.loads(body))
        time.sleep(type(self).delay)
        try:
            self.send_response(type(self).status)
            self.end_headers()
        except OSError:  # the client gave up waiting
            pass

    def log_message(self, *args):
        pass


@pytest.fixture
def receiver():
    def start(status=200, delay=0.0):
        handler = type("Handler", (_Receiver,), {"bodies": [], "status": status, "delay": delay})
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        servers.append(server)
        return f"http://127.0.0.1:{server.server_port}/hook/SECRET", handler.bodies

    servers: list = []
    yield start
    for server in servers:
        server.shutdown()
        server.server_close()


def _closed_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def test_post_sends_the_json_and_a_text_line_per_finding(run, sample, cache, receiver):
    _, url = sample
    hook, bodies = receiver()
    result = _digest(run, url, cache, "--format", "json", "--post", hook)
    assert result.status == 3 and result.err.count("not sent") == 0
    printed = json.loads(result.out)
    (sent,) = bodies
    assert {k: v for k, v in sent.items() if k != "text"} == printed
    lines = sent["text"].splitlines()
    total = sum(len(printed[s]) for s in ("new", "persistent", "movers", "health"))
    assert len(lines) == total and lines[0].startswith("[new] approval mid_number=MN700000")


@pytest.mark.parametrize("kind", ["slow", "refuses", "fails"])
def test_a_failed_post_is_one_line_and_changes_nothing(
    run, sample, cache, receiver, kind, monkeypatch
):
    _, url = sample
    monkeypatch.setattr(digest_post, "TIMEOUT", 0.5)
    monkeypatch.setattr(digest_post, "BACKOFF", 0.05)
    bodies: ClassVar[list] = []
    if kind == "slow":
        hook, bodies = receiver(delay=2.0)
    elif kind == "fails":
        hook, bodies = receiver(status=500)
    else:
        hook = f"http://127.0.0.1:{_closed_port()}/hook/SECRET"
    plain = _digest(run, url, cache, "--format", "json")
    result = _digest(run, url, cache, "--format", "json", "--post", hook)
    # The same digest: when and at which version it was read aside (the server's own
    # background writes may start it afresh between the two runs).
    assert result.status == plain.status
    assert _unstamped(result.out) == _unstamped(plain.out)
    (said,) = result.err.strip().splitlines()
    assert said.startswith("reports digest: --post to http://127.0.0.1:") and "not sent" in said
    assert "SECRET" not in said and "3 attempts" in said
    assert len(bodies) == (0 if kind == "refuses" else digest_post.ATTEMPTS)


def test_post_url_is_refused_unless_http(run):
    result = run("digest", "--post", "file:///etc/passwd")
    assert result.status == 2 and "http:// or https://" in result.err


# Each processor's approved cycles (as the approval report places them) and revenue in
# the window, written here apart from the code under test.
_PROCESSORS = """
with approved as (
    select d.processor, count(1) filter (where a.decline_reason is null) approved
    from augmented_data.order_cycles a
    join crm_global.orders b using (crm_id, order_id)
    join ui_54407332_clients.steps c on c.crm_id = b.crm_id and c.gateway_id = b.gateway_id
    join ui_54407332_clients.mids d on d.mid_id = c.mid_id
    join ui_54407332_clients.corps e on e.corp_id = d.corp_id
    where a.month_date between %(start)s and %(end)s and b.month_date between %(start)s and %(end)s
    group by d.processor),
earned as (
    select processor, sum(value) revenue from reporting.ui_revenue_transactions
    where type = 'revenue' and date between %(start)s and %(end)s group by processor)
select processor, approved, revenue from approved full join earned using (processor)
"""


def test_processor_totals_that_disagree_are_named(run, sample, window, postgres):
    engine, url = sample
    engine.dispose()  # a database is copied only while nobody is connected to it
    name = "digest_skewed"
    with postgres.engine.connect().execution_options(isolation_level="AUTOCOMMIT") as conn:
        conn.exec_driver_sql(f'DROP DATABASE IF EXISTS "{name}"')
        conn.exec_driver_sql(f'CREATE DATABASE "{name}" TEMPLATE "digest_sample"')
    skewed_url = sqlalchemy.make_url(url).set(database=name)
    skewed = sqlalchemy.create_engine(skewed_url)
    try:
        with skewed.begin() as conn:  # one processor books five times its revenue
            conn.exec_driver_sql(
                "update reporting.ui_revenue_transactions set value = value * 5 "
                "where processor = 'proc_gamma' and type = 'revenue' "
                "and date between %(start)s and %(end)s",
                {"start": window[0], "end": window[1]},
            )
        params = {"start": window[0], "end": window[1]}
        totals = pd.read_sql(_PROCESSORS, skewed, params=params).dropna(subset=["processor"])
        shares = totals.set_index("processor")
        shares = (shares / shares.sum()).astype(float)
        apart = (shares["approved"] - shares["revenue"]).abs()
        expected = sorted(apart[apart > 0.10].index)
        result = run(
            "digest", "--db", skewed_url.render_as_string(hide_password=False), "--format", "json"
        )
        assert result.status == 3, result.err
        lines = [h for h in json.loads(result.out)["health"] if h["grain"] == "processor totals"]
        assert "proc_gamma" in expected and sorted(h["key"] for h in lines) == expected
        for line in lines:
            said = f"{shares.loc[line['key'], 'approved']:.1%} of approvals but "
            assert said + f"{shares.loc[line['key'], 'revenue']:.1%} of revenue" in line["detail"]
        # The sample as it is has none: the check is not one that always speaks.
        before = json.loads(run("digest", "--db", url, "--format", "json").out)["health"]
        assert not [h for h in before if h["grain"] == "processor totals"]
    finally:
        skewed.dispose()
