"""A team on the morning pages: N analysts (1, 8, 32) open the six reports' default
pages and the saved reports in random order for a fixed time, against ``reports web``
in a throwaway PostgreSQL cluster, with the result cache off, kept under the WAL
position, and kept under per-relation write counters (``reports cache install``); the
configurations take turns, round after round. During each run, loads write new orders
into the warehouse (``--loads N``, evenly spaced), or a trickle writes one order a
second (``--trickle``).

    .venv/py3.10/bin/python bench/team_load.py [--orders 1000000] [--seconds 60]
        [--analysts 1 8 32] [--cache-size 128] [--think 0] [--loads 1 [N ...]] [--trickle]
        [--rounds 1] [--configs off position counted] [--switch-ms 5 1]

``--switch-ms`` runs each configuration with the host under each interpreter switch
interval given, in turn. Needs the package's ``test`` extra (httpx).

Per run: pages answered per minute, p50, p95 and p99 latency of all pages, the pages
found kept and those that waited for an identical computation (the host's
X-Reports-Reused header) with the p95 of each, the share of the pages that do not read
the loaded table that were reused, the report statements the server ran and the most
any one text ran (pg_stat_statements), the data versions the server went through, and
whether every page asked for after the last write showed what the database then held:
its table is compared with the same page of a host without a cache, asked once the runs
are over. The analysts' clients run in processes of eight.
"""

from __future__ import annotations

import argparse
import datetime as dt
import gzip
import hashlib
import http.client
import multiprocessing
import os
import random
import statistics
import threading
import time
from urllib.parse import urlsplit

import httpx
from web_load import web_server  # beside this file: bench/ is on the path

from reports import warehouse
from reports.database.pg import EmbeddedPostgres

#: The saved reports of the team, besides the six reports' default pages.
SAVED = (
    "/report/affid?group_by=crm_id,affid",
    "/report/bin?group_by=crm_id,bin",
    "/report/continuity?group_by=crm_id,gateway_id",
)
DEFAULTS = tuple(
    f"/report/{name}" for name in ("inactive", "continuity", "approval", "bin", "affid", "mtd")
)
PAGES = DEFAULTS + SAVED
#: The pages that read reporting.cpa_orders, the table the loads write.
LOADED_PAGES = frozenset(page for page in PAGES if "/affid" in page or "/bin" in page)
#: When the load committed (time.monotonic()), once it has: shared with the clients.
LOADED_AT = multiprocessing.get_context("fork").Value("d", 0.0, lock=False)
#: Analysts per client process: their clients spread over processes as over browsers,
#: so that no one interpreter's lock paces them all.
PER_PROCESS = 8


def _server(url: str, cache_mb: int, switch_ms: float | None = None):
    # Room for every analyst in the queue: without a cache they wait rather than being
    # turned away, so that both configurations answer every page asked for.
    options = ("--cache-size", str(cache_mb), "--report-queue", "64")
    if switch_ms is None:
        return web_server(url, options=options)
    return web_server(url, path=_switch_interval_path(switch_ms), options=options)


def _switch_interval_path(ms: float) -> str:
    """A folder whose sitecustomize gives the host an interpreter switch interval of
    ``ms`` milliseconds (the interpreter's default is 5)."""
    import tempfile

    folder = tempfile.mkdtemp(prefix="team-load-switch-")
    with open(os.path.join(folder, "sitecustomize.py"), "w") as file:
        file.write(f"import sys\nsys.setswitchinterval({ms / 1000!r})\n")
    return folder


def _table(body: bytes) -> str:
    """A digest of the page's table: what the load check compares."""
    start = body.find(b'<table id="result">')
    end = body.find(b"</table>", start)
    return hashlib.sha256(body[start:end] if start >= 0 else b"").hexdigest()


def _analyst(base: str, until: float, seed: int, answers: list, lock, think: float) -> None:
    # The standard library's client on one kept-alive connection, taking compressed
    # pages as a browser does: a browser's cost is not the host's, and on two shared
    # cores a heavier client would pace the host.
    chooser = random.Random(seed)
    address = urlsplit(base)
    connection = http.client.HTTPConnection(address.hostname, address.port, timeout=600)
    try:
        while time.monotonic() < until:
            page = chooser.choice(PAGES)
            started = time.monotonic()
            connection.request("GET", page, headers={"Accept-Encoding": "gzip"})
            response = connection.getresponse()
            body = response.read()
            if response.getheader("Content-Encoding") == "gzip":
                body = gzip.decompress(body)
            ended = time.monotonic()
            reused = b'id="reused"' in body
            # Only a page asked for after the load is compared with the data.
            after = 0 < LOADED_AT.value < started
            table = _table(body) if after else ""
            with lock:
                kind = response.getheader("X-Reports-Reused") or ""  # kept, waited or ""
                answers.append((page, started, ended, response.status, reused, table, kind))
            if response.status == 503:
                time.sleep(1)
            elif think:
                time.sleep(think)  # reading the page before the next
    finally:
        connection.close()


