"""Wall time of every report on the sample warehouse in a throwaway PostgreSQL cluster,
through pandas.read_sql, SQLAlchemy and psycopg 3, as a host application runs them: on
the plain schema (tables, primary keys, ANALYZE, default settings) and with the
recommended indexes and statistics (reports.warehouse.tune) and session settings
(reports.database.session_settings), side by side in one run.

    .venv/py3.10/bin/python bench/database.py [--scale 100000] [--span-days 730]
        [--repeat 5] [--partitioned] [--try NAME=SETTING=VALUE[,SETTING=VALUE...]]
        [--explain REPORT ...]

The warehouse is streamed into one database (reports.warehouse.fill) and copied, as a
template, into a second that is then tuned, so that both configurations are there at
once. Each configuration (and each --try: the tuned one with other session settings)
runs in a process of its own, and the runs interleave report by report, round by
round: load from elsewhere on the machine then slows every configuration alike instead
of passing for a regression of whichever ran last. Medians of --repeat rounds are shown,
with each report process's peak resident memory (what a host's report process needs,
without the generator) and the loader's.
"""

import argparse
import datetime
import json
import resource
import statistics
import subprocess
import sys
import time
import types

REPORT_NAMES = (
    "inactive_report",
    "continuity_report",
    "approval_report",
    "bin_report",
    "affid_report",
    "mtd_report",
    "Tintora.get",
)


def reports(db):
    from reports import orvesta, tintora

    today = datetime.date.today()
    month = {"start_date": today - datetime.timedelta(days=30), "end_date": today}
    quarter = {"start_date": today - datetime.timedelta(days=90), "end_date": today}
    return {
        "inactive_report": lambda: orvesta.inactive_report(db, reporting_query=month),
        "continuity_report": lambda: orvesta.continuity_report(
            db, ["crm_id", "gateway_id"], reporting_query=month
        ),
        "approval_report": lambda: orvesta.approval_report(db, reporting_query=quarter),
        "bin_report": lambda: orvesta.bin_report(db, ["crm_id", "bin"], reporting_query=quarter),
        "affid_report": lambda: orvesta.affid_report(db, ["affid"], reporting_query=quarter),
        "mtd_report": lambda: orvesta.mtd_report(db, ["crm_id", "mid_number"], month),
        "Tintora.get": lambda: tintora.Tintora(db).get("status_colors", "status_code"),
    }


def peak_resident_mb():
    # VmHWM starts afresh at exec, unlike getrusage's ru_maxrss, which keeps the
    # parent's peak across fork and exec.
    with open("/proc/self/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def _session_settings(engine, settings):
    from psycopg import sql
    from sqlalchemy import event

    text = sql.Composed(
        [sql.SQL("SET {} = {};").format(sql.Identifier(k), sql.Literal(v)) for k, v in settings]
    )

    def apply(dbapi_connection, record):
        autocommit = dbapi_connection.autocommit
        dbapi_connection.autocommit = True
        with dbapi_connection.cursor() as cursor:
            cursor.execute(text)
        dbapi_connection.autocommit = autocommit

    event.listen(engine, "connect", apply)


def serve_reports(url, settings, explain):
    """In a child process: runs the report named on each line of stdin, answering with
    its time and rows as one JSON line; at the end of stdin, its peak memory (and the
    plans of the --explain reports)."""
    import sqlalchemy
    from sqlalchemy import event

    from reports.database.session_settings import settings_for_server

    engine = sqlalchemy.create_engine(url)
    if settings is not None:
        with engine.connect():
            major, minor = engine.dialect.server_version_info[:2]
        engine.dispose()
        version = major * 10000 + minor
        _session_settings(engine, [*settings_for_server(version).items(), *settings])
    db = types.SimpleNamespace(engine=engine)
    calls = reports(db)
    for line in sys.stdin:
        start = time.perf_counter()
        result = calls[line.strip()]()
        seconds = time.perf_counter() - start
        print(json.dumps({"seconds": seconds, "rows": len(result)}), flush=True)
    peak = peak_resident_mb()  # before the plans, which the host does not ask for
    plans = {}
    sent = []
    event.listen(engine, "before_cursor_execute", lambda *a: sent.append(a[2:4]))
    for report in explain:
        calls[report]()
        statement, parameters = sent[-1]
        with engine.connect() as conn:
            cursor = conn.connection.cursor()
            cursor.execute("EXPLAIN (ANALYZE, BUFFERS) " + statement, dict(parameters or {}))
            plans[report] = "\n".join(row[0] for row in cursor.fetchall())
    engine.dispose()
    print(json.dumps({"peak_mb": peak, "plans": plans}), flush=True)


def _parse_try(text):
    name, _, assignments = text.partition("=")
    pairs = [item.split("=", 1) for item in assignments.split(",") if item]
    if not name or not pairs or any(len(pair) != 2 for pair in pairs):
        raise argparse.ArgumentTypeError(f"expected NAME=SETTING=VALUE[,...], got {text!r}")
    return name, [tuple(pair) for pair in pairs]


def _child(url, settings, explain):
    command = [sys.executable, __file__, "--child-url", url]
    if settings is not None:
        command += ["--child-settings", json.dumps(settings)]
    for report in explain:
        command += ["--explain", report]
    return subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)


