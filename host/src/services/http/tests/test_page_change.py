"""The page in headless Chromium across three changes of the running
application (kivo-run --online-change --watch-app DIR), as its user sees
them: the variables the page watches (its rows and its trend) of which the
new application drops some, a structure opened in the tree, a value being
edited, a search, and the programs table. The build passes the three
versions of the application through the environment (KIVO_CHANGE_BEFORE,
KIVO_CHANGE_AFTER, KIVO_CHANGE_TASKS: unit images, with their native image
and manifest beside them). Saves change.png in the test's build folder.
Last, the page's own online change button on a controller that takes a
change only when asked. Exits 77 (skipped) when Chromium, its driver or
Selenium is missing."""

import os
import re
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))

from browser import SKIP, open_browser, screenshot, script_errors, wait_for  # noqa: E402

FILES = ("libplant.so", "plant.app.json", "plant.kvu")  # the unit image last: it starts the change


def publish(version, folder):
    """Puts a build of the application into the watched folder as a build
    should: each file written beside its place, then renamed into it."""
    source = os.path.dirname(os.environ[version])
    for name in FILES:
        temporary = os.path.join(folder, "." + name + ".tmp")
        shutil.copyfile(os.path.join(source, name), temporary)
        os.rename(temporary, os.path.join(folder, name))


