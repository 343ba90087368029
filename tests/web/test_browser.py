"""The pages in headless Chromium (Debian's chromium and chromium-driver, which
scripts/test installs as root): every report renders, and an analyst's round trip of
grouping, filtering, sorting and downloading works. Screenshots of each page go to
$REPORTS_WEB_SCREENSHOTS, or to pytest's temporary folder."""

from __future__ import annotations

import os
import shutil
import tempfile
import urllib.parse
import urllib.request
from pathlib import Path

import pytest

from reports.core import REPORTS

CHROMIUM = shutil.which("chromium")
DRIVER = shutil.which("chromedriver")
pytestmark = pytest.mark.skipif(
    not (CHROMIUM and DRIVER), reason="chromium and chromium-driver are not installed"
)


def _wait(driver, condition, what: str):
    from selenium.webdriver.support.ui import WebDriverWait

    return WebDriverWait(driver, 60).until(condition, f"waited for {what}")


@pytest.fixture(scope="module")
def browser(tmp_path_factory):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    downloads = tmp_path_factory.mktemp("downloads")
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for (
        argument
    ) in "--headless=new --no-sandbox --disable-dev-shm-usage --window-size=1400,900".split():
        options.add_argument(argument)
    options.add_experimental_option(
        "prefs",
        {"download.default_directory": str(downloads), "download.prompt_for_download": False},
    )
    # The profile and the folder Chromium makes its lock socket in (under TMPDIR) in a
    # short folder of their own: a socket's path may have at most 107 bytes, which a
    # long TMPDIR (and pytest's folders under it) would pass.
    profile = tempfile.mkdtemp(prefix="chromium-", dir=_short_folder())
    try:
        options.add_argument(f"--user-data-dir={profile}/profile")
        scratch = {**os.environ, "TMPDIR": profile}
        driver = webdriver.Chrome(service=Service(DRIVER, env=scratch), options=options)
        driver.downloads = downloads
        try:
            yield driver
        finally:
            driver.quit()
    finally:
        shutil.rmtree(profile, ignore_errors=True)


def _short_folder() -> str:
    """TMPDIR when its path is short, else /tmp."""
    given = tempfile.gettempdir()
    return given if len(given) <= 24 else "/tmp"


@pytest.fixture(scope="module")
def screenshots(tmp_path_factory) -> Path:
    folder = Path(os.environ.get("REPORTS_WEB_SCREENSHOTS") or tmp_path_factory.mktemp("shots"))
    folder.mkdir(parents=True, exist_ok=True)
    return folder


def _load(browser, url: str):
    from selenium.webdriver.common.by import By

    browser.get(url)
    return _wait(
        browser,
        lambda d: d.find_elements(By.ID, "result") or d.find_elements(By.ID, "error"),
        "a result table or an error",
    )


@pytest.mark.parametrize("name", list(REPORTS))
def test_report_page_renders(browser, live_server, screenshots, name):
    from selenium.webdriver.common.by import By

    dates = "?period=90" if REPORTS[name].dates else ""
    found = _load(browser, f"{live_server}/report/{name}{dates}")
    assert found[0].get_attribute("id") == "result", found[0].text
    rows = browser.find_elements(By.CSS_SELECTOR, "#result tbody tr")
    assert rows and browser.find_element(By.ID, "row-count").text.startswith(f"{len(rows)} row")
    browser.save_screenshot(str(screenshots / f"{name}.png"))
    # The chart loads when it is opened.
    browser.find_element(By.CSS_SELECTOR, "#chart summary").click()
    image = browser.find_element(By.CSS_SELECTOR, "#chart img")
    _wait(browser, lambda d: image.get_property("naturalWidth") > 0, "the chart")
    browser.execute_script("arguments[0].scrollIntoView()", image)
    browser.save_screenshot(str(screenshots / f"{name}-chart.png"))


def _column(browser, name: str) -> list[str]:
    from selenium.webdriver.common.by import By

    headers = [th.text for th in browser.find_elements(By.CSS_SELECTOR, "#result thead th")]
    index = headers.index(name) + 1
    return [
        td.text
        for td in browser.find_elements(By.CSS_SELECTOR, f"#result tbody td:nth-child({index})")
    ]


