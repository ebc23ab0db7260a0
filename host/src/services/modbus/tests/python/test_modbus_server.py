"""kivo-run --modbus against an independent client (pymodbus): the Demo
example, copied beside a manifest of located variables, served with a map
file that moves one of them. The build passes KIVO_RUN and KIVO_DEMO_IMAGE
through the environment."""

import glob
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import time

import pytest
from pymodbus.client import ModbusTcpClient
from pymodbus.exceptions import ConnectionException

LOCATED = [
    {"path": "Main.toggle", "location": "%IX0.0", "type": "BOOL"},
    {"path": "Main.delayDone", "location": "%IX0.1", "type": "BOOL"},
    {"path": "Main.started", "location": "%QX0.0", "type": "BOOL"},
    {"path": "Main.motor.running", "location": "%QX0.1", "type": "BOOL"},
    {"path": "Main.motor.level", "location": "%IW0", "type": "UINT"},
    {"path": "Main.history[2]", "location": "%QW0", "type": "INT"},
    {"path": "Main.cycle", "location": "%MD0", "type": "UDINT"},
    {"path": "Main.ramp", "location": "%MD1", "type": "REAL"},
    {"path": ".gTotalCycles", "location": "%ML0", "type": "ULINT"},
]
MAP = {"variables": [{"path": "Main.ramp", "table": "holding-registers", "address": 100, "wordOrder": "low-first"}]}


@pytest.fixture(scope="module")
def app(tmp_path_factory):
    """The Demo image and its native image in a folder of their own, with
    the manifest the compiler writes beside them and a map file."""
    folder = tmp_path_factory.mktemp("app")
    image = os.environ["KIVO_DEMO_IMAGE"]
    for name in glob.glob(os.path.join(os.path.dirname(image), "*")):
        if name.endswith((".kvu", ".so")):
            shutil.copy(name, folder)
    copied = str(folder / os.path.basename(image))
    stem = os.path.splitext(copied)[0]
    with open(stem + ".app.json", "w") as f:
        json.dump({"locatedVariables": LOCATED}, f)
    with open(folder / "map.json", "w") as f:
        json.dump(MAP, f)
    return {"image": copied, "map": str(folder / "map.json"), "folder": folder}


