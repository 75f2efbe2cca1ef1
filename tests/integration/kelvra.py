"""Starts the real kelvra binary for a test and talks to it over HTTP on loopback."""

import http.client
import http.server
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

BIN = os.environ.get("KELVRA_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "kelvra")
DOUBLES = os.path.join(os.path.dirname(__file__), "doubles")
ADDRESS_LINE = re.compile(r"^(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) (http://127\.0\.0\.1:(\d+))\n$")

# The server's time limits in seconds, as src/http/server.cpp names them.
REQUEST_LIMIT = 10  # for a request's header and body to arrive whole
IDLE_LIMIT = 30  # for a kept-alive connection's next request to begin
SEND_LIMIT = 10  # for a client to take any of a reply or a stream part


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # list of (name, value), as received
        self.body = body

    def header(self, name):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    def json(self):
        return json.loads(self.body)


class Kelvra:
    """One running program with its own base folder. Use as a context manager."""

    def __init__(self, root=None, env=None, path=None, ffmpeg=True, update_url="http://127.0.0.1:9/none",
                 user=None, program=None, preexec=None):
        self.root = root or tempfile.mkdtemp(prefix="kelvra-")
        self._own_root = root is None
        os.makedirs(os.path.join(self.root, "tools"), exist_ok=True)
        self.env = dict(os.environ)
        self.env["DJI_ROOT"] = self.root
        self.env["DJI_NO_BROWSER"] = "1"
        # Never ask the real update service from a test.
        self.env["KELVRA_UPDATE_URL"] = update_url
        if path is not None:
            self.env["PATH"] = path
        elif not ffmpeg:
            self.env["PATH"] = "/nonexistent"
        if env:
            self.env.update(env)
        self.user = user  # run the program as this user (the test runs as root)
        self.program = program or BIN
        self.preexec = preexec  # called in the child just before the program runs
        self.process = None
        self.url = None
        self.port = None
        self.address_line = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.close()

    def start(self, lines_before_address=0):
        """Starts the program and reads its address line; `lines_before_address` lines of
        standard error before it are kept in self.early_lines."""
        extra = {}
        if self.user:
            os.chmod(self.root, 0o777)
            os.chmod(os.path.join(self.root, "tools"), 0o777)
            extra = {"user": self.user, "group": self.user if self.user != "nobody" else "nogroup",
                     "extra_groups": []}
        self.process = subprocess.Popen(
            [self.program], env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE, preexec_fn=self.preexec, **extra)
        self.early_lines = [self.process.stderr.readline().decode() for _ in range(lines_before_address)]
        line = self.process.stderr.readline().decode()

        match = ADDRESS_LINE.match(line)
        assert match, "unexpected address line %r" % line
        self.address_line = line
        self.url = match.group(2)
        self.port = int(match.group(3))
        return self

    def close(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        if self.process:
            self.process.stderr.close()
        # A recorder outlives the program by design (it finishes its file); end the ones of this
        # test's base folder so that they do not pile up.
        subprocess.run(["pkill", "-KILL", "-f", self.root], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        if self._own_root:
            shutil.rmtree(self.root, ignore_errors=True)

    # --- tools -------------------------------------------------------------------------

    def install_tool(self, name, source):
        """Copies a test double into root/tools under `name`."""
        target = os.path.join(self.root, "tools", name)
        shutil.copy(source, target)
        os.chmod(target, 0o755)
        return target

    def install_script(self, name, text):
        target = os.path.join(self.root, "tools", name)
        with open(target, "w") as f:
            f.write(text)
        os.chmod(target, 0o755)
        return target

    # --- HTTP ----------------------------------------------------------------------------

    def request(self, method, path, body=None, headers=None, timeout=30):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            all_headers = {"Host": "127.0.0.1:%d" % self.port}
            all_headers.update(headers or {})
            connection.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
            for key, value in all_headers.items():
                if value is not None:
                    connection.putheader(key, value)
            if body is not None:
                if isinstance(body, str):
                    body = body.encode()
                connection.putheader("Content-Length", str(len(body)))
            connection.endheaders(body)
            response = connection.getresponse()
            data = response.read() if method != "HEAD" else b""
            return Response(response.status, response.getheaders(), data)
        finally:
            connection.close()

    def get(self, path, **kwargs):
        return self.request("GET", path, **kwargs)

    def action(self, payload, origin=True, **kwargs):
        if not isinstance(payload, (str, bytes)):
            payload = json.dumps(payload)
        headers = {"Content-Type": "application/json"}
        if origin is True:
            headers["Origin"] = self.url
        elif origin:
            headers["Origin"] = origin
        return self.request("POST", "/action", body=payload, headers=headers, **kwargs)

    def state(self):
        response = self.get("/state")
        assert response.status == 200
        return response.json()

    def wait_state(self, predicate, timeout=30, what="state"):
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            last = self.state()
            if predicate(last):
                return last
            time.sleep(0.05)
        raise AssertionError("timed out waiting for %s; last state: %r" % (what, last))

    def thread_count(self):
        with open("/proc/%d/status" % self.process.pid) as f:
            for line in f:
                if line.startswith("Threads:"):
                    return int(line.split()[1])
        return -1

    def open_fds(self):
        return len(os.listdir("/proc/%d/fd" % self.process.pid))


class LiveSource:
    """An HTTP server on loopback that streams live MPEG-TS (640×360, 25 a second, made by
    FFmpeg as it is sent), for `seconds` per request or without end. pause() and resume() stop
    and continue the encoder, as a network hiccup would; down() takes the server away and up()
    brings it back on the same port, as a camera that reboots."""

    def __init__(self, seconds=None):
        self.seconds = seconds
        self.encoders = []
        self.server = None
        self.port = 0
        self.up()
        self.url = "http://127.0.0.1:%d/live.ts" % self.port

    def up(self):
        source = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "video/mp2t")
                self.end_headers()
                limit = ["-t", str(source.seconds)] if source.seconds else []
                encoder = subprocess.Popen(
                    ["ffmpeg", "-v", "error", "-re", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25"]
                    + limit + ["-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "25",
                               "-f", "mpegts", "pipe:1"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
                source.encoders.append(encoder)
                try:
                    while True:
                        chunk = encoder.stdout.read1(65536)
                        if not chunk:
                            break
                        self.wfile.write(chunk)
                except OSError:
                    pass
                finally:
                    encoder.kill()
                    encoder.wait()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", self.port), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def pause(self):
        self.encoders[-1].send_signal(signal.SIGSTOP)

    def resume(self):
        self.encoders[-1].send_signal(signal.SIGCONT)

    def down(self):
        for encoder in self.encoders:
            if encoder.poll() is None:
                encoder.send_signal(signal.SIGCONT)
                encoder.kill()
        if self.server:
            self.server.shutdown()
            self.server.server_close()
            self.server = None

    close = down


def free_port_holder():
    """A socket bound to 127.0.0.1:19360 if that port is free, else None (already held)."""
    holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    # As the program binds: connections that an earlier program closed may leave the port in
    # TIME_WAIT, which does not stop the program from listening on it, so it must not stop
    # this holder either.
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        holder.bind(("127.0.0.1", 19360))
        holder.listen(1)
        return holder
    except OSError:
        holder.close()
        return None


def wait_until(predicate, timeout=30, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def mp4_boxes(path):
    """The top-level boxes of an MP4 file, in order: ["ftyp", "moov", "mdat"] for an ordinary
    file with its index at the front; "moof" boxes in a fragmented one."""
    boxes = []
    with open(path, "rb") as f:
        while True:
            header = f.read(8)
            if len(header) < 8:
                return boxes
            size = int.from_bytes(header[:4], "big")
            boxes.append(header[4:8].decode("latin-1"))
            if size == 1:
                size = int.from_bytes(f.read(8), "big") - 8
            elif size == 0:
                return boxes
            f.seek(size - 8, 1)


def install_double(app, name, plan=None):
    """Puts the fake tool program into root/tools under `name`, with its plan."""
    target = app.install_tool(name, os.path.join(DOUBLES, "fake_tool.py"))
    set_plan(app, name, plan)
    return target


def set_plan(app, name, plan):
    path = os.path.join(app.root, "tools", name + ".json")
    if plan is None:
        if os.path.exists(path):
            os.remove(path)
        return
    with open(path, "w") as f:
        json.dump(plan, f)


def recorded_argv(app, name):
    """Every argument vector the double `name` was started with, oldest first."""
    path = os.path.join(app.root, "tools", name + ".argv")
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        return [json.loads(line) for line in f if line.strip()]
