"""Each report's result read as the command and the pages read it, side by side: run as
a plain statement whose rows come a chunk at a time (today's reading), through a
server-side cursor (the reading before: no parallel workers), and the report's own
statement read whole by pandas.read_sql (the floor). Then the reports with a companion
count query (approval, bin) with their counts: one statement with the counts added
(today's), the report and its companion (before), and the report without counts.

    .venv/py3.10/bin/python bench/plain_reads.py [--scale 1000000] [--repeat 5]
        [--partitioned] [--period last_30_days]

The warehouse is streamed into a throwaway cluster (reports.warehouse.fill, tuned), the
engine is the command's (its session settings), and every way of reading runs in one
process, taking turns report by report and round by round, so that load from elsewhere
on the machine slows them alike. Prints the medians in seconds, the ratios and the
load averages before and after.
"""

from __future__ import annotations

import argparse
import os
import statistics
import time


def _requests(period: str):
    from reports.core import REPORTS, ReportRequest

    def request(name: str, **extra):
        dated = {"period": period} if REPORTS[name].dates else {}
        return ReportRequest(name, **dated, **extra).check()

    return request


def _timed(call) -> float:
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scale", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--partitioned", action="store_true")
    parser.add_argument("--period", default="last_30_days")
    options = parser.parse_args()

    import pandas as pd

    from reports import warehouse
    from reports.cli.database import create_report_engine
    from reports.core import REPORTS, capped_result
    from reports.core.request import result_chunks as chunks
    from reports.database import pg

    settings = {"wal_level": "minimal", "max_wal_senders": 0, "autovacuum": "off"}
    with pg.EmbeddedPostgres(settings=settings) as server:
        start = time.perf_counter()
        warehouse.fill(server.engine, scale=options.scale, partitioned=options.partitioned)
        print(f"loaded {options.scale:,} orders in {time.perf_counter() - start:.0f} s")
        engine = create_report_engine(server.url)
        request = _requests(options.period)
        plain_reader, one_scan_sql = chunks.plain_reader, chunks.one_scan_sql

        def capped(checked, *, cursor=False, companion=False):
            chunks.plain_reader = (lambda connection: None) if cursor else plain_reader
            chunks.one_scan_sql = (lambda checked: None) if companion else one_scan_sql
            try:
                with engine.connect() as connection:
                    return capped_result(checked, connection, 10**7, "")
            finally:
                chunks.plain_reader, chunks.one_scan_sql = plain_reader, one_scan_sql

        def statement(checked):
            with engine.connect() as connection:
                text = checked.texts.attempts[0]
                pd.read_sql(text, connection)
                connection.rollback()

        cases = {}
        for name in REPORTS:
            checked = request(name)
            cases[name] = {
                "plain, in chunks": lambda c=checked: capped(c),
                "cursor": lambda c=checked: capped(c, cursor=True),
                "read_sql whole": lambda c=checked: statement(c),
            }
        for name in ("approval", "bin"):
            checked = request(name, with_counts=True)
            uncounted = request(name)
            cases[f"{name} --with-counts"] = {
                "one statement": lambda c=checked: capped(c),
                "with companion": lambda c=checked: capped(c, companion=True),
                "no counts": lambda c=uncounted: capped(c),
            }
        for ways in cases.values():  # warm: caches, the first connection
            for call in ways.values():
                call()
        print("load average before:", " ".join(f"{x:.2f}" for x in os.getloadavg()))
        times = {case: {way: [] for way in ways} for case, ways in cases.items()}
        for round_number in range(options.repeat):
            for case, ways in cases.items():
                order = list(ways.items())
                shift = round_number % len(order)  # each way goes first in turn
                for way, call in order[shift:] + order[:shift]:
                    times[case][way].append(_timed(call))
        print("load average after: ", " ".join(f"{x:.2f}" for x in os.getloadavg()))
        engine.dispose()
    print(f"\nmedian seconds of {options.repeat} interleaved rounds, {options.period}")
    for case, ways in times.items():
        medians = {way: statistics.median(values) for way, values in ways.items()}
        first, *others = medians
        cells = [f"{way} {seconds:.3f}" for way, seconds in medians.items()]
        ratios = [f"{other}/{first} {medians[other] / medians[first]:.2f}x" for other in others]
        print(f"{case:24} " + ", ".join(cells) + "; " + ", ".join(ratios))


if __name__ == "__main__":
    main()