def _analysts(base: str, until: float, seeds: range, sink, think: float) -> None:
    """In a client process of its own: an analyst per seed, their answers sent to
    ``sink`` at the end."""
    answers: list = []
    lock = threading.Lock()
    threads = [
        threading.Thread(target=_analyst, args=(base, until, seed, answers, lock, think))
        for seed in seeds
    ]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    sink.send(answers)
    sink.close()


def _load(engine, label: str, orders: int = 2000) -> None:
    """New orders of yesterday, under a new affiliate: every default window (whole days
    up to yesterday, or the month to date) holds them."""
    yesterday = "date_trunc('day', localtimestamp) - interval '12 hours'"
    with engine.begin() as connection:
        changes = {"affid": f"'{label}'::text", "acquisition_date": yesterday}
        warehouse.copy_orders(connection, newest=orders, changes=changes)


def _writes(engine, label: str, until: float, loads: int, trickle: bool) -> None:
    """``loads`` loads of 2,000 orders evenly spaced before ``until``, or one order a
    second; LOADED_AT holds when the last committed."""
    started = time.monotonic()
    if trickle:
        while time.monotonic() < until - 1:
            _load(engine, label, orders=1)
            LOADED_AT.value = time.monotonic()
            time.sleep(1)
        return
    for n in range(1, loads + 1):
        time.sleep(max(0.0, started + (until - started) * n / (loads + 1) - time.monotonic()))
        _load(engine, f"{label}-{n}")
        LOADED_AT.value = time.monotonic()


def _counters(url: str, on: bool) -> None:
    """Install or remove the per-relation write counters with the command."""
    import subprocess
    import sys

    action = "install" if on else "uninstall"
    command = [sys.executable, "-m", "reports", "cache", action, "--db", url]
    subprocess.run(command, check=True, capture_output=True)


def _report_queries(engine) -> tuple[int, int]:
    """Report statements run, and the most any one text ran (a cursor's name aside: a
    streamed page declares one of its own each time)."""
    with engine.connect() as connection:
        return tuple(
            connection.exec_driver_sql(
                "SELECT coalesce(sum(n), 0), coalesce(max(n), 0) FROM ("
                "SELECT sum(calls) AS n FROM pg_stat_statements "
                "WHERE query ~ 'FROM\\s+reporting\\.' AND query !~* 'information_schema' "
                "GROUP BY regexp_replace(query, '^DECLARE \"[^\"]*\"', 'DECLARE')) texts"
            ).one()
        )


def _reset_queries(engine) -> None:
    with engine.connect() as connection:
        connection.exec_driver_sql("SELECT pg_stat_statements_reset()")


def _positions(engine, until: float, seen: set) -> None:
    """The WAL positions the server went through (every 0.05 s): each is a data version."""
    with engine.connect() as connection:
        while time.monotonic() < until:
            seen.add(connection.exec_driver_sql("SELECT pg_current_wal_insert_lsn()").scalar())
            connection.rollback()
            time.sleep(0.05)


def _run(pg, config: str, analysts: int, loads: int, label: str, args, switch_ms=None) -> dict:
    seen: set = set()
    seconds, think = args.seconds, args.think
    cache_mb = 0 if config == "off" else args.cache_size
    _counters(pg.url, config == "counted")
    with _server(pg.url, cache_mb, switch_ms) as (host, base):
        with httpx.Client(base_url=base, timeout=600) as client:
            for page in PAGES:  # each page once, so that both runs start warm
                assert client.get(page).status_code == 200, page
        _reset_queries(pg.engine)
        host_cpu = _cpu_seconds(host.pid)
        until = time.monotonic() + seconds
        LOADED_AT.value = 0.0
        forked = multiprocessing.get_context("fork")
        clients = []
        for first in range(0, analysts, PER_PROCESS):
            answers_from, sink = forked.Pipe(duplex=False)
            seeds = range(first, min(first + PER_PROCESS, analysts))
            process = forked.Process(target=_analysts, args=(base, until, seeds, sink, think))
            process.start()
            sink.close()
            clients.append((process, answers_from))
        positions = threading.Thread(target=_positions, args=(pg.engine, until, seen))
        positions.start()
        _writes(pg.engine, label, until, loads, args.trickle)
        loaded = LOADED_AT.value or until
        answers = [answer for _, answers_from in clients for answer in answers_from.recv()]
        for process, _ in clients:
            process.join()
        positions.join()
        host_cpu = _cpu_seconds(host.pid) - host_cpu
        queries, most_per_text = _report_queries(pg.engine)
    # What every page shows now: a host without a cache, asked once the run is over.
    with _server(pg.url, 0) as (_, base), httpx.Client(base_url=base, timeout=600) as client:
        truth = {page: _table(client.get(page).content) for page in PAGES}
    after = [a for a in answers if a[3] == 200 and a[1] > loaded]
    done = [a for a in answers if a[3] == 200]
    latencies = sorted(a[2] - a[1] for a in done)
    kept = sorted(a[2] - a[1] for a in done if a[6] == "kept")
    waited = sorted(a[2] - a[1] for a in done if a[6] == "waited")
    unloaded = [a for a in done if a[0] not in LOADED_PAGES]
    span = max(a[2] for a in answers) - min(a[1] for a in answers)
    return {
        "pages/min": len(done) / span * 60,
        "p50 ms": _quantile(latencies, 0.5) * 1000,
        "p95 ms": _quantile(latencies, 0.95) * 1000,
        "p99 ms": _quantile(latencies, 0.99) * 1000,
        "p95 kept ms": _quantile(kept, 0.95) * 1000 if kept else float("nan"),
        "kept": len(kept),
        "waited": len(waited),
        "p95 waited ms": _quantile(waited, 0.95) * 1000 if waited else float("nan"),
        "others reused": sum(a[4] for a in unloaded) / len(unloaded) if unloaded else 0.0,
        "load average": os.getloadavg()[0],
        "refused": len(answers) - len(done),
        "queries": queries,
        "host cpu %": host_cpu / span * 100,
        "most per text": most_per_text,
        "versions": len(seen),
        "after load": f"{sum(a[5] == truth[a[0]] for a in after)}/{len(after)}",
    }


