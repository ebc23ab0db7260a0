"""The web API of kivo-run --http against the Demo example: the tree, values,
writes of good and bad literals, start and stop, the token rules, and
requests that are too large or malformed (a clear 4xx, and the server goes
on answering)."""

import base64
import json
import os
import socket
import subprocess
import sys
import time

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from controller import Controller  # noqa: E402


@pytest.fixture(scope="module")
def server():
    c = Controller()
    yield c
    assert c.close() == 0, c.log


def until(check, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out")


def test_tree_lists_the_variables_and_opens_structures_and_arrays_lazily(server):
    status, top, _ = server.request("GET", "/api/tree")
    assert status == 200
    nodes = {n["path"]: n for n in top["children"]}
    assert nodes[".gTotalCycles"]["section"] == "global" and nodes[".gTotalCycles"]["type"] == "ULINT"
    assert nodes[".startCount"]["section"] == "persistent"
    assert nodes["Main.cycle"] == {"path": "Main.cycle", "name": "Main.cycle", "section": "Main", "size": 4,
                                   "type": "UDINT", "children": False, "writable": True}
    assert nodes["Main.motor"]["type"] == "STRUCT" and nodes["Main.motor"]["children"]
    assert nodes["Main.history"]["type"] == "ARRAY"

    _, motor, _ = server.request("GET", "/api/tree?path=Main.motor")
    assert [(n["path"], n["type"]) for n in motor["children"]] == [
        ("Main.motor.speed", "REAL"), ("Main.motor.running", "BOOL"), ("Main.motor.level", "UINT")]
    _, history, _ = server.request("GET", "/api/tree?path=Main.history&offset=6&limit=5")
    assert history["total"] == 8
    assert [n["path"] for n in history["children"]] == ["Main.history[6]", "Main.history[7]"]
    status, answer, _ = server.request("GET", "/api/tree?path=Main.nothing")
    assert status == 404 and "Main.nothing" in answer["error"]


def test_search_finds_paths_in_any_case(server):
    _, found, _ = server.request("GET", "/api/search?q=ONDELAY.q")
    assert [n["path"] for n in found["results"]] == ["Main.onDelay.Q"]
    assert found["complete"]
    status, _, _ = server.request("GET", "/api/search")
    assert status == 400


def test_values_are_iec_literals_and_move(server):
    path = "/api/values?path=Main.cycle&path=Main.toggle&path=.gTotalCycles&path=Main.onDelay.PT&path=nope"
    status, first, _ = server.request("GET", path)
    assert status == 200
    assert first["unknown"] == ["nope"] and first["busy"] == []
    assert first["values"]["Main.toggle"] in ("TRUE", "FALSE")
    assert first["values"]["Main.onDelay.PT"] == "T#2s"
    until(lambda: int(server.request("GET", path)[1]["values"]["Main.cycle"]) > int(first["values"]["Main.cycle"]))
    status, many, _ = server.request("POST", "/api/values", {"paths": ["Main.ramp", "Main.motor.level"]})
    assert status == 200 and set(many["values"]) == {"Main.ramp", "Main.motor.level"}


@pytest.mark.parametrize("path, literal, status, text", [
    ("Main.motor.level", "70000", 400, "UINT"),
    ("Main.motor.level", "-1", 400, "UINT"),
    ("Main.ramp", "fast", 400, "REAL"),
    ("Main.toggle", "maybe", 400, "BOOL"),
    ("Main.onDelay.PT", "T#2parsecs", 400, "TIME"),
    ("Main.motor", "1", 400, "expected '('"),
    ("Main.motor", "(level := 1, pressure := 2)", 400, "no member 'pressure'"),
    ("Main.history", "[9(3)]", 400, "more elements"),
    ("Main.nothing", "1", 404, "Main.nothing"),
])
def test_a_bad_literal_is_refused_and_changes_nothing(server, path, literal, status, text):
    got, answer, _ = server.request("POST", "/api/write", {"path": path, "value": literal})
    assert got == status and text in answer["error"], answer


def test_writes_reach_the_program(server):
    # The persistent counter is only written by the program at its start.
    status, answer, _ = server.request("POST", "/api/write", {"path": ".startCount", "value": "UDINT#41"})
    assert status == 200 and answer == {"path": ".startCount", "value": "41"}
    assert server.request("GET", "/api/values?path=.startCount")[1]["values"][".startCount"] == "41"
    # The program follows a ramp written far below its range.
    status, _, _ = server.request("POST", "/api/write", {"path": "Main.ramp", "value": "-1000.0"})
    assert status == 200
    speed = until(lambda: (v := float(server.request("GET", "/api/values?path=Main.motor.speed")[1]["values"]
                                      ["Main.motor.speed"])) < -10000 and v)
    assert speed >= -15000


def test_a_structure_written_in_part_keeps_its_other_members(server):
    assert server.request("POST", "/api/stop")[0] == 200
    try:
        before = server.request("GET", "/api/values?path=Main.motor.speed")[1]["values"]["Main.motor.speed"]
        status, answer, _ = server.request("POST", "/api/write", {"path": "Main.motor", "value": "(LEVEL := 7)"})
        assert status == 200, answer
        assert answer["value"] == f"(speed := {before}, running := " + answer["value"].split("running := ")[1]
        assert answer["value"].endswith("level := 7)")
        _, values, _ = server.request("GET", "/api/values?path=Main.motor.level&path=Main.motor.speed")
        assert values["values"] == {"Main.motor.level": "7", "Main.motor.speed": before}
        status, answer, _ = server.request("POST", "/api/write", {"path": "Main.history", "value": "[8(3)]"})
        assert status == 200 and answer["value"] == "[3, 3, 3, 3, 3, 3, 3, 3]"
    finally:
        server.request("POST", "/api/start")


def test_stop_holds_the_program_and_start_lets_it_go(server):
    status, stopped, _ = server.request("POST", "/api/stop")
    assert status == 200 and stopped["paused"]
    cycle = server.request("GET", "/api/values?path=Main.cycle")[1]["values"]["Main.cycle"]
    time.sleep(0.2)
    assert server.request("GET", "/api/values?path=Main.cycle")[1]["values"]["Main.cycle"] == cycle
    assert server.request("GET", "/api/programs")[1]["paused"]
    status, started, _ = server.request("POST", "/api/start", {})
    assert status == 200 and not started["paused"]
    until(lambda: server.request("GET", "/api/values?path=Main.cycle")[1]["values"]["Main.cycle"] != cycle)


def test_one_program_stops_and_starts_on_its_own(server):
    status, stopped, _ = server.request("POST", "/api/programs/Main/stop")
    assert status == 200 and not stopped["paused"] and stopped["programs"][0]["paused"]
    try:
        cycle = server.request("GET", "/api/values?path=Main.cycle")[1]["values"]["Main.cycle"]
        time.sleep(0.2)
        assert server.request("GET", "/api/values?path=Main.cycle")[1]["values"]["Main.cycle"] == cycle
        # Starting every task leaves the program's own pause.
        assert server.request("POST", "/api/start")[0] == 200
        time.sleep(0.1)
        assert server.request("GET", "/api/values?path=Main.cycle")[1]["values"]["Main.cycle"] == cycle
        assert server.request("GET", "/api/tasks")[1]["tasks"][0]["paused"]
    finally:
        status, started, _ = server.request("POST", "/api/programs/Main/start")
    assert status == 200 and not started["programs"][0]["paused"]
    until(lambda: server.request("GET", "/api/values?path=Main.cycle")[1]["values"]["Main.cycle"] != cycle)
    for path, want in [("/api/programs/Nope/stop", 404), ("/api/programs/Main/pause", 404),
                       ("/api/programs//stop", 404)]:
        got, answer, _ = server.request("POST", path)
        assert got == want and answer["error"], (path, answer)
    assert server.request("GET", "/api/programs/Main/stop")[0] == 405


def test_tasks_report_the_hosts_statistics(server):
    until(lambda: server.request("GET", "/api/tasks")[1]["tasks"][0]["cycles"] > 20)
    status, tasks, _ = server.request("GET", "/api/tasks")
    assert status == 200 and tasks["windowS"] > 0
    task = tasks["tasks"][0]
    assert task["program"] == "Main" and task["periodMs"] == 5 and not task["paused"]
    assert task["overruns"] >= 0 and task["watchdogViolations"] == 0
    execution = task["execUs"]
    assert 0 < execution["min"] <= execution["mean"] <= execution["max"]
    assert execution["min"] <= execution["last"] <= execution["max"]
    for span in ("window", "sinceStart"):
        late = task["latenessUs"][span]
        assert 0 <= late["p50"] <= late["p99"] and late["max"] >= 0, late
        assert late["p99"] <= max(late["max"], 0.1) * 1.13  # a percentile is its bucket's end, not above the max
    assert task["latenessUs"]["window"]["max"] <= task["latenessUs"]["sinceStart"]["max"]
    # The figures go on with the cycles.
    until(lambda: server.request("GET", "/api/tasks")[1]["tasks"][0]["cycles"] > task["cycles"])


def test_messages_are_kept_in_order(server):
    _, answer, _ = server.request("GET", "/api/messages")
    assert answer["messages"][0]["text"].startswith("Demo started")
    seq = answer["messages"][-1]["seq"]
    assert server.request("GET", f"/api/messages?after={seq}")[1]["messages"] == []


@pytest.mark.parametrize("method, path, body, headers, status", [
    ("POST", "/api/write", b"{\"path\": ", {"Content-Type": "application/json"}, 400),
    ("POST", "/api/write", b"[1, 2]", {"Content-Type": "application/json"}, 400),
    ("POST", "/api/write", b"{\"path\": 5, \"value\": \"1\"}", {"Content-Type": "application/json"}, 400),
    ("POST", "/api/write", b"path=Main.ramp&value=1", {"Content-Type": "application/x-www-form-urlencoded"}, 415),
    ("POST", "/api/write", b"x" * (65 * 1024), {"Content-Type": "application/json"}, 413),
    ("GET", "/api/write", None, {}, 405),
    ("GET", "/api/nothing", None, {}, 404),
    ("GET", "/api/tree?offset=many", None, {}, 400),
    ("GET", "/api/values", None, {"Origin": "http://elsewhere.example"}, 403),
    ("GET", "/api/values", None, {"Host": "rebound.example"}, 403),
    ("GET", "/api/values?" + "&".join(["path=Main.cycle"] * 1001), None, {}, 413),
])
def test_malformed_and_oversized_requests_get_a_clear_4xx(server, method, path, body, headers, status):
    got, answer, _ = server.request(method, path, raw=body, headers=headers)
    assert got == status, answer
    assert isinstance(answer, dict) and answer["error"]
    assert server.request("GET", "/api/info")[0] == 200


def test_oversized_headers_are_refused_and_the_server_goes_on(server):
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
        s.sendall(b"GET /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + b"a" * 40000 + b"\r\n\r\n")
        reply = s.recv(200)
    assert reply == b"" or reply.split(b" ")[1].startswith(b"4")
    assert server.request("GET", "/api/info")[0] == 200


def test_one_connection_carries_a_bounded_number_of_requests(server):
    import http.client
    connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
    headers = {"Host": f"127.0.0.1:{server.port}"}
    for _ in range(10000):
        connection.request("GET", "/api/info", headers=headers)
        response = connection.getresponse()
        response.read()
        assert response.status == 200
    connection.request("GET", "/api/info", headers=headers)
    response = connection.getresponse()
    assert response.status == 429 and response.getheader("Connection") == "close"
    assert "new one" in json.loads(response.read())["error"]
    connection.close()
    assert server.request("GET", "/api/info")[0] == 200


def websocket(port, path="/api/stream", headers=()):
    """A minimal client of the stream: handshake, then text frames."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    key = base64.b64encode(os.urandom(16)).decode()
    lines = [f"GET {path} HTTP/1.1", f"Host: 127.0.0.1:{port}", "Upgrade: websocket", "Connection: Upgrade",
             f"Sec-WebSocket-Key: {key}", "Sec-WebSocket-Version: 13", *headers]
    s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
    response = b""
    while b"\r\n\r\n" not in response:
        chunk = s.recv(1)
        if not chunk:
            raise ConnectionError("closed during the handshake")
        response += chunk
    if b" 101 " not in response.split(b"\r\n")[0]:
        raise ConnectionError(response.split(b"\r\n")[0].decode())
    return s


def ws_send(s, text):
    data = text.encode()
    mask = os.urandom(4)
    header = bytes([0x81])
    if len(data) < 126:
        header += bytes([0x80 | len(data)])
    else:
        header += bytes([0x80 | 126]) + len(data).to_bytes(2, "big")
    s.sendall(header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))


def ws_receive(s):
    """The next text message, or None when the server closed."""
    def exactly(n):
        data = b""
        while len(data) < n:
            chunk = s.recv(n - len(data))
            if not chunk:
                raise ConnectionError("closed")
            data += chunk
        return data
    while True:
        try:
            first, second = exactly(2)
        except ConnectionError:
            return None
        length = second & 0x7F
        if length == 126:
            length = int.from_bytes(exactly(2), "big")
        elif length == 127:
            length = int.from_bytes(exactly(8), "big")
        payload = exactly(length)
        if first & 0x0F == 0x8:
            return None
        if first & 0x0F == 0x1:
            return json.loads(payload)


def test_the_stream_sends_changes_at_the_rate_asked(server):
    s = websocket(server.port)
    try:
        assert ws_receive(s)["type"] == "ready"
        ws_send(s, json.dumps({"subscribe": ["Main.cycle", "Main.onDelay.PT", "nope"], "rate": 20}))
        subscribed = ws_receive(s)
        while subscribed["type"] == "update":  # the state, sent to a stream at once
            subscribed = ws_receive(s)
        assert subscribed["paths"] == ["Main.cycle", "Main.onDelay.PT"] and subscribed["unknown"] == ["nope"]
        updates = []
        started = time.monotonic()
        while time.monotonic() - started < 1.0:
            message = ws_receive(s)
            if message["type"] == "update" and "values" in message:
                updates.append(message["values"])
        # The constant value comes once, the counter every time; no more
        # than 20 updates a second (and a margin for the first).
        assert sum("Main.onDelay.PT" in u for u in updates) == 1
        assert 10 <= len(updates) <= 22
        ws_send(s, json.dumps({"subscribe": [], "rate": 50}))
        assert ws_receive(s)["type"] == "error"
    finally:
        s.close()


def refused_handshake(port, headers=()):
    """The status line of a handshake the server refuses (no 101)."""
    with pytest.raises(ConnectionError) as refused:
        websocket(port, headers=headers).close()
    return str(refused.value)


def new_session(c, token="s3cret-token"):
    """The session cookie's value and its attributes, from POST /api/session."""
    status, answer, headers = c.request("POST", "/api/session", headers={"Authorization": "Bearer " + token})
    assert status == 200 and answer["session"], answer
    cookie = headers["Set-Cookie"]
    name_value, *attributes = [part.strip() for part in cookie.split(";")]
    name, value = name_value.split("=", 1)
    assert name == f"kivo-session-{c.port}"
    return value, attributes


def test_the_token_guards_every_call_and_the_stream(tmp_path):
    token_file = tmp_path / "token"
    token_file.write_text("s3cret-token\n")
    c = Controller("--http", "127.0.0.1:0", "--http-token-file", str(token_file))
    try:
        assert c.request("GET", "/api/info")[0] == 401
        assert c.request("GET", "/api/info", headers={"Authorization": "Bearer wrong"})[0] == 401
        assert c.request("GET", "/api/info", headers={"Authorization": "Bearer s3cret-token"})[0] == 200
        assert c.request("POST", "/api/stop")[0] == 401
        assert c.request("POST", "/api/write", {"path": "Main.ramp", "value": "1.0"})[0] == 401
        assert not c.request("GET", "/api/programs", headers={"Authorization": "Bearer s3cret-token"})[1]["paused"]
        # The page itself holds no data and comes without the token.
        status, page, _ = c.request("GET", "/")
        assert status == 200 and "<html" in page
        # A session takes the token, and a session does not make another.
        assert c.request("POST", "/api/session")[0] == 401
        assert c.request("POST", "/api/session", headers={"Authorization": "Bearer wrong"})[0] == 401
        assert c.request("GET", "/api/session", headers={"Authorization": "Bearer s3cret-token"})[0] == 405
        session, attributes = new_session(c)
        assert len(session) == 64 and set(session) <= set("0123456789abcdef")
        assert {"HttpOnly", "SameSite=Strict", "Path=/api", "Max-Age=28800"} <= set(attributes)
        assert new_session(c)[0] != session
        # The stream is refused in its handshake, before a frame is read,
        # without a session or the token, with an unknown session, or from
        # another site's page even with a live session.
        for headers, status in [
            ((), " 401 "),
            ((f"Cookie: kivo-session-{c.port}=" + "0" * 64,), " 401 "),
            ((f"Cookie: kivo-session-{c.port}=" + session[:-1],), " 401 "),
            (("Authorization: Bearer wrong",), " 401 "),
            ((f"Cookie: kivo-session-{c.port}=" + session, "Origin: http://elsewhere.example"), " 403 "),
        ]:
            assert status in refused_handshake(c.port, headers), headers
        # A frame declaring 1 GiB right behind the handshake is never read:
        # the answer is the 401, and the connection ends at once.
        with socket.create_connection(("127.0.0.1", c.port), timeout=10) as raw:
            key = base64.b64encode(os.urandom(16)).decode()
            raw.sendall((f"GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1:{c.port}\r\nUpgrade: websocket\r\n"
                         f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n")
                        .encode() + bytes([0x81, 0xFF]) + (1 << 30).to_bytes(8, "big") + os.urandom(4) + b"x" * 4096)
            reply = b""
            while chunk := raw.recv(4096):
                reply += chunk
        assert reply.startswith(b"HTTP/1.1 401 ") and b"Connection: close" in reply, reply
        # With the session's cookie (as the page has it) or the token in the
        # handshake, the stream is ready at once and serves.
        for headers in [(f"Cookie: kivo-session-1=x; kivo-session-{c.port}=" + session,),
                        ("Authorization: Bearer s3cret-token",)]:
            s = websocket(c.port, headers=headers)
            try:
                assert ws_receive(s)["type"] == "ready"
                # The token as a first message is no longer a thing.
                ws_send(s, json.dumps({"token": "s3cret-token"}))
                message = ws_receive(s)
                while message["type"] == "update":  # the stream's first pause state may come before
                    message = ws_receive(s)
                assert message == {"type": "error", "error": "unknown message"}
                ws_send(s, json.dumps({"subscribe": ["Main.cycle"], "rate": 20}))
                message = ws_receive(s)
                while message["type"] != "update" or "values" not in message:
                    message = ws_receive(s)
                assert "Main.cycle" in message["values"]
            finally:
                s.close()
    finally:
        code = c.close()
    assert code == 0, c.log
    assert "s3cret" not in c.log and session not in c.log


def test_sessions_are_bounded_in_number_and_lifetime():
    c = Controller("--http", "127.0.0.1:0", "--http-token", "s3cret-token", "--http-session-lifetime", "2")
    try:
        first, attributes = new_session(c)
        assert "Max-Age=2" in attributes
        cookie = (f"Cookie: kivo-session-{c.port}=" + first,)
        websocket(c.port, headers=cookie).close()
        # Past its lifetime, the session opens nothing.
        time.sleep(2.2)
        assert " 401 " in refused_handshake(c.port, cookie)
        # 16 live at most: a new one ends the oldest.
        sessions = [new_session(c)[0] for _ in range(17)]
        assert " 401 " in refused_handshake(c.port, (f"Cookie: kivo-session-{c.port}=" + sessions[0],))
        for session in (sessions[1], sessions[-1]):
            s = websocket(c.port, headers=(f"Cookie: kivo-session-{c.port}=" + session,))
            assert ws_receive(s)["type"] == "ready"
            s.close()
    finally:
        assert c.close() == 0, c.log


def test_without_a_token_the_stream_needs_no_session(server):
    status, answer, headers = server.request("POST", "/api/session")
    assert status == 200 and answer == {"session": False} and "Set-Cookie" not in headers
    assert " 403 " in refused_handshake(server.port, ("Origin: http://elsewhere.example",))


@pytest.mark.parametrize("args, text", [
    (["--http", "0.0.0.0:0"], "give --http-token or --http-token-file"),
    (["--http", "127.0.0.1:0", "--http-token", "a", "--http-token-file", "/nonexistent/token"], "token file"),
    (["--http-token", "abc"], "need --http"),
    (["--http", "127.0.0.1:0", "--http-max-clients", "1"], "--http-max-clients takes a number from 2 to 256"),
    (["--http", "127.0.0.1:0", "--http-session-lifetime", "0"], "--http-session-lifetime takes seconds"),
])
def test_the_server_refuses_to_start_without_what_it_needs(args, text):
    process = subprocess.run([os.environ["KIVO_RUN"], os.environ["KIVO_DEMO_IMAGE"], "--cycles", "5", *args],
                             capture_output=True, text=True, timeout=60)
    assert process.returncode != 0
    assert text in process.stderr
