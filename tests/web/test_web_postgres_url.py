"""``reports web`` given a postgres:// URL, as libpq and hosting providers write it."""

from __future__ import annotations

import datetime as dt

import httpx
import pytest

from reports import orvesta


def test_a_postgres_url_serves_the_reports(web_server, db):
    url = "postgres://" + db.url.partition("://")[2]
    base, _, _ = web_server("--db", url)
    start, end = dt.date.today() - dt.timedelta(days=60), dt.date.today()
    response = httpx.get(f"{base}/report/mtd.json?start={start}&end={end}", timeout=120)
    assert response.status_code == 200, response.text[-300:]
    expected = orvesta.mtd_report(
        db,
        group_by=["crm_id"],
        filters={},
        reporting_query={"start_date": start, "end_date": end},
    )
    rows = response.json()
    assert len(rows) == len(expected) > 0
    assert sorted(row["crm_id"] for row in rows) == sorted(expected["crm_id"].tolist())
    revenue = sum(row["revenue_$"] for row in rows)
    assert revenue == pytest.approx(float(expected["revenue_$"].sum()), rel=1e-12)
