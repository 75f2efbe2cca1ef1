"""Running out of threads and connections never ends the program: a connection beyond the
limit of busy ones, or one whose task cannot start, is answered 503 and closed; everything else
goes on, and a recording started before the flood is complete afterwards. Idle clients never
lock the server: each connection has time limits, and idle ones make room for a fresh request."""

import os
import resource
import select
import shutil
import signal
import socket
import tempfile
import threading
import time

import pytest

from kelvra import BIN, IDLE_LIMIT, REQUEST_LIMIT, Kelvra, wait_until
from test_faults import assert_complete, gone, recorders, recording_on, start

CONNECTION_LIMIT = 512
NOBODY = 65534
REFUSAL = (b"HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
           b"X-Content-Type-Options: nosniff\r\nContent-Length: 20\r\nConnection: close\r\n\r\n"
           b"Service Unavailable\n")
TIMED_OUT = (b"HTTP/1.1 408 Request Timeout\r\nContent-Type: text/plain; charset=utf-8\r\n"
             b"X-Content-Type-Options: nosniff\r\nContent-Length: 16\r\nConnection: close\r\n\r\n"
             b"Request Timeout\n")


def answer(client, timeout=2.0):
    """What the server said on `client` before it closed or fell silent."""
    client.settimeout(timeout)
    received = b""
    try:
        while True:
            data = client.recv(4096)
            if not data:
                break
            received += data
    except (socket.timeout, ConnectionResetError):
        pass
    return received


def idle_connection(app):
    return socket.create_connection(("127.0.0.1", app.port), timeout=10)


def state_answers(app):
    try:
        return app.get("/state", timeout=5).status == 200
    except OSError:
        return False


def read_ok_head(client):
    """Reads from `client` until the end of a reply's head, which must be 200 OK; returns what
    was read (the head, and any of the body that came with it)."""
    head = b""
    while b"\r\n\r\n" not in head:
        data = client.recv(65536)
        assert data, "closed before the head"
        head += data
    assert head.startswith(b"HTTP/1.1 200 OK\r\n"), head
    return head


