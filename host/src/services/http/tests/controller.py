"""kivo-run --http serving the Demo example, for the web tests. The build
passes the programs through the environment: KIVO_RUN, KIVO_DEMO_IMAGE."""

import http.client
import json
import os
import re
import subprocess
import time


class Controller:
    def __init__(self, *extra, period="5ms", image=None):
        args = [os.environ["KIVO_RUN"], image or os.environ["KIVO_DEMO_IMAGE"], "--period", period, *extra]
        if not any(a == "--http" for a in extra):
            args += ["--http", "127.0.0.1:0"]
        self.process = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.lines = []
        self.port = None
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            line = self.process.stderr.readline()
            if not line:
                break
            self.lines.append(line)
            found = re.search(r"web page on http://127\.0\.0\.1:(\d+)/", line)
            if found:
                self.port = int(found.group(1))
                break
        if self.port is None:
            self.close()
            raise RuntimeError("kivo-run did not start its web page:\n" + "".join(self.lines))

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}/"

    def request(self, method, path, body=None, headers=None, raw=None):
        """(status, decoded JSON or text, response headers)."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        all_headers = {"Host": f"127.0.0.1:{self.port}", **(headers or {})}
        data = raw
        if body is not None:
            data = json.dumps(body).encode()
            all_headers.setdefault("Content-Type", "application/json")
        connection.request(method, path, body=data, headers=all_headers)
        response = connection.getresponse()
        text = response.read().decode()
        connection.close()
        try:
            payload = json.loads(text)
        except ValueError:
            payload = text
        return response.status, payload, dict(response.getheaders())

    def close(self):
        self.process.terminate()
        try:
            _, rest = self.process.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            _, rest = self.process.communicate()
        self.lines.append(rest or "")
        return self.process.returncode

    @property
    def log(self):
        return "".join(self.lines)
