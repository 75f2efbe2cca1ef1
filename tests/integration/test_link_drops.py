"""Live sources that drop and come back, with real FFmpeg publishers and servers on loopback:
the run takes its source up again by itself, and a recording runs on in the same file."""

import shutil
import signal
import socket
import subprocess
import threading
import time

from kelvra import LiveSource, wait_until
from test_faults import assert_complete, children, decoders, gone, recorders, recording_on, start

DROPPED = "\nSumber terputus, menyambung ulang…"
RTMP_URL = "rtmp://127.0.0.1:1935/live/dji"


def publish(seconds, url=RTMP_URL):
    """A drone app's push: numbered 640×360 pictures at 25 a second over RTMP."""
    return subprocess.Popen(
        ["ffmpeg", "-v", "error", "-re", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25",
         "-t", str(seconds), "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency",
         "-g", "25", "-f", "flv", url], stdin=subprocess.DEVNULL)


def counting_ffmpeg(app):
    """Puts an FFmpeg into root/tools that notes each start that takes the source (not a
    decoder or a recorder fed by the program through its input), then runs the real one;
    returns a function that tells how many have started."""
    starts = "%s/tools/starts" % app.root
    app.install_script("ffmpeg", '#!/bin/sh\ncase " $* " in *" -i pipe:0 "*) ;; *) echo >> "%s" ;; esac\n'
                       'exec %s "$@"\n' % (starts, shutil.which("ffmpeg")))

    def count():
        try:
            with open(starts) as f:
                return len(f.readlines())
        except FileNotFoundError:
            return 0

    return count


def push_until_live(app, seconds):
    """Pushes (again and again, until the listener takes it) until the state is live."""
    publisher = None

    def pushing():
        nonlocal publisher
        if publisher is None or publisher.poll() is not None:
            publisher = publish(seconds)
            time.sleep(0.5)
        return app.state()["live"]

    wait_until(pushing, timeout=60, what="live over RTMP")
    return publisher


def test_an_rtmp_publisher_that_drops_comes_back_into_the_same_run_and_recording(app):
    assert start(app, "rtmp").status == 200
    first = push_until_live(app, 4)
    name, before, after = recording_on(app)
    first.wait(timeout=30)
    # The publisher is gone: the run waits for the next push, the recording goes on.
    state = app.wait_state(lambda s: DROPPED in s["log"], timeout=30, what="the drop")
    assert (state["running"], state["recording"], state["recFile"], state["mode"]) == (True, True, name, "rtmp")
    assert app.get("/frame").status == 404
    seq_between = app.state()["seq"]
    time.sleep(4)
    # The second push is taken without anyone pressing anything.
    second = publish(4)
    state = app.wait_state(lambda s: s["live"] and s["seq"] > seq_between, timeout=30, what="live again")
    assert (state["recording"], state["recFile"]) == (True, name)
    second.wait(timeout=30)
    app.wait_state(lambda s: s["log"].count(DROPPED) == 2, timeout=30, what="the second drop")
    [recorder] = recorders(app)
    last_before = app.state()["seq"]
    assert app.action({"action": "rec_stop"}).json() == {"file": name}
    last_after = app.state()["seq"]
    wait_until(lambda: gone(recorder), timeout=60, what="the recorder to finish the file")
    # One file with the pictures of both pushes (the gap is not in it), copied from the key
    # picture at or before the click (one a second here), and never more than the two pushes
    # sent (4 s at 25 a second each). The live picture may have shown fewer: on a busy machine
    # its decoder is moved past pictures it fell behind on, the recording never.
    assert last_before - after > 100
    assert_complete(app, name, (last_before - after, 200))


def live_then_away(app):
    """A network run gone live on a source that then goes away; returns the source."""
    source = LiveSource()
    assert start(app, "network", source.url).status == 200
    app.wait_state(lambda s: s["live"], timeout=60, what="live")
    source.down()
    return source


def test_a_network_source_that_goes_away_is_asked_again_until_it_is_back(app):
    starts = counting_ffmpeg(app)
    source = live_then_away(app)
    try:
        # Asked again after 1 s, 2 s, …: refused while the server is away, which the log says
        # once, not once per try.
        wait_until(lambda: starts() >= 4, timeout=60, what="retries")
        state = app.state()
        assert state["running"] and state["log"].count("/live.ts: Connection refused") == 1, state["log"]
        assert state["log"].count(DROPPED) == 1, state["log"]
        seq = state["seq"]
        source.up()
        state = app.wait_state(lambda s: s["live"] and s["seq"] > seq, timeout=60, what="live again")
        assert state["mode"] == "network"
    finally:
        app.action({"action": "stop"})
        source.down()


