"""The update check against a stand-in update service on loopback.

Each case runs its own Kelvra, pointed at the stand-in through KELVRA_UPDATE_URL, and reads the
outcome from /state once the check has ended. All of them start together, so the slow-service
case (eight seconds until the check gives up) overlaps the others instead of adding to them.

"The check has ended" is read from the program's thread count: the check is the only thread
of an idle Kelvra besides the main one, so once the count is back to an idle program's, the
check has stored whatever it was going to store.
"""

import http.server
import json
import os
import re
import socket
import threading
import urllib.parse

import pytest

from kelvra import Kelvra, wait_until

# The running version, from the build's own project() line: the cases stay right when it moves on.
with open(os.path.join(os.path.dirname(__file__), "..", "..", "CMakeLists.txt")) as cmake_lists:
    VERSION = re.search(r"project\(kelvra VERSION ([0-9.]+)", cmake_lists.read()).group(1)


def bumped(version, step):
    parts = version.split(".")
    parts[-1] = str(int(parts[-1]) + step)
    return ".".join(parts)


NEXT, EARLIER = bumped(VERSION, 1), bumped(VERSION, -1) if not VERSION.endswith(".0") else "0.1"

SERVICE_PATH = "/tavlo/api_mobile.php?action=kelvra/version"
DOWNLOAD = "https://example.test/unduh/Kelvra-%s.zip" % NEXT
# Markup, a quote, a line separator and a non-ASCII letter: stored and reported as received.
NOTES = 'Perbaikan: <b>stabil</b> & "cepat"\n\u00dc\u2028selesai'
SLOW_SECONDS = 9


def body(**fields):
    return json.dumps(fields)


NEWER = body(ok=True, version=NEXT, download_url=DOWNLOAD, changelog=NOTES)


class Reply:
    """What the stand-in service answers for one case."""

    def __init__(self, text, status=200, declared_length=None, delay=0, redirects=0):
        self.data = text.encode()
        self.status = status
        # A Content-Length larger than what is sent, then the connection closes.
        self.declared_length = declared_length
        self.delay = delay
        self.redirects = redirects


class Notice:
    def __init__(self, version, url="", notes=""):
        self.version, self.url, self.notes = version, url, notes


CASES = [
    # First, so that its wait overlaps all the others.
    ("slow-service", Reply(NEWER, delay=SLOW_SECONDS), None),
    ("newer-version", Reply(NEWER), Notice(NEXT, DOWNLOAD, NOTES)),
    ("same-version", Reply(body(ok=True, version=VERSION, download_url=DOWNLOAD)), None),
    ("older-version", Reply(body(ok=True, version=EARLIER)), Notice(EARLIER)),
    ("longer-form", Reply(body(ok=True, version=VERSION + ".0")), Notice(VERSION + ".0")),
    ("leading-blank", Reply(body(ok=True, version=" " + VERSION)), Notice(" " + VERSION)),
    ("ok-false", Reply(body(ok=False, version=NEXT, download_url=DOWNLOAD)), None),
    ("ok-as-string", Reply('{"ok":"true","version":"%s","download_url":"x"}' % NEXT), None),
    ("status-404", Reply(NEWER, status=404), Notice(NEXT, DOWNLOAD, NOTES)),
    ("status-500", Reply(NEWER, status=500), Notice(NEXT, DOWNLOAD, NOTES)),
    ("capitalised-keys",
     Reply('{"OK":true,"Version":"%s","Download_URL":"%s","ChangeLog":"n"}' % (NEXT, DOWNLOAD)),
     Notice(NEXT, DOWNLOAD, "n")),
    ("no-download-address", Reply(body(ok=True, version=NEXT, changelog="n")),
     Notice(NEXT, "", "n")),
    ("trailing-garbage", Reply(NEWER + "<html>502</html>{"), Notice(NEXT, DOWNLOAD, NOTES)),
    # Only the front of a body beyond the client's cap is read; the first value is there.
    ("huge-body", Reply(NEWER + " " * (3 << 20)), Notice(NEXT, DOWNLOAD, NOTES)),
    ("json-cut-short", Reply(NEWER[:-1]), None),
    ("body-cut-short", Reply(NEWER[:20], declared_length=len(NEWER)), None),
    ("3-redirects", Reply(NEWER, redirects=3), Notice(NEXT, DOWNLOAD, NOTES)),
    ("10-redirects", Reply(NEWER, redirects=10), Notice(NEXT, DOWNLOAD, NOTES)),
    ("11-redirects", Reply(NEWER, redirects=11), None),
    ("no-service", None, None),
]