def _ask(child, report):
    child.stdin.write(report + "\n")
    child.stdin.flush()
    return json.loads(child.stdout.readline())


def _finish(child):
    child.stdin.close()
    last = json.loads(child.stdout.readline())
    child.wait()
    return last


def _load(server, options, span):
    from psycopg import sql

    from reports import warehouse

    start = time.perf_counter()
    warehouse.fill(
        server.engine,
        scale=options.scale,
        seed=options.seed,
        span_days=span,
        tuned=False,
        partitioned=options.partitioned,
    )
    shape = "month partitions" if options.partitioned else "flat tables"
    print(
        f"loaded {options.scale} orders over {span} days ({shape}) in "
        f"{time.perf_counter() - start:.1f} s, loader's peak memory {peak_resident_mb():.0f} MB",
        flush=True,
    )
    server.engine.dispose()
    raw = server.engine.raw_connection()
    try:
        raw.driver_connection.autocommit = True
        with raw.cursor() as cur:
            cur.execute("CHECKPOINT")
            cur.execute(
                sql.SQL("CREATE DATABASE tuned TEMPLATE {} STRATEGY file_copy").format(
                    sql.Identifier(server.dbname)
                )
            )
    finally:
        raw.close()
    import sqlalchemy

    tuned_url = sqlalchemy.make_url(server.url).set(database="tuned")
    tuned_engine = sqlalchemy.create_engine(tuned_url)
    start = time.perf_counter()
    warehouse.tune(tuned_engine)
    tuned_engine.dispose()
    print(f"indexes, statistics and VACUUM (ANALYZE) in {time.perf_counter() - start:.1f} s")
    return tuned_url.render_as_string(hide_password=False)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scale", type=int, default=100_000, help="orders in the warehouse")
    parser.add_argument(
        "--span-days", type=int, default=None, help="days of history (default: two years)"
    )
    parser.add_argument("--repeat", type=int, default=5, help="rounds (0: load and tune only)")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument(
        "--partitioned", action="store_true", help="time-ordered tables in month partitions"
    )
    parser.add_argument(
        "--try",
        dest="tries",
        type=_parse_try,
        action="append",
        default=[],
        metavar="NAME=SETTING=VALUE[,...]",
        help="also the tuned configuration with these session settings on top",
    )
    parser.add_argument(
        "--explain",
        choices=REPORT_NAMES,
        action="append",
        default=[],
        help="print the tuned plan (EXPLAIN ANALYZE) of this report at the end",
    )
    parser.add_argument("--child-url", help=argparse.SUPPRESS)
    parser.add_argument("--child-settings", help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.child_url:
        settings = None if options.child_settings is None else json.loads(options.child_settings)
        serve_reports(options.child_url, settings, options.explain)
        return

    from reports import warehouse
    from reports.database import pg

    span = options.span_days or warehouse.DEFAULT_SPAN_DAYS
    # No standbys here: the loader's rows then skip the WAL (they go into tables it
    # creates in the same transaction), which the reports' timings do not depend on.
    # Nothing changes the loaded tables, and both databases are analyzed and the tuned
    # one vacuumed explicitly: autovacuum would only hold up the ANALYZE after the load
    # and compete with the reports in the rounds.
    server_settings = {"wal_level": "minimal", "max_wal_senders": 0, "autovacuum": "off"}
    with pg.EmbeddedPostgres(settings=server_settings) as server:
        tuned_url = _load(server, options, span)
        configurations = {"plain": (server.url, None), "tuned": (tuned_url, [])}
        for name, settings in options.tries:
            configurations[name] = (tuned_url, settings)
        children = {
            name: _child(url, settings, options.explain if name == "tuned" else [])
            for name, (url, settings) in configurations.items()
        }
        times = {name: {report: [] for report in REPORT_NAMES} for name in children}
        rows = {}
        try:
            for _ in range(options.repeat):
                for report in REPORT_NAMES:
                    for name, child in children.items():
                        answer = _ask(child, report)
                        times[name][report].append(answer["seconds"])
                        rows[name, report] = answer["rows"]
        finally:
            ends = {name: _finish(child) for name, child in children.items()}
    if options.repeat > 0:
        _print_table(times, rows, ends, options.repeat)
    for report, plan in ends["tuned"]["plans"].items():
        print(f"\nplan of {report} (tuned):\n{plan}")


def _print_table(times, rows, ends, repeat):
    names = list(times)
    print(f"\nmedian seconds of {repeat} interleaved rounds (rows in brackets)")
    print(f"{'report':<20}" + "".join(f"{name:>18}" for name in names) + f"{'speed-up':>10}")
    for report in REPORT_NAMES:
        medians = {name: statistics.median(times[name][report]) for name in names}
        cells = "".join(f"{medians[n]:>9.3f} ({rows[n, report]:>6})" for n in names)
        print(f"{report:<20}{cells}{medians['plain'] / medians['tuned']:>9.1f}x")
    print(f"{'peak memory MB':<20}" + "".join(f"{ends[n]['peak_mb']:>18.0f}" for n in names))


if __name__ == "__main__":
    if any(arg.split("=")[0] == "--concurrency" for arg in sys.argv[1:]):
        # Analysts at once, on one server and on a primary with standbys: its own module.
        import concurrency

        concurrency.main()
    else:
        main()
