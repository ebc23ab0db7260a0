"""kivo-run --modbus against an independent client (pymodbus): the
application compiled from modbus_io.st, whose located variables reach the
server through the manifest the compiler writes beside it, served with a
map file that moves one of them. The build passes KIVO_RUN and
KIVO_MODBUS_APP (the unit image) through the environment."""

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

# The addresses the located variables of modbus_io.st take.
COILS = {"start": 0, "lamp": 1}                      # %QX0.0, %QX0.1
INPUTS = {"startSeen": 0, "lampSeen": 1}             # %IX0.0, %IX0.1
INPUT_REGISTERS = {"setpointSeen": 0, "wordSeen": 1, "level": 2}  # %IW0..2
SETPOINT, FIXED, WORD = 0, 1, 1024                   # %QW0, %QW1, %MW0
COUNTER, SPEED, CYCLES, SEEN_AT = 2048, 2050, 2052, 2054  # %MD0..3, high word first
TOTAL = 4096                                         # %ML0, high word first
MOVED_SPEED = 100                                    # Io.speed moved by the map file, low word first
MAP = {"variables": [{"path": "Io.speed", "table": "holding-registers", "address": MOVED_SPEED,
                      "wordOrder": "low-first"}]}
UNIT = 1


@pytest.fixture(scope="module")
def app(tmp_path_factory):
    """The compiled application (unit image, native image, manifest) in a
    folder of its own, with a map file."""
    folder = tmp_path_factory.mktemp("app")
    image = os.environ["KIVO_MODBUS_APP"]
    stem = os.path.splitext(os.path.basename(image))[0]
    for name in glob.glob(os.path.join(os.path.dirname(image), "*")):
        if name.endswith((".kvu", ".so", ".app.json")):
            shutil.copy(name, folder)
    assert os.path.exists(folder / (stem + ".app.json")), "the compiler writes the manifest beside the image"
    with open(folder / "map.json", "w") as f:
        json.dump(MAP, f)
    return {"image": str(folder / os.path.basename(image)), "map": str(folder / "map.json"), "folder": folder}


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


def u64(regs):
    return (regs[0] << 48) | (regs[1] << 32) | (regs[2] << 16) | regs[3]


