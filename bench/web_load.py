"""``reports web`` under report load, in a throwaway PostgreSQL cluster: the time to
serve a static file while 45 reports wait on a lock, and while the database is frozen
(its postmaster stopped with SIGSTOP after a browser left a waiting report), and the
server's peak resident memory while it streams a CSV download of every order.

    .venv/py3.10/bin/python bench/web_load.py [--orders 1000000]
        [--before-path DIR] [--reports 45]

With --before-path the same measures run first against the package found in DIR (an
earlier build's ``reports`` folder, put first on PYTHONPATH), side by side.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import signal
import socket
import subprocess
import sys
import time

import httpx

from reports import warehouse
from reports.database.pg import EmbeddedPostgres

FORM = {"group_by": "order_id,crm_id", "start": "2000-01-01", "end": "2099-12-31"}


def _free_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


@contextlib.contextmanager
def web_server(url: str, path: str | None = None, options: tuple[str, ...] = ()):
    """``reports web`` on ``url`` with ``options``, from the package at ``path`` (None:
    the installed one), as (process, base URL); stopped with Ctrl-C on leaving."""
    port = _free_port()
    env = dict(os.environ)
    if path:
        env["PYTHONPATH"] = path + os.pathsep + env.get("PYTHONPATH", "")
    argv = [sys.executable, "-m", "reports", "web", "--db", url, "--port", str(port), *options]
    process = subprocess.Popen(
        argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env
    )
    try:
        process.stdout.readline()
        yield process, f"http://127.0.0.1:{port}"
    finally:
        process.send_signal(signal.SIGINT)
        try:
            process.wait(60)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def _request(base: str) -> socket.socket:
    port = int(base.rsplit(":", 1)[1])
    sock = socket.create_connection(("127.0.0.1", port))
    sock.sendall(b"GET /report/affid HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    return sock


def _static_seconds(base: str, timeout: float) -> str:
    started = time.perf_counter()
    try:
        status = httpx.get(f"{base}/static/web.css", timeout=timeout).status_code
    except httpx.TimeoutException:
        return f"no answer in {timeout:g} s"
    return f"{time.perf_counter() - started:.3f} s ({status})"


def _waiters(engine) -> int:
    query = "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'"
    with engine.connect() as connection:
        return connection.exec_driver_sql(query).scalar()


def _while_reports_wait(pg, base: str, count: int) -> str:
    with pg.engine.connect() as blocker:
        blocker.exec_driver_sql("LOCK TABLE reporting.cpa_orders IN ACCESS EXCLUSIVE MODE")
        held = [_request(base) for _ in range(count)]
        deadline = time.monotonic() + 30
        while _waiters(pg.engine) < min(count, 4) and time.monotonic() < deadline:
            time.sleep(0.1)
        time.sleep(1)
        try:
            return _static_seconds(base, 60)
        finally:
            for sock in held:
                sock.close()
            blocker.rollback()


def _while_frozen(pg, base: str) -> str:
    postmaster = int((pg.data_dir / "postmaster.pid").read_text().split()[0])
    with pg.engine.connect() as blocker:
        blocker.exec_driver_sql("LOCK TABLE reporting.cpa_orders IN ACCESS EXCLUSIVE MODE")
        client = _request(base)
        while _waiters(pg.engine) < 1:
            time.sleep(0.1)
        os.kill(postmaster, signal.SIGSTOP)
        try:
            client.close()
            time.sleep(0.5)
            return _static_seconds(base, 30)
        finally:
            os.kill(postmaster, signal.SIGCONT)
            blocker.rollback()


def _download(process, base: str) -> str:
    started = time.perf_counter()
    size = 0
    params = {**FORM, "test_cards": "on"}
    with httpx.stream("GET", f"{base}/report/affid.csv", params=params, timeout=3600) as got:
        for chunk in got.iter_bytes():
            size += len(chunk)
    with open(f"/proc/{process.pid}/status") as status:
        peak = next(line for line in status if line.startswith("VmHWM:")).split()[1]
    seconds = time.perf_counter() - started
    return f"peak {int(peak) / 1024:.0f} MB, {size / 1e6:.0f} MB sent in {seconds:.0f} s"


def _grow(engine, orders: int) -> int:
    with engine.begin() as connection:
        have = connection.exec_driver_sql("SELECT count(*) FROM reporting.cpa_orders").scalar()
        return warehouse.copy_orders(connection, times=max(0, -(-orders // have) - 1))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--orders", type=int, default=1_000_000)
    parser.add_argument("--reports", type=int, default=45)
    parser.add_argument("--before-path", metavar="DIR")
    args = parser.parse_args()
    builds = [("before", args.before_path)] if args.before_path else []
    builds.append(("after", None))
    with EmbeddedPostgres(dbname="webload") as pg:
        warehouse.load(pg.engine, scale=200, seed=3)
        rows: dict[str, list[str]] = {}
        for _name, path in builds:
            with web_server(pg.url, path) as (_, base):
                rows.setdefault(f"static, {args.reports} reports waiting", []).append(
                    _while_reports_wait(pg, base, args.reports)
                )
            with web_server(pg.url, path) as (_, base):
                rows.setdefault("static, database frozen", []).append(_while_frozen(pg, base))
        orders = _grow(pg.engine, args.orders)
        for _name, path in builds:
            with web_server(pg.url, path) as (process, base):
                rows.setdefault(f"CSV of {orders:,} rows", []).append(_download(process, base))
    print(f"{'':36}" + "".join(f"{name:42}" for name, _ in builds))
    for label, values in rows.items():
        print(f"{label:36}" + "".join(f"{value:42}" for value in values))


if __name__ == "__main__":
    main()
