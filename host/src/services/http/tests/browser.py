"""Headless Chromium driven by Selenium, for the page's tests: starting it,
waiting for what the page shows, and the script errors it logged. A test
exits with SKIP (77) when open_browser() finds no Chromium, driver or
Selenium."""

import os
import shutil
import time

SKIP = 77


def find_browser():
    browser = shutil.which("chromium") or shutil.which("chromium-browser")
    driver = shutil.which("chromedriver") or (os.path.exists("/usr/bin/chromedriver") and "/usr/bin/chromedriver")
    return browser, driver


def open_browser():
    """A driver of a headless Chromium, or None (the reason printed) when
    Selenium, Chromium or its driver is missing."""
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service as ChromeService
    except ImportError:
        print("skipped: python3-selenium is not installed")
        return None
    browser, driver_path = find_browser()
    if not browser or not driver_path:
        print("skipped: chromium or chromium-driver is not installed")
        return None
    options = webdriver.ChromeOptions()
    options.binary_location = browser
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=1440,900", "--no-first-run", "--disable-extensions"):
        options.add_argument(argument)
    driver = webdriver.Chrome(service=ChromeService(executable_path=driver_path), options=options)
    driver.set_page_load_timeout(30)
    return driver


def wait_for(what, check, timeout=15):
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            last = check()
            if last:
                return last
        except Exception as e:  # the page is still changing under us
            last = e
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what} (last: {last!r})")


def script_errors(driver):
    """The errors of the page's scripts in the browser's log, leaving out
    the failed requests, which the tests make on purpose."""
    return [e for e in driver.get_log("browser") if e.get("level") == "SEVERE" and e.get("source") != "network"]


def screenshot(driver, name):
    out = os.environ.get("KIVO_TEST_OUTPUT", os.getcwd())
    path = os.path.join(out, name)
    driver.save_screenshot(path)
    print("screenshot:", path)
