"""Reports per minute and latency with 1, 2, 4, 8 analysts at once: against one server,
and against a primary with standbys that libpq spreads the connections over.

    .venv/py3.10/bin/python bench/concurrency.py --scale 200000 --concurrency 1,2,4,8 \\
        --replicas 2 --seconds 30
    .venv/py3.10/bin/python bench/concurrency.py --db "$(reports serve --replicas 2 --detach)"

Each simulated analyst runs the six reports in turn (the windows of bench/database.py),
each on a connection of its own, as one run of the command does, with the session
settings the command applies. With --replicas the sample warehouse's primary is
measured alone, through its standbys (as the command connects: a standby preferred) and
through all three servers, level by level in turn, so that background load
on a shared machine falls on both alike. Prints reports/min, median and p90 latency
per level, and how many reports each server answered.
"""

from __future__ import annotations

import argparse
import collections
import contextlib
import datetime
import statistics
import sys
import threading
import time


def report_mix(db) -> list:
    from reports import orvesta

    today = datetime.date.today()
    month = {"start_date": today - datetime.timedelta(days=30), "end_date": today}
    quarter = {"start_date": today - datetime.timedelta(days=90), "end_date": today}
    return [
        lambda: orvesta.inactive_report(db, reporting_query=month),
        lambda: orvesta.continuity_report(db, ["crm_id", "gateway_id"], reporting_query=month),
        lambda: orvesta.approval_report(db, reporting_query=quarter),
        lambda: orvesta.bin_report(db, ["crm_id", "bin"], reporting_query=quarter),
        lambda: orvesta.affid_report(db, ["affid"], reporting_query=quarter),
        # By mid_id: grouped by mid_number (which the sample's table lacks), the report
        # retries on a transaction that its first query already aborted.
        lambda: orvesta.mtd_report(db, ["crm_id", "mid_id"], month),
    ]


def report_engine(url: str):
    """An engine that opens a connection per report, spread as the command spreads them."""
    import sqlalchemy

    from reports.cli.database_url import parse_target
    from reports.database.session_settings import configure_report_engine

    target = parse_target(url, "--db")
    engine = sqlalchemy.create_engine(
        target.url, connect_args=target.connect_args, poolclass=sqlalchemy.pool.NullPool
    )
    configure_report_engine(engine)
    return engine


class _OneConnection:
    """The database object of one report: ``engine`` is a connection of its own."""

    def __init__(self, connection):
        self.engine = connection


def analyst(engine, offset: int, deadline: float, results: list) -> None:
    """Run the report mix from ``offset`` on until ``deadline``; (seconds, server) each."""
    turn = offset
    while time.perf_counter() < deadline:
        start = time.perf_counter()
        with engine.connect() as connection:
            server = connection.connection.dbapi_connection.info.host
            report_mix(_OneConnection(connection))[turn % 6]()
        results.append((time.perf_counter() - start, server, time.perf_counter()))
        turn += 1


def measure(url: str, analysts: int, seconds: float) -> dict:
    engine = report_engine(url)
    results: list = []
    begun = time.perf_counter()
    deadline = begun + seconds
    threads = [
        threading.Thread(target=analyst, args=(engine, i, deadline, results))
        for i in range(analysts)
    ]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    engine.dispose()
    elapsed = max(finished for _, _, finished in results) - begun
    latencies = [latency for latency, _, _ in results]
    deciles = statistics.quantiles(latencies, n=10) if len(latencies) > 1 else latencies * 9
    return {
        "per_minute": len(results) / elapsed * 60,
        "median": statistics.median(latencies),
        "p90": deciles[-1],
        "servers": collections.Counter(server for _, server, _ in results),
    }


def show(label: str, analysts: int, figures: dict, names: dict) -> None:
    spread = ", ".join(
        f"{names.setdefault(server, f's{len(names) + 1}')} {count}"
        for server, count in sorted(figures["servers"].items())
    )
    print(
        f"{label:<22} {analysts:>3} {figures['per_minute']:>10.0f} "
        f"{figures['median']:>9.3f} {figures['p90']:>9.3f}   {spread}",
        flush=True,
    )


@contextlib.contextmanager
def sample_cluster(scale: int, replicas: int):
    from reports import warehouse
    from reports.database.pg_replicas import ReplicatedPostgres

    with ReplicatedPostgres(standbys=replicas, dbname="bench") as cluster:
        started = time.perf_counter()
        warehouse.load(cluster.primary.engine, scale=scale)
        cluster.primary.engine.dispose()
        cluster.add_standbys()
        print(
            f"loaded {scale:,} orders and made {replicas} standbys in "
            f"{time.perf_counter() - started:.0f} s",
            file=sys.stderr,
            flush=True,
        )
        yield cluster


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--scale", type=int, default=200_000, help="orders in the sample")
    parser.add_argument("--concurrency", default="1,2,4,8", help="analysts at once, a list")
    parser.add_argument("--replicas", type=int, default=2, help="standbys of the sample")
    parser.add_argument("--seconds", type=float, default=30.0, help="per level and setup")
    parser.add_argument("--db", metavar="URL", help="measure this database instead")
    args = parser.parse_args()
    levels = [int(level) for level in args.concurrency.split(",")]
    standbys = f"{args.replicas} standby" + ("s" if args.replicas != 1 else "")

    with contextlib.ExitStack() as stack:
        if args.db:
            setups = {"given database": args.db}
        else:
            cluster = stack.enter_context(sample_cluster(args.scale, args.replicas))
            setups = {"one server": cluster.primary.url}
            if args.replicas:
                # As the command connects (standbys preferred), and over every server.
                setups[standbys] = cluster.url
                setups[f"primary + {standbys}"] = cluster.url + "&target_session_attrs=any"
        names: dict = {}
        if not args.db:
            for server in cluster.servers:
                role = "primary" if server is cluster.primary else "standby"
                names[str(server.socket_dir)] = f"{role}{len(names) + 1}"
        # A warm-up per setup: the first reports read the tables from disk into cache.
        for url in setups.values():
            measure(url, 1, min(args.seconds, 10.0))
        print(
            f"{'setup':<22} {'n':>3} {'reports/min':>10} {'median s':>9} {'p90 s':>9}   served by"
        )
        best: dict = collections.defaultdict(float)
        for analysts in levels:
            for label, url in setups.items():
                figures = measure(url, analysts, args.seconds)
                best[label] = max(best[label], figures["per_minute"])
                show(label, analysts, figures, names)
        for label, per_minute in best.items():
            servers = {"one server": 1, standbys: args.replicas}.get(label, args.replicas + 1)
            print(
                f"{label}: at most {per_minute:.0f} reports/min here, "
                f"{per_minute / servers:.0f} per server",
                flush=True,
            )
        if "one server" in best:
            # The reports are CPU-bound and the standbys share nothing but the WAL stream:
            # servers on machines of their own add up.
            per_server = best["one server"]
            sums = ", ".join(f"{n} servers ~{n * per_server:.0f}" for n in (2, 3, 4, 8))
            print(f"with a machine like this one per server: {sums} reports/min", flush=True)


if __name__ == "__main__":
    main()