def test_group_filter_sort_and_download(browser, live_server):
    from selenium.webdriver.common.by import By

    _load(browser, f"{live_server}/report/affid?period=90")
    browser.find_element(By.CSS_SELECTOR, "button.chip[data-add='crm_id']").click()
    assert browser.find_element(By.ID, "group_by").get_attribute("value") == "affid,crm_id"
    browser.find_element(By.NAME, "f.card_type").send_keys("Visa")
    browser.find_element(By.ID, "run").click()
    _wait(browser, lambda d: "group_by=affid%2Ccrm_id" in d.current_url, "the submitted form")
    _load(browser, browser.current_url)

    headers = [th.text for th in browser.find_elements(By.CSS_SELECTOR, "#result thead th")]
    assert headers[:3] == ["affid", "crm_id", "initials"]
    rows = browser.find_elements(By.CSS_SELECTOR, "#result tbody tr")
    assert len(rows) > 3 and browser.find_element(By.ID, "row-count").text == f"{len(rows)} rows"
    # A ratio of too few orders for a certain band is uncolored, and says why.
    doubted = browser.find_elements(By.CSS_SELECTOR, "#result td[title*='orders']")
    assert doubted and not [cell for cell in doubted if cell.get_attribute("data-color")]

    # A header is a link: the server sorts every row, the URL keeps the sort.
    header = "#result thead th:nth-child(3)"
    browser.find_element(By.CSS_SELECTOR, f"{header} a").click()
    _wait(browser, lambda d: "sort=initials" in d.current_url, "the ascending sort")
    assert browser.find_element(By.CSS_SELECTOR, header).get_attribute("aria-sort") == "ascending"
    ascending = [int(text.replace(",", "")) for text in _column(browser, "initials")]
    assert ascending == sorted(ascending)
    browser.find_element(By.CSS_SELECTOR, f"{header} a").click()
    _wait(browser, lambda d: "sort=-initials" in d.current_url, "the descending sort")
    descending = [int(text.replace(",", "")) for text in _column(browser, "initials")]
    assert descending == sorted(ascending, reverse=True)

    link = browser.find_element(By.ID, "csv")
    expected = urllib.request.urlopen(link.get_attribute("href"), timeout=60).read()
    link.click()
    files = _wait(
        browser,
        lambda d: [p for p in d.downloads.glob("affid*.csv") if p.stat().st_size],
        "the CSV download",
    )
    assert files[0].read_bytes() == expected
    assert expected.decode().splitlines()[0].startswith("affid,crm_id,initials,")

    # Colored cells show their color.
    _load(browser, f"{live_server}/report/bin?period=90")
    colored = browser.find_elements(By.CSS_SELECTOR, "#result td[data-color]")
    assert colored
    backgrounds = {cell.value_of_css_property("background-color") for cell in colored}
    assert backgrounds and not backgrounds & {"rgba(0, 0, 0, 0)", "rgb(255, 255, 255)"}


def test_filter_box_suggests_its_columns_values_in_the_forms_dates(browser, live_server):
    import json

    from selenium.webdriver.common.by import By

    _load(browser, f"{live_server}/report/affid?period=90")
    browser.find_element(By.NAME, "f.card_type").click()
    options = _wait(
        browser,
        lambda d: d.find_elements(By.CSS_SELECTOR, "#values-card_type option"),
        "the suggestions",
    )
    url = f"{live_server}/report/affid/values.json?column=card_type&period=90"
    expected = json.loads(urllib.request.urlopen(url, timeout=60).read())
    assert [o.get_attribute("value") for o in options] == [v["value"] for v in expected]
    assert len(expected) > 1


def test_page_comparing_two_windows(browser, live_server, screenshots):
    from selenium.webdriver.common.by import By

    query = "period=90&compare=previous&order_by=%22%CE%94+approval%25%22+desc"
    found = _load(browser, f"{live_server}/report/approval?{query}")
    assert found[0].get_attribute("id") == "result", found[0].text
    assert browser.find_element(By.ID, "compare").get_attribute("value") == "previous"
    changes = [float(text.rstrip("%")) for text in _column(browser, "Δ approval%") if text]
    assert changes == sorted(changes, reverse=True) and changes[0] > 0 > changes[-1]
    up = browser.find_elements(By.CSS_SELECTOR, "#result td[title='up']")
    down = browser.find_elements(By.CSS_SELECTOR, "#result td[title='down']")
    assert up and down
    assert up[0].value_of_css_property("background-color") != down[0].value_of_css_property(
        "background-color"
    )
    browser.find_element(By.CSS_SELECTOR, "#chart summary").click()
    image = browser.find_element(By.CSS_SELECTOR, "#chart img")
    _wait(browser, lambda d: image.get_property("naturalWidth") > 0, "the chart")
    size = browser.get_window_size()
    browser.set_window_size(1400, 2050)  # the table and the chart in one picture
    browser.execute_script("window.scrollTo(0, 0)")
    try:
        browser.save_screenshot(str(screenshots / "approval-compare.png"))
    finally:
        browser.set_window_size(size["width"], size["height"])


def test_saved_report_opens_with_each_filter_in_its_box(browser, live_server, screenshots):
    from selenium.webdriver.common.by import By

    from reports.cli.presets import Preset
    from reports.web.saved import saved_links

    filters = ["processor=proc_beta", "cc_type=visa", "mid_number=MN700037"]
    (link,) = saved_links([Preset("morning", "approval", (("period", "90"), ("filter", filters)))])
    _load(browser, f"{live_server}{link.href}")

    def box(name: str) -> str:
        return browser.find_element(By.NAME, name).get_attribute("value")

    assert (box("f.processor"), box("f.card_type"), box("f.mid")) == ("proc_beta", "visa",
                                                                      "MN700037")  # fmt: skip
    assert box("more") == ""
    browser.save_screenshot(str(screenshots / "saved-report-filters.png"))
    # What a header click writes, the Order-by box takes as it is.
    header = browser.find_element(By.XPATH, "//th/a[text()='approval C1%']")
    header.click()
    _load(browser, browser.current_url)
    browser.find_element(By.XPATH, "//th/a[text()='approval C1%']").click()
    _load(browser, browser.current_url)
    shown = _column(browser, "approval C1%")
    sort = browser.current_url.split("sort=")[1].split("&")[0]
    order_by = browser.find_element(By.NAME, "order_by")
    order_by.send_keys(urllib.parse.unquote_plus(sort))
    browser.find_element(By.ID, "run").click()
    found = _load(browser, browser.current_url)
    assert found[0].get_attribute("id") == "result", found[0].text
    assert _column(browser, "approval C1%") == shown


