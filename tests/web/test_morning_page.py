"""The first page in headless Chromium, on the command's default sample: the digest's
planted problems and data health are shown, a line's link opens the report page that
shows its row, and the list of reports is one click away. A screenshot of the page goes
to $REPORTS_DIGEST_SCREENSHOT, or to pytest's temporary folder."""

from __future__ import annotations

import os
import re
import shutil
import socket
import tempfile
import threading
import urllib.parse

import pandas as pd
import pytest
import sqlalchemy

from reports import warehouse
from reports.cli.defaults import SAMPLE_SCALE, SAMPLE_SPAN_DAYS

CHROMIUM = shutil.which("chromium")
DRIVER = shutil.which("chromedriver")
in_chromium = pytest.mark.skipif(
    not (CHROMIUM and DRIVER), reason="chromium and chromium-driver are not installed"
)
STORY = warehouse.STORY


@pytest.fixture(scope="module")
def sample(db):
    """The command's default sample in a database of its own, beside the test warehouse."""
    name = "morning_sample"
    with db.engine.connect().execution_options(isolation_level="AUTOCOMMIT") as conn:
        conn.exec_driver_sql(f'DROP DATABASE IF EXISTS "{name}"')
        conn.exec_driver_sql(f'CREATE DATABASE "{name}"')
    engine = sqlalchemy.create_engine(sqlalchemy.make_url(db.url).set(database=name))
    warehouse.fill(engine, scale=SAMPLE_SCALE, span_days=SAMPLE_SPAN_DAYS)
    try:
        yield engine
    finally:
        engine.dispose()


@pytest.fixture(scope="module")
def server(sample):
    import uvicorn

    from reports.core.store.result_cache import ResultCache
    from reports.tintora import Tintora
    from reports.web.app import create_app

    saved = dict(Tintora._col_map)
    app = create_app(sample, database_label="default sample", result_cache=ResultCache())
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    served = uvicorn.Server(uvicorn.Config(app, log_level="warning", lifespan="off"))
    thread = threading.Thread(target=served.run, kwargs={"sockets": [sock]}, daemon=True)
    thread.start()
    try:
        while not served.started:
            assert thread.is_alive(), "the web server did not start"
            threading.Event().wait(0.05)
        yield f"http://127.0.0.1:{sock.getsockname()[1]}"
    finally:
        served.should_exit = True
        thread.join(30)
        sock.close()
        Tintora._col_map.clear()
        Tintora._col_map.update(saved)


@pytest.fixture(scope="module")
def browser():
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    flags = "--headless=new --no-sandbox --disable-dev-shm-usage --window-size=1400,1800"
    for argument in flags.split():
        options.add_argument(argument)
    # A short folder for the profile: Chromium's lock socket path may not pass 107 bytes.
    given = tempfile.gettempdir()
    profile = tempfile.mkdtemp(prefix="chromium-", dir=given if len(given) <= 24 else "/tmp")
    try:
        options.add_argument(f"--user-data-dir={profile}/profile")
        service = Service(DRIVER, env={**os.environ, "TMPDIR": profile})
        driver = webdriver.Chrome(service=service, options=options)
        try:
            yield driver
        finally:
            driver.quit()
    finally:
        shutil.rmtree(profile, ignore_errors=True)


def _wait(driver, condition, what: str):
    from selenium.webdriver.support.ui import WebDriverWait

    return WebDriverWait(driver, 90).until(condition, f"waited for {what}")


# The orders of the last 7 whole days as the approval report reads them, per MID:
# written here apart from the code under test.
_MIDS = """
select s.mid_number, count(1) filter (where a.decline_reason is null) approved,
       count(1) orders, count(1) filter (where a.month_date > s.close_date) after_close,
       min(s.close_date) close_date,
       count(1) filter (where g.enabled = false) disabled
from augmented_data.order_cycles a
join crm_global.orders b using (crm_id, order_id)
join ui_54407332_clients.steps s on s.crm_id = b.crm_id and s.gateway_id = b.gateway_id
left join ui_54407332_clients.gateway_settings g
       on g.crm_id = b.crm_id and g.gateway_id = b.gateway_id::text
where a.month_date between current_date - 7 and current_date - 1
  and b.month_date between current_date - 7 and current_date - 1
group by s.mid_number
"""