def stream_connection(app):
    """A /stream client, once the program serves it (it has sent the head)."""
    client = socket.create_connection(("127.0.0.1", app.port), timeout=60)
    client.sendall(b"GET /stream HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % app.port)
    read_ok_head(client)
    return client


def test_a_connection_beyond_the_limit_gets_503_and_the_rest_goes_on(app):
    time.sleep(0.5)  # (the update check's task ends)
    base = app.thread_count()
    held = []
    try:
        # Every place is held by a connection that is being served: streams, which wait for a
        # picture that does not come. None of them may be closed to make room.
        for _ in range(CONNECTION_LIMIT):
            held.append(stream_connection(app))
        one_more = idle_connection(app)
        # (Its turn comes once every earlier connection has its task: slow under a sanitizer.)
        assert answer(one_more, timeout=60) == REFUSAL
        one_more.close()
        assert app.process.poll() is None
        assert app.thread_count() == base + CONNECTION_LIMIT
        assert not select.select(held, [], [], 0)[0], "a stream was closed or sent something"
    finally:
        for client in held:
            client.close()
    # The places come back as the connections close.
    wait_until(lambda: state_answers(app), timeout=30, what="/state answering again")
    wait_until(lambda: app.thread_count() <= base, timeout=30, what="the connection tasks to end")


def ask_state(app, client):
    """Asks for /state on `client`, keeping the connection, and reads the whole answer."""
    client.sendall(b"GET /state HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % app.port)
    head = read_ok_head(client)
    length = int(head.split(b"Content-Length: ")[1].split(b"\r\n")[0])
    body = head.split(b"\r\n\r\n", 1)[1]
    while len(body) < length:
        data = client.recv(65536)
        assert data, "closed during its answer"
        body += data


def ending(client):
    """Reads until the program ends the connection: (when it did, what came before)."""
    received = b""
    try:
        while True:
            data = client.recv(4096)
            if not data:
                break
            received += data
    except ConnectionResetError:
        pass
    return time.monotonic(), received


def test_idle_connections_never_crowd_out_a_page(app):
    time.sleep(0.5)  # (the update check's task ends)
    baseline = (app.thread_count(), app.open_fds())
    held = []
    try:
        # Every place is held by a connection that sent one byte of a request and then nothing.
        for _ in range(CONNECTION_LIMIT):
            since = time.monotonic()
            client = socket.create_connection(("127.0.0.1", app.port), timeout=REQUEST_LIMIT + 60)
            client.sendall(b"G")
            held.append((since, client))
        # Each request of a page takes the place of the one that has waited longest.
        for path in ["/state", "/", "/state"]:
            assert app.get(path).status == 200, path
        # The others are told at the request limit that theirs did not come whole, and closed.
        made_room = 0
        for since, client in held:
            ended, received = ending(client)
            if received == b"":
                made_room += 1
            else:
                assert received == TIMED_OUT
                assert since + REQUEST_LIMIT - 0.25 <= ended <= since + REQUEST_LIMIT + 30
        assert made_room <= 3
    finally:
        for _, client in held:
            client.close()
    wait_until(lambda: (app.thread_count(), app.open_fds()) <= baseline, timeout=30,
               what="threads and descriptors back to %r" % (baseline,))


# --- a connection that holds its place: each way of holding it, with the limit that ends it ---

def trickle(client, data):
    """Sends `data` a byte a second until the program answers or ends the connection."""
    for byte in data:
        try:
            client.sendall(bytes([byte]))
        except OSError:
            break  # it has ended the connection
        if select.select([client], [], [], 1.0)[0]:
            break


# Each holder returns when its limit begins (None: at the connection's start) and what the
# program is to say before it closes the connection.

def says_nothing(app, client):
    return None, b""


def trickles_its_header(app, client):
    trickle(client, b"GET /state HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % app.port)
    return None, TIMED_OUT


def trickles_its_body(app, client):
    body = b'{"action":"stop"}' + b" " * 40
    client.sendall(b"POST /action HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nOrigin: http://127.0.0.1:%d\r\n"
                   b"Content-Length: %d\r\n\r\n" % (app.port, app.port, len(body)))
    trickle(client, body)
    return None, TIMED_OUT


def asks_again_after_15_s_then_rests(app, client):
    """Kept alive: a request, 15 s of rest (longer than the request limit), a second request on
    the same connection; the idle limit counts from that one's answer."""
    for rest in [0, 15]:
        time.sleep(rest)
        asked = time.monotonic()
        ask_state(app, client)
    return asked, b""


HOLDERS = [  # (how the client holds the connection, the limit that ends it)
    (says_nothing, REQUEST_LIMIT),
    (trickles_its_header, REQUEST_LIMIT),
    (trickles_its_body, REQUEST_LIMIT),
    (asks_again_after_15_s_then_rests, IDLE_LIMIT),
]


def test_a_connection_that_holds_its_place_is_closed_at_its_limit(app):
    # All at once, each in a thread of its own.
    time.sleep(0.5)  # (the update check's task ends)
    baseline = (app.thread_count(), app.open_fds())
    results = {}

    def hold(behaviour):
        try:
            since = time.monotonic()
            client = socket.create_connection(("127.0.0.1", app.port), timeout=IDLE_LIMIT + 60)
            with client:
                began, expected = behaviour(app, client)
                ended, received = ending(client)
            since = began or since
            results[behaviour.__name__] = (ended - since, received, expected)
        except Exception as error:  # noqa: BLE001 - reported below
            results[behaviour.__name__] = error

    threads = [threading.Thread(target=hold, args=(behaviour,)) for behaviour, _ in HOLDERS]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=IDLE_LIMIT + 120)
    for behaviour, limit in HOLDERS:
        result = results[behaviour.__name__]
        assert not isinstance(result, Exception), (behaviour.__name__, result)
        lasted, received, expected = result
        # Never before its limit; after it, allowing for a busy machine.
        assert limit - 0.25 <= lasted <= limit + 30, (behaviour.__name__, lasted)
        # Told why where a request had begun; closed without a word where none had.
        assert received == expected, (behaviour.__name__, received)
    wait_until(lambda: (app.thread_count(), app.open_fds()) <= baseline, timeout=30,
               what="threads and descriptors back to %r" % (baseline,))


@pytest.fixture
def as_nobody():
    """Runs programs as user nobody, whose thread limit (RLIMIT_NPROC, counting every thread of
    every process of the user) the kernel enforces; for root it does not. Yields a function
    that starts the program with a given limit (None: no limit of ours)."""
    if os.geteuid() != 0:
        pytest.skip("needs root to run the program as another user")
    folder = tempfile.mkdtemp(prefix="kelvra-nobody-")
    os.chmod(folder, 0o755)
    program = os.path.join(folder, "kelvra")
    shutil.copy(BIN, program)  # where nobody may run it, whatever the build folder's rights
    os.chmod(program, 0o755)
    started = []

    def run(limit, lines_before_address=0):
        def lower_the_limit():  # in the child, after it became nobody: lowering needs no right
            if limit is not None:
                resource.setrlimit(resource.RLIMIT_NPROC, (limit, limit))
        app = Kelvra(env={"PATH": "/usr/bin:/bin"}, user="nobody", program=program,
                     preexec=lower_the_limit)
        started.append(app)
        return app.start(lines_before_address)


    try:
        yield run
    finally:
        for app in started:
            app.close()
        shutil.rmtree(folder, ignore_errors=True)


def tasks_of(user_id):
    """Every thread of every process of `user_id`: what RLIMIT_NPROC counts."""
    count = 0
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/status" % entry) as f:
                fields = dict(line.split(":", 1) for line in f if ":" in line)
        except OSError:
            continue
        if int(fields["Uid"].split()[0]) == user_id:
            count += int(fields["Threads"])
    return count


def flood_until_refused(app, most=200):
    """Opens connections until one is refused; returns the open ones (the refused one is
    closed). Each open one has asked for /state once and is kept alive: the program holds it,
    with its thread, for the idle limit, far longer than the test needs it."""
    held = []
    for _ in range(most):
        client = idle_connection(app)
        reply = answer(client, timeout=0.5)
        if reply:
            assert reply == REFUSAL, reply
            client.close()
            return held
        ask_state(app, client)
        held.append(client)
    raise AssertionError("no connection was refused after %d" % most)


def recording_established(app):
    """Demo live and a recording whose recorder has set up its encoder (and its threads): it
    writes encoded pictures into its file."""
    assert start(app).status == 200
    app.wait_state(lambda s: s["live"], timeout=60, what="live")
    name, before, after = recording_on(app)
    path = os.path.join(app.root, name)
    wait_until(lambda: os.path.getsize(path) > 200_000, timeout=60, what="the recorder encoding")
    return name, before, after


def test_out_of_threads_the_program_refuses_and_recovers(as_nobody):
    # First, how many threads nobody needs for a live demo with a recording; then the same
    # again with only a few more allowed, and a flood of connections to use them up.
    app = as_nobody(None)
    recording_established(app)
    needed = tasks_of(NOBODY)
    app.close()
    wait_until(lambda: tasks_of(NOBODY) == 0, timeout=30, what="nobody's processes to end")

    app = as_nobody(needed + 6)
    name, before, after = recording_established(app)
    [recorder] = recorders(app)

    held = flood_until_refused(app)
    try:
        time.sleep(1)
        assert app.process.poll() is None
        # A command whose own task cannot start fails with a text and changes nothing: one
        # connection's thread is freed, so that "exit" gets a connection but no task of its own.
        for _ in range(3):
            held.pop().close()
            time.sleep(0.5)
            try:
                refused = app.action({"action": "exit"}, timeout=10)
            except OSError:
                continue
            if refused.status != 503:
                break
        assert refused.status == 500, (refused.status, refused.body)
        assert refused.body.startswith("Sistem kehabisan sumber daya, coba lagi: ".encode()), refused.body
        time.sleep(0.5)
        assert app.process.poll() is None
    finally:
        for client in held:
            client.close()

    wait_until(lambda: state_answers(app), timeout=30, what="/state answering again")
    state = app.state()
    assert state["recording"] and state["live"], (state["status"], state["log"][-1500:])
    last_before = state["seq"]
    assert app.action({"action": "rec_stop"}).json() == {"file": name}
    last_after = app.state()["seq"]
    wait_until(lambda: gone(recorder), timeout=60, what="the recorder to finish the file")
    assert_complete(app, name, (last_before - after, last_after - before))


def test_without_its_signal_task_the_program_still_ends_on_sigterm(as_nobody):
    # Not one thread more than the main one: the task that takes the end signals cannot start.
    # The signals, held back for that task, must get their default action back, or SIGTERM and
    # Ctrl+C would never end the program.
    app = as_nobody(1, lines_before_address=1)
    assert (" Sinyal berhenti (Ctrl+C, SIGTERM) akan langsung mengakhiri program tanpa menyelesaikan "
            "rekaman: ") in app.early_lines[0], app.early_lines

    app.process.send_signal(signal.SIGTERM)
    assert app.process.wait(timeout=30) == -signal.SIGTERM
