"""Load and hostile input against the real program, on loopback only. Every loop is bounded in
count and stops by itself. The /state load runs for KELVRA_LOAD_SECONDS (default 10; the
full run is 30) at 2,000 requests a second.

The page-side rules of the same security table are checked in a real browser:
tests/browser/update-banner.test.js ("a javascript: download address is never opened") and
tests/browser/control-page.test.js (a log line holding markup is shown as text)."""

import json
import os
import random
import re
import socket
import struct
import subprocess
import threading
import time

import pytest

import kelvra
from kelvra import SEND_LIMIT, Kelvra, install_double, wait_until

STATE_KEYS = {"bridge", "ffmpeg", "ips", "latestVersion", "live", "log", "mode", "obsUrl", "recFile",
              "recording", "running", "seq", "status", "updateAvailable", "updateNotes", "updateUrl",
              "version"}
ROUTES = ["/", "/monitor", "/obs", "/icon.png", "/state", "/frame", "/snapshot", "/stream", "/action"]
LOAD_SECONDS = float(os.environ.get("KELVRA_LOAD_SECONDS", "10"))
PART_HEAD = re.compile(rb"--frame\r\nContent-Type: image/jpeg\r\nContent-Length: (\d+)\r\n\r\n")


@pytest.fixture(scope="module", autouse=True)
def preferred_port_held():
    """Keeps the programs of this file off port 19360: the thousands of connections that the
    server closes leave that port in TIME_WAIT for a minute, which other tests' check of
    whether 19360 is free would misread."""
    holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        holder.bind(("127.0.0.1", 19360))
        holder.listen(1)
    except OSError:
        pass  # someone else holds it
    yield
    holder.close()


@pytest.fixture(scope="module")
def big_jpeg(tmp_path_factory):
    """A full-HD picture of a few hundred kilobytes, as the decoder sends them."""
    path = str(tmp_path_factory.mktemp("media") / "big.jpg")
    subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=1920x1080",
                    "-frames:v", "1", "-q:v", "2", "-y", path], check=True)
    return path


def start_pictures(app, jpeg):
    """A decoder double that sends `jpeg` 25 times a second, each tagged with its number."""
    install_double(app, "ffmpeg", {"pictures": 1000000, "interval": 0.04, "jpeg": jpeg})
    assert app.action({"action": "start", "mode": "demo"}).status == 200
    app.wait_state(lambda s: s["live"], what="live")


def settled(app):
    """(threads, open descriptors) once they hold still for a moment."""
    def reading():
        first = (app.thread_count(), app.open_fds())
        time.sleep(0.3)
        return first == (app.thread_count(), app.open_fds()) and first
    return wait_until(reading, timeout=30, what="a settled program")


def back_to(app, baseline):
    # (At most: a task that was still at work when the baseline was read, such as the update
    # check on a slow machine, may have ended meanwhile.)
    threads, descriptors = baseline
    wait_until(lambda: app.thread_count() <= threads and app.open_fds() <= descriptors, timeout=60,
               what="threads and descriptors back to %r" % (baseline,))


