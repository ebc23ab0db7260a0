"""kivo-ga and the Python client against a controller that downloads
properly, then refuses everything or hangs up: the exit codes and
exceptions tell which."""

import os
import socket
import struct
import subprocess
import threading

import pytest

import kivo_ga


class RefusingController:
    """Answers the download with the Demo image and one program, then
    refuses every request, or closes the connection at the first one."""

    def __init__(self, hang_up=False):
        with open(os.environ["KIVO_DEMO_IMAGE"], "rb") as f:
            self.image = f.read()
        self.hang_up = hang_up
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    @staticmethod
    def frame(code, payload=b""):
        return struct.pack("<BI", code, len(payload)) + payload

    @staticmethod
    def receive(connection, n):
        data = b""
        while len(data) < n:
            chunk = connection.recv(n - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data

    def serve(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            with connection:
                try:
                    while True:
                        code, length = struct.unpack("<BI", self.receive(connection, 5))
                        self.receive(connection, length)
                        if code == 6:
                            connection.sendall(self.frame(105, b"refuser\t1\0"))
                        elif code == 10:
                            connection.sendall(self.frame(107, struct.pack("<I", 1) + b"Main\0"))
                        elif code == 5:
                            connection.sendall(self.frame(104, self.image))
                        elif self.hang_up:
                            break
                        else:
                            connection.sendall(self.frame(101))
                except (EOFError, OSError):
                    pass

    def close(self):
        self.listener.close()


@pytest.fixture
def refusing():
    c = RefusingController()
    yield c
    c.close()


@pytest.fixture
def hanging_up():
    c = RefusingController(hang_up=True)
    yield c
    c.close()


def run_tool(port, *args):
    return subprocess.run([os.environ["KIVO_GA"], f"127.0.0.1:{port}", *args], capture_output=True, text=True,
                          timeout=60)


@pytest.mark.parametrize("args", [["start"], ["stop"], ["read", "Main.cycle"], ["write", "Main.cycle=1"]])
def test_a_refusal_is_exit_code_6(refusing, args):
    result = run_tool(refusing.port, *args)
    assert result.returncode == 6, result.stderr
    assert "refused" in result.stderr


@pytest.mark.parametrize("args", [["start"], ["status"], ["read", "Main.cycle"]])
def test_a_broken_exchange_is_exit_code_5(hanging_up, args):
    result = run_tool(hanging_up.port, *args)
    assert result.returncode == 5, result.stderr


def test_the_python_client_raises_with_the_clients_codes(refusing, hanging_up):
    with kivo_ga.Client("127.0.0.1", refusing.port) as c:
        assert c.device_name == "refuser"
        with pytest.raises(kivo_ga.RefusedError) as refused:
            c.read("Main.cycle")
        assert refused.value.code == 2
        with pytest.raises(kivo_ga.RefusedError):
            c.write("Main.cycle", 5)
        with pytest.raises(kivo_ga.RefusedError):
            c.stop()
    with kivo_ga.Client("127.0.0.1", hanging_up.port) as c:
        with pytest.raises(kivo_ga.CommunicationError) as broken:
            c.start()
        assert broken.value.code == 1
        assert not c.connected