def _cpu_seconds(pid: int) -> float:
    """The CPU time process ``pid`` has used, user and system."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def _quantile(values: list[float], q: float) -> float:
    if len(values) < 2:
        return values[0] if values else float("nan")
    return statistics.quantiles(values, n=100, method="inclusive")[round(q * 100) - 1]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--orders", type=int, default=1_000_000)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--analysts", type=int, nargs="+", default=[1, 8, 32])
    parser.add_argument("--cache-size", type=int, default=128, help="MB, for the cached runs")
    parser.add_argument(
        "--think", type=float, default=0.0, help="seconds an analyst reads a page before the next"
    )
    parser.add_argument(
        "--loads", type=int, nargs="+", default=[1], help="loads of 2,000 orders per run"
    )
    parser.add_argument("--trickle", action="store_true", help="one order a second instead")
    parser.add_argument("--rounds", type=int, default=1, help="turns of every configuration")
    parser.add_argument(
        "--switch-ms",
        type=float,
        nargs="+",
        default=[None],
        help="the host's interpreter switch interval, ms, in turn (default: 5, its own)",
    )
    parser.add_argument(
        "--configs",
        nargs="+",
        default=["off", "position", "counted"],
        choices=["off", "position", "counted"],
    )
    args = parser.parse_args()
    settings = {"shared_preload_libraries": "pg_stat_statements"}
    with EmbeddedPostgres(dbname="team", settings=settings) as pg:
        started = time.perf_counter()
        warehouse.fill(pg.engine, scale=args.orders, seed=7, partitioned=True)
        with pg.engine.connect() as connection:
            connection.exec_driver_sql("CREATE EXTENSION pg_stat_statements")
            connection.commit()
        print(f"loaded {args.orders:,} orders in {time.perf_counter() - started:.0f} s")
        results = []
        for turn in range(1, args.rounds + 1):
            for analysts in args.analysts:
                for loads in args.loads:
                    for config in args.configs:  # taking turns: drift hits each alike
                        for switch in args.switch_ms:
                            label = (
                                f"loaded-{analysts}-{config}-{switch}-{loads}-{turn}-{os.getpid()}"
                            )
                            run = _run(pg, config, analysts, loads, label, args, switch)
                            shown = config if switch is None else f"{config} {switch:g}ms"
                            results.append((turn, analysts, loads, shown, run))
    _print(results, args)


def _print(results: list, args) -> None:
    writes = "one order a second" if args.trickle else "loads of 2,000 orders"
    print(
        f"\n{args.seconds:g} s per run, {args.think:g} s between an analyst's pages, "
        f"{writes} into reporting.cpa_orders per run, {os.cpu_count()} cores "
        f"({dt.datetime.now(dt.timezone.utc):%Y-%m-%d %H:%M} UTC)"
    )
    head = ("round", "analysts", "loads", "cache", "pages/min", "p50 ms", "p95 ms", "p99 ms")
    head += (
        "kept",
        "p95 kept",
        "waited",
        "p95 waited",
        "others reused",
        "queries",
        "per text",
        "versions",
        "host CPU",
    )
    head += ("load avg",)
    print("".join(f"{h:>14}" for h in head) + "  refused  after the writes: as the data")
    for turn, analysts, loads, config, r in results:
        cells = (
            turn,
            analysts,
            "trickle" if args.trickle else loads,
            config,
            f"{r['pages/min']:.0f}",
            f"{r['p50 ms']:.0f}",
            f"{r['p95 ms']:.0f}",
            f"{r['p99 ms']:.0f}",
            r["kept"],
            f"{r['p95 kept ms']:.0f}",
            r["waited"],
            f"{r['p95 waited ms']:.0f}",
            f"{r['others reused']:.0%}",
            r["queries"],
            r["most per text"],
            r["versions"],
            f"{r['host cpu %']:.0f}%",
            f"{r['load average']:.1f}",
        )
        print("".join(f"{c:>14}" for c in cells) + f"  {r['refused']:>7}  {r['after load']}")


if __name__ == "__main__":
    main()
