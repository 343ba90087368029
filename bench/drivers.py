"""The fetch of a report of a million rows through each driver a host may use, side by
side in one run, in a throwaway PostgreSQL cluster: the affid report grouped by order
(one row per order) through pandas.read_sql and SQLAlchemy on a psycopg 3 engine and on
a psycopg2 engine, in turns, so that both see the same cache and the same load.

    .venv/py3.10/bin/python bench/drivers.py [--orders 1000000] [--repeat 3]

Prints the wall time and this process's CPU time of each run, and the best of each
driver. On a loaded machine the CPU time is the figure to compare.
"""

from __future__ import annotations

import argparse
import datetime as dt
import time
import types

import sqlalchemy

from reports import orvesta, warehouse
from reports.database.pg import EmbeddedPostgres
from reports.database.session_settings import configure_report_engine

DRIVERS = ("psycopg", "psycopg2")
PERIOD = {"start_date": dt.date(2000, 1, 1), "end_date": dt.date(2099, 12, 31)}


def _grow(engine, orders: int) -> int:
    """Every order again under new ids until there are at least ``orders``."""
    with engine.begin() as connection:
        have = connection.exec_driver_sql("SELECT count(*) FROM reporting.cpa_orders").scalar()
        return warehouse.copy_orders(connection, times=max(0, -(-orders // have) - 1))


def _fetch(engine) -> tuple[float, float, int]:
    """Wall seconds, this process's CPU seconds (the driver's share: the server's work
    is the same for both, and a loaded machine stretches the wall time only) and rows."""
    start, cpu = time.perf_counter(), time.process_time()
    frame = orvesta.affid_report(
        types.SimpleNamespace(engine=engine), ["order_id", "crm_id"], reporting_query=PERIOD
    )
    return time.perf_counter() - start, time.process_time() - cpu, len(frame)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--orders", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    with EmbeddedPostgres(dbname="drivers") as pg:
        warehouse.load(pg.engine, scale=2000, seed=3)
        orders = _grow(pg.engine, args.orders)
        url = sqlalchemy.make_url(pg.url)
        engines = {}
        for driver in DRIVERS:
            engines[driver] = sqlalchemy.create_engine(url.set(drivername=f"postgresql+{driver}"))
            configure_report_engine(engines[driver])
        _fetch(engines[DRIVERS[0]])  # warms the server's cache for both
        times: dict[str, list[tuple[float, float]]] = {driver: [] for driver in DRIVERS}
        for run in range(args.repeat):
            for driver in DRIVERS if run % 2 == 0 else reversed(DRIVERS):
                seconds, cpu, rows = _fetch(engines[driver])
                times[driver].append((seconds, cpu))
                print(
                    f"run {run + 1}, {driver:9} {rows:,} rows in {seconds:.2f} s "
                    f"({cpu:.2f} s of CPU here)",
                    flush=True,
                )
        for engine in engines.values():
            engine.dispose()
    print(f"\naffid report by order over {orders:,} orders, best of {args.repeat}:")
    for driver, runs in times.items():
        wall, cpu = min(w for w, _ in runs), min(c for _, c in runs)
        print(f"  {driver:9} {wall:.2f} s, {cpu:.2f} s of CPU in this process")


if __name__ == "__main__":
    main()
