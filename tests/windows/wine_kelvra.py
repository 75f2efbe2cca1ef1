"""Helpers for the Python tests that run kelvra.exe under Wine (standard library only).

run.sh sets up the environment: WINEPREFIX, WINEDEBUG, LANG, and no DISPLAY.
"""

import http.client
import json
import os
import re
import subprocess
import threading
import time

PATIENCE = 120  # seconds; Wine on a busy two-core machine is slow to start programs
ADDRESS_LINE = re.compile(rb"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (http://127\.0\.0\.1:(\d+))\n$")


def windows_path(path):
    """The Windows name of a Linux path: Wine's drive Z: is the Linux root."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def wait_for(what, probe):
    deadline = time.monotonic() + PATIENCE
    while time.monotonic() < deadline:
        value = probe()
        if value:
            return value
        time.sleep(0.2)
    raise AssertionError("gave up waiting for " + what)


class Kelvra:
    """kelvra.exe running under Wine, from its address line on. Use as a context manager."""

    def __init__(self, exe, env):
        full = dict(os.environ)
        full.pop("DISPLAY", None)
        full["DJI_NO_BROWSER"] = "1"
        full.update(env)
        self.process = subprocess.Popen(["wine", exe], env=full, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.lines = []  # everything kelvra.exe writes to standard error, line by line
        first = threading.Event()

        def read_errors():
            for line in self.process.stderr:
                self.lines.append(line)
                first.set()
            first.set()

        self.reader = threading.Thread(target=read_errors, daemon=True)
        self.reader.start()
        try:
            check(first.wait(PATIENCE), "no address line")
            match = ADDRESS_LINE.match(self.lines[0]) if self.lines else None
            check(match, "unexpected first line %r" % (self.lines[:1],))
        except AssertionError:
            self.close()
            raise
        self.url = match.group(1).decode()
        self.port = int(match.group(2))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def request(self, method, path, body=None, headers=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=PATIENCE)
        try:
            connection.request(method, path, body=body, headers=headers or {})
            response = connection.getresponse()
            return response.status, dict(response.getheaders()), response.read()
        finally:
            connection.close()

    def state(self):
        status, _, body = self.request("GET", "/state")
        check(status == 200, "/state answered %d" % status)
        return json.loads(body)

    def action(self, **fields):
        """POST /action as the control page does: Origin is the server's own address."""
        return self.request("POST", "/action", json.dumps(fields).encode(),
                            {"Origin": self.url, "Content-Type": "application/json"})

    def start_demo(self):
        """Starts the demo and waits for its first picture on /frame: its headers and bytes."""
        status, _, body = self.action(action="start", mode="demo")
        check((status, body) == (200, b"OK"), "start demo: %r" % ((status, body),))

        def frame():
            status, headers, body = self.request("GET", "/frame")
            return status == 200 and (headers, body)

        headers, picture = wait_for("a demo picture", frame)
        check(headers.get("Content-Type") == "image/jpeg" and picture.startswith(b"\xff\xd8")
              and picture.endswith(b"\xff\xd9"), "frame: %r" % ((headers, picture[:8]),))
        return headers, picture

    def exit(self):
        """The "exit" action; the process must end by itself with status 0."""
        status, _, body = self.action(action="exit")
        check((status, body) == (200, b"OK"), "exit: %r" % ((status, body),))
        try:
            code = self.process.wait(PATIENCE)
        except subprocess.TimeoutExpired:
            raise AssertionError("kelvra.exe did not exit")
        check(code == 0, "exit status %d" % code)
        self.reader.join(PATIENCE)

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
