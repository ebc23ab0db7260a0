"""The Python client against the Demo application under kivo-run --serve."""

import datetime
import socket
import time

import pytest

import kivo_ga
from kivo_ga import DataType, State


def test_downloads_the_application(client):
    assert client.device_name == "kivo-run"
    assert client.device_version
    paths = [v.path for v in client.variables()]
    assert paths[:2] == [".gTotalCycles", ".startCount"]
    assert "Main.motor" in paths and "Main.onDelay" in paths
    motor = client.locate("main.MOTOR.speed")
    assert (motor.type, motor.size, motor.section) == (DataType.REAL, 4, 0)


def test_reads_and_writes_by_path_with_python_types(client):
    client.stop()
    client.write("Main.cycle", 123456)
    client.write("Main.toggle", True)
    client.write("Main.ramp", 42.5)
    client.write("Main.history[2]", -7)
    client.write("Main.onDelay.PT", datetime.timedelta(seconds=3))
    assert client.read("Main.cycle") == 123456
    assert client.read("Main.toggle") is True
    assert client.read("Main.ramp") == 42.5
    assert client.read("Main.history[2]") == -7
    assert client.read("Main.onDelay.PT") == datetime.timedelta(seconds=3)
    with pytest.raises(ValueError, match="UINT"):
        client.write("Main.motor.level", 70000)
    with pytest.raises(kivo_ga.UnknownVariableError):
        client.read("Main.nothing")


def test_structures_are_dicts_and_arrays_lists_both_ways(client):
    client.stop()
    client.write("Main.history", [10, -20, 30, 40, 50, 60, 70, 80])
    client.write("Main.motor", {"LEVEL": 9, "running": False})  # any case; speed keeps its value
    speed = client.read("Main.motor.speed")
    assert client.read("Main.motor") == {"speed": speed, "running": False, "level": 9}
    assert client.read("Main.history") == [10, -20, 30, 40, 50, 60, 70, 80]
    timer = client.read("Main.onDelay")
    assert isinstance(timer["PT"], datetime.timedelta) and isinstance(timer["Q"], bool)
    assert sorted(timer) == ["ET", "IN", "PT", "Q", "start", "timing"]
    assert client.read_many(["Main.history", "Main.history[1]", "Main.motor.level"]) == [
        [10, -20, 30, 40, 50, 60, 70, 80], -20, 9]
    bad = [
        ({"Main.motor": 5}, TypeError, "dict"),
        ({"Main.motor": {"torque": 1}}, kivo_ga.UnknownVariableError, "torque"),
        ({"Main.history": [1, 2]}, ValueError, "8 elements"),
        ({"Main.history": "12345678"}, TypeError, "list"),
        ({"Main.history": [1] * 7 + [40000]}, ValueError, "INT"),
    ]
    for values, error, text in bad:
        with pytest.raises(error, match=text):
            client.write_many(values)
    assert client.read("Main.history") == [10, -20, 30, 40, 50, 60, 70, 80], "a refused write changes nothing"


def test_write_many_checks_everything_before_one_exchange(client):
    client.stop()
    client.write_many({"Main.cycle": 5, ".gTotalCycles": 6, "Main.motor": {"level": 7}})
    assert client.read_many(["Main.cycle", ".gTotalCycles", "Main.motor.level"]) == [5, 6, 7]
    with pytest.raises(ValueError, match="UDINT"):
        client.write_many({"Main.cycle": 1, ".gTotalCycles": 2, "Main.motor.level": 3, "Main.history[0]": 1,
                           "Main.ramp": 1.0, "Main.toggle": True, "Main.started": True, ".startCount": -1})
    assert client.read_many(["Main.cycle", ".gTotalCycles"]) == [5, 6], "nothing was written"
    with pytest.raises(kivo_ga.RefusedError) as refused:
        client.write_many({"Main.cycle": 8, "__tasks.Main.cycles": 0})
    assert refused.value.code is kivo_ga.ErrorCode.REFUSED
    assert client.read("Main.cycle") == 5, "a block is refused whole"
    client.write_many({})
    assert isinstance(client.status(), State) and str(client.status()) == "STOPPED"


def test_task_statistics_are_read_only_variables(client):
    counted = client.locate("__tasks.Main.cycles")
    assert (counted.type, counted.size) == (DataType.ULINT, 8)
    first = client.read("__tasks.Main.cycles")
    assert first > 0
    assert isinstance(client.read("__tasks.Main.execMax"), datetime.timedelta)
    with pytest.raises(kivo_ga.RefusedError):
        client.write("__tasks.Main.cycles", 0)
    assert client.read("__tasks.Main.cycles") >= first


def test_read_many_fetches_everything_in_one_exchange(client):
    client.stop()
    paths = [".gTotalCycles", "Main.cycle", "Main.motor.speed", "Main.history[0]", "Main.started"]
    assert client.read_many(paths) == [client.read(p) for p in paths]
    assert client.read_many([]) == []


def test_stop_pauses_the_programs_and_start_resumes_them(client):
    assert client.status() == State.RUNNING
    client.stop()
    assert client.status() == State.STOPPED
    paused = client.read("Main.cycle")
    time.sleep(0.1)
    assert client.read("Main.cycle") == paused, "memory stays while stopped"
    client.start()
    assert client.status() == State.RUNNING
    deadline = time.monotonic() + 5
    while client.read("Main.cycle") == paused and time.monotonic() < deadline:
        time.sleep(0.01)
    assert client.read("Main.cycle") > paused


def test_several_clients_share_the_controller(controller, client):
    with kivo_ga.Client("127.0.0.1", controller.port) as other:
        client.stop()
        other.write(".gTotalCycles", 77)
        assert client.read(".gTotalCycles") == 77


def test_failures_are_exceptions_with_the_clients_codes(controller):
    with pytest.raises(kivo_ga.CommunicationError) as failed:
        kivo_ga.Client("127.0.0.1", 1)
    assert failed.value.code is kivo_ga.ErrorCode.COMMUNICATION
    assert failed.value.reason == "refused"
    assert "connection refused by 127.0.0.1:1" in str(failed.value)
    with pytest.raises(kivo_ga.CommunicationError) as failed:
        kivo_ga.Client("no-such-host.invalid", 5000)
    assert failed.value.reason == "unresolved"
    # A port whose backlog is full drops the next connection: no answer.
    full = socket.socket()
    full.bind(("127.0.0.1", 0))
    full.listen(0)
    queued = []
    for _ in range(2):
        q = socket.socket()
        q.setblocking(False)
        q.connect_ex(full.getsockname())
        queued.append(q)
    try:
        with pytest.raises(kivo_ga.CommunicationError) as failed:
            kivo_ga.Client("127.0.0.1", full.getsockname()[1], timeout=0.3)
        assert failed.value.reason == "timeout"
        assert "no answer from 127.0.0.1:" in str(failed.value)
    finally:
        for q in queued:
            q.close()
        full.close()
    c = kivo_ga.Client("127.0.0.1", controller.port)
    c.close()
    with pytest.raises(kivo_ga.CommunicationError):
        c.read("Main.cycle")