class UpdateService(http.server.ThreadingHTTPServer):
    """Answers each case by the "case" query parameter; redirects count down "hop"."""

    daemon_threads = True

    def __init__(self, replies):
        super().__init__(("127.0.0.1", 0), ServiceHandler)
        self.replies = replies
        self.lock = threading.Lock()
        self.requests = {}  # case -> [(method, path)]
        self.waiting = set()  # cases whose answer is being held back
        self.hold = threading.Event()  # the "hold" case answers once this is set
        self.arrived = threading.Event()  # the "hold" case's request came in
        self.closing = threading.Event()  # cuts every delay short at the end

    def url(self, case):
        return "http://127.0.0.1:%d%s&case=%s" % (self.server_address[1], SERVICE_PATH, case)


class ServiceHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        service = self.server
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
        case = query.get("case", [""])[0]
        with service.lock:
            service.requests.setdefault(case, []).append((self.command, self.path))
        if case == "hold":
            service.arrived.set()
            service.hold.wait(60)
            return self.answer(404, b"", None)
        reply = service.replies[case]
        hop = int(query.get("hop", [reply.redirects])[0])
        if hop > 0:
            self.send_response(302)
            self.send_header("Location", "%s&case=%s&hop=%d" % (SERVICE_PATH, case, hop - 1))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if reply.delay:
            with service.lock:
                service.waiting.add(case)
            service.closing.wait(reply.delay)
            with service.lock:
                service.waiting.discard(case)
        self.answer(reply.status, reply.data, reply.declared_length)

    def answer(self, status, data, declared_length):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(declared_length or len(data)))
        self.end_headers()
        try:
            self.wfile.write(data)
        except OSError:
            pass  # the client gave up, as the slow case expects
        if declared_length:
            self.close_connection = True


@pytest.fixture(scope="module")
def service():
    server = UpdateService({name: reply for name, reply, _ in CASES if reply})
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield server
    server.closing.set()
    server.hold.set()
    server.shutdown()
    server.server_close()


def refused_url():
    """An address on loopback where nothing listens."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    return "http://127.0.0.1:%d%s" % (port, SERVICE_PATH)


@pytest.fixture(scope="module")
def idle_threads(service):
    """The thread count of a Kelvra whose update check has ended."""
    with Kelvra(update_url=service.url("hold")) as program:
        assert service.arrived.wait(30), "the update check never reached the service"
        # The check is waiting for its answer: main thread plus the check.
        during = program.thread_count()
        service.hold.set()
        idle = during - 1
        wait_until(lambda: program.thread_count() <= idle, timeout=60, what="the check to end")
        return idle


@pytest.fixture(scope="module")
def programs(service, idle_threads):
    running = {}
    try:
        for name, reply, _ in CASES:
            url = service.url(name) if reply else refused_url()
            running[name] = Kelvra(update_url=url).start()
        yield running
    finally:
        for program in running.values():
            program.close()


def notice_of(state):
    return (state["updateAvailable"], state["latestVersion"], state["updateUrl"],
            state["updateNotes"])


@pytest.mark.parametrize("name,reply,expected", CASES, ids=[case[0] for case in CASES])
def test_update_notice(service, idle_threads, programs, name, reply, expected):
    program = programs[name]
    polls = []  # (answered state, service still holding the answer back)

    def check_ended():
        if reply and reply.delay:
            # The rest of the program keeps answering while the check waits.
            state = program.state()
            with service.lock:
                polls.append((state, name in service.waiting))
        return program.thread_count() <= idle_threads

    wait_until(check_ended, timeout=60, what="the update check to end")
    if reply:
        assert service.requests.get(name), "the service was never asked"
        for method, path in service.requests[name]:
            assert method == "GET"
            assert path.startswith(SERVICE_PATH + "&case=" + name)
    if reply and reply.delay:
        assert any(waiting for _, waiting in polls), "no state answer while the check waited"
        assert all(notice_of(state) == (False, "", "", "") for state, _ in polls)

    state = program.state()
    if expected is None:
        assert notice_of(state) == (False, "", "", "")
    else:
        assert notice_of(state) == (True, expected.version, expected.url, expected.notes)
    assert state["version"] == VERSION
    assert state["status"] == "Siap"
    assert state["log"] == ""