def connect(app, path="/stream", host=None, receive_buffer=None):
    client = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if receive_buffer:
        client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    client.settimeout(30)
    client.connect(("127.0.0.1", app.port))
    client.sendall(b"GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (path.encode(), (host or "127.0.0.1:%d" % app.port).encode()))
    return client


def read_head(client):
    head = b""
    while b"\r\n\r\n" not in head:
        data = client.recv(4096)
        assert data, "closed before the head"
        head += data
    return head


def exchange(app, data, timeout=30):
    """Sends `data` on a new connection, ends the sending side and returns all that comes back
    until the server closes (b"" when it closed without a word or reset the connection)."""
    client = socket.create_connection(("127.0.0.1", app.port), timeout=timeout)
    received = b""
    try:
        try:
            client.sendall(data)
            client.shutdown(socket.SHUT_WR)
        except OSError:
            pass  # the server may close as soon as it has seen enough
        while True:
            chunk = client.recv(65536)
            if not chunk:
                break
            received += chunk
    except ConnectionResetError:
        pass
    finally:
        client.close()
    return received


class StreamReader(threading.Thread):
    """Reads /stream until closed, counting parts and noting the newest picture's number."""

    def __init__(self, app):
        super().__init__(daemon=True)
        self.socket = connect(app)
        self.parts = 0
        self.newest = -1
        self.failure = None

    def run(self):
        raw = b""
        body = b""
        try:
            raw = read_head(self.socket).split(b"\r\n\r\n", 1)[1]
            while True:
                # Undo the chunked encoding, then cut parts.
                while True:
                    line_end = raw.find(b"\r\n")
                    if line_end < 0:
                        break
                    size = int(raw[:line_end], 16)
                    if len(raw) < line_end + 4 + size:
                        break
                    body += raw[line_end + 2:line_end + 2 + size]
                    raw = raw[line_end + 4 + size:]
                while True:
                    match = PART_HEAD.match(body)
                    if not match:
                        assert len(body) < 200, "bad part framing: %r" % body[:80]
                        break
                    end = match.end() + int(match.group(1))
                    if len(body) < end + 2:
                        break
                    picture = body[match.end():end]
                    length = struct.unpack(">H", picture[4:6])[0]
                    self.newest = int(picture[9:4 + length])  # the double's "pic<number>"
                    self.parts += 1
                    body = body[end + 2:]
                data = self.socket.recv(1 << 20)
                if not data:
                    return
                raw += data
        except OSError:
            pass  # closed by the test
        except Exception as error:  # noqa: BLE001 - reported by the test
            self.failure = error

    def close(self):
        try:
            self.socket.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.socket.close()
        self.join(timeout=30)
        assert self.failure is None, self.failure


def send_queue(app, client):
    """Bytes that the program has queued for `client` but the client has not taken yet."""
    here = client.getsockname()[1]
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            local, remote = fields[1], fields[2]
            if int(local.split(":")[1], 16) == app.port and int(remote.split(":")[1], 16) == here:
                return int(fields[4].split(":")[0], 16)
    return 0


def held_by_program(app, client):
    """Whether the program still holds its end of `client`'s connection. (An end it has closed
    may stay in the kernel a while, sending what was queued, but no process holds it.)"""
    here = client.getsockname()[1]
    held = set()
    for fd in os.listdir("/proc/%d/fd" % app.process.pid):
        try:
            held.add(os.readlink("/proc/%d/fd/%s" % (app.process.pid, fd)))
        except OSError:
            pass  # closed meanwhile
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            local, remote = fields[1], fields[2]
            if int(local.split(":")[1], 16) == app.port and int(remote.split(":")[1], 16) == here:
                return "socket:[%s]" % fields[9] in held
    return False


class SlowReader(threading.Thread):
    """Reads /stream 4 KiB every half second: a picture of a few hundred kilobytes takes it far
    longer than the send limit, but it never stops taking."""

    def __init__(self, app):
        super().__init__(daemon=True)
        self.socket = connect(app, receive_buffer=4096)
        read_head(self.socket)
        self.received = 0
        self.ended = False
        self.stopping = threading.Event()

    def run(self):
        while not self.stopping.wait(0.5):
            try:
                data = self.socket.recv(4096)
            except OSError:
                data = b""
            if not data:
                self.ended = True
                return
            self.received += len(data)

    def close(self):
        self.stopping.set()
        self.join(timeout=30)
        self.socket.close()


# --- many stream clients --------------------------------------------------------------------

def churn(app, connections, window=64):
    """`connections` /stream clients in all, `window` at a time; each leaves another way."""
    open_clients = []
    for number in range(connections):
        client = connect(app)
        read_head(client)
        open_clients.append(client)
        if len(open_clients) == window or number == connections - 1:
            for index, leaving in enumerate(open_clients):
                how = (number + index) % 3
                if how == 0:  # reset, without a goodbye
                    leaving.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                elif how == 1:
                    leaving.shutdown(socket.SHUT_RDWR)
                leaving.close()
            open_clients = []


def test_stream_clients_coming_and_going_leave_nothing_behind(app, sample_jpeg):
    # Without pictures only the wait for the client notices that it left; with pictures the
    # next write does too. 500 clients each way, 64 at a time.
    idle = settled(app)
    churn(app, 500)
    back_to(app, idle)

    start_pictures(app, sample_jpeg)
    live = settled(app)
    churn(app, 500)
    back_to(app, live)
    assert app.state()["live"]


def test_a_stream_client_that_never_reads_holds_up_no_one(app, big_jpeg):
    start_pictures(app, big_jpeg)
    readers = [StreamReader(app) for _ in range(3)]
    for reader in readers:
        reader.start()
    try:
        before = settled(app)
        stuck = connect(app, receive_buffer=4096)
        read_head(stuck)
        # Its connection fills up: the program's thread for it waits in a write.
        wait_until(lambda: send_queue(app, stuck) > 100000, timeout=60, what="a full connection")
        stuck_since = time.monotonic()
        wait_until(lambda: app.thread_count() == before[0] + 1, timeout=30, what="its thread")

        # Meanwhile every other client gets the pictures as they come, without falling behind.
        seq = app.state()["seq"]
        counts = [reader.parts for reader in readers]
        state = app.wait_state(lambda s: s["seq"] >= seq + 75, timeout=60, what="three seconds of pictures")
        published = state["seq"] - seq
        for reader, count in zip(readers, counts):
            assert reader.parts - count >= 0.6 * published, (reader.parts - count, published)
            # Pictures are numbered from 0 in this run, whose seq began at 0.
            assert reader.newest >= state["seq"] - 1 - 25, (reader.newest, state["seq"])
        # Still stuck all along, unless the send limit has closed it meanwhile (a slow machine).
        if time.monotonic() - stuck_since < SEND_LIMIT:
            assert send_queue(app, stuck) > 100000

        # Once it leaves, its thread ends.
        stuck.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        stuck.close()
        back_to(app, before)
    finally:
        for reader in readers:
            reader.close()


def test_stream_clients_that_take_nothing_are_closed_at_the_send_limit_and_no_one_else(app, big_jpeg):
    start_pictures(app, big_jpeg)
    reader = StreamReader(app)
    reader.start()
    slow = SlowReader(app)
    slow.start()
    stuck = []
    try:
        wait_until(lambda: send_queue(app, slow.socket) > 100000, timeout=60, what="the slow reader behind")
        slow_since = time.monotonic()
        before = settled(app)
        stuck = [connect(app, receive_buffer=4096) for _ in range(20)]
        for client in stuck:
            read_head(client)
        wait_until(lambda: all(send_queue(app, client) > 100000 for client in stuck), timeout=60,
                   what="the connections that take nothing full")
        # From here the program's writes to them make no progress: the send limit closes them
        # (plus a margin for a busy machine), and their threads end.
        wait_until(lambda: not any(held_by_program(app, client) for client in stuck), timeout=SEND_LIMIT + 20,
                   what="the connections that take nothing closed")
        back_to(app, before)

        # The slow reader, whose every write has waited on it for far longer than the limit, is
        # still served, and so is the fast one.
        time.sleep(max(0.0, slow_since + SEND_LIMIT + 5 - time.monotonic()))
        received, parts = slow.received, reader.parts
        wait_until(lambda: slow.received > received and reader.parts > parts + 10, timeout=30,
                   what="both readers still getting bytes")
        assert held_by_program(app, slow.socket) and not slow.ended
        assert held_by_program(app, reader.socket)
    finally:
        for client in stuck:
            client.close()
        slow.close()
        reader.close()


def test_state_polled_at_2000_a_second_beside_8_streams(app, sample_jpeg):
    start_pictures(app, sample_jpeg)
    before = settled(app)
    readers = [StreamReader(app) for _ in range(8)]
    for reader in readers:
        reader.start()
    seq = app.state()["seq"]
    counts = [reader.parts for reader in readers]

    pollers, rate, batch = 4, 2000, 10
    total = int(rate * LOAD_SECONDS) // pollers // batch * batch
    request = b"GET /state HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % app.port
    failures = []
    answered = [0] * pollers

    def poll(number):
        # Keep-alive connections, ten requests in flight at a time, paced to rate / pollers.
        client = socket.create_connection(("127.0.0.1", app.port), timeout=30)
        began = time.monotonic()
        buffer = b""
        try:
            for sent in range(0, total, batch):
                pause = began + sent * pollers / rate - time.monotonic()
                if pause > 0:
                    time.sleep(pause)
                client.sendall(request * batch)
                for _ in range(batch):
                    while b"\r\n\r\n" not in buffer:
                        data = client.recv(65536)
                        assert data, "connection closed"
                        buffer += data
                    head, buffer = buffer.split(b"\r\n\r\n", 1)
                    length = int(re.search(rb"Content-Length: (\d+)", head).group(1))
                    while len(buffer) < length:
                        data = client.recv(65536)
                        assert data, "connection closed"
                        buffer += data
                    body, buffer = buffer[:length], buffer[length:]
                    assert head.startswith(b"HTTP/1.1 200 OK\r\n"), head
                    assert set(json.loads(body)) == STATE_KEYS
                    answered[number] += 1
        except Exception as error:  # noqa: BLE001 - reported below
            failures.append(error)
        finally:
            client.close()

    began = time.monotonic()
    threads = [threading.Thread(target=poll, args=(number,)) for number in range(pollers)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=LOAD_SECONDS * 10 + 60)
    elapsed = time.monotonic() - began
    print("%d state requests in %.1f s (%.0f a second)" % (sum(answered), elapsed, sum(answered) / elapsed))
    assert not failures, failures[:3]
    assert answered == [total] * pollers

    # The streams went on all the while.
    published = app.state()["seq"] - seq
    for reader, count in zip(readers, counts):
        assert reader.parts - count >= 0.3 * published, (reader.parts - count, published)
    for reader in readers:
        reader.close()
    back_to(app, before)


# --- hostile input --------------------------------------------------------------------------

def malformed_requests(port, count, seed=9):
    """`count` requests that no server may take as valid, by kind: (kind, bytes)."""
    host = b"Host: 127.0.0.1:%d\r\n" % port
    valid = b"POST /action HTTP/1.1\r\n" + host + b"Origin: http://127.0.0.1:%d\r\nContent-Length: 17\r\n\r\n" \
        b'{"action":"stop"}' % port
    chunked = b"POST /action HTTP/1.1\r\n" + host + b"Transfer-Encoding: chunked\r\n\r\n"
    bad_chunks = [b"zz\r\n", b"5\r\nabc\r\n0\r\n\r\n", b"ffffffffffffffffffff\r\n", b"-1\r\n",
                  b"5;ext\r\nabc", b"3\r\nabcXY0\r\n\r\n", b"3\r\nabc\r\n", b"\r\n\r\n", b"0x3\r\nabc\r\n0\r\n\r\n"]
    bad_heads = [b"GE T / HTTP/1.1\r\n" + host + b"\r\n", b"GET / HTTP/9.9\r\n" + host + b"\r\n",
                 b"GET / FOO/1.1\r\n" + host + b"\r\n", b"GET /\x00 HTTP/1.1\r\n" + host + b"\r\n",
                 b"GET / HTTP/1.1\r\n" + host + b"No colon\r\n\r\n", b"GET / HTTP/1.1\r\n" + host + b"X : y\r\n\r\n",
                 b"GET / HTTP/1.1\r\n" + host + b"X: a\x00b\r\n\r\n", b"GET /%zz HTTP/1.1\r\n" + host + b"\r\n",
                 b"GET http://evil.example/state HTTP/1.1\r\n" + host + b"\r\n",
                 b"POST /action HTTP/1.1\r\n" + host + b"Content-Length: abc\r\n\r\n",
                 b"POST /action HTTP/1.1\r\n" + host + b"Content-Length: 1\r\nContent-Length: 2\r\n\r\nab",
                 b"POST /action HTTP/1.1\r\n" + host + b"Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
                 b"GET / HTTP/1.1\n" + host.replace(b"\r\n", b"\n") + b"\n"]
    rng = random.Random(seed)
    for number in range(count):
        kind = number % 8
        if kind == 0:
            yield "random bytes", bytes(rng.getrandbits(8) for _ in range(rng.randint(1, 600)))
        elif kind == 1:
            yield "cut short", valid[:rng.randint(1, len(valid) - 1)]
        elif kind == 2:
            yield "bad chunked body", chunked + rng.choice(bad_chunks)
        elif kind == 3:
            yield "bad request line or header", rng.choice(bad_heads)
        elif kind == 4:
            yield "huge header line", b"GET /state HTTP/1.1\r\n" + host + b"X-Big: " + b"a" * 70000 + b"\r\n\r\n"
        elif kind == 5:
            # Announced beyond the cap; the body never comes.
            yield "body over the cap", b"POST /action HTTP/1.1\r\n" + host + b"Content-Length: %d\r\n\r\n" % (
                (1 << 20) + 1 + rng.randint(0, 1 << 30))
        elif kind == 6:
            garbage = bytes(rng.choice(b"GETPOST /:\r\n\tHost%0a") for _ in range(rng.randint(1, 300)))
            yield "random request text", garbage + b"\r\n\r\n"
        elif number % 400 == 7:
            # A chunked body that really runs past the cap (rare: it is a megabyte each).
            yield "chunked body over the cap", chunked + (b"10000\r\n" + b"x" * 0x10000 + b"\r\n") * 17
        else:
            yield "cut short", bad_heads[number % len(bad_heads)][:rng.randint(1, 20)]


ANSWERS = {  # kind: the statuses it may get (None: closed without an answer)
    "random bytes": {400, 431, None},
    "random request text": {400, None},
    "cut short": {400, None},
    "bad chunked body": {400, None},
    "bad request line or header": {400},
    "huge header line": {431, None},
    "body over the cap": {413},
    "chunked body over the cap": {413, None},
}


def test_ten_thousand_malformed_requests_get_errors_and_everyone_else_is_served(app, sample_jpeg):
    start_pictures(app, sample_jpeg)
    before = settled(app)
    reader = StreamReader(app)
    reader.start()
    requests = list(malformed_requests(app.port, 10000))
    seen = {kind: set() for kind in ANSWERS}
    wrong = []
    state_failures = []
    done = threading.Event()

    def hostile(share):
        for kind, data in share:
            reply = exchange(app, data)
            status = int(reply[9:12]) if reply.startswith(b"HTTP/1.1 ") else None
            seen[kind].add(status)
            if status not in ANSWERS[kind] or (reply and not reply.startswith(b"HTTP/1.1 ")):
                wrong.append((kind, data[:80], reply[:80]))

    def bystander():
        while not done.is_set():
            try:
                response = app.get("/state")
                if response.status != 200:
                    state_failures.append(response.status)
            except OSError as error:
                state_failures.append(error)
            time.sleep(0.05)

    seq = app.state()["seq"]
    parts = reader.parts
    watcher = threading.Thread(target=bystander)
    watcher.start()
    workers = [threading.Thread(target=hostile, args=(requests[n::4],)) for n in range(4)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join(timeout=600)
    done.set()
    watcher.join(timeout=60)

    assert not wrong, wrong[:5]
    for kind, statuses in seen.items():
        # Each kind got its proper answer at least once, not only a closed connection.
        assert statuses - {None}, kind
    assert not state_failures, state_failures[:5]
    assert reader.parts - parts >= 0.3 * (app.state()["seq"] - seq)
    reader.close()
    assert app.state()["live"]
    back_to(app, before)


# --- security -------------------------------------------------------------------------------

def test_every_route_is_gated(app):
    """The gate on the wire, route by route (which names and origins count as ours is the unit
    tables' business): a foreign Host is refused on every route and method before any handler
    runs, not even an "exit" with the right Origin gets through; "/action" refuses a foreign
    Origin and does nothing; a refused "/stream" sends no picture."""
    port = app.port
    exit_body = '{"action":"exit"}'
    for host in [None, "evil.example:%d" % port, "127.0.0.1:%d" % (port + 1)]:
        for path in ROUTES + ["/nope", "//state", "/state/"]:
            for method, body, origin in [("GET", None, None), ("POST", exit_body, app.url)]:
                response = app.request(method, path, body=body, headers={"Host": host, "Origin": origin})
                assert (response.status, response.body) == (403, b"Forbidden\n"), (host, path, method)
                assert response.header("Content-Type") == "text/plain; charset=utf-8"
    for host in ["127.0.0.1:%d" % port, "localhost:%d" % port, "LocalHost:%d" % port]:
        assert app.get("/state", headers={"Host": host}).status == 200, host

    for origin in [None, "null", "http://localhost:%d" % port]:
        response = app.request("POST", "/action", body=exit_body, headers={"Origin": origin})
        assert (response.status, response.body) == (403, b"Forbidden\n"), origin
    assert app.process.poll() is None and app.state()["status"] == "Siap"

    client = connect(app, host="evil.example:%d" % port)
    assert read_head(client).startswith(b"HTTP/1.1 403 ")
    client.close()


@pytest.mark.parametrize("planted, path", [
    ("working folder", "/nonexistent"),
    ("working folder", ""),
    ("working folder", "."),
    ("relative PATH entry", "bin"),
    ("relative PATH entry", "/nonexistent:./bin"),
])
def test_a_planted_ffmpeg_is_never_run(tmp_path, monkeypatch, planted, path):
    # An "ffmpeg" that only the working folder or a relative PATH entry offers is not a tool:
    # the program reports FFmpeg missing and never starts it.
    work = tmp_path / "work"
    folder = work if planted == "working folder" else work / "bin"
    folder.mkdir(parents=True)
    marker = tmp_path / "ran"
    program = folder / "ffmpeg"
    program.write_text("#!/bin/sh\ntouch %s\nsleep 60\n" % marker)
    program.chmod(0o755)
    monkeypatch.setattr(kelvra, "BIN", os.path.abspath(kelvra.BIN))
    monkeypatch.chdir(work)
    with Kelvra(path=path) as app:
        assert app.state()["ffmpeg"] is False
        for action in [{"action": "start", "mode": "demo"}, {"action": "devices"}]:
            response = app.action(action)
            assert response.status == 400 and response.body.startswith(b"FFmpeg belum tersedia"), action
        time.sleep(0.5)
    assert not marker.exists()
