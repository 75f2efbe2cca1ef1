"""The tool programs never outlive the program, however it ends: killed with SIGKILL, the
program takes its decoder, its goggles bridge and its device listing with it, while a recorder
runs on until it has finished its file. With real FFmpeg wherever it is the tool."""

import contextlib
import os
import signal
import socket
import subprocess
import threading
import time

import pytest

from kelvra import Kelvra, install_double, wait_until
from test_faults import assert_complete, children, gone, recorders, recording_on


def start(app, mode="demo", source=""):
    return app.action({"action": "start", "mode": mode, "source": source})


def sockets(table, port):
    """The inodes of the sockets in /proc/net/`table` ("tcp" or "udp") on local port `port`:
    TCP listeners, any UDP socket."""
    with open("/proc/net/" + table) as f:
        rows = [line.split() for line in f.readlines()[1:]]
    return {row[9] for row in rows
            if int(row[1].split(":")[1], 16) == port and (table == "udp" or row[3] == "0A")}


def sockets_of(pids):
    """The inodes of every socket that the processes `pids` hold."""
    found = set()
    for pid in pids:
        try:
            fds = os.listdir("/proc/%d/fd" % pid)
        except OSError:
            continue  # it has ended
        for fd in fds:
            try:
                target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            if target.startswith("socket:["):
                found.add(target[len("socket:["):-1])
    return found


@contextlib.contextmanager
def killed_9(app):
    """Ends the program with SIGKILL and gives the pids of its tool programs just before. Those
    still running afterwards are killed too, so that a failing test leaves no orphan holding a
    port."""
    tools = set(children(app))
    app.process.send_signal(signal.SIGKILL)
    app.process.wait(timeout=60)
    try:
        yield tools
    finally:
        for pid in tools:
            if not gone(pid):
                os.kill(pid, signal.SIGKILL)


def publish_rtmp():
    return subprocess.Popen(
        ["ffmpeg", "-v", "error", "-re", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25",
         "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "25",
         "-f", "flv", "rtmp://127.0.0.1:1935/live/dji"], stdin=subprocess.DEVNULL)


def test_rtmp_port_is_free_at_once_after_a_kill_and_the_next_program_goes_live():
    with Kelvra() as first:
        assert start(first, "rtmp").status == 200
        listener = wait_until(lambda: sockets("tcp", 1935) & sockets_of(children(first)), timeout=60,
                              what="the ingest listening")
        with killed_9(first) as tools:
            killed = time.monotonic()
            assert len(tools) == 2, tools  # the ingest, which holds the port, and its decoder
            # Freed within a moment in practice; the limit is generous for a busy machine.
            wait_until(lambda: not sockets("tcp", 1935) & listener, timeout=20, what="port 1935 free")
            print("port 1935 free %.0f ms after the kill" % ((time.monotonic() - killed) * 1000))
            wait_until(lambda: all(gone(pid) for pid in tools), timeout=20, what="the end of the ingest and its decoder")

    with Kelvra() as second:
        assert start(second, "rtmp").status == 200
        publisher = None
        try:
            def pushing():
                nonlocal publisher
                if publisher is None or publisher.poll() is not None:
                    publisher = publish_rtmp()
                    time.sleep(0.5)
                return second.state()["live"]
            wait_until(pushing, timeout=60, what="live over RTMP")
            state = second.state()
            assert (state["mode"], state["running"], state["status"]) == ("rtmp", True, "Video diterima")
        finally:
            if publisher:
                publisher.kill()
                publisher.wait()


