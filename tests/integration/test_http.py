"""The control, state, frame and stream endpoints, byte for byte, against the real program."""

import json
import os
import re
import socket
import subprocess
import threading
import time


from kelvra import Kelvra, install_double, recorded_argv, set_plan, wait_until

STATE_KEYS = ["bridge", "ffmpeg", "ips", "latestVersion", "live", "log", "mode", "obsUrl", "recFile",
              "recording", "running", "seq", "status", "updateAvailable", "updateNotes", "updateUrl",
              "version"]


def start(app, mode="demo", source=""):
    return app.action({"action": "start", "mode": mode, "source": source})


# --- /action --------------------------------------------------------------------------------

def test_gatekeeping(app):
    other = "http://127.0.0.1:%d" % (app.port + 1)
    cases = [
        # method, origin, body, status, text
        ("HEAD", True, None, 403, ""),
        ("POST", other, '{"action":"stop"}', 403, "Forbidden"),
        ("POST", True, "", 400, "Invalid request"),
        ("POST", True, "[]", 400, "Invalid request"),
        ("POST", True, '"stop"', 400, "Invalid request"),
        ("POST", True, '{"action":1}', 400, "Invalid request"),
        ("POST", True, '{"action":"start","mode":true}', 400, "Invalid request"),
        ("POST", True, '{"action":"stop","source":{}}', 400, "Invalid request"),
        ("POST", True, '{"action":"st', 400, "Invalid request"),
        ("POST", True, "null", 400, "Unknown action"),
        ("POST", True, "{}", 400, "Unknown action"),
        ("POST", True, '{"action":"STOP"}', 400, "Unknown action"),
        ("POST", True, '{"action":"nope"}', 400, "Unknown action"),
        ("POST", True, '{"action":""}', 400, "Unknown action"),
        ("POST", True, '{"Action":"stop"}', 200, None),
        ("POST", True, '{"ACTION":"stop","other":[1,{"a":null}]}', 200, None),
        ("POST", True, '{"action":"stop"} trailing bytes', 200, None),
        ("POST", True, '  {"action":"stop"}{', 200, None),
    ]
    for method, origin, body, status, text in cases:
        headers = {}
        if origin is True:
            headers["Origin"] = app.url
        elif origin:
            headers["Origin"] = origin
        response = app.request(method, "/action", body=body, headers=headers)
        label = (method, origin, body)
        assert response.status == status, label
        if status == 200:
            assert response.body == b"OK", label
            assert response.header("Content-Type") == "text/plain; charset=utf-8"
        else:
            assert response.body == (text + "\n").encode() if method != "HEAD" else True, label
            assert response.header("Content-Type") == "text/plain; charset=utf-8", label
            assert response.header("X-Content-Type-Options") == "nosniff", label
        assert response.header("Connection") is None, label


def test_a_value_not_ending_within_8192_bytes_closes_the_connection(app):
    body = '{"action":"stop","pad":"' + "x" * 9000 + '"}'
    response = app.action(body)
    assert response.status == 400 and response.body == b"Invalid request\n"
    assert response.header("Connection") == "close"
    # The same request, shorter, is fine.
    assert app.action('{"action":"stop","pad":"' + "x" * 8000 + '"}').body == b"OK"


def test_json_replies(app):
    assert app.action({"action": "rec_stop"}).body == b'{"file":""}\n'
    response = app.action({"action": "devices"})
    assert response.status == 200 and response.body.endswith(b"\n")
    assert response.header("Content-Type") == "text/plain; charset=utf-8"
    assert isinstance(response.json()["devices"], str)
    refused = app.action({"action": "rec_start"})
    assert (refused.status, refused.body) == (400, b"mulai live video terlebih dahulu sebelum merekam\n")


def test_devices_passes_the_listing_on_unchanged(app):
    listing = 'Perangkat "Kamera Ü" <video>\n\tdummy & co\n'
    install_double(app, "ffmpeg", {"stdout": listing, "stderr": "error text\n", "exit": 1})
    response = app.action({"action": "devices"})
    assert response.status == 200
    # Both streams share one pipe, so the text keeps the order it was written in.
    assert response.json() == {"devices": "error text\n" + listing}
    assert b"\\u003cvideo\\u003e" in response.body and b'\\"Kamera' in response.body
    with Kelvra(ffmpeg=False) as bare:
        refused = bare.action({"action": "devices"})
        assert (refused.status, refused.body) == (400, b"FFmpeg belum tersedia\n")