def main():
    driver = open_browser()
    if driver is None:
        return SKIP
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys

    from controller import Controller

    work = tempfile.mkdtemp(prefix="kivo-page-change-")
    run, watch = os.path.join(work, "run"), os.path.join(work, "watch")
    os.mkdir(watch)
    shutil.copytree(os.path.dirname(os.environ["KIVO_CHANGE_BEFORE"]), run)
    controller = None
    passed = False
    try:
        controller = Controller("--online-change", "--watch-app", watch, period=None,
                                image=os.path.join(run, "plant.kvu"))
        assert controller.wait_for_log("online change from", timeout=30), controller.log
        driver.get(controller.url)

        def rows(path):
            return driver.find_elements(By.CSS_SELECTOR, f'#tree .row[data-path="{path}"]')

        def value(path):
            return rows(path)[0].find_element(By.CSS_SELECTOR, ".value").text

        def number(path):
            text = value(path)
            return int(text) if text.lstrip("-").isdigit() else None

        def series():
            return [li.get_attribute("data-path") for li in driver.find_elements(By.CSS_SELECTOR, "#series li")]

        def changed(count):
            """Waits for the page's note of the count-th change, and returns its line."""
            def notes():  # the newest is listed first
                found = notes_of("the application was changed")[::-1]
                return len(found) >= count and found
            return wait_for(f"the note of change {count}", notes)[count - 1]

        def notes_of(text):
            return [li.text for li in driver.find_elements(By.CSS_SELECTOR, "#messages li") if text in li.text]

        def last_sample(path):
            return driver.execute_script(
                "const i = state.trend.indexOf(arguments[0]);"
                "return i < 0 ? undefined : state.samples.ys[i][state.samples.ys[i].length - 1];", path)

        def statistics_cycles(program):
            found = re.search(r"\bcycles := (\d+)", value("__tasks." + program))
            return found and int(found.group(1))

        def start_edit(path):
            rows(path)[0].find_element(By.CSS_SELECTOR, ".value").click()
            return wait_for(f"the editor of {path}", lambda: rows(path)[0].find_element(By.CSS_SELECTOR, "input.edit"))

        def program_cell(program, field):
            return driver.find_element(
                By.CSS_SELECTOR, f'#programs tr[data-program="{program}"] td[data-field="{field}"]').text

        def programs():
            return [tr.get_attribute("data-program") for tr in driver.find_elements(By.CSS_SELECTOR, "#programs tbody tr")]

        def unavailable(prefix, count):
            """The next count requests of the page whose address starts with
            prefix are answered as the server answers one that waited too
            long for a switch of the application (503, try again in 1 s): a
            switch of kivo-run's ends sooner."""
            driver.execute_script("Object.assign(window.unavailable, { prefix: arguments[0], left: arguments[1], answered: 0 })",
                                  prefix, count)

        def answered_unavailable():
            return driver.execute_script("return window.unavailable.answered")

        wait_for("the tree", lambda: rows("Main.cycle") and rows("Main.gone"))
        wait_for("the live link", lambda: driver.find_element(By.ID, "link-state").text == "live")
        wait_for("a live value", lambda: number("Main.cycle"))
        assert value("Main.mode") == "9" and value("Main.gone") == "3", (value("Main.mode"), value("Main.gone"))
        driver.execute_script("""
            const real = window.fetch;
            window.unavailable = { prefix: "", left: 0, answered: 0 };
            window.fetch = function (resource, init) {
              const u = window.unavailable;
              if (u.left > 0 && String(resource).startsWith(u.prefix)) {
                u.left--;
                u.answered++;
                return Promise.resolve(new Response(
                  JSON.stringify({ error: "the application is being changed; try again" }),
                  { status: 503, headers: { "Content-Type": "application/json", "Retry-After": "1" } }));
              }
              return real.call(this, resource, init);
            };""")

        # On the watch list: the top level, and a function block instance
        # opened, one of whose members goes. Its members cannot be read at
        # first (the page asks four times, then says so); opened again, they
        # are. On the trend: a kept counter, a converted REAL and a
        # variable that goes.
        unavailable("api/tree?path=Main.stage", 4)
        stage = rows("Main.stage")[0].find_element(By.CSS_SELECTOR, ".name")
        stage.click()
        error = wait_for("the error", lambda: driver.find_element(By.CSS_SELECTOR, "#tree .error").text)
        assert "could not be read" in error and "being changed" in error, error
        assert answered_unavailable() == 4
        stage.click()
        stage.click()
        wait_for("the instance's members", lambda: rows("Main.stage.last") and value("Main.stage.steps").isdigit())
        assert not driver.find_elements(By.CSS_SELECTOR, "#tree .error")
        for path in ("Main.cycle", "Main.gone", "Main.speed"):
            rows(path)[0].find_element(By.CSS_SELECTOR, "button.trend-add").click()
        wait_for("the series", lambda: series() == ["Main.cycle", "Main.gone", "Main.speed"])
        wait_for("samples of the dropped variable", lambda: last_sample("Main.gone") == 3)
        # A new value half typed into a variable that the change keeps
        # (and that the new code leaves alone).
        assert value("Main.i") == "7"
        edit = start_edit("Main.i")
        edit.send_keys(Keys.CONTROL, "a")
        edit.send_keys("1234")
        before = number("Main.cycle")

        # The first change: globals and program variables dropped, added,
        # converted and reset, one member of the instance dropped.
        publish("KIVO_CHANGE_AFTER", watch)
        note = changed(1)
        # What the stream said is gone of what the page watched, and
        # nothing it keeps.
        for gone in ("Main.gone", ".gRemoved", "Main.stage.last"):
            assert gone in note, note
        for kept in ("Main.cycle", "Main.speed", "Main.stage.steps"):
            assert kept not in note, note
        assert controller.wait_for_log(r"dropped Main\.gone \(INT\)", timeout=10), controller.log

        # The trend: without the dropped line, the others drawn on.
        wait_for("the trend without the dropped variable", lambda: series() == ["Main.cycle", "Main.speed"])
        assert driver.execute_script("return state.samples.ys.length") == 2
        wait_for("the kept counter on the trend, counting on", lambda: (last_sample("Main.cycle") or 0) > before)

        # The watch list: read anew, the structure still open, the editor
        # with what was typed, the dropped variables gone, what only the
        # new version has there, the reset and converted values the new
        # ones.
        wait_for("the new variables", lambda: rows("Main.edits") and rows(".gNew"))
        wait_for("the dropped variables gone", lambda: not rows("Main.gone") and not rows(".gRemoved")
                 and not rows("Main.stage.last"))
        edit = wait_for("the editor open again", lambda: rows("Main.i")[0].find_element(By.CSS_SELECTOR, "input.edit"))
        assert edit.get_attribute("value") == "1234" and driver.switch_to.active_element == edit
        edit.send_keys(Keys.ENTER)
        wait_for("the value written", lambda: not driver.find_elements(By.CSS_SELECTOR, "#tree input.edit")
                 and value("Main.i") == "1234")
        wait_for("the instance still open, with its new member", lambda: value("Main.stage.fresh") == "4")
        wait_for("the new global's value", lambda: value(".gNew") == "42")
        wait_for("the reset variable's new value", lambda: value("Main.mode") == "FALSE")
        assert rows("Main.mode")[0].find_element(By.CSS_SELECTOR, ".type").text == "BOOL"
        kept = wait_for("the kept counter, counted on", lambda: (number("Main.cycle") or 0) > before and number("Main.cycle"))
        wait_for("the kept counter, live", lambda: (number("Main.cycle") or 0) > kept)
        edits = wait_for("the new counter, live", lambda: number("Main.edits"))
        wait_for("the new counter counting", lambda: (number("Main.edits") or 0) > edits)
        assert wait_for("the instance's converted member", lambda: number("Main.stage.steps")) > 0
        # The task's statistics, a structure shown whole: those of the task
        # that runs on.
        wait_for("the task's statistics counted on", lambda: (statistics_cycles("Main") or 0) > kept)

        # A row of the tree read before the change, clicked after it: the
        # stream finds no such variable, and the trend does not keep it.
        driver.execute_script("addToTrend('Main.onceRises'); addToTrend('Main.gone');")
        wait_for("the unknown variable off the trend", lambda: series() == ["Main.cycle", "Main.speed", "Main.onceRises"])
        wait_for("the note of it", lambda: any("Main.gone" in t for t in notes_of("not in the application")))

        # The second change, while a search is shown: a program added on a
        # task of its own, the first one's period changed, the searched
        # variables dropped. The search's first request after the change
        # is answered 503; the page asks again.
        search = driver.find_element(By.ID, "search")
        search.send_keys("once")
        wait_for("the search's results", lambda: rows("Main.onceRises") and rows("Main.once")
                 and not rows("Main.cycle"))
        assert programs() == ["Main"]
        start_edit("Main.onceRises")  # a variable that goes, open in its editor
        unavailable("api/search", 1)
        publish("KIVO_CHANGE_TASKS", watch)
        note = changed(2)
        assert "Main.onceRises" in note and "Main.once" in note, note
        wait_for("the trend without it", lambda: series() == ["Main.cycle", "Main.speed"])
        # The search stays, run anew on the new application.
        wait_for("the search run anew", lambda: not rows("Main.onceRises") and not rows("Main.once")
                 and "No variable" in driver.find_element(By.ID, "tree").text)
        assert not driver.find_elements(By.CSS_SELECTOR, "#tree input.edit")
        assert search.get_attribute("value") == "once"
        assert answered_unavailable() == 1
        search.clear()
        search.send_keys("runs")
        wait_for("the new program's variable, live", lambda: rows("Extra.runs") and (number("Extra.runs") or 0) > 0)

        # The programs table and the header: the new program, and each
        # program's own period from the new manifest.
        wait_for("the new program's row", lambda: programs() == ["Extra", "Main"])
        wait_for("the new periods", lambda: (program_cell("Extra", "period"), program_cell("Main", "period"))
                 == ("2 ms", "3 ms"))
        extra = wait_for("the new program's cycles", lambda: int(program_cell("Extra", "cycles")))
        wait_for("them counting", lambda: int(program_cell("Extra", "cycles")) > extra)
        assert int(program_cell("Main", "cycles")) > before
        wait_for("the header", lambda: "Extra" in driver.find_element(By.ID, "image").text)
        header = driver.find_element(By.ID, "image").text
        assert "2 ms" in header and "3 ms" in header and "10 ms" not in header, header

        # Back to the first version: the program it does not have goes from
        # the table, the header and the search, the other runs at the
        # common period again.
        publish("KIVO_CHANGE_BEFORE", watch)
        note = changed(3)
        assert "Extra.runs" in note, note
        wait_for("the program gone", lambda: programs() == ["Main"] and program_cell("Main", "period") == "10 ms")
        wait_for("the header without it", lambda: "Extra" not in driver.find_element(By.ID, "image").text)
        assert "Main every 10 ms" in driver.find_element(By.ID, "image").text
        wait_for("its variable gone from the search", lambda: not rows("Extra.runs") and rows("__tasks.Main.overruns"))

        screenshot(driver, "change.png")
        logs = script_errors(driver)
        assert not logs, logs
        take_a_change_with_the_button(driver, work)
        passed = True
    finally:
        driver.quit()
        code = controller.close() if controller else 1
        shutil.rmtree(work, ignore_errors=True)
        if controller and not passed:
            print("kivo-run's output:\n" + controller.log[-20000:])
    assert code == 0, controller.log
    return 0