class Run:
    """kivo-run serving Modbus on a free port; standard output to a file."""

    def __init__(self, app, *extra):
        self.out = open(app["folder"] / f"out-{time.monotonic_ns()}.txt", "w+")
        self.process = subprocess.Popen(
            [os.environ["KIVO_RUN"], app["image"], "--period", "2ms", "--modbus", "127.0.0.1:0",
             "--modbus-map", app["map"], *extra],
            stdout=self.out, stderr=subprocess.PIPE, text=True)
        self.port = None
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            line = self.process.stderr.readline()
            if not line:
                break
            found = re.search(r"modbus server on 127\.0\.0\.1:(\d+)", line)
            if found:
                self.port = int(found.group(1))
                break
        if self.port is None:
            self.close()
            raise RuntimeError("kivo-run did not start serving")

    def client(self):
        c = ModbusTcpClient("127.0.0.1", port=self.port, timeout=3)
        assert c.connect()
        return c

    def output(self):
        self.out.flush()
        with open(self.out.name) as f:
            return f.read()

    def close(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.out.close()


@pytest.fixture
def run(app):
    r = Run(app)
    yield r
    r.close()


def u32(regs):
    return (regs[0] << 16) | regs[1]


def eventually(check, seconds=3.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if check():
            return True
        time.sleep(0.005)
    return check()


def test_reads_every_table(run):
    c = run.client()
    # After the first cycle, which sets Main.started.
    assert eventually(lambda: u32(c.read_holding_registers(2048, 2, slave=1).registers) > 0)
    bits = c.read_discrete_inputs(0, 2, slave=1)
    assert not bits.isError() and len(bits.bits) >= 2
    coils = c.read_coils(0, 2, slave=1)
    assert not coils.isError() and coils.bits[0] is True  # Main.started, set by the first cycle
    level = c.read_input_registers(0, 1, slave=1)
    assert not level.isError()
    cycle = c.read_holding_registers(2048, 2, slave=1)
    assert not cycle.isError() and u32(cycle.registers) > 0
    total = c.read_holding_registers(4096, 4, slave=1)
    assert not total.isError()
    assert total.registers[0] == 0 and total.registers[1] == 0  # high words first
    history = c.read_holding_registers(0, 1, slave=1)
    assert not history.isError()
    ramp = c.read_holding_registers(100, 2, slave=1)
    assert not ramp.isError()
    value = struct.unpack("<f", struct.pack("<HH", *ramp.registers))[0]  # low word first
    assert 0.0 <= value <= 100.0
    # Any unit id is served by default.
    assert not c.read_holding_registers(2048, 2, slave=7).isError()
    c.close()


def test_each_write_shows_in_the_next_cycle(run):
    c = run.client()
    # Main.cycle counts on from the value written whole.
    assert not c.write_registers(2048, [0x0010, 0x0000], slave=1).isError()
    after = c.read_holding_registers(2048, 2, slave=1)
    assert 0x00100000 <= u32(after.registers) < 0x00100000 + 1000
    # A write of one word of two keeps the other one.
    assert not c.write_register(2049, 0, slave=1).isError()
    assert c.read_holding_registers(2048, 1, slave=1).registers[0] == 0x0010

    # The ramp set to 50.0 (low word first) drives motor.level = ramp * 10.
    low, high = struct.unpack("<HH", struct.pack("<f", 50.0))
    assert not c.write_registers(100, [low, high], slave=1).isError()
    assert eventually(lambda: 500 <= c.read_input_registers(0, 1, slave=1).registers[0] < 700)

    # Clearing Main.started makes the next cycle count a start and say so.
    assert not c.write_coil(0, False, slave=1).isError()
    assert eventually(lambda: "start number 2" in run.output())
    assert c.read_coils(0, 1, slave=1).bits[0] is True
    assert not c.write_coils(0, [False, True], slave=1).isError()
    assert eventually(lambda: "start number 3" in run.output())

    # Write and read in one request (23): the read sees the write.
    both = c.readwrite_registers(read_address=0, read_count=1, write_address=0, write_registers=[1234], slave=1)
    assert not both.isError() and both.registers == [1234]
    c.close()


@pytest.mark.parametrize("name, call, code", [
    ("moved by the map file", lambda c: c.read_holding_registers(2050, 2, slave=1), 2),
    ("unmapped holding register", lambda c: c.read_holding_registers(5000, 1, slave=1), 2),
    ("past the end of a range", lambda c: c.read_holding_registers(4098, 4, slave=1), 2),
    ("unmapped input register", lambda c: c.read_input_registers(3, 1, slave=1), 2),
    ("coil where only an input is", lambda c: c.write_coil(2, True, slave=1), 2),
    ("too many registers", lambda c: c.read_holding_registers(0, 126, slave=1), 3),
    ("INT out of range is no error", lambda c: c.write_register(0, 0xFFFF, slave=1), None),
    ("function the server lacks", lambda c: c.read_exception_status(slave=1), 1),
])
def test_exception_answers(run, name, call, code):
    c = run.client()
    answer = call(c)
    if code is None:
        assert not answer.isError(), name
    else:
        assert answer.isError(), name
        assert answer.exception_code == code, name
    c.close()


def test_connections_beyond_the_cap_are_refused_at_once(app):
    r = Run(app, "--modbus-max-clients", "2")
    try:
        a, b = r.client(), r.client()
        assert not a.read_holding_registers(2048, 2, slave=1).isError()
        assert not b.read_holding_registers(2048, 2, slave=1).isError()
        third = socket.create_connection(("127.0.0.1", r.port), timeout=3)
        assert third.recv(1) == b"", "closed by the server"
        third.close()
        a.close()
        assert eventually(lambda: _served(r.port))
        b.close()
    finally:
        r.close()


def _served(port):
    # Until the server has seen a client leave, a new one is still over the
    # cap and closed at once.
    c = ModbusTcpClient("127.0.0.1", port=port, timeout=1)
    try:
        return c.connect() and not c.read_holding_registers(2048, 2, slave=1).isError()
    except ConnectionException:
        return False
    finally:
        c.close()


@pytest.mark.parametrize("variables, error", [
    ([{"path": "Main.nothing", "table": "coils", "address": 0}], "(Main.nothing): unknown variable path"),
    ([{"path": "Main.cycle", "table": "holding-registers", "address": 10},
      {"path": "Main.ramp", "table": "holding-registers", "address": 11}],
     "holding-registers 11-12 overlaps holding-registers 10-11 of Main.cycle"),
    ([{"path": "Main.ramp", "table": "discrete-inputs", "address": 0}], "REAL does not fit discrete-inputs"),
    ([{"path": "Main.cycle", "table": "holding", "address": 0}], "unknown table 'holding'"),
])
def test_map_file_errors_stop_the_start(app, tmp_path, variables, error):
    bad = tmp_path / "bad.json"
    bad.write_text(json.dumps({"variables": variables}))
    done = subprocess.run([os.environ["KIVO_RUN"], app["image"], "--cycles", "1", "--modbus", "127.0.0.1:0",
                           "--modbus-map", str(bad)], capture_output=True, text=True, timeout=30)
    assert done.returncode == 1
    assert error in done.stderr
    assert "bad.json: variables[" in done.stderr


def test_an_address_other_machines_reach_draws_a_warning(app):
    done = subprocess.run([os.environ["KIVO_RUN"], app["image"], "--cycles", "5", "--modbus", "0.0.0.0:0",
                           "--modbus-map", app["map"]], capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    assert re.search(r"warning: modbus on 0\.0\.0\.0:\d+ has no authentication", done.stderr), done.stderr