def test_a_port_taken_by_someone_else_gives_a_calm_wait(app):
    """After a drop, another program holds port 1935: each try fails at once. The tries come
    after 1, 2, 4, 8, 10 s, not in a storm, and the log says once what fails; once the port is
    free, the next push is taken within the longest pause."""
    starts = counting_ffmpeg(app)
    assert start(app, "rtmp").status == 200
    publisher = push_until_live(app, 3)
    # FFmpeg's listener lets go of the port once it has taken its publisher.
    holder = socket.socket()
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        holder.bind(("0.0.0.0", 1935))
        holder.listen(1)
        publisher.wait(timeout=30)
        app.wait_state(lambda s: DROPPED in s["log"], timeout=30, what="the drop")
        before = starts()
        time.sleep(20)
        tries = starts() - before
        assert 2 <= tries <= 6, tries
        state = app.state()
        assert state["running"] and state["log"].count("Address already in use") == 1, state["log"]
        assert state["log"].count(DROPPED) == 1, state["log"]
    finally:
        holder.close()
    freed = starts()
    # The longest pause is 10 s; a try itself (two FFmpeg starting and failing) takes up to a few
    # seconds more on a busy machine.
    wait_until(lambda: starts() > freed, timeout=20, what="a try within the longest pause")
    again = push_until_live(app, 3)
    again.wait(timeout=30)


def test_a_run_that_never_showed_a_picture_ends_as_before(app):
    # A busy port: the listener cannot open, the run ends with FFmpeg's error, once.
    holder = socket.socket()
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        holder.bind(("0.0.0.0", 1935))
        holder.listen(1)
        assert start(app, "rtmp").status == 200
        state = app.wait_state(lambda s: not s["running"], timeout=30, what="the decoder's end")
        assert state["status"].startswith("Decoder berhenti: "), state["status"]
        assert DROPPED not in state["log"] and "Address already in use" in state["log"]
    finally:
        holder.close()
    # An address nobody serves: the same.
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    assert start(app, "network", "http://127.0.0.1:%d/live.ts" % port).status == 200
    state = app.wait_state(lambda s: not s["running"], timeout=30, what="the decoder's end")
    assert state["status"].startswith("Decoder berhenti: ") and DROPPED not in state["log"]
    time.sleep(3)
    assert app.state()["status"] == state["status"] and not decoders(app)


def test_stop_during_a_pause_leaves_no_ffmpeg(app):
    starts = counting_ffmpeg(app)
    source = live_then_away(app)
    try:
        # In the 2 s pause after the first refused retry.
        wait_until(lambda: starts() >= 3, timeout=60, what="a retry")
        assert app.action({"action": "stop"}).body == b"OK"
        assert app.state()["status"] == "Berhenti"
        wait_until(lambda: not children(app), timeout=10, what="no FFmpeg of ours")
        time.sleep(5)
        assert not children(app)
        assert app.state()["status"] == "Berhenti"
    finally:
        source.down()


def test_a_publisher_that_goes_silent_is_let_go_after_10_s(app):
    assert start(app, "rtmp").status == 200
    frozen = push_until_live(app, 60)
    try:
        # The app freezes (or its Wi-Fi goes) without closing the connection.
        frozen.send_signal(signal.SIGSTOP)
        state = app.wait_state(lambda s: DROPPED in s["log"], timeout=40, what="the silent publisher let go")
        assert "\nSumber RTMP tidak mengirim gambar selama 10 detik; koneksi diputus." in state["log"]
        # The door is open again for the app's next connection.
        again = push_until_live(app, 3)
        again.wait(timeout=30)
    finally:
        frozen.kill()
        frozen.wait()
        app.action({"action": "stop"})


def test_a_network_server_that_never_sends_ends_the_run_after_15_s(app):
    # It accepts and then says nothing: after 15 s the run ends with a clear status.
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(4)
    held = []
    threading.Thread(target=lambda: held.append(server.accept()), daemon=True).start()
    try:
        assert start(app, "network", "http://127.0.0.1:%d/live.ts" % server.getsockname()[1]).status == 200
        state = app.wait_state(lambda s: not s["running"], timeout=60, what="the run's end")
        assert state["status"] == "Decoder berhenti: tidak ada gambar selama 15 detik"
        assert "\nStream jaringan tidak mengirim gambar selama 15 detik; koneksi diputus." in state["log"]
        assert not decoders(app)
    finally:
        server.close()
