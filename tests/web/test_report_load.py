"""``reports web`` as a process under report load: a database that stops answering
while a report waits, more reports than it runs at once, a month-to-date page whose
first query fails, and Ctrl-C while reports run."""

from __future__ import annotations

import contextlib
import os
import re
import select
import signal
import socket
import subprocess
import time
from urllib.parse import urlsplit

import httpx
import pytest

from reports import warehouse
from reports.database.pg import EmbeddedPostgres


# Requests for different windows: identical ones would wait for the first rather than
# run (and take a place) themselves.
def _report_request(days: int = 7) -> bytes:
    return f"GET /report/affid?period={days} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()


@pytest.fixture(scope="module")
def own_db():
    """A cluster of this module's own, which a test may freeze."""
    with EmbeddedPostgres(dbname="frozen") as pg:
        warehouse.load(pg.engine, scale=200, seed=3)
        yield pg


@pytest.fixture
def grown_db():
    """A cluster of the test's own, whose warehouse it may grow: no other test sees it."""
    with EmbeddedPostgres(dbname="grown") as pg:
        warehouse.load(pg.engine, scale=200, seed=3)
        yield pg


def _request(base: str, sent: bytes | None = None) -> socket.socket:
    parts = urlsplit(base)
    sock = socket.create_connection((parts.hostname, parts.port))
    sock.sendall(sent or _report_request())
    return sock


def _wait_for_lock_waiters(engine, count: int) -> None:
    query = "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'"
    for _ in range(1200):
        with engine.connect() as connection:
            if connection.exec_driver_sql(query).scalar() >= count:
                return
        time.sleep(0.05)
    raise AssertionError(f"fewer than {count} reports came to wait on the lock")


@contextlib.contextmanager
def _locked(engine, table: str = "reporting.cpa_orders"):
    with engine.connect() as blocker:
        blocker.exec_driver_sql(f"LOCK TABLE {table} IN ACCESS EXCLUSIVE MODE")
        try:
            yield
        finally:
            blocker.rollback()


def _postmaster(pg: EmbeddedPostgres) -> int:
    return int((pg.data_dir / "postmaster.pid").read_text().split()[0])


def _wait_for_a_waiting_connection(pg: EmbeddedPostgres) -> None:
    """Until a connection waits on the frozen postmaster's socket for it to accept: the
    page's cancel request has been sent."""
    socket_path = str(pg.socket_dir / ".s.PGSQL.")
    for _ in range(1200):
        listening = subprocess.run(["ss", "-xlnH"], capture_output=True, text=True).stdout
        # Local address after Recv-Q (the connections not yet accepted) and Send-Q.
        waiting = [line.split() for line in listening.splitlines() if socket_path in line]
        if any(int(fields[2]) > 0 for fields in waiting):
            return
        time.sleep(0.05)
    raise AssertionError("no cancel request came to the postmaster")


def test_static_file_is_served_while_the_database_is_frozen(web_server, own_db):
    base, _, _ = web_server("--db", own_db.url)
    with _locked(own_db.engine):
        client = _request(base)
        _wait_for_lock_waiters(own_db.engine, 1)
        postmaster = _postmaster(own_db)
        os.kill(postmaster, signal.SIGSTOP)
        try:
            # The browser leaves: the page's cancel request reaches a postmaster that
            # does not answer. The host must go on serving what needs no database.
            client.close()
            _wait_for_a_waiting_connection(own_db)
            answers = [httpx.get(base + path, timeout=30) for path in ("/static/web.css", "/")]
        finally:
            os.kill(postmaster, signal.SIGCONT)
    assert [answer.status_code for answer in answers] == [200, 200]


def _first_answer(sockets: list[socket.socket]) -> dict[int, bytes]:
    """The first bytes of the first socket to answer, by its index (none after two
    minutes of silence)."""
    ready = select.select(sockets, [], [], 120)[0]
    return {sockets.index(sock): sock.recv(4096) for sock in ready[:1]}


