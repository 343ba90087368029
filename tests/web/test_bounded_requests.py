"""``reports web`` as a process, on a result of forty thousand rows: a stop while a
client stalls a download, a page of every row while static files are asked for,
workbooks in bounded memory (on the page and in the command), suggestions and a
pooled connection while the database is frozen."""

from __future__ import annotations

import concurrent.futures
import contextlib
import os
import select
import signal
import socket
import subprocess
import sys
import threading
import time
from urllib.parse import urlencode, urlsplit

import httpx
import pytest
import uvicorn

from reports import warehouse
from reports.database.pg import EmbeddedPostgres

EVERY_ORDER = {
    "group_by": "order_id,crm_id",
    "start": "2000-01-01",
    "end": "2099-12-31",
    "test_cards": "on",
}


@pytest.fixture(scope="module")
def big_db():
    """A cluster of this module's own, a row per order for forty thousand orders, which
    a test may freeze."""
    with EmbeddedPostgres(dbname="bounded") as pg:
        warehouse.load(pg.engine, scale=200, seed=3)
        with pg.engine.begin() as connection:
            pg.orders = warehouse.copy_orders(connection, times=200)
        yield pg


def _get(base: str, path: str, receive_buffer: int | None = None) -> socket.socket:
    parts = urlsplit(base)
    sock = socket.socket()
    if receive_buffer:  # before connecting: the window the server may fill
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    sock.connect((parts.hostname, parts.port))
    sock.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
    return sock


def _pids(pg: EmbeddedPostgres) -> list[int]:
    """The postmaster and every process it started."""
    postmaster = int((pg.data_dir / "postmaster.pid").read_text().split()[0])
    children = subprocess.run(
        ["pgrep", "-P", str(postmaster)], capture_output=True, text=True
    ).stdout.split()
    return [postmaster, *map(int, children)]


@contextlib.contextmanager
def _frozen(pg: EmbeddedPostgres):
    """The whole cluster stopped (SIGSTOP), as a server that stopped answering."""
    pids = _pids(pg)
    for pid in pids:
        os.kill(pid, signal.SIGSTOP)
    try:
        yield
    finally:
        for pid in pids:
            os.kill(pid, signal.SIGCONT)


def _wait_for_a_statement_sent(pg: EmbeddedPostgres) -> None:
    """Until bytes wait unread on a connection of the frozen cluster: a client has sent
    a statement (the pool's check of a connection) that no backend reads."""
    socket_path = str(pg.socket_dir / ".s.PGSQL.")
    for _ in range(1200):
        connected = subprocess.run(["ss", "-xnH"], capture_output=True, text=True).stdout
        # The backend's end of a connection: the socket's path, after Recv-Q (bytes not
        # yet read) and Send-Q.
        ends = [line.split() for line in connected.splitlines() if socket_path in line]
        if any(int(fields[2]) > 0 for fields in ends):
            return
        time.sleep(0.05)
    raise AssertionError("no statement reached the frozen cluster")


def _peak_resident_bytes(pid: int) -> int:
    with open(f"/proc/{pid}/status") as status:
        line = next(line for line in status if line.startswith("VmHWM:"))
    return int(line.split()[1]) * 1024


@pytest.mark.parametrize(("sent", "status"), [(signal.SIGINT, 130), (signal.SIGTERM, 143)])
def test_stop_ends_downloads_whatever_the_client_does(web_server, big_db, sent, status):
    base, _, log = web_server("--db", big_db.url)
    process = web_server.processes[-1]
    path = "/report/affid.json?" + urlencode(EVERY_ORDER)
    # One client never reads past the headers (its window stays full); another reads.
    stalled = _get(base, path, receive_buffer=4096)
    try:
        assert stalled.recv(64).startswith(b"HTTP/1.1 200 ")
        with httpx.stream("GET", base + path, timeout=60) as response:
            assert response.status_code == 200
            pieces = response.iter_bytes()
            next(pieces)
            process.send_signal(sent)
            # The reading client sees its download broken off, not a complete-looking
            # part of it.
            with pytest.raises(httpx.RemoteProtocolError):
                for _ in pieces:
                    pass
        code = process.wait(60)  # generous: without an end it waits for the stalled one
    finally:
        stalled.close()
    assert code == status, log.read_text()
    assert "Traceback" not in log.read_text(), log.read_text()  # a stop, not a failure


@contextlib.contextmanager
def _served(app):
    """``app`` served by uvicorn on a free loopback port, in a thread of this process."""
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    server = uvicorn.Server(uvicorn.Config(app, log_level="warning", lifespan="off"))
    thread = threading.Thread(target=server.run, kwargs={"sockets": [sock]}, daemon=True)
    thread.start()
    try:
        while not server.started:
            if not thread.is_alive():
                raise RuntimeError("the web server did not start")
            threading.Event().wait(0.05)
        yield f"http://127.0.0.1:{sock.getsockname()[1]}"
    finally:
        server.should_exit = True
        thread.join(60)
        sock.close()