def test_decoder_outlives_the_connection_that_started_it_but_not_the_program(app):
    # Each connection has a thread of its own, which ends when the connection closes. Linux
    # sends a child's death signal when the thread that forked it ends, so a decoder forked by
    # this connection's thread would be killed here.
    body = b'{"action":"start","mode":"demo","source":""}'
    with socket.create_connection(("127.0.0.1", app.port), timeout=30) as connection:
        connection.sendall(b"POST /action HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nOrigin: %s\r\n"
                           b"Content-Type: application/json\r\nContent-Length: %d\r\n"
                           b"Connection: close\r\n\r\n%s" % (app.port, app.url.encode(), len(body), body))
        reply = b""
        while chunk := connection.recv(4096):
            reply += chunk
    assert reply.startswith(b"HTTP/1.1 200 ") and reply.endswith(b"\r\n\r\nOK"), reply

    app.wait_state(lambda s: s["live"], timeout=60, what="live")
    [decoder] = children(app)
    time.sleep(2)  # time for the connection's thread to end, many times over
    state = app.state()
    assert (state["running"], state["live"], state["status"]) == (True, True, "Video diterima")
    assert not gone(decoder)

    # Stopped, it cannot notice that its output has gone: only the system ends it.
    os.kill(decoder, signal.SIGSTOP)
    with killed_9(app) as tools:
        assert tools == {decoder}
        wait_until(lambda: gone(decoder), timeout=20, what="the decoder's end")


def cpu_ticks_if_asleep(pid):
    """The CPU time that `pid` has used, or None while any of its threads runs or waits to."""
    ticks = 0
    for task in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/stat" % (pid, task)) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        if fields[0] not in ("S", "D"):
            return None
        ticks += int(fields[11]) + int(fields[12])
    return ticks


def steady(read, quiet):
    """What `read` returns if it returns the same, not None, again after `quiet` seconds."""
    first = read()
    time.sleep(quiet)
    return first if first is not None and read() == first else None


def test_recording_cut_short_by_a_kill_is_a_complete_file(app):
    assert start(app).status == 200
    app.wait_state(lambda s: s["live"], timeout=60, what="live")
    name, before, after = recording_on(app)
    app.wait_state(lambda s: s["seq"] >= after + 50, what="two seconds of recording")
    [recorder] = recorders(app)
    [decoder] = [pid for pid in children(app) if pid != recorder]

    # Pictures that the program has queued but not yet written when it is killed are lost
    # with it. So the source pauses first, and the kill comes once the recorder has taken and
    # encoded every picture: then the file must hold each one published during the recording.
    os.kill(decoder, signal.SIGSTOP)
    last = wait_until(lambda: steady(lambda: app.state()["seq"], 0.5), what="the last picture")
    # Asleep and using no CPU time for a second: it has encoded everything and waits for more.
    wait_until(lambda: steady(lambda: cpu_ticks_if_asleep(recorder), 1.0) is not None, timeout=120,
               what="the recorder to catch up")
    assert app.state()["seq"] == last
    with killed_9(app):
        # The recorder outlives the program: its input ends and it finishes the file.
        wait_until(lambda: gone(recorder), timeout=60, what="the recorder to finish the file")
        assert gone(decoder)
    # (Nobody is left to make it an ordinary MP4: it stays fragmented, and plays whole.)
    assert_complete(app, name, (last - after, last - before), ordinary=False)


def listing_hangs(app):
    install_double(app, "ffmpeg", {"forever": True})

    def ask():
        try:
            app.action({"action": "devices"}, timeout=120)
        except OSError:
            pass  # the program has gone before it could answer

    threading.Thread(target=ask, daemon=True).start()
    return []


def goggles_run(app):
    install_double(app, "dji-goggles-bridge-windows", {"forever": True})
    assert start(app, "g3").status == 200
    return [("udp", 5600)]


@pytest.mark.parametrize("begin, tools", [
    (goggles_run, 3),    # the ingest, waiting on UDP, its decoder and the bridge
    (listing_hangs, 1),  # a device listing that never ends
], ids=["goggles", "device-listing"])
def test_kill_ends_every_tool_program(app, begin, tools):
    ports = begin(app)
    wait_until(lambda: len(children(app)) == tools, timeout=60, what="the tool programs")
    held = [wait_until(lambda: sockets(table, port) & sockets_of(children(app)), timeout=60,
                       what="the ingest's socket") for table, port in ports]
    with killed_9(app) as pids:
        wait_until(lambda: all(gone(pid) for pid in pids), timeout=20, what="the tool programs' end")
        # A killed FFmpeg's main thread shows as a zombie while its other threads are still
        # exiting, and the last of them lets go of the socket: wait for that, within bounds.
        for (table, port), inodes in zip(ports, held):
            wait_until(lambda: not sockets(table, port) & inodes, timeout=20, what="the socket's release")