# The story MID's approval rate in the window before, as the approval report reads it.
_BEFORE = """
select avg((a.decline_reason is null)::int)::float8 rate
from augmented_data.order_cycles a
join crm_global.orders b using (crm_id, order_id)
join ui_54407332_clients.steps s on s.crm_id = b.crm_id and s.gateway_id = b.gateway_id
where s.mid_number = %(mid)s
  and a.month_date between current_date - 14 and current_date - 8
  and b.month_date between current_date - 14 and current_date - 8
"""


def _points(fraction: float) -> str:
    return f"{fraction * 100:+.1f}".replace("-", "\u2212")


@in_chromium
def test_morning_page_shows_the_digest_and_its_links_open_the_report_pages(
    browser, server, sample, tmp_path
):
    from selenium.webdriver.common.by import By

    browser.get(f"{server}/")
    _wait(browser, lambda d: d.find_elements(By.CSS_SELECTOR, ".digest-line"), "the digest")
    assert not browser.find_elements(By.CSS_SELECTOR, ".error")
    new = browser.find_element(By.ID, "new-problems").text
    for planted in (STORY.mid_number, STORY.affid, STORY.bin):
        assert planted in new
    mids = pd.read_sql(_MIDS, sample).set_index("mid_number")
    health = browser.find_element(By.ID, "data-health").text
    closed, disabled = mids.loc["MN700296", "after_close"], mids.loc["MN700074", "disabled"]
    assert closed > 90 and disabled > 80
    closed_on = mids.loc["MN700296", "close_date"]  # the sample's dates move with today
    assert f"closed MID MN700296: closed {closed_on}, {closed} orders after it" in health
    assert f"gateway status MN700074: {disabled} orders on gateways marked disabled" in health
    rate = mids.loc[STORY.mid_number, "approved"] / mids.loc[STORY.mid_number, "orders"]
    assert f"approval% {rate * 100:.2f}%" in new
    # Its line says why: the fall against the week before, split across card types.
    before = pd.read_sql(_BEFORE, sample, params={"mid": STORY.mid_number})["rate"].iloc[0]
    why = browser.find_element(By.CSS_SELECTOR, "#new-problems .digest-explanation").text
    assert why.startswith(f"why: {STORY.mid_number} {_points(rate - before)} pts: rate ")
    assert "(visa " in why
    shot = os.environ.get("REPORTS_DIGEST_SCREENSHOT") or str(tmp_path / "morning.png")
    browser.save_screenshot(shot)

    link = browser.find_element(By.CSS_SELECTOR, "#new-problems .digest-line a")
    assert STORY.mid_number in link.text
    link.click()
    _wait(browser, lambda d: d.find_elements(By.ID, "result"), "the report page")
    address = urllib.parse.urlsplit(browser.current_url)
    query = urllib.parse.parse_qs(address.query)
    assert address.path == "/report/approval"
    assert (query["rollup"], query["compare"]) == (["mid_number"], ["previous"])
    assert query["explain"] == ["cc_type"]
    rows = [r.text for r in browser.find_elements(By.CSS_SELECTOR, "#result tbody tr")]
    (row,) = [r for r in rows if r.startswith(STORY.mid_number)]
    assert f"{rate * 100:.2f}%" in row
    # The page explains the row as the digest did.
    heads = [h.text for h in browser.find_elements(By.CSS_SELECTOR, "#result thead th")]
    assert "explanation" in heads
    assert why.removeprefix(f"why: {STORY.mid_number} ") in row

    browser.get(f"{server}/")
    _wait(browser, lambda d: d.find_elements(By.ID, "all-reports"), "the digest")
    browser.find_element(By.ID, "all-reports").click()
    _wait(browser, lambda d: d.find_elements(By.CSS_SELECTOR, "ul.cards"), "the list")
    names = [e.text for e in browser.find_elements(By.CSS_SELECTOR, "ul.cards strong")]
    assert "approval" in names and "mtd" in names


def test_a_digest_the_database_cannot_give_is_one_line_and_the_list_stays(test_client, free_port):
    from reports.web.app import create_app

    gone = sqlalchemy.create_engine(f"postgresql+psycopg://postgres@127.0.0.1:{free_port()}/x")
    with test_client(create_app(gone)) as client:
        page = client.get("/")
        listed = client.get("/reports")
    assert page.status_code == 200 and "Traceback" not in page.text
    (said,) = re.findall(r'<p class="error" role="alert">([^<]*)</p>', page.text)
    assert said.startswith("The digest cannot be read: ") and "connection" in said.lower()
    assert 'href="/reports"' in page.text
    assert listed.status_code == 200 and 'href="/report/approval"' in listed.text
