"""A request its checks refuse is answered 400 while every report slot is taken: it never
takes one, so a flood of bad requests cannot turn good ones away."""

from __future__ import annotations

import concurrent.futures
import time

from reports.web.app import create_app
from reports.web.report_slots import ReportSlots

REFUSED = {"start": "2026-13-45"}


def _lock_waits(engine) -> int:
    with engine.connect() as connection:
        return connection.exec_driver_sql(
            "SELECT count(*) FROM pg_stat_activity "
            "WHERE wait_event_type = 'Lock' AND pid <> pg_backend_pid()"
        ).scalar()


def test_refused_requests_take_no_slot(db, test_client):
    app = create_app(db.engine, slots=ReportSlots(running=1, queued=0))
    with test_client(app) as client, db.engine.connect() as blocker:
        blocker.exec_driver_sql("LOCK TABLE reporting.cpa_orders IN ACCESS EXCLUSIVE MODE")
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            try:
                holding = pool.submit(client.get, "/report/affid", params={"period": "365"})
                deadline = time.monotonic() + 60
                while not _lock_waits(db.engine) and time.monotonic() < deadline:
                    time.sleep(0.05)
                assert _lock_waits(db.engine), "the first page never waited for the lock"
                answers = {
                    path: client.get(path, params=REFUSED).status_code
                    for path in ("/report/affid", "/report/affid.svg", "/report/affid.xlsx")
                }
                busy = client.get("/report/bin", params={"period": "365"}).status_code
            finally:
                blocker.rollback()
            assert holding.result(60).status_code == 200
    assert answers == dict.fromkeys(answers, 400)
    assert busy == 503  # the one slot was taken indeed
