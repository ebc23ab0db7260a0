"""POST /api/online-change against kivo-run --online-change: the application
is taken only from the folder kivo-run watches, under the token and origin
rules of every API call; a dry run answers what the change would do; a
refused change leaves the old application running."""

import os
import shutil
import sys
import time

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from controller import Controller  # noqa: E402

TOKEN = "change-token"
AUTH = {"Authorization": "Bearer " + TOKEN}
FILES = ("plant.kvu", "libplant.so", "plant.app.json")


def publish(source, folder, name, text=None):
    """Puts a file into the watched folder as a build does: beside it, then renamed."""
    temporary = os.path.join(folder, "." + name + ".tmp")
    if text is None:
        shutil.copyfile(os.path.join(source, name), temporary)
    else:
        with open(temporary, "w") as out:
            out.write(text)
    os.rename(temporary, os.path.join(folder, name))


def value(controller, path):
    """The variable's value as its literal; None when the application has no such variable."""
    status, answer, _ = controller.request("GET", "/api/values?path=" + path, headers=AUTH)
    assert status == 200, answer
    return answer["values"].get(path)


@pytest.fixture
def folders(tmp_path):
    run = tmp_path / "run"
    watch = tmp_path / "watch"
    run.mkdir()
    watch.mkdir()
    before = os.path.dirname(os.environ["KIVO_CHANGE_BEFORE"])
    for name in FILES:
        shutil.copyfile(os.path.join(before, name), run / name)
    return str(run), str(watch)


def start(run, watch, *extra):
    return Controller("--http", "127.0.0.1:0", "--http-token", TOKEN, "--online-change", "--watch-app", watch,
                      *extra, period="2ms", image=os.path.join(run, "plant.kvu"))


def test_a_dry_run_then_the_change_taken_on_request(folders):
    run, watch = folders
    after = os.path.dirname(os.environ["KIVO_CHANGE_AFTER"])
    c = start(run, watch, "--online-change-on-request")
    try:
        status, info, _ = c.request("GET", "/api/info", headers=AUTH)
        assert status == 200
        assert info["onlineChange"] == {"image": "plant.kvu", "policy": "lenient", "changes": 0}
        # Nothing there yet to take.
        status, answer, _ = c.request("POST", "/api/online-change", {}, headers=AUTH)
        assert status == 409 and answer["taken"] is False
        assert "no unit image" in answer["error"]

        for name in ("libplant.so", "plant.app.json", "plant.kvu"):
            publish(after, watch, name)
        time.sleep(0.5)  # five looks of a watching controller: this one only takes it when asked
        assert value(c, "Main.gone") == "3"

        status, dry, _ = c.request("POST", "/api/online-change", {"dryRun": True}, headers=AUTH)
        assert status == 200, dry
        assert dry["taken"] is False and dry["dryRun"] is True and dry["strictRefuses"] is True
        entries = {e["path"]: e for e in dry["entries"]}
        assert entries["Main.gone"] == {"action": "dropped", "path": "Main.gone", "oldType": "INT"}
        assert entries["Main.added"]["action"] == "added"
        assert entries["Main.small"] == {"action": "converted", "path": "Main.small", "oldType": "USINT",
                                         "newType": "INT"}
        assert dry["counts"]["dropped"] == sum(1 for e in dry["entries"] if e["action"] == "dropped")
        assert "Main.cycle" in entries and entries["Main.cycle"]["action"] == "kept"
        # The dry run changed nothing.
        assert value(c, "Main.gone") == "3"

        cycle = int(value(c, "Main.cycle"))
        status, taken, _ = c.request("POST", "/api/online-change", {}, headers=AUTH)
        assert status == 200, taken
        assert taken["taken"] is True and taken["dryRun"] is False and taken["pauseMicros"] >= 0
        assert {e["path"]: e["action"] for e in taken["entries"]} == {p: e["action"] for p, e in entries.items()}
        assert value(c, "Main.added") == "11"
        assert int(value(c, "Main.cycle")) > cycle  # the count went on
        assert value(c, "Main.gone") is None
        status, info, _ = c.request("GET", "/api/info", headers=AUTH)
        assert info["onlineChange"]["changes"] == 1
    finally:
        assert c.close() == 0, c.log
    assert "online change to " in c.log and "(asked for by the web API) taken, the tasks held for" in c.log