def test_a_device_listing_that_hangs_ends_after_15_s_and_is_shared(app):
    # Three requests while one listing hangs: one FFmpeg, ended at the limit, and all three get
    # what it printed so far.
    install_double(app, "ffmpeg", {"stdout": "Kamera A\n", "forever": True})
    replies = []

    def ask():
        replies.append(app.action({"action": "devices"}, timeout=60))

    askers = [threading.Thread(target=ask) for _ in range(3)]
    began = time.monotonic()
    for asker in askers:
        asker.start()
        time.sleep(0.3)
    for asker in askers:
        asker.join()
    assert 14 <= time.monotonic() - began < 40
    assert [(r.status, r.json()) for r in replies] == [(200, {"devices": "Kamera A\n"})] * 3
    assert len(recorded_argv(app, "ffmpeg")) == 1
    assert subprocess.run(["pgrep", "-f", os.path.join(app.root, "tools")]).returncode == 1


def test_exit_answers_then_ends_with_status_0():
    with Kelvra() as app:
        assert start(app, "demo").status == 200
        response = app.action({"action": "exit"})
        assert (response.status, response.body) == (200, b"OK")
        app.process.wait(timeout=30)
        assert app.process.returncode == 0


def test_start_after_exit_is_refused():
    with Kelvra() as app:
        # Hold the process still between the two requests' arrival so that the refusal is
        # answered before the delayed exit fires.
        connection = socket.create_connection(("127.0.0.1", app.port))
        assert app.action({"action": "exit"}).body == b"OK"
        body = json.dumps({"action": "start", "mode": "demo"}).encode()
        connection.sendall(b"POST /action HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nOrigin: %s\r\n"
                           b"Content-Length: %d\r\n\r\n%s" % (app.port, app.url.encode(), len(body), body))
        reply = connection.recv(4096)
        connection.close()
        if reply:  # answered before the process ended
            assert reply.startswith(b"HTTP/1.1 400 ") and reply.endswith(b"\r\n\r\naplikasi ditutup\n")
        app.process.wait(timeout=30)
        assert app.process.returncode == 0


# --- /state ---------------------------------------------------------------------------------

def keys_in_order(body):
    return re.findall(rb'"([A-Za-z]+)":', body.split(b'"log":')[0]) + \
        re.findall(rb',"([A-Za-z]+)":', b'"log":' + body.split(b'"log":')[1])


def test_state_record_in_every_state(app, sample_jpeg):
    install_double(app, "ffmpeg", {"pictures": 3, "jpeg": sample_jpeg, "forever": True})

    def record():
        response = app.get("/state")
        assert response.status == 200
        assert response.header("Content-Type") == "text/plain; charset=utf-8"
        assert response.header("Cache-Control") is None
        assert response.body.endswith(b"}\n") and b" " not in response.body.split(b'"log"')[0]
        parsed = response.json()
        assert list(parsed) == STATE_KEYS
        assert parsed["version"] == "1.2" and parsed["obsUrl"] == app.url + "/obs"
        assert isinstance(parsed["ips"], list)
        return parsed

    idle = record()
    assert (idle["running"], idle["live"], idle["status"], idle["mode"], idle["recFile"], idle["seq"]) == \
        (False, False, "Siap", "", "", 0)
    assert idle["ffmpeg"] is True and idle["bridge"] is False

    assert start(app).status == 200
    live = app.wait_state(lambda s: s["seq"] == 3, what="three pictures")
    live = record()
    assert (live["running"], live["live"], live["status"]) == (True, True, "Video diterima")
    # No more pictures: after four seconds the picture is stale, the stored text stays.
    stale = app.wait_state(lambda s: not s["live"], timeout=30, what="stale")
    stale = record()
    assert (stale["running"], stale["status"], stale["seq"]) == (True, "Video terputus / menunggu", 3)

    assert app.action({"action": "stop"}).body == b"OK"
    stopped = record()
    assert (stopped["running"], stopped["live"], stopped["mode"], stopped["status"], stopped["seq"]) == \
        (False, False, "", "Berhenti", 3)

    set_plan(app, "ffmpeg", {"forever": True})
    assert start(app).status == 200
    waiting = record()
    assert (waiting["running"], waiting["live"], waiting["status"]) == (True, False, "Menunggu video")

    set_plan(app, "ffmpeg", {"pictures": 1, "jpeg": sample_jpeg, "exit": 2})
    assert start(app).status == 200
    ended = app.wait_state(lambda s: not s["running"], what="decoder end")
    ended = record()
    assert (ended["live"], ended["mode"], ended["status"], ended["seq"]) == \
        (False, "demo", "Decoder berhenti: exit status 2", 4)