def test_reports_beyond_the_bound_are_refused_at_once(web_server, own_db):
    base, _, _ = web_server("--db", own_db.url, "--max-reports", "1", "--report-queue", "1")
    held = []
    try:
        with _locked(own_db.engine):
            held = [_request(base, _report_request(days)) for days in (7, 8, 9)]
            # One runs (waiting on the lock), one waits for its turn, one is refused.
            answers = _first_answer(held)
            static = httpx.get(f"{base}/static/web.css", timeout=30)
            index = httpx.get(f"{base}/", timeout=30)
        # The lock gone, the one that ran and the one that waited are answered.
        rest = []
        for i, sock in enumerate(held):
            if i not in answers:
                sock.settimeout(120)
                rest.append(sock.recv(4096)[:13])
    finally:
        for sock in held:
            sock.close()
    assert len(answers) == 1, answers
    (refused,) = answers.values()
    assert refused.startswith(b"HTTP/1.1 503 ")
    assert b"retry-after: 5\r\n" in refused.lower()
    assert rest == [b"HTTP/1.1 200 "] * 2, rest
    assert (static.status_code, index.status_code) == (200, 200)


def test_month_to_date_page_tries_mid_id_after_mid_number(client, page_error):
    # The sample revenue table names its MID mid_id: the first query fails, the second
    # runs, on a page as in the command.
    response = client.get("/report/mtd", params={"group_by": "crm_id,mid_number", "period": "90"})
    assert response.status_code == 200, page_error(response.text)
    headers = re.findall(r'<th scope="col"[^>]*><a class="sort"[^>]*>(.*?)<', response.text)
    assert headers[:2] == ["crm_id", "mid_id"]
    # A query that fails twice shows its own error, not an aborted transaction; a value
    # its column cannot take is the form's mistake.
    failed = client.get("/report/mtd", params={"more": "crm_id=x"})
    assert failed.status_code == 400
    assert page_error(failed.text).startswith("more filters: invalid input syntax")


@pytest.mark.parametrize(("sent", "status"), [(signal.SIGINT, 130), (signal.SIGTERM, 143)])
def test_stopping_cancels_running_reports(web_server, own_db, sent, status):
    base, _, log = web_server("--db", own_db.url)
    with _locked(own_db.engine):
        held = [_request(base, _report_request(days)) for days in (7, 8)]
        _wait_for_lock_waiters(own_db.engine, 2)
        process = web_server.processes[-1]
        process.send_signal(sent)
        try:
            code = process.wait(30)  # generous: without a cancel it waits for the lock
        finally:
            for sock in held:
                sock.close()
    assert code == status, log.read_text()
    assert "interrupted" in log.read_text()


def _grow_orders(engine, copies: int) -> int:
    """Every order of the warehouse ``copies`` more times, under new order ids; the
    number of orders then."""
    with engine.begin() as connection:
        return warehouse.copy_orders(connection, times=copies)


def _peak_resident_bytes(pid: int) -> int:
    with open(f"/proc/{pid}/status") as status:
        line = next(line for line in status if line.startswith("VmHWM:"))
    return int(line.split()[1]) * 1024


def test_half_a_million_rows_stream_in_bounded_memory(web_server, grown_db):
    orders = _grow_orders(grown_db.engine, 2500)
    assert orders >= 500_000
    base, _, log = web_server("--db", grown_db.url)
    process = web_server.processes[-1]
    form = {"group_by": "order_id,crm_id", "start": "2000-01-01", "end": "2099-12-31"}
    form["test_cards"] = "on"
    lines = 0
    with httpx.stream("GET", f"{base}/report/affid.csv", params=form, timeout=600) as response:
        assert response.status_code == 200
        for _ in response.iter_lines():
            lines += 1
    assert lines == orders + 1  # the header, then a row per order
    # The page shows its first rows and counts the others without reading them.
    page = httpx.get(f"{base}/report/affid", params=form, timeout=600)
    assert page.status_code == 200 and f"{orders:,}" in page.text
    # Too many rows to count the orders behind each ratio: no ratio is colored.
    assert "too many rows to count the orders" in page.text
    # Generous: held whole, this result takes several gigabytes.
    assert _peak_resident_bytes(process.pid) < 1024**3, log.read_text()
