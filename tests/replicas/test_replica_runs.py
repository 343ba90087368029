"""Reports on a primary with streaming standbys: the same numbers on every server, runs
that say which server answered and how far behind it is, the lag bound, and failover."""

from __future__ import annotations

import datetime as dt
import json
import time
import types

import pandas as pd
import sqlalchemy

from reports import orvesta, tintora, warehouse
from reports.cli import commands

TODAY = dt.date.today()
EVERY_DAY = {
    "start_date": TODAY - dt.timedelta(days=warehouse.DEFAULT_SPAN_DAYS),
    "end_date": TODAY,
}
CALLS = {
    "inactive": lambda db: orvesta.inactive_report(db, reporting_query=EVERY_DAY),
    "continuity": lambda db: orvesta.continuity_report(db, ["crm_id", "gateway_id"], {}, EVERY_DAY),
    "approval": lambda db: orvesta.approval_report(db, reporting_query=EVERY_DAY),
    "bin": lambda db: orvesta.bin_report(db, ["crm_id", "bin"], {}, EVERY_DAY),
    "affid": lambda db: orvesta.affid_report(db, ["affid", "crm_id"], {}, EVERY_DAY),
    "mtd": lambda db: orvesta.mtd_report(db, ["crm_id", "mid_number"], EVERY_DAY),
    "colors": lambda db: pd.DataFrame(tintora.Tintora(db).get("status_colors", "status_code")),
}


def _answered_by(err: str) -> list[str]:
    return [line for line in err.splitlines() if line.startswith("reports: answered by")]


def test_every_report_gives_the_same_frame_on_primary_and_standby(cluster):
    primary = types.SimpleNamespace(engine=cluster.primary.engine)
    standby = types.SimpleNamespace(engine=cluster.standbys[0].engine)
    with standby.engine.connect() as connection:
        assert connection.exec_driver_sql("SELECT pg_is_in_recovery()").scalar()
    for name, call in CALLS.items():
        expected = call(primary)
        assert len(expected) > 0, f"{name}: a comparison over no rows proves nothing"
        pd.testing.assert_frame_equal(call(standby), expected, obj=name)


def test_a_run_names_the_server_that_answered(run, cluster, url_of):
    standby, primary = cluster.standbys[0], cluster.primary
    both = url_of(standby, primary)
    on_standby = run("affid", "--db", both, "--period", "730", "--json")
    assert on_standby.status == 0, on_standby.err
    assert _answered_by(on_standby.err) == [
        f"reports: answered by the standby {standby.socket_dir}:5432 (up to date)"
    ]
    expected = CALLS["affid"](types.SimpleNamespace(engine=primary.engine))
    assert len(json.loads(on_standby.out)) == len(expected.groupby("affid"))

    # The URL's own target_session_attrs wins over the default that prefers a standby.
    forced = run("inactive", "--db", both + "&target_session_attrs=read-write", "--json")
    assert forced.status == 0, forced.err
    assert _answered_by(forced.err) == [
        f"reports: answered by the primary {primary.socket_dir}:5432"
    ]

    # One primary named alone: the output is what it always was, no line about servers.
    alone = run("inactive", "--db", primary.url, "--json")
    assert alone.status == 0 and _answered_by(alone.err) == []
    assert json.loads(alone.out) == json.loads(forced.out)


def test_libpq_forms_of_several_servers(run, cluster):
    standby, primary = cluster.standbys[0], cluster.primary
    escaped = [str(server.socket_dir).replace("/", "%2F") for server in (standby, primary)]
    forms = {
        "connection string": f"host={standby.socket_dir},{primary.socket_dir} "
        "port=5432,5432 dbname=replicas user=postgres",
        "URI with a host list": f"postgresql://postgres@{escaped[0]}:5432,{escaped[1]}:5432"
        "/replicas",
    }
    for form, text in forms.items():
        result = run("colors", "--db", text, "--json")
        assert result.status == 0, (form, result.err)
        assert _answered_by(result.err) == [
            f"reports: answered by the standby {standby.socket_dir}:5432 (up to date)"
        ], form


def test_a_standby_too_far_behind_is_refused_unless_allowed(run, cluster, lagging):
    standby = cluster.standbys[0]
    with lagging(standby):
        within = run("colors", "--db", standby.url, "--json")
        assert within.status == 0, within.err
        (line,) = _answered_by(within.err)
        assert line.startswith(f"reports: answered by the standby {standby.socket_dir}:5432 (")
        assert line.endswith(" behind its primary)")

        refused = run("colors", "--db", standby.url, "--max-lag", "0.001", "--json")
        assert refused.status == 1 and refused.out == ""
        assert refused.err.splitlines()[-1].startswith(
            f"reports colors: error: the standby {standby.socket_dir}:5432 is "
        )
        assert "more than 0.0 s allowed" in refused.err
        assert len(refused.err.splitlines()) == 2  # the server's line, then the refusal

        allowed = run("colors", "--db", standby.url, "--max-lag", "0.001", "--allow-lag", "--json")
        assert allowed.status == 0, allowed.err
        assert json.loads(allowed.out) == json.loads(within.out)


