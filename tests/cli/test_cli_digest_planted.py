"""``reports digest`` on copies of the default sample with problems planted in SQL: a
processor whose visa approvals collapse in the last week is found at processor grain,
visa named as what moved it; a MID declining everything for five weeks is persistent;
and at a million orders the movers are led by the MID that lost most approvals, as SQL
counts them."""

from __future__ import annotations

import datetime as dt
import json

import pandas as pd
import pytest
import sqlalchemy

from reports import warehouse
from reports.cli.defaults import SAMPLE_SCALE, SAMPLE_SPAN_DAYS

# The order cycles as the approval report reads them (a cycle and its order dated in the
# window, placed on a MID, its processor and corporation; test cards too, as it counts
# them):
# written here apart from the code under test.
_CYCLES = """
select d.processor, s.mid_number, b.cc_type, a.decline_reason is null as approved
from augmented_data.order_cycles a
join crm_global.orders b using (crm_id, order_id)
join ui_54407332_clients.steps s on s.crm_id = b.crm_id and s.gateway_id = b.gateway_id
join ui_54407332_clients.mids d on d.mid_id = s.mid_id
join ui_54407332_clients.corps e on e.corp_id = d.corp_id
where a.month_date between %(first)s and %(end)s and b.month_date between %(first)s and %(end)s
"""

# Every cycle of the orders chosen by ``{orders}`` in the days given, declined.
_DECLINE = """
update augmented_data.order_cycles a set decline_reason = 'Do Not Honor'
from crm_global.orders b
join ui_54407332_clients.steps s on s.crm_id = b.crm_id and s.gateway_id = b.gateway_id
join ui_54407332_clients.mids d on d.mid_id = s.mid_id
where b.crm_id = a.crm_id and b.order_id = a.order_id and {orders}
  and a.month_date between %(first)s and %(end)s and b.month_date between %(first)s and %(end)s
"""


@pytest.fixture(scope="module")
def window():
    today = dt.date.today()
    return today - dt.timedelta(days=7), today - dt.timedelta(days=1)


def _database(postgres, name: str, template: str | None = None) -> sqlalchemy.URL:
    with postgres.engine.connect().execution_options(isolation_level="AUTOCOMMIT") as conn:
        conn.exec_driver_sql(f'DROP DATABASE IF EXISTS "{name}"')
        made = f'CREATE DATABASE "{name}"' + (f' TEMPLATE "{template}"' if template else "")
        conn.exec_driver_sql(made)
    return sqlalchemy.make_url(postgres.url).set(database=name)


@pytest.fixture(scope="module")
def sample(postgres):
    url = _database(postgres, "digest_planted_sample")
    engine = sqlalchemy.create_engine(url)
    warehouse.fill(engine, scale=SAMPLE_SCALE, span_days=SAMPLE_SPAN_DAYS)
    engine.dispose()  # a database is copied only while nobody is connected to it
    return url


def _cycles(engine, first: dt.date, end: dt.date) -> pd.DataFrame:
    return pd.read_sql(_CYCLES, engine, params={"first": first, "end": end})


def _digest(run, url: sqlalchemy.URL) -> dict:
    result = run("digest", "--db", url.render_as_string(hide_password=False), "--format", "json")
    assert result.status == 3, result.err
    return json.loads(result.out)


def _shift_share(now: pd.DataFrame, then: pd.DataFrame) -> tuple[float, float, dict]:
    """The change of the approval rate from ``then`` to ``now`` split across card type
    (symmetric shift-share): rate part, mix part and each card's rate part."""
    counts = {}
    for name, cycles in (("now", now), ("then", then)):
        grouped = cycles.groupby("cc_type")["approved"].agg(["sum", "count"])
        counts[name] = grouped.rename(columns={"sum": f"a_{name}", "count": f"n_{name}"})
    cards = pd.concat(counts.values(), axis=1).fillna(0.0)
    w1, w0 = cards["n_now"] / len(now), cards["n_then"] / len(then)
    r1 = (cards["a_now"] / cards["n_now"]).fillna(cards["a_then"] / cards["n_then"])
    r0 = (cards["a_then"] / cards["n_then"]).fillna(r1)
    rate = (w1 + w0) / 2 * (r1 - r0)
    mix = (r1 + r0) / 2 * (w1 - w0)
    return float(rate.sum()), float(mix.sum()), rate.to_dict()


def _points(fraction: float) -> str:
    return f"{fraction * 100:+.1f}".replace("-", "\u2212")