def test_state_escapes_the_log(app):
    # A decoder's text reaches the log line by line (a line repeated while the source keeps
    # failing is said once).
    install_double(app, "ffmpeg", {"stderr": '<b>"q" & \u2028 \\ \x01\udcff end\n', "forever": True})
    assert start(app).status == 200
    app.wait_state(lambda s: s["log"].endswith("end\n"), what="log")
    body = app.get("/state").body
    assert b'"log":"\\u003cb\\u003e\\"q\\" \\u0026 \\u2028 \\\\ \\u0001\\ufffd end\\n"' in body
    assert app.state()["log"] == '<b>"q" & \u2028 \\ \x01\ufffd end\n'



def test_state_answers_any_method_and_query(app):
    for method, path in [("POST", "/state"), ("PUT", "/state?x=1"), ("GET", "/state?t=5")]:
        response = app.request(method, path, body="ignored")
        assert response.status == 200 and list(response.json()) == STATE_KEYS


def test_a_tool_copied_in_is_found_at_the_next_poll():
    with Kelvra(ffmpeg=False) as app:
        assert app.state()["ffmpeg"] is False
        install_double(app, "ffmpeg")
        install_double(app, "dji-goggles-bridge-windows")
        state = app.state()
        assert state["ffmpeg"] is True and state["bridge"] is True


# --- /frame, /snapshot, /stream -------------------------------------------------------------

class StreamClient:
    """Reads /stream over a raw socket and undoes the chunked encoding."""

    def __init__(self, app):
        self.socket = socket.create_connection(("127.0.0.1", app.port), timeout=30)
        self.socket.sendall(b"GET /stream?t=1 HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % app.port)
        self.buffer = b""
        self.body = b""
        while b"\r\n\r\n" not in self.buffer:
            self._fill()
        self.head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)

    def _fill(self, timeout=30):
        self.socket.settimeout(timeout)
        data = self.socket.recv(65536)
        if not data:
            raise EOFError
        self.buffer += data

    def _dechunk(self):
        while True:
            line_end = self.buffer.find(b"\r\n")
            if line_end < 0:
                return
            size = int(self.buffer[:line_end], 16)
            if len(self.buffer) < line_end + 2 + size + 2:
                return
            self.body += self.buffer[line_end + 2:line_end + 2 + size]
            assert self.buffer[line_end + 2 + size:line_end + 4 + size] == b"\r\n"
            self.buffer = self.buffer[line_end + 4 + size:]

    def parts(self, count, timeout=30):
        """Waits for `count` complete parts in all; returns every complete part so far."""
        deadline = time.monotonic() + timeout
        while True:
            self._dechunk()
            found = parse_parts(self.body)
            if len(found) >= count:
                return found
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("only %d parts" % len(found))
            try:
                self._fill(left)
            except socket.timeout:
                pass

    def quiet_for(self, seconds):
        """True when nothing at all arrives for `seconds`."""
        try:
            self._fill(seconds)
            return False
        except socket.timeout:
            return True

    def close(self):
        self.socket.close()


def parse_parts(body):
    parts = []
    at = 0
    pattern = re.compile(rb"--frame\r\nContent-Type: image/jpeg\r\nContent-Length: (\d+)\r\n\r\n")
    while at < len(body):
        match = pattern.match(body, at)
        assert match, "bad part framing at %d: %r" % (at, body[at:at + 80])
        length = int(match.group(1))
        end = match.end() + length
        if len(body) < end + 2:
            break
        assert body[end:end + 2] == b"\r\n"
        parts.append(body[match.end():end])
        at = end + 2
    return parts


def test_frame_and_snapshot(app, sample_jpeg):
    for path in ["/frame", "/snapshot"]:
        missing = app.get(path)
        assert (missing.status, missing.body) == (404, b"404 page not found\n")
    install_double(app, "ffmpeg", {"pictures": 2, "jpeg": sample_jpeg, "tag": "F", "forever": True})
    assert start(app).status == 200
    app.wait_state(lambda s: s["seq"] == 2, what="pictures")
    frame = app.request("POST", "/frame?x=1")
    assert frame.status == 200
    assert frame.header("Content-Type") == "image/jpeg"
    assert frame.header("Cache-Control") == "no-store"
    assert b"F1" in frame.body[:12] and frame.body[-2:] == b"\xff\xd9"
    snapshot = app.get("/snapshot")
    assert snapshot.body == frame.body
    assert snapshot.header("Cache-Control") is None
    assert re.fullmatch(r'attachment; filename="Kelvra-\d{8}-\d{6}\.jpg"',
                        snapshot.header("Content-Disposition"))
    app.action({"action": "stop"})
    assert app.get("/frame").status == 404 and app.get("/snapshot").status == 404


