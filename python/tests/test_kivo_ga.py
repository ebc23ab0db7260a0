"""The kivo-ga command line tool against the Demo application."""

import os
import subprocess

import pytest


def kivo_ga(controller, *args):
    return subprocess.run([os.environ["KIVO_GA"], controller.endpoint, *args], capture_output=True, text=True,
                          timeout=60)


@pytest.fixture
def stopped(controller):
    assert kivo_ga(controller, "stop").returncode == 0
    yield controller
    assert kivo_ga(controller, "start").returncode == 0


def test_info_and_list(controller):
    info = kivo_ga(controller, "info")
    assert info.returncode == 0
    assert "name: kivo-run" in info.stdout and "state: running" in info.stdout
    listing = kivo_ga(controller, "list").stdout.splitlines()
    assert ".gTotalCycles ULINT 8" in listing
    assert "Main.history ARRAY[0..7] OF INT 16" in listing
    tree = kivo_ga(controller, "list", "--tree").stdout.splitlines()
    assert "  Main.motor.level UINT 2" in tree


def test_write_then_read_by_path(stopped):
    written = kivo_ga(stopped, "write", "Main.cycle=4242", "Main.ramp=12.5", "Main.onDelay.PT=T#1s500ms",
                      "Main.motor.running=TRUE")
    assert written.returncode == 0, written.stderr
    read = kivo_ga(stopped, "read", "Main.cycle", "Main.ramp", "Main.onDelay.PT", "Main.motor.running")
    assert read.stdout.splitlines() == ["Main.cycle = 4242", "Main.ramp = 12.5", "Main.onDelay.PT = T#1s500ms",
                                        "Main.motor.running = TRUE"]
    assert kivo_ga(stopped, "status").stdout.strip() == "stopped"


def test_structures_and_arrays_read_and_write_as_literals(stopped):
    motor, history = kivo_ga(stopped, "read", "Main.motor", "Main.history").stdout.splitlines()
    speed = motor.split("speed := ")[1].split(",")[0]
    last = history.rstrip("]").split(", ")[-1]
    written = kivo_ga(stopped, "write", "Main.motor=(LEVEL := 321, running := TRUE)", "Main.history=[1, 2, 5(7)]")
    assert written.returncode == 0, written.stderr
    # What the texts leave out keeps its value.
    assert kivo_ga(stopped, "read", "Main.motor", "Main.history").stdout.splitlines() == [
        f"Main.motor = (speed := {speed}, running := TRUE, level := 321)",
        f"Main.history = [1, 2, 7, 7, 7, 7, 7, {last}]"]
    refused = kivo_ga(stopped, "write", "Main.motor=(level := 1, level := 2)")
    assert refused.returncode == 4 and "given twice" in refused.stderr
    assert kivo_ga(stopped, "read", "Main.motor.level").stdout.strip() == "Main.motor.level = 321"


def test_watch_prints_every_round(stopped):
    watched = kivo_ga(stopped, "watch", "Main.cycle", "--interval", "20ms", "--count", "3")
    assert watched.returncode == 0
    assert watched.stdout.count("Main.cycle = ") == 3


def test_task_statistics_read_by_path_and_refuse_writes(controller):
    read = kivo_ga(controller, "read", "__tasks.Main.cycles", "__tasks.Main")
    assert read.returncode == 0, read.stderr
    cycles, record = read.stdout.splitlines()
    assert int(cycles.split(" = ")[1]) > 0
    assert record.startswith("__tasks.Main = (cycles := ") and "execMax := T#" in record
    listing = kivo_ga(controller, "list").stdout.splitlines()
    assert listing[-1] == "__tasks.Main STRUCT 112"
    refused = kivo_ga(controller, "write", "__tasks.Main.cycles=0")
    assert refused.returncode == 6 and "refused" in refused.stderr
    assert int(kivo_ga(controller, "read", "__tasks.Main.cycles").stdout.split(" = ")[1]) > 0


@pytest.mark.parametrize("args,code,message", [
    (["read", "Main.nothing"], 3, "unknown variable 'Main.nothing'"),
    (["write", "Main.motor.level=70000"], 4, "value '70000' does not fit UINT"),
    (["write", "Main.cycle"], 1, "expected PATH=VALUE"),
    (["frobnicate"], 1, ""),
])
def test_exit_codes_tell_what_failed(controller, args, code, message):
    result = kivo_ga(controller, *args)
    assert result.returncode == code
    assert message in result.stderr


def test_no_controller_is_its_own_exit_code():
    result = subprocess.run([os.environ["KIVO_GA"], "127.0.0.1:1", "status"], capture_output=True, text=True)
    assert result.returncode == 2
