"""The page in headless Chromium: logs in to a controller with a token,
whose stream opens on the session the page asks for, then, on one without,
finds a variable by search, sees its
value change live, writes a set-point and sees the program react, adds a
variable to the trend, stops and starts the application and one program,
reads the task statistics from the table, and saves a screenshot (page.png in the test's build
folder). Exits 77 (skipped) when Chromium, its driver or Selenium is
missing."""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))

from browser import SKIP, open_browser, screenshot, script_errors, wait_for  # noqa: E402


def main():
    driver = open_browser()
    if driver is None:
        return SKIP
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys

    from controller import Controller

    guarded = None
    controller = None
    try:
        guarded = Controller("--http", "127.0.0.1:0", "--http-token", "s3cret-token", period="10ms")
        # With a token: the page asks for it, a wrong one is refused, the
        # right one opens the tree and the live stream, whose session
        # cookie the page's scripts cannot read.
        driver.get(guarded.url)
        token = wait_for("the login", lambda: driver.find_element(By.ID, "token").is_displayed()
                         and driver.find_element(By.ID, "token"))
        token.send_keys("wrong", Keys.ENTER)
        wait_for("the refusal", lambda: "refused" in driver.find_element(By.ID, "login-error").text)
        token.clear()
        token.send_keys("s3cret-token", Keys.ENTER)
        wait_for("the tree", lambda: driver.find_elements(By.CSS_SELECTOR, '#tree .row[data-path="Main.cycle"]'))
        wait_for("the live link", lambda: driver.find_element(By.ID, "link-state").text == "live")
        def cycle():
            return driver.find_element(By.CSS_SELECTOR, '#tree .row[data-path="Main.cycle"] .value').text
        first = wait_for("a live value", lambda: cycle().isdigit() and cycle())
        wait_for("the value to change", lambda: cycle().isdigit() and cycle() != first)
        assert "kivo-session" not in driver.execute_script("return document.cookie")
        driver.delete_all_cookies()
        driver.execute_script("sessionStorage.clear()")
        guarded_code, guarded_log = guarded.close(), guarded.log
        guarded = None
        assert guarded_code == 0 and "s3cret" not in guarded_log, guarded_log

        controller = Controller(period="10ms")
        driver.get(controller.url)
        wait_for("the tree", lambda: driver.find_elements(By.CSS_SELECTOR, '#tree .row[data-path="Main.cycle"]'))
        wait_for("the live link", lambda: driver.find_element(By.ID, "link-state").text == "live")

        def row(path):
            return driver.find_element(By.CSS_SELECTOR, f'#tree .row[data-path="{path}"]')

        def value(path):
            return row(path).find_element(By.CSS_SELECTOR, ".value").text

        def search(text, path):
            box = driver.find_element(By.ID, "search")
            box.clear()
            box.send_keys(text)
            wait_for(f"{path} among the results", lambda: row(path) and len(driver.find_elements(By.CSS_SELECTOR, "#tree .row")) <= 3)

        # Found by search, and live.
        search("motor.sp", "Main.motor.speed")
        first = wait_for("a value", lambda: value("Main.motor.speed") not in ("", "…") and value("Main.motor.speed"))
        wait_for("the value to change", lambda: value("Main.motor.speed") != first)

        # A bad literal shows its error and changes nothing.
        search("main.ramp", "Main.ramp")
        row("Main.ramp").find_element(By.CSS_SELECTOR, ".value").click()
        edit = wait_for("the editor", lambda: row("Main.ramp").find_element(By.CSS_SELECTOR, "input.edit"))
        edit.send_keys(Keys.CONTROL, "a")
        edit.send_keys("fast", Keys.ENTER)
        error = wait_for("the error", lambda: driver.find_element(By.CSS_SELECTOR, "#tree .error").text)
        assert "not a value of type REAL" in error, error

        # The set-point: the ramp far below its range, which the motor's
        # speed (ramp * 15) follows at once.
        edit.send_keys(Keys.CONTROL, "a")
        edit.send_keys("-1000.0", Keys.ENTER)
        wait_for("the editor to close", lambda: not driver.find_elements(By.CSS_SELECTOR, "#tree input.edit"))
        search("motor.sp", "Main.motor.speed")
        wait_for("the program to follow the set-point",
                 lambda: float(value("Main.motor.speed")) < -10000)

        # On the trend, with samples drawn.
        row("Main.motor.speed").find_element(By.CSS_SELECTOR, "button.trend-add").click()
        wait_for("the series", lambda: driver.find_elements(By.CSS_SELECTOR, '#series li[data-path="Main.motor.speed"]'))
        wait_for("the chart", lambda: driver.find_elements(By.CSS_SELECTOR, "#trend canvas"))
        wait_for("samples on the trend", lambda: driver.execute_script(
            "return state.samples.ys[0].filter(v => v !== null && v < -10000).length") > 20)

        # The messages of the program are listed.
        wait_for("the start message", lambda: "Demo started" in driver.find_element(By.ID, "messages").text)

        # Stop and start from the page.
        driver.find_element(By.ID, "stop").click()
        wait_for("the stopped state", lambda: driver.find_element(By.ID, "run-state").text == "stopped")
        # An update read before the pause may still be on its way; then the
        # value holds.
        def holds():
            before = value("Main.motor.speed")
            time.sleep(0.5)
            return value("Main.motor.speed") == before and before
        stopped = wait_for("the value to hold", holds)
        driver.find_element(By.ID, "start").click()
        wait_for("the running state", lambda: driver.find_element(By.ID, "run-state").text == "running")
        wait_for("the value to move again", lambda: value("Main.motor.speed") != stopped)

        # The task table shows the host's statistics of the program.
        def cell(field):
            return driver.find_element(By.CSS_SELECTOR, f'#programs tr[data-program="Main"] td[data-field="{field}"]').text

        def figures(field, count):
            parts = [float(p) for p in cell(field).split(" / ")]
            return len(parts) == count and parts
        wait_for("the cycles", lambda: int(cell("cycles")) > 0)
        assert int(cell("overruns")) >= 0 and cell("watchdog") == "0"
        last, low, mean, high = wait_for("the execution times", lambda: figures("exec", 4))
        assert 0 < low <= mean <= high, (low, mean, high)
        for field in ("late-window", "late-total"):
            p50, p99, late_max = wait_for(f"the lateness ({field})", lambda: figures(field, 3))
            assert 0 <= p50 <= p99, (field, p50, p99, late_max)

        # One program stopped and started from its row.
        def click_row_button(label):
            button = driver.find_element(By.CSS_SELECTOR, '#programs tr[data-program="Main"] button.program-run')
            if button.text != label:
                return False
            button.click()
            return True
        wait_for("the program's stop button", lambda: click_row_button("Stop"))
        wait_for("the program stopped", lambda: cell("state") == "stopped"
                 and driver.find_element(By.CSS_SELECTOR, '#programs tr[data-program="Main"] button.program-run').text == "Start")
        held = wait_for("the value to hold", holds)
        wait_for("the program's start button", lambda: click_row_button("Start"))
        wait_for("the program running", lambda: cell("state") == "running")
        wait_for("the value to move again", lambda: value("Main.motor.speed") != held)

        time.sleep(1.5)  # a stretch of the trend for the picture
        screenshot(driver, "page.png")
        # Script errors only: the refused write above is a 400 on purpose.
        logs = script_errors(driver)
        assert not logs, logs
    finally:
        driver.quit()
        if guarded:
            guarded.close()
        code = controller.close() if controller else 1
    assert code == 0, controller.log
    return 0


if __name__ == "__main__":
    sys.exit(main())