@pytest.fixture(scope="module")
def mounted_server(db):
    """The FastAPI example with the report pages under /reports and a token, served by
    uvicorn on a free loopback port."""
    import importlib.util
    import socket
    import threading

    import uvicorn

    from reports.tintora import Tintora

    path = Path(__file__).resolve().parents[2] / "examples" / "fastapi_app.py"
    spec = importlib.util.spec_from_file_location("example_fastapi_app", path)
    example = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(example)
    saved_names, before = dict(Tintora._col_map), os.environ.get("REPORTS_WEB_TOKEN")
    os.environ["REPORTS_WEB_TOKEN"] = MOUNT_TOKEN
    try:
        app = example.host_app(str(db.url))
    finally:
        os.environ.pop("REPORTS_WEB_TOKEN")
        if before is not None:
            os.environ["REPORTS_WEB_TOKEN"] = before
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    server = uvicorn.Server(uvicorn.Config(app, log_level="warning", lifespan="off"))
    thread = threading.Thread(target=server.run, kwargs={"sockets": [sock]}, daemon=True)
    thread.start()
    try:
        _wait(server, lambda s: s.started or not thread.is_alive(), "the server")
        assert thread.is_alive(), "the web server did not start"
        yield f"http://127.0.0.1:{sock.getsockname()[1]}"
    finally:
        server.should_exit = True
        thread.join(30)
        sock.close()
        Tintora._col_map.clear()
        Tintora._col_map.update(saved_names)


MOUNT_TOKEN = "mount-s3cret"


def test_mounted_pages_stay_under_the_prefix_and_never_show_the_token(browser, mounted_server):
    from selenium.webdriver.common.by import By

    reports = f"{mounted_server}/reports/"
    seen: list[tuple[str, str]] = []  # every address the browser showed, and its page

    def shown():
        seen.append((browser.current_url, browser.page_source))
        return browser.current_url

    browser.get(f"{reports}?token={MOUNT_TOKEN}")
    assert shown() == reports  # the token left the address at once
    (cookie,) = [c for c in browser.get_cookies() if c["name"] == "reports_token"]
    assert (cookie["httpOnly"], cookie["sameSite"], cookie["path"]) == (True, "Strict", "/reports")
    # The page's own style and script, from under the mount.
    rules = "return [...document.styleSheets].map(s => s.cssRules.length)"
    assert browser.execute_script(rules)[0] > 0

    browser.find_element(By.CSS_SELECTOR, "header nav a[href$='/report/affid']").click()
    _wait(browser, lambda d: d.find_elements(By.ID, "run"), "the affid form")
    assert shown().startswith(f"{reports}report/affid")
    browser.find_element(By.CSS_SELECTOR, "button.chip[data-add='crm_id']").click()  # web.js
    assert browser.find_element(By.ID, "group_by").get_attribute("value") == "affid,crm_id"
    browser.find_element(By.ID, "run").click()
    _wait(browser, lambda d: "group_by=affid%2Ccrm_id" in d.current_url, "the submitted form")
    found = _load(browser, browser.current_url)
    assert found[0].get_attribute("id") == "result", found[0].text
    assert shown().startswith(f"{reports}report/affid?")
    browser.find_element(By.CSS_SELECTOR, "#result thead th:nth-child(3) a").click()
    _wait(browser, lambda d: "sort=initials" in d.current_url, "the sorted page")
    assert shown().startswith(f"{reports}report/affid?")
    browser.find_element(By.CSS_SELECTOR, "#chart summary").click()
    image = browser.find_element(By.CSS_SELECTOR, "#chart img")
    _wait(browser, lambda d: image.get_property("naturalWidth") > 0, "the chart")
    download = browser.find_element(By.ID, "csv").get_attribute("href")
    assert download.startswith(f"{reports}report/affid.csv?")
    browser.find_element(By.CSS_SELECTOR, "a.brand").click()
    _wait(browser, lambda d: d.current_url == reports, "the index")
    shown()
    # The printed address opened again (a bookmark) with the cookie set: still dropped.
    browser.get(f"{reports}report/mtd?token={MOUNT_TOKEN}&group_by=processor")
    assert shown() == f"{reports}report/mtd?group_by=processor"
    assert [url for url, page in seen if MOUNT_TOKEN in url or MOUNT_TOKEN in page] == []