def test_refusals_leave_the_running_application(folders):
    run, watch = folders
    after = os.path.dirname(os.environ["KIVO_CHANGE_AFTER"])
    c = start(run, watch, "--online-change-on-request", "--online-change-policy", "strict")
    try:
        for name in ("libplant.so", "plant.app.json", "plant.kvu"):
            publish(after, watch, name)
        cases = [
            # (what, body, headers, status, text in the error)
            ("no token", {}, {}, 401, "token"),
            ("wrong token", {}, {"Authorization": "Bearer nope"}, 401, "token"),
            ("another site", {}, {**AUTH, "Origin": "http://evil.example"}, 403, "another site"),
            ("a path of the client's", {"image": "/tmp/other.kvu"}, AUTH, 400, "unknown field 'image'"),
            ("dryRun not a boolean", {"dryRun": "yes"}, AUTH, 400, "'dryRun' must be true or false"),
            ("the strict policy", {}, AUTH, 409, "strict policy"),
        ]
        for what, body, headers, status, text in cases:
            got, answer, _ = c.request("POST", "/api/online-change", body, headers=headers)
            assert got == status, (what, answer)
            assert text in answer["error"], (what, answer)
        got, answer, _ = c.request("GET", "/api/online-change", headers=AUTH)
        assert got == 405, answer
        # A broken native image: refused at load, the old one runs on.
        publish(after, watch, "libplant.so", text="not a shared object")
        publish(after, watch, "plant.kvu")
        got, answer, _ = c.request("POST", "/api/online-change", {}, headers=AUTH)
        assert got == 409 and "the change is refused" in answer["error"], answer
        cycle = int(value(c, "Main.cycle"))
        time.sleep(0.1)
        assert int(value(c, "Main.cycle")) > cycle
        assert value(c, "Main.gone") == "3"
    finally:
        assert c.close() == 0, c.log
    assert "the running application goes on" in c.log


def test_without_online_change_the_route_refuses():
    c = Controller("--http", "127.0.0.1:0")
    try:
        status, info, _ = c.request("GET", "/api/info")
        assert info["onlineChange"] is None
        status, answer, _ = c.request("POST", "/api/online-change", {})
        assert status == 409 and "not enabled" in answer["error"], answer
    finally:
        assert c.close() == 0, c.log


def test_a_watching_controller_takes_a_request_once(folders):
    """A request takes the file as it is; the watcher does not take it again."""
    run, watch = folders
    after = os.path.dirname(os.environ["KIVO_CHANGE_AFTER"])
    c = start(run, watch)
    try:
        status, answer, _ = c.request("POST", "/api/online-change", {"dryRun": True}, headers=AUTH)
        assert status == 409 and "no unit image" in answer["error"], answer
        for name in ("libplant.so", "plant.app.json", "plant.kvu"):
            publish(after, watch, name)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            status, info, _ = c.request("GET", "/api/info", headers=AUTH)
            if status == 200 and info["onlineChange"]["changes"] == 1:
                break
            time.sleep(0.05)
        assert info["onlineChange"]["changes"] == 1, info
        status, answer, _ = c.request("POST", "/api/online-change", {}, headers=AUTH)
        assert status == 200 and answer["taken"] is True, answer
        assert {e["action"] for e in answer["entries"]} == {"kept"}  # the same application again
        time.sleep(0.5)
        status, info, _ = c.request("GET", "/api/info", headers=AUTH)
        assert info["onlineChange"]["changes"] == 2, info
    finally:
        assert c.close() == 0, c.log


def test_stopping_while_a_change_is_under_way_ends_cleanly(folders):
    """The answer of a change that outlives the server is dropped, not sent into a closed connection."""
    import threading

    run, watch = folders
    after = os.path.dirname(os.environ["KIVO_CHANGE_AFTER"])
    c = start(run, watch, "--online-change-on-request")
    for name in ("libplant.so", "plant.app.json", "plant.kvu"):
        publish(after, watch, name)
    outcome = []

    def ask():
        try:
            outcome.append(c.request("POST", "/api/online-change", {}, headers=AUTH)[0])
        except OSError as e:  # the server went before it answered
            outcome.append(e)

    asking = threading.Thread(target=ask)
    asking.start()
    time.sleep(0.02)
    assert c.close() == 0, c.log
    asking.join(timeout=30)
    assert not asking.is_alive()
    assert outcome and (outcome[0] in (200, 409) or isinstance(outcome[0], OSError)), outcome
