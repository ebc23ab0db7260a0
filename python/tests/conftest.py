"""Runs the Demo example under kivo-run --serve for the tests. The build
passes the programs and files through the environment:
KIVO_RUN, KIVO_DEMO_IMAGE, KIVO_SHAPES_IMAGE, KIVO_GA and
KIVO_GA_CLIENT_LIBRARY."""

import os
import re
import subprocess
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))


class Controller:
    def __init__(self, image=None):
        self.process = subprocess.Popen(
            [os.environ["KIVO_RUN"], image or os.environ["KIVO_DEMO_IMAGE"], "--serve", "127.0.0.1:0", "--period",
             "5ms"],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 20
        self.port = None
        while time.monotonic() < deadline:
            line = self.process.stderr.readline()
            if not line:
                break
            found = re.search(r"remote access on 127\.0\.0\.1:(\d+)", line)
            if found:
                self.port = int(found.group(1))
                break
        if self.port is None:
            self.close()
            raise RuntimeError("kivo-run did not start serving")

    @property
    def endpoint(self):
        return f"127.0.0.1:{self.port}"

    def close(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


@pytest.fixture(scope="module")
def controller():
    c = Controller()
    yield c
    c.close()
    assert c.process.returncode == 0


@pytest.fixture(scope="module")
def shapes():
    c = Controller(os.environ["KIVO_SHAPES_IMAGE"])
    yield c
    c.close()
    assert c.process.returncode == 0


@pytest.fixture
def client(controller):
    import kivo_ga

    with kivo_ga.Client("127.0.0.1", controller.port) as c:
        c.start()
        yield c
        c.start()