def test_a_processor_whose_visa_approvals_collapse_is_found_and_explained_by_visa(
    run, sample, window, postgres
):
    start, end = window
    before, one_day = start - dt.timedelta(days=7), dt.timedelta(days=1)
    url = _database(postgres, "digest_planted_visa", "digest_planted_sample")
    engine = sqlalchemy.create_engine(url)
    try:
        # The MID of another processor that took most orders last week declines
        # everything for five weeks: bad all through the four weeks before the window.
        last_week = _cycles(engine, start, end)
        steady = last_week[last_week["processor"] == "proc_gamma"]["mid_number"].value_counts()
        dead = steady.index[0]
        with engine.begin() as conn:
            visa = "d.processor = 'proc_beta' and b.cc_type = 'visa'"
            conn.exec_driver_sql(_DECLINE.format(orders=visa), {"first": start, "end": end})
            conn.exec_driver_sql(
                _DECLINE.format(orders=f"s.mid_number = '{dead}'"),
                {"first": start - dt.timedelta(days=40), "end": end},
            )
        now, then = _cycles(engine, start, end), _cycles(engine, before, start - one_day)
        digest = _digest(run, url)
    finally:
        engine.dispose()

    beta_now, beta_then = (c[c["processor"] == "proc_beta"] for c in (now, then))
    assert len(beta_now[beta_now["cc_type"] == "visa"]) > 100
    assert not beta_now[beta_now["cc_type"] == "visa"]["approved"].any()

    new = {line["key"]: line for line in digest["new"]}
    found = new["processor=proc_beta"]
    assert (found["grain"], found["ratio"], found["orders"]) == (
        "processor",
        "approval%",
        len(beta_now),
    )
    assert found["value"] == pytest.approx(beta_now["approved"].mean())
    # Not said again for each of its MIDs: they are listed beneath it.
    assert not [k for k in new if k.startswith("mid_number=") and k != "mid_number=MN700000"]
    assert any(item.startswith("mid_number=") for item in found["finer"])

    rate, mix, by_card = _shift_share(beta_now, beta_then)
    driver = max(by_card, key=lambda card: abs(by_card[card]))
    assert driver == "visa" and abs(rate) > abs(mix)
    total = beta_now["approved"].mean() - beta_then["approved"].mean()
    said = f"proc_beta {_points(total)} pts: rate {_points(rate)} (visa {_points(by_card['visa'])}"
    assert found["explanation"].startswith(said), found["explanation"]
    assert found["explanation"].endswith(f"mix {_points(mix)}")
    assert "explain=cc_type" in found["link"] and "rollup=processor" in found["link"]

    # The MID declining for five weeks is persistent since the first of the four whole
    # weeks (Monday to Sunday) before the window, not new.
    day_before = start - one_day
    last_sunday = day_before - dt.timedelta(days=day_before.isoweekday() % 7)
    persistent = {line["key"]: line for line in digest["persistent"]}
    kept = persistent[f"mid_number={dead}"]
    assert f"mid_number={dead}" not in new
    assert kept["since"] == (last_sunday - dt.timedelta(days=27)).isoformat()
    assert (kept["value"], kept["orders"]) == (0.0, len(now[now["mid_number"] == dead]))
    assert kept["explanation"] == ""  # a persistent problem did not move this week


@pytest.fixture(scope="module")
def million(postgres):
    """A sample of a million orders: MIDs with a handful of orders a week swing by tens
    of points, the story's MID loses most approvals."""
    url = _database(postgres, "digest_million")
    engine = sqlalchemy.create_engine(url)
    try:
        warehouse.fill(engine, scale=1_000_000, span_days=SAMPLE_SPAN_DAYS)
    finally:
        engine.dispose()
    return url


def test_the_mid_that_lost_most_approvals_leads_the_movers(run, million, window):
    start, end = window
    engine = sqlalchemy.create_engine(million)
    try:
        now_cycles = _cycles(engine, start, end)
        then_cycles = _cycles(engine, start - dt.timedelta(days=7), start - dt.timedelta(days=1))
    finally:
        engine.dispose()
    now = now_cycles.groupby("mid_number")["approved"].agg(["mean", "count"])
    then = then_cycles.groupby("mid_number")["approved"].mean()
    lost = ((now["mean"] - then) * now["count"]).dropna().sort_values()
    digest = _digest(run, million)
    first = digest["movers"][0]
    assert first["key"] == f"mid_number={lost.index[0]}"
    assert first["impact_orders"] == pytest.approx(lost.iloc[0])
    assert first["significance"] == "significant"
    # Ranked by cost: every mover after it lost fewer approvals (or gained).
    assert all(line["impact_orders"] > lost.iloc[0] for line in digest["movers"][1:])
    # Not by the change of rate: MIDs of a few orders fell further.
    fell = (now["mean"] - then).dropna()
    assert (fell < fell[lost.index[0]]).any()