def take_a_change_with_the_button(driver, work):
    """The page's own online change, on a controller that takes one only
    when asked: the button shows what the change would do and takes it only
    when the user agrees."""
    from selenium.webdriver.common.by import By

    from controller import Controller

    run, watch = os.path.join(work, "run-asked"), os.path.join(work, "watch-asked")
    os.mkdir(watch)
    shutil.copytree(os.path.dirname(os.environ["KIVO_CHANGE_BEFORE"]), run)
    controller = Controller("--online-change", "--online-change-on-request", "--watch-app", watch,
                            image=os.path.join(run, "plant.kvu"))
    passed = False
    try:
        def changes():
            return controller.request("GET", "/api/info")[1]["onlineChange"]["changes"]

        def notes_of(text):
            return [li.text for li in driver.find_elements(By.CSS_SELECTOR, "#messages li") if text in li.text]

        def ask():
            driver.find_element(By.ID, "change").click()
            return wait_for("the question", lambda: driver.switch_to.alert)

        driver.get(controller.url)
        button = wait_for("the button", lambda: driver.find_element(By.ID, "change").is_displayed()
                          and driver.find_element(By.ID, "change"))
        wait_for("the tree", lambda: driver.find_elements(By.CSS_SELECTOR, '#tree .row[data-path="Main.gone"]'))
        # Nothing in the folder yet: the user is told why.
        refusal = ask()
        assert "no unit image" in refusal.text, refusal.text
        refusal.accept()
        wait_for("the refusal's note", lambda: notes_of("online change refused"))

        publish("KIVO_CHANGE_AFTER", watch)
        question = ask()
        text = question.text
        assert text.startswith("Take the changed application now?"), text
        counts = re.search(r"(\d+) kept, (\d+) converted, (\d+) added, (\d+) reset, (\d+) dropped", text)
        assert counts and all(int(n) > 0 for n in counts.groups()), text
        assert "dropped Main.gone" in text and "reset Main.mode" in text, text
        question.dismiss()  # not taken
        wait_for("the button back", lambda: not button.get_attribute("disabled"))
        assert changes() == 0 and driver.find_elements(By.CSS_SELECTOR, '#tree .row[data-path="Main.gone"]')

        ask().accept()
        taken = wait_for("the change's note", lambda: notes_of("online change taken"))
        assert re.search(r"held for \d+ µs: \d+ kept", taken[0]), taken
        wait_for("the stream's note", lambda: notes_of("the application was changed; gone:"))
        wait_for("the dropped row gone", lambda: not driver.find_elements(By.CSS_SELECTOR,
                                                                          '#tree .row[data-path="Main.gone"]'))
        assert changes() == 1
        logs = script_errors(driver)
        assert not logs, logs
        passed = True
    finally:
        code = controller.close()
        if not passed:
            print("kivo-run's output (the button's controller):\n" + controller.log[-20000:])
    assert code == 0, controller.log


if __name__ == "__main__":
    sys.exit(main())