def eventually(check, seconds=3.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if check():
            return True
        time.sleep(0.005)
    return check()


def holding(c, address, count):
    answer = c.read_holding_registers(address, count, slave=UNIT)
    assert not answer.isError(), answer
    return answer.registers


def test_reads_every_table(run):
    c = run.client()
    assert eventually(lambda: u32(holding(c, CYCLES, 2)) > 0)
    coils = c.read_coils(0, 2, slave=UNIT)
    assert not coils.isError() and coils.bits[:2] == [False, False]
    bits = c.read_discrete_inputs(0, 2, slave=UNIT)
    assert not bits.isError() and bits.bits[:2] == [False, False]
    inputs = c.read_input_registers(0, 3, slave=UNIT)
    assert not inputs.isError() and inputs.registers == [0, 0, 0]
    assert holding(c, SETPOINT, 2) == [0, 42]  # %QW0 and the CONSTANT at %QW1
    assert holding(c, WORD, 1) == [0]
    assert u32(holding(c, COUNTER, 2)) > 0
    memory = holding(c, CYCLES, 4)  # %MD2 and %MD3 in one read; %MD1, between, was moved
    assert u32(memory[0:2]) > 0 and u32(memory[2:4]) == 0
    total = holding(c, TOTAL, 4)
    assert total[0] == 0 and total[1] == 0 and u64(total) > 0  # the global, high words first
    assert holding(c, MOVED_SPEED, 2) == [0, 0]
    # Any unit id is served by default.
    assert not c.read_holding_registers(CYCLES, 2, slave=7).isError()
    c.close()


def speed(value):
    """A REAL in the order the map file gives it: low word first."""
    return list(struct.unpack("<HH", struct.pack("<f", value)))


# Each write, and what the program's next cycle makes of it: the table and
# address read back and the values expected there.
WRITES = [
    ("coil", lambda c: c.write_coil(COILS["start"], True, slave=UNIT), "inputs", 0, [True]),
    ("coils", lambda c: c.write_coils(0, [True, True], slave=UNIT), "inputs", 0, [True, True]),
    ("register", lambda c: c.write_register(SETPOINT, 1234, slave=UNIT), "input-registers", 0, [1234]),
    ("negative INT", lambda c: c.write_register(SETPOINT, 0xFFFB, slave=UNIT), "input-registers", 0, [0xFFFB]),
    ("memory word", lambda c: c.write_registers(WORD, [777], slave=UNIT), "input-registers", 1, [777]),
    ("REAL, low word first", lambda c: c.write_registers(MOVED_SPEED, speed(50.0), slave=UNIT),
     "input-registers", 2, [500]),
]


def read_back(c, table, address, count):
    if table == "inputs":
        answer = c.read_discrete_inputs(address, count, slave=UNIT)
        return None if answer.isError() else answer.bits[:count]
    answer = c.read_input_registers(address, count, slave=UNIT)
    return None if answer.isError() else answer.registers


@pytest.mark.parametrize("name, write, table, address, expected", WRITES, ids=[w[0] for w in WRITES])
def test_each_write_shows_in_the_next_cycle(run, name, write, table, address, expected):
    c = run.client()
    assert eventually(lambda: u32(holding(c, CYCLES, 2)) > 0)
    before = u32(holding(c, CYCLES, 2))
    assert not write(c).isError(), name
    after = u32(holding(c, CYCLES, 2))
    assert eventually(lambda: read_back(c, table, address, len(expected)) == expected), name
    seen = u32(holding(c, SEEN_AT, 2))
    # The cycle that saw it came after the one before the write, and no
    # later than the one after the cycle read back once the write was done.
    assert before < seen <= after + 1, (name, before, seen, after)
    c.close()


def test_a_write_is_seen_by_exactly_the_next_cycle(run):
    c = run.client()
    assert eventually(lambda: u32(holding(c, CYCLES, 2)) > 0)
    # Write and read in one request (23): the cycles run when the write
    # landed, read under the same lock.
    both = c.readwrite_registers(read_address=CYCLES, read_count=2, write_address=SETPOINT,
                                 write_registers=[4321], slave=UNIT)
    assert not both.isError()
    landed = u32(both.registers)
    assert eventually(lambda: u32(holding(c, SEEN_AT, 2)) != 0)
    assert u32(holding(c, SEEN_AT, 2)) == landed + 1
    assert read_back(c, "input-registers", 0, 1) == [4321]
    c.close()


def test_counters_count_on_from_what_is_written_whole(run):
    c = run.client()
    # %MD0 written whole; the next cycles count on from it.
    assert not c.write_registers(COUNTER, [0x0010, 0x0000], slave=UNIT).isError()
    assert 0x00100000 <= u32(holding(c, COUNTER, 2)) < 0x00100000 + 1000
    # A write of one word of two keeps the other one.
    assert not c.write_register(COUNTER + 1, 0, slave=UNIT).isError()
    assert holding(c, COUNTER, 1) == [0x0010]
    # The 64-bit global, four registers high word first.
    assert not c.write_registers(TOTAL, [0, 1, 0, 0], slave=UNIT).isError()
    assert 1 << 32 <= u64(holding(c, TOTAL, 4)) < (1 << 32) + 1000
    assert eventually(lambda: u64(holding(c, TOTAL, 4)) > 1 << 32), "and counts on"
    c.close()


@pytest.mark.parametrize("name, call, code", [
    ("moved by the map file", lambda c: c.read_holding_registers(SPEED, 2, slave=UNIT), 2),
    ("unmapped holding register", lambda c: c.read_holding_registers(5000, 1, slave=UNIT), 2),
    ("past the end of a range", lambda c: c.read_holding_registers(TOTAL + 2, 4, slave=UNIT), 2),
    ("unmapped input register", lambda c: c.read_input_registers(3, 1, slave=UNIT), 2),
    ("coil where only an input is", lambda c: c.write_coil(2, True, slave=UNIT), 2),
    ("CONSTANT", lambda c: c.write_register(FIXED, 7, slave=UNIT), 2),
    ("too many registers", lambda c: c.read_holding_registers(0, 126, slave=UNIT), 3),
    ("INT out of range is no error", lambda c: c.write_register(SETPOINT, 0xFFFF, slave=UNIT), None),
    ("function the server lacks", lambda c: c.read_exception_status(slave=UNIT), 1),
])
def test_exception_answers(run, name, call, code):
    c = run.client()
    answer = call(c)
    if code is None:
        assert not answer.isError(), name
    else:
        assert answer.isError(), name
        assert answer.exception_code == code, name
    assert holding(c, FIXED, 1) == [42], "the CONSTANT keeps its value"
    c.close()


def test_connections_beyond_the_cap_are_refused_at_once(app):
    r = Run(app, "--modbus-max-clients", "2")
    try:
        a, b = r.client(), r.client()
        assert not a.read_holding_registers(CYCLES, 2, slave=UNIT).isError()
        assert not b.read_holding_registers(CYCLES, 2, slave=UNIT).isError()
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
        return c.connect() and not c.read_holding_registers(CYCLES, 2, slave=UNIT).isError()
    except ConnectionException:
        return False
    finally:
        c.close()


@pytest.mark.parametrize("variables, error", [
    ([{"path": "Io.nothing", "table": "coils", "address": 0}], "(Io.nothing): unknown variable path"),
    ([{"path": "Io.cycles", "table": "holding-registers", "address": 10},
      {"path": "Io.speed", "table": "holding-registers", "address": 11}],
     "holding-registers 11-12 overlaps holding-registers 10-11 of Io.cycles"),
    ([{"path": "Io.speed", "table": "discrete-inputs", "address": 0}], "REAL does not fit discrete-inputs"),
    ([{"path": "Io.cycles", "table": "holding", "address": 0}], "unknown table 'holding'"),
])
def test_map_file_errors_stop_the_start(app, tmp_path, variables, error):
    bad = tmp_path / "bad.json"
    bad.write_text(json.dumps({"variables": variables}))
    done = subprocess.run([os.environ["KIVO_RUN"], app["image"], "--cycles", "1", "--modbus", "127.0.0.1:0",
                           "--modbus-map", str(bad)], capture_output=True, text=True, timeout=30)
    assert done.returncode == 1
    assert error in done.stderr
    assert "bad.json:1: variables[" in done.stderr, done.stderr  # the file's line, then the entry


def test_an_address_other_machines_reach_draws_a_warning(app):
    done = subprocess.run([os.environ["KIVO_RUN"], app["image"], "--cycles", "5", "--modbus", "0.0.0.0:0",
                           "--modbus-map", app["map"]], capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    assert re.search(r"warning: modbus on 0\.0\.0\.0:\d+ has no authentication", done.stderr), done.stderr


def test_a_client_follows_an_online_change(tmp_path):
    """kivo-run --online-change takes the changed application of
    tests/change while a client stays connected: the kept value stays at
    its address, a moved one is found at its new one, and the map file's
    variable that the change removed answers exception 2."""
    before, after = os.environ["KIVO_MODBUS_CHANGE_BEFORE"], os.environ["KIVO_MODBUS_CHANGE_AFTER"]
    folder, watch = tmp_path / "app", tmp_path / "watch"
    folder.mkdir()
    watch.mkdir()
    for name in glob.glob(os.path.join(os.path.dirname(before), "*")):
        if name.endswith((".kvu", ".so", ".app.json")):
            shutil.copy(name, folder)
    with open(folder / "map.json", "w") as f:
        json.dump({"variables": [{"path": "Main.gone", "table": "holding-registers", "address": 10}]}, f)
    app = {"image": str(folder / os.path.basename(before)), "map": str(folder / "map.json"), "folder": folder}
    run = Run(app, "--online-change", "--watch-app", str(watch))
    try:
        c = run.client()
        assert holding(c, 10, 1) == [3]  # Main.gone
        assert not c.write_registers(0, [1234, 77], slave=UNIT).isError()  # Main.kept, Main.moved
        # The native image and the manifest first, the unit image last,
        # each renamed into place.
        names = sorted(glob.glob(os.path.join(os.path.dirname(after), "*")), key=lambda n: n.endswith(".kvu"))
        for name in names:
            if name.endswith((".kvu", ".so", ".app.json")):
                hidden = watch / ("." + os.path.basename(name))
                shutil.copy(name, hidden)
                os.rename(hidden, watch / os.path.basename(name))

        def moved():
            answer = c.read_holding_registers(5, 1, slave=UNIT)
            return not answer.isError() and answer.registers == [77]

        assert eventually(moved, 10.0), "the moved variable at its new address"
        assert holding(c, 0, 1) == [1234]
        for address in (1, 10):  # where Main.moved was; Main.gone
            answer = c.read_holding_registers(address, 1, slave=UNIT)
            assert answer.isError() and answer.exception_code == 2, address
        c.close()
    finally:
        run.close()
    errors = run.process.stderr.read()
    assert "online change to" in errors, errors
    assert errors.count("(Main.gone)") == 1, errors