def test_stream_framing_pause_and_resume(app, sample_jpeg):
    client = StreamClient(app)
    try:
        assert client.head.startswith(b"HTTP/1.1 200 OK\r\n")
        assert b"Content-Type: multipart/x-mixed-replace; boundary=frame\r\n" in client.head
        assert b"Cache-Control: no-store\r\n" in client.head
        assert client.quiet_for(0.5)  # no frame, no bytes
        install_double(app, "ffmpeg", {"pictures": 3, "interval": 0.2, "jpeg": sample_jpeg, "tag": "A",
                                       "forever": True})
        assert start(app).status == 200
        parts = client.parts(3)
        assert [p[6:8] for p in parts] == [b"A0", b"A1", b"A2"]
        with open(sample_jpeg, "rb") as f:
            original = f.read()
        assert parts[0] == original[:2] + b"\xff\xfe\x00\x04A0" + original[2:]
        assert client.quiet_for(0.5)  # each frame once: a still source sends nothing more

        app.action({"action": "stop"})
        assert client.quiet_for(0.5)
        set_plan(app, "ffmpeg", {"pictures": 2, "interval": 0.2, "jpeg": sample_jpeg, "tag": "B",
                                 "forever": True})
        assert start(app).status == 200
        parts = client.parts(5)
        assert [p[6:8] for p in parts[3:]] == [b"B0", b"B1"]
    finally:
        client.close()


def test_stream_sends_at_most_one_part_a_tick(app, sample_jpeg):
    install_double(app, "ffmpeg", {"pictures": 400, "interval": 0.005, "jpeg": sample_jpeg, "forever": True})
    client = StreamClient(app)
    try:
        assert start(app).status == 200
        app.wait_state(lambda s: s["seq"] >= 1, what="first picture")
        began = time.monotonic()
        first = len(client.parts(1))
        time.sleep(1.5)
        client.socket.setblocking(False)
        try:
            while True:
                data = client.socket.recv(1 << 20)
                if not data:
                    break
                client.buffer += data
        except BlockingIOError:
            pass
        elapsed = time.monotonic() - began
        client._dechunk()
        sent = len(parse_parts(client.body)) - first
        assert sent <= elapsed / 0.040 + 2, (sent, elapsed)
        seq = app.state()["seq"]
        assert sent < seq  # pictures were skipped, not queued
    finally:
        client.close()


def test_departed_stream_clients_leave_no_thread(app):
    # Idle, only the main thread and the one that takes the end signals run (once the update
    # check has given up).
    idle = wait_until(lambda: app.thread_count() == 2 and 2, timeout=30, what="an idle program")
    clients = [StreamClient(app) for _ in range(8)]
    assert app.thread_count() == idle + 8
    for client in clients:
        client.close()
    wait_until(lambda: app.thread_count() <= idle, timeout=30, what="threads to end")


def test_the_whole_road_with_real_ffmpeg(app, tmp_path):
    assert start(app, "demo").status == 200
    app.wait_state(lambda s: s["live"], what="live")
    # An independent MJPEG client: FFmpeg's multipart demuxer reading the stream.
    pattern = str(tmp_path / "part%02d.jpg")
    result = subprocess.run(["ffmpeg", "-v", "error", "-f", "mpjpeg", "-i", app.url + "/stream?t=1",
                             "-frames:v", "5", "-y", pattern], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    sizes = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=width,height", "-of", "csv=p=0",
                            str(tmp_path / "part05.jpg")], capture_output=True, text=True).stdout.strip()
    assert sizes == "1920,1080"
    frame = app.get("/frame")
    assert frame.body[:3] == b"\xff\xd8\xff"
    assert app.get("/snapshot").header("Content-Type") == "image/jpeg"
    name = app.action({"action": "rec_start"}).json()["file"]
    time.sleep(2)
    assert app.action({"action": "rec_stop"}).json() == {"file": name}
    assert app.action({"action": "stop"}).body == b"OK"