def test_static_files_are_served_while_a_page_of_every_row_is_made(big_db, monkeypatch):
    from reports.tintora import Tintora
    from reports.web import app as web_app
    from reports.web import routes_pages

    # The page's table is held at its start until the static files are answered: made
    # on the event loop, it would hold them too, and they would time out.
    building, built = threading.Event(), threading.Event()
    build_table = routes_pages.build_table

    def held_table(*args, **kwargs):
        building.set()
        built.wait(600)
        return build_table(*args, **kwargs)

    monkeypatch.setattr(routes_pages, "build_table", held_table)
    # The app puts its filter names into Tintora._col_map, as a host does.
    monkeypatch.setattr(Tintora, "_col_map", dict(Tintora._col_map))
    with _served(web_app.create_app(big_db.engine)) as base:
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            params = {**EVERY_ORDER, "rows": "all"}
            page = pool.submit(httpx.get, f"{base}/report/affid", params=params, timeout=600)
            try:
                assert building.wait(600), page.result() if page.done() else "no table made"
                static = [httpx.get(f"{base}/static/web.css", timeout=60) for _ in range(3)]
            finally:
                built.set()
            answered = page.result()
    assert [response.status_code for response in static] == [200, 200, 200]
    assert answered.status_code == 200, answered.text[-2000:]
    # The page holds a row per order (and its header).
    with big_db.engine.connect() as connection:
        orders = connection.exec_driver_sql("SELECT count(*) FROM reporting.cpa_orders").scalar()
    assert answered.text.count("<tr") > orders == big_db.orders


def _command_peak(url: str, output: list[str]) -> int:
    """The command's peak resident bytes writing every order's row as ``output``."""
    argv = [sys.executable, "-m", "reports", "affid", "--db", url, "--group-by"]
    argv += ["order_id,crm_id", "--start", "2000-01-01", "--end", "2099-12-31"]
    run = subprocess.Popen([*argv, "--include-test-cards", *output], stderr=subprocess.PIPE)
    _, waited, usage = os.wait4(run.pid, 0)
    assert os.waitstatus_to_exitcode(waited) == 0, run.stderr.read()
    return usage.ru_maxrss * 1024


def test_workbooks_take_no_more_memory_than_streamed_csv(web_server, big_db, tmp_path):
    base, _, log = web_server("--db", big_db.url)
    process = web_server.processes[-1]
    streamed = httpx.get(f"{base}/report/affid.csv", params=EVERY_ORDER, timeout=600)
    assert streamed.status_code == 200
    after_csv = _peak_resident_bytes(process.pid)
    response = httpx.get(f"{base}/report/affid.xlsx", params=EVERY_ORDER, timeout=600)
    assert response.status_code == 200, response.text[-500:]
    after_workbook = _peak_resident_bytes(process.pid)
    book = tmp_path / "page.xlsx"
    book.write_bytes(response.content)
    command = tmp_path / "command.xlsx"
    csv_peak = _command_peak(big_db.url, ["--csv", str(tmp_path / "command.csv")])
    workbook_peak = _command_peak(big_db.url, ["--format", "xlsx", "--output", str(command)])
    import openpyxl

    for written in (book, command):
        sheet = openpyxl.load_workbook(written, read_only=True)["Report"]
        assert sheet.max_row == big_db.orders + 1  # the header, then a row per order
    # Held whole, forty thousand rows take 50-90 MB more; written row by row, none.
    assert after_workbook - after_csv < 25 * 1024**2, log.read_text()
    assert workbook_peak - csv_peak < 25 * 1024**2


def _first_answers(sockets: list[socket.socket], count: int) -> dict[int, bytes]:
    """The first bytes of the first ``count`` sockets to answer, by index (fewer if the
    others stay silent for two minutes)."""
    answers: dict[int, bytes] = {}
    deadline = time.monotonic() + 120
    while len(answers) < count and time.monotonic() < deadline:
        waiting = [sock for i, sock in enumerate(sockets) if i not in answers]
        for sock in select.select(waiting, [], [], 1)[0]:
            answers[sockets.index(sock)] = sock.recv(4096)
    return answers


def test_suggestions_are_bounded_while_the_database_is_frozen(web_server, big_db):
    base, _, log = web_server("--db", big_db.url)
    path = "/report/affid/values.json?column=crm_id&period=30"
    assert httpx.get(base + path, timeout=60).status_code == 200
    asked = []
    try:
        with _frozen(big_db):
            asked = [_get(base, path) for _ in range(30)]
            # Two read and four wait: the others are refused, not left to pile up.
            refused = _first_answers(asked, 24)
            static = httpx.get(f"{base}/static/web.css", timeout=60)
        rest = []
        for i, sock in enumerate(asked):
            if i not in refused:
                sock.settimeout(120)
                rest.append(sock.recv(4096))
    finally:
        for sock in asked:
            sock.close()
    assert len(refused) == 24, refused
    assert all(a.startswith(b"HTTP/1.1 503 ") for a in refused.values()), refused
    assert all(b"retry-after: 5\r\n" in a.lower() for a in refused.values())
    # Thawed, their reads go on (or meet their own time limit): none is refused.
    assert len(rest) == 6 and all(a.startswith(b"HTTP/1.1 ") for a in rest), rest
    assert not any(a.startswith(b"HTTP/1.1 503 ") for a in rest), rest
    assert static.status_code == 200
    assert "Traceback" not in log.read_text(), log.read_text()


def test_a_pooled_connection_left_on_a_frozen_database_frees_its_place(web_server, big_db):
    url = big_db.url + "&connect_timeout=2"
    base, _, log = web_server("--db", url, "--max-reports", "1", "--report-queue", "0")
    assert httpx.get(f"{base}/report/inactive", timeout=120).status_code == 200  # pooled now
    with _frozen(big_db):
        left = _get(base, "/report/inactive")
        _wait_for_a_statement_sent(big_db)
        left.close()  # the browser gives up while its check of the connection waits
        statuses = []
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            statuses.append(httpx.get(f"{base}/report/inactive", timeout=60).status_code)
            if statuses[-1] != 503:
                break
            time.sleep(0.5)
    # The place came free while the database was still frozen: this page was run, and
    # its own connection attempt timed out.
    assert statuses[-1] == 502, (statuses, log.read_text()[-2000:])
