"""kivo-run --http serving an application (the Demo example unless told
another image), for the web tests. The build passes the programs through
the environment: KIVO_RUN, KIVO_DEMO_IMAGE."""

import http.client
import json
import os
import re
import subprocess
import threading
import time


class Controller:
    def __init__(self, *extra, period="5ms", image=None):
        """period None: the tasks of the image's manifest."""
        args = [os.environ["KIVO_RUN"], image or os.environ["KIVO_DEMO_IMAGE"], *extra]
        if period is not None:
            args += ["--period", period]
        if not any(a == "--http" for a in extra):
            args += ["--http", "127.0.0.1:0"]
        self.process = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.lines = []
        self.port = None
        # Standard error is read to its end, so that kivo-run never waits
        # for a full pipe (an application change reports every variable).
        self._more = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        found = self.wait_for_log(r"web page on http://127\.0\.0\.1:(\d+)/", timeout=30)
        if found is None:
            self.close()
            raise RuntimeError("kivo-run did not start its web page:\n" + self.log)
        self.port = int(found.group(1))

    def _read(self):
        for line in self.process.stderr:
            with self._more:
                self.lines.append(line)
                self._more.notify_all()
        with self._more:
            self._ended = True
            self._more.notify_all()

    _ended = False

    def wait_for_log(self, pattern, timeout, start=0):
        """The match of the first line from line start on that matches the
        regular expression pattern; None when none came within timeout
        seconds or kivo-run ended."""
        deadline = time.monotonic() + timeout
        seen = start
        with self._more:
            while True:
                for line in self.lines[seen:]:
                    found = re.search(pattern, line)
                    if found:
                        return found
                seen = max(seen, len(self.lines))
                left = deadline - time.monotonic()
                if self._ended or left <= 0:
                    return None
                self._more.wait(left)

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
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self._reader.join(timeout=30)
        return self.process.returncode

    @property
    def log(self):
        with self._more:
            return "".join(self.lines)