def test_a_standby_stopped_between_runs_is_skipped(run, cluster, extra_standby, url_of):
    standby = cluster.standbys[0]
    url = url_of(extra_standby, standby, cluster.primary)
    extra_standby.stop()
    with cluster.primary.engine.connect() as connection:
        slots = connection.exec_driver_sql("SELECT slot_name FROM pg_replication_slots")
        assert [slot for (slot,) in slots] == [standby.slot_name]  # no WAL kept for the dead one
    for _ in range(4):  # the hosts come in random order: each run must avoid the dead one
        result = run("mtd", "--db", url, "--period", "730", "--json")
        assert result.status == 0, result.err
        assert _answered_by(result.err) == [
            f"reports: answered by the standby {standby.socket_dir}:5432 (up to date)"
        ]


def test_a_standby_that_dies_during_a_run_ends_it_then_the_next_run_goes_elsewhere(
    run, cluster, extra_standby, url_of, monkeypatch
):
    url = url_of(extra_standby, cluster.primary)
    dying = f"{extra_standby.socket_dir}:5432"
    check_table_names = commands.check_table_names

    def die_after_connecting(checked, engine):
        check_table_names(checked, engine)
        extra_standby.stop()  # between the connection's first query and the report's

    monkeypatch.setattr("reports.cli.commands.check_table_names", die_after_connecting)
    died = run("mtd", "--db", url, "--period", "730", "--json")
    assert died.status == 1 and died.out == ""
    assert _answered_by(died.err) == [f"reports: answered by the standby {dying} (up to date)"]
    assert len(died.err.splitlines()) == 2
    # mtd retries a failed query once: the retry must not quietly reach another server.
    assert died.err.splitlines()[-1] == (
        f"reports mtd: error: the query failed: the connection to the standby {dying} was "
        "lost during the run; run it again"
    )

    monkeypatch.setattr("reports.cli.commands.check_table_names", check_table_names)
    after = run("mtd", "--db", url, "--period", "730", "--json")
    assert after.status == 0, after.err
    assert _answered_by(after.err) == [
        f"reports: answered by the primary {cluster.primary.socket_dir}:5432"
    ]


def test_an_old_libpq_is_refused_for_several_servers(run, cluster, url_of, monkeypatch):
    monkeypatch.setattr("psycopg.pq.version", lambda: 150004)
    refused = run("colors", "--db", url_of(cluster.standbys[0], cluster.primary))
    assert refused.status == 1
    assert refused.err.splitlines() == [
        "reports colors: error: several servers need libpq 16 or newer (load_balance_hosts); "
        "psycopg here uses libpq 15.4: pip install -U 'psycopg[binary]'"
    ]
    assert run("colors", "--db", cluster.primary.url).status == 0  # one server needs neither


def test_connections_spread_over_the_standbys(cluster, extra_standby, url_of):
    from reports.cli.database_url import parse_target

    target = parse_target(url_of(extra_standby, cluster.standbys[0], cluster.primary), "--db")
    engine = sqlalchemy.create_engine(
        target.url, connect_args=target.connect_args, poolclass=sqlalchemy.pool.NullPool
    )
    seen = set()
    for _ in range(40):
        with engine.connect() as connection:
            seen.add(connection.connection.dbapi_connection.info.host)
        if len(seen) == 2:
            break
    assert seen == {str(extra_standby.socket_dir), str(cluster.standbys[0].socket_dir)}


def test_a_restarted_standby_of_an_idle_primary_is_up_to_date(run, extra_standby):
    standby = extra_standby
    standby.wait_caught_up()
    standby._run("pg_ctl", "-D", str(standby.data_dir), "-m", "fast", "-w", "restart",
                 "-l", str(standby.socket_dir / "server.log"), new_session=True)  # fmt: skip
    streaming = "SELECT count(*) FROM pg_stat_wal_receiver WHERE status = 'streaming'"
    for _ in range(600):
        with standby.engine.connect() as connection:
            if connection.exec_driver_sql(streaming).scalar():
                break
        time.sleep(0.05)
    # It received from the start of its WAL segment again, so what it received lies
    # before what it replayed; it has replayed all its primary has.
    result = run("colors", "--db", standby.url, "--max-lag", "0.001", "--json")
    assert result.status == 0, result.err
    assert _answered_by(result.err) == [
        f"reports: answered by the standby {standby.socket_dir}:5432 (up to date)"
    ]
