"""Running out of threads and connections never ends the program: a connection beyond the
limit, or one whose task cannot start, is answered 503 and closed; everything else goes on, and
a recording started before the flood is complete afterwards."""

import os
import resource
import shutil
import socket
import tempfile
import time

import pytest

from kelvra import BIN, Kelvra, wait_until
from test_faults import assert_complete, gone, recorders, recording_on, start

CONNECTION_LIMIT = 512
NOBODY = 65534
REFUSAL = (b"HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
           b"X-Content-Type-Options: nosniff\r\nContent-Length: 20\r\nConnection: close\r\n\r\n"
           b"Service Unavailable\n")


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


def test_a_connection_beyond_the_limit_gets_503_and_the_rest_goes_on(app):
    time.sleep(0.5)  # (the update check's task ends)
    base = app.thread_count()
    held = []
    try:
        # The listener takes connections in order, each its place, so the one after the limit
        # is the one refused.
        for _ in range(CONNECTION_LIMIT):
            held.append(idle_connection(app))
        one_more = idle_connection(app)
        # (Its turn comes once every earlier connection has its task: slow under a sanitizer.)
        assert answer(one_more, timeout=60) == REFUSAL
        one_more.close()
        assert app.process.poll() is None
    finally:
        for client in held:
            client.close()
    # The places come back as the connections close.
    wait_until(lambda: state_answers(app), timeout=30, what="/state answering again")
    wait_until(lambda: app.thread_count() <= base, timeout=30, what="the connection tasks to end")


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

    def run(limit):
        def lower_the_limit():  # in the child, after it became nobody: lowering needs no right
            if limit is not None:
                resource.setrlimit(resource.RLIMIT_NPROC, (limit, limit))
        app = Kelvra(env={"PATH": "/usr/bin:/bin"}, user="nobody", program=program,
                     preexec=lower_the_limit)
        started.append(app)
        return app.start()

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
    """Opens idle connections until one is refused; returns the open ones (the refused one is
    closed)."""
    held = []
    for _ in range(most):
        client = idle_connection(app)
        reply = answer(client, timeout=0.5)
        if reply:
            assert reply == REFUSAL, reply
            client.close()
            return held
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
