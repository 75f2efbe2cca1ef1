"""The decoder run, the picture reader and the recorder, with test doubles and real FFmpeg."""

import http.server
import json
import os
import signal
import subprocess
import threading
import time

import pytest

from kelvra import Kelvra, install_double, mp4_boxes, recorded_argv, set_plan, wait_until

def start(app, mode, source="", reconnect=None):
    request = {"action": "start", "mode": mode, "source": source}
    if reconnect is not None:
        request["reconnect"] = reconnect
    return app.action(request)


def probe(path, *entries):
    result = subprocess.run(["ffprobe", "-v", "error", "-show_entries", ":".join(entries),
                             "-of", "json", path], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def playable_seconds(path):
    """The duration that ffprobe reads from a finished MP4; 0 while it cannot read one."""
    result = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration",
                             "-of", "json", path], capture_output=True, text=True)
    try:
        return float(json.loads(result.stdout)["format"]["duration"])
    except (ValueError, KeyError):
        return 0.0


def recorder_pids(app):
    found = subprocess.run(["pgrep", "-f", os.path.join(app.root, "recordings")],
                           capture_output=True, text=True).stdout.split()
    return [int(pid) for pid in found]


# --- doubles -------------------------------------------------------------------------------

def contains(items, part):
    return any(items[at:at + len(part)] == part for at in range(len(items) - len(part) + 1))


def test_every_mode_starts_a_decoder_on_its_source(app):
    """What reaches FFmpeg through the process start: each mode's input, the source as typed as
    one argument (blanks, spaces and non-ASCII letters kept), the pictures on the pipe; the
    state names the run. (Which options each mode gets is the unit tests' business.)"""
    install_double(app, "ffmpeg", {"forever": True})
    install_double(app, "dji-goggles-bridge-windows", {"forever": True})
    cases = [
        ("rtmp", "x", ["-i", "rtmp://0.0.0.0:1935/live/dji"]),
        ("g3", "", ["-i", "udp://127.0.0.1:5600?fifo_size=100000&overrun_nonfatal=1&reuse=0"]),
        ("capture", " Kamera Ü 2 ", ["-f", "v4l2", "-i", " Kamera Ü 2 "]),
        ("network", "rtsp://10.1.2.3:8554/live", ["-rtsp_transport", "tcp", "-i", "rtsp://10.1.2.3:8554/live"]),
        ("network", "https://example.com/x", ["-i", "https://example.com/x"]),
        ("demo", "", ["-i", "testsrc2=size=1280x720:rate=25"]),
    ]
    seen = 0
    for mode, source, part in cases:
        response = start(app, mode, source)
        assert (response.status, response.body) == (200, b"OK"), mode
        # A compressed source is taken in by a stream copy (the ingest, writing NUT to the
        # program) and the decoder reads that copy from its input; the others are decoded
        # directly.
        copied = mode in ("rtmp", "g3", "network")
        wait_until(lambda: len(recorded_argv(app, "ffmpeg")) == seen + (2 if copied else 1),
                   what="the FFmpeg of " + mode)
        if mode == "g3":
            # The next start kills the bridge; let it note its arguments first.
            wait_until(lambda: recorded_argv(app, "dji-goggles-bridge-windows"), what="the bridge")
        started = recorded_argv(app, "ffmpeg")[seen:]
        seen += len(started)
        takers = [argv for argv in started if contains(argv, part)]
        decoders = [argv for argv in started if argv[-3:] == ["-f", "image2pipe", "pipe:1"]]
        assert len(takers) == 1 and len(decoders) == 1, (mode, started)
        if copied:
            assert takers[0][-3:] == ["-f", "nut", "pipe:1"], (mode, takers)
            assert contains(decoders[0], ["-f", "nut", "-i", "pipe:0"]), (mode, decoders)
        else:
            assert takers == decoders, mode
        state = app.state()
        assert (state["running"], state["mode"], state["status"]) == (True, mode, "Menunggu video")
    assert recorded_argv(app, "dji-goggles-bridge-windows") == [
        ["server", "--host", "127.0.0.1", "--port", "5600"]]


def test_refused_starts_leave_the_run_stopped(app):
    install_double(app, "ffmpeg", {"forever": True, "stderr": "old run\n"})
    cases = [
        ("DEMO", "", "mode tidak dikenal"),
        ("", "", "mode tidak dikenal"),
        ("n3", "", "mode tidak dikenal"),
        ("g3", "", "Bridge Goggles 3 belum tersedia. Lihat panduan USB."),
        ("capture", " \t ", "Isi jalur perangkat capture V4L2 (misalnya /dev/video0)"),
        ("network", "RTSP://host/live", "URL harus RTSP, RTMP, HTTP atau HTTPS"),
        ("network", " rtsp://host/live", "URL harus RTSP, RTMP, HTTP atau HTTPS"),
    ]
    for mode, source, text in cases:
        assert start(app, "demo").status == 200
        app.wait_state(lambda s: "old run" in s["log"], what="old run's log")
        response = start(app, mode, source)
        assert response.status == 400, mode
        assert response.body == (text + "\n").encode()
        state = app.state()
        assert (state["running"], state["mode"], state["status"], state["log"]) == (False, "", "Berhenti", ""), mode


def test_missing_ffmpeg_wins_over_every_other_refusal():
    with Kelvra(ffmpeg=False) as app:
        for mode in ["demo", "nonsense", "capture"]:
            response = start(app, mode)
            assert response.status == 400
            assert response.body == ("FFmpeg belum tersedia. Jalankan Setup-FFmpeg.bat atau salin "
                                     "ffmpeg.exe ke folder tools.\n").encode()
        assert app.state()["status"] == "Berhenti"
        assert app.action({"action": "rec_start"}).body == b"mulai live video terlebih dahulu sebelum merekam\n"


@pytest.mark.parametrize("code, status", [(0, "Sumber video selesai"),
                                          (1, "Decoder berhenti: exit status 1"),
                                          (3, "Decoder berhenti: exit status 3")])
def test_decoder_end_texts(app, sample_jpeg, code, status):
    install_double(app, "ffmpeg", {"pictures": 40, "interval": 0.05, "jpeg": sample_jpeg,
                                   "stderr": "last words\n", "exit": code})
    assert start(app, "demo").status == 200
    app.wait_state(lambda s: s["live"], what="live")
    assert app.action({"action": "rec_start"}).status == 200
    state = app.wait_state(lambda s: not s["running"], what="decoder end")
    assert state["status"] == status
    assert (state["mode"], state["live"], state["recording"]) == ("demo", False, False)
    # (The recorder, the same double here, writes its own line into the log after it.)
    assert state["log"].startswith("last words\n")
    assert state["seq"] == 40
    assert app.get("/frame").status == 404


def test_late_output_of_a_replaced_run_never_reaches_the_state(app, sample_jpeg):
    # Run A's child keeps writing pictures and text into A's pipes after A is killed.
    install_double(app, "ffmpeg", {"pictures": 5, "jpeg": sample_jpeg, "tag": "A",
                                   "linger": 3, "forever": True, "stderr": "A started\n"})
    assert start(app, "demo").status == 200
    app.wait_state(lambda s: s["seq"] >= 5 and "A started" in s["log"], what="run A")
    seq_a = app.state()["seq"]
    set_plan(app, "ffmpeg", {"pictures": 3, "interval": 0.5, "jpeg": sample_jpeg, "tag": "B",
                             "forever": True, "stderr": "B started\n"})
    assert start(app, "demo").status == 200
    deadline = time.monotonic() + 4
    while time.monotonic() < deadline:
        state = app.state()
        assert "late output" not in state["log"] and "A started" not in state["log"]
        assert state["seq"] <= seq_a + 3  # only B's three pictures ever count
        frame = app.get("/frame")
        if frame.status == 200:
            assert b"B" in frame.body[6:12] and b"A" not in frame.body[6:12]
        time.sleep(0.1)
    state = app.state()
    assert state["seq"] == seq_a + 3
    assert state["log"] == "B started\n"


def test_goggles_bridge(app):
    install_double(app, "ffmpeg", {"forever": True})
    bridge = install_double(app, "dji-goggles-bridge-windows", {"stdout": "bridge up\n", "forever": True})
    # A bridge that exists but cannot be run stops the whole run.
    os.chmod(bridge, 0o644)
    response = start(app, "g3")
    assert response.status == 400
    assert b"permission denied" in response.body.lower()
    state = app.state()
    assert (state["running"], state["status"], state["mode"]) == (False, "Berhenti", "")

    # A decoder that ends by itself takes the bridge with it, and the bridge's end shows.
    os.chmod(bridge, 0o755)
    set_plan(app, "ffmpeg", {"hold": 1.5, "exit": 0})
    assert start(app, "g3").status == 200
    state = app.wait_state(lambda s: not s["running"], what="decoder end")
    assert state["status"] == "Sumber video selesai"
    state = app.wait_state(lambda s: "\nBridge: " in s["log"], what="bridge end line")
    assert state["log"] == "bridge up\n\nBridge: signal: killed"


def test_recorder_that_dies_ends_the_recording_at_the_next_picture(app):
    assert start(app, "demo").status == 200
    app.wait_state(lambda s: s["live"], what="live")
    assert app.action({"action": "rec_start"}).status == 200
    pids = wait_until(lambda: recorder_pids(app), what="recorder")
    os.kill(pids[0], signal.SIGKILL)
    state = app.wait_state(lambda s: not s["recording"], timeout=15, what="recording end")
    seq = state["seq"]
    state = app.wait_state(lambda s: s["seq"] > seq + 5 and s["live"], what="live picture going on")
    assert state["running"] and state["recFile"].startswith("recordings/")
    # The log says why the recording ended, once.
    assert state["log"].count("\nRekaman berhenti: perekam FFmpeg berhenti") == 1, state["log"]


def test_a_recorder_that_falls_behind_keeps_recording(app, sample_jpeg, tmp_path):
    # A decoder double that sends 200 pictures a second, and a recorder (the same double) that
    # reads about 40 a second, slowly but steadily: the queue reaches its limit within seconds.
    # The recording goes on (the oldest queued pictures go, and the log says so once), and when
    # it is stopped, what was queued is still written before the recorder's input ends.
    counted = tmp_path / "counted"
    install_double(app, "ffmpeg", {"pictures": 3000, "interval": 0.005, "jpeg": sample_jpeg,
                                   "recorder": {"chunk": 4096, "pause": 0.01, "count_to": str(counted)}})
    assert start(app, "demo").status == 200
    app.wait_state(lambda s: s["live"], what="live")
    before = app.state()["seq"]
    assert app.action({"action": "rec_start"}).status == 200
    behind = "\nPerekam FFmpeg tertinggal dari gambar live; gambar terlama dilewati, rekaman berlanjut."
    state = app.wait_state(lambda s: behind in s["log"] or not s["recording"], timeout=60, what="the backlog")
    assert state["recording"], state["log"]
    state = app.wait_state(lambda s: s["seq"] > state["seq"] + 400, timeout=60, what="more pictures")
    assert state["recording"] and state["log"].count(behind) == 1, state["log"]
    assert "Rekaman berhenti" not in state["log"]
    assert app.action({"action": "rec_stop"}).status == 200
    published = app.state()["seq"] - before
    # The recorder got to the end of its input: the whole last queue, fewer than all published.
    wait_until(lambda: counted.exists(), timeout=120, what="the recorder's count")
    got = int(counted.read_text())
    assert 500 <= got < published, (got, published)


def test_stopped_recorder_does_not_hold_up_the_picture(app):
    assert start(app, "demo").status == 200
    app.wait_state(lambda s: s["live"], what="live")
    assert app.action({"action": "rec_start"}).status == 200
    pid = wait_until(lambda: recorder_pids(app), what="recorder")[0]
    # Once the recorder has written its first fragment (it is past its start on a busy machine).
    path = os.path.join(app.root, app.state()["recFile"])
    wait_until(lambda: "moof" in mp4_boxes(path), timeout=60, what="the first fragment")
    os.kill(pid, signal.SIGSTOP)
    try:
        seq = app.state()["seq"]
        # While the recorder sleeps and the recording still waits for it, the picture, the state
        # and the commands go on: a second of pictures arrives long before the recording gives
        # up on the recorder.
        state = app.wait_state(lambda s: s["seq"] > seq + 25 or not s["recording"], timeout=60,
                               what="pictures while the recorder sleeps")
        assert state["recording"] and state["live"]
        assert app.action({"action": "rec_start"}).json() == {"file": state["recFile"]}
        assert app.get("/frame").status == 200
        # The recording ends on its own once the recorder has taken nothing for 20 s.
        state = app.wait_state(lambda s: not s["recording"], timeout=60, what="recording end")
        assert "\nRekaman berhenti: perekam FFmpeg tidak menerima gambar selama 20 detik" in state["log"]
        state = app.wait_state(lambda s: s["seq"] > seq + 50, timeout=30, what="pictures")
        assert state["live"]
        assert app.action({"action": "stop"}).body == b"OK"
    finally:
        os.kill(pid, signal.SIGCONT)
    # Woken up, the recorder finds its input closed and finishes a playable file.
    wait_until(lambda: pid not in recorder_pids(app), what="recorder end")
    assert float(probe(path, "format=duration")["format"]["duration"]) > 0.5


def test_a_recorder_that_pauses_for_seconds_keeps_recording(app):
    """A USB stick or an SD card that stalls while it flushes, a busy laptop: the recorder takes
    nothing for 3 s, and later for 8 s. The recording goes on through both, and what came
    during and after each pause is in the file: it lasts as long as the recording ran."""
    assert start(app, "demo").status == 200
    app.wait_state(lambda s: s["live"], what="live")
    assert app.action({"action": "rec_start"}).status == 200
    began = time.monotonic()
    pid = wait_until(lambda: recorder_pids(app), what="recorder")[0]
    time.sleep(2)
    for pause in (3, 8):
        os.kill(pid, signal.SIGSTOP)
        try:
            deadline = time.monotonic() + pause
            while time.monotonic() < deadline:
                assert app.state()["recording"]
                time.sleep(0.5)
        finally:
            os.kill(pid, signal.SIGCONT)
        time.sleep(2)
    state = app.state()
    assert state["recording"] and "Rekaman berhenti" not in state["log"], state["log"]
    assert app.action({"action": "rec_stop"}).status == 200
    recorded = time.monotonic() - began
    path = os.path.join(app.root, state["recFile"])
    wait_until(lambda: pid not in recorder_pids(app), timeout=60, what="recorder end")
    wait_until(lambda: mp4_boxes(path)[:2] == ["ftyp", "moov"], timeout=60, what="the ordinary MP4")
    seconds = float(probe(path, "format=duration")["format"]["duration"])
    # The pictures after each pause are in the file (a recording that ended at a pause would be
    # a few seconds long); a second of slack for the recorder's start.
    assert seconds >= recorded - 1.5, (seconds, recorded)


# --- real FFmpeg ---------------------------------------------------------------------------

def test_a_recording_lasts_as_long_as_it_ran_when_pictures_stop_coming(app):
    """A source that pauses, a decoder that a busy machine holds back: fewer pictures reach the
    recorder than 25 a second. The file still lasts as long as the recording ran (a recorder
    that counted 25 pictures a second would make it seconds shorter and play it too fast)."""
    assert start(app, "demo").status == 200
    app.wait_state(lambda s: s["live"], what="live")
    decoder = int(subprocess.run(["pgrep", "-P", str(app.process.pid), "-f", "testsrc2"],
                                 capture_output=True, text=True).stdout.split()[0])
    assert app.action({"action": "rec_start"}).status == 200
    began = time.monotonic()
    pid = wait_until(lambda: recorder_pids(app), what="recorder")[0]
    path = os.path.join(app.root, app.state()["recFile"])
    wait_until(lambda: "moof" in mp4_boxes(path), timeout=60, what="the first fragment")
    os.kill(decoder, signal.SIGSTOP)
    try:
        time.sleep(5)
    finally:
        os.kill(decoder, signal.SIGCONT)
    time.sleep(2)
    assert app.action({"action": "rec_stop"}).status == 200
    recorded = time.monotonic() - began
    wait_until(lambda: pid not in recorder_pids(app), timeout=60, what="recorder end")
    wait_until(lambda: mp4_boxes(path)[:2] == ["ftyp", "moov"], timeout=60, what="the ordinary MP4")
    seconds = float(probe(path, "format=duration")["format"]["duration"])
    assert recorded - 2.5 <= seconds <= recorded + 0.5, (seconds, recorded)

def test_demo_delivers_full_hd_pictures(app, tmp_path):
    assert start(app, "demo").status == 200
    assert app.state()["status"] in ("Menunggu video", "Video diterima")
    first = app.wait_state(lambda s: s["live"], what="live")
    assert first["status"] == "Video diterima"
    time.sleep(3)
    later = app.state()
    assert later["seq"] - first["seq"] >= 30  # about 25 a second, with room for a busy machine
    frame = app.get("/frame")
    assert frame.body[:2] == b"\xff\xd8" and frame.body[-2:] == b"\xff\xd9"
    picture = tmp_path / "frame.jpg"
    picture.write_bytes(frame.body)
    stream = probe(str(picture), "stream=width,height,codec_name")["streams"][0]
    assert (stream["codec_name"], stream["width"], stream["height"]) == ("mjpeg", 1920, 1080)
    assert app.action({"action": "stop"}).body == b"OK"
    state = app.state()
    assert (state["running"], state["status"], state["seq"]) == (False, "Berhenti", state["seq"])
    assert state["seq"] >= later["seq"]


def test_recording_is_a_playable_h264_file(app):
    assert start(app, "demo").status == 200
    app.wait_state(lambda s: s["live"], what="live")
    began = time.monotonic()
    first_seq = app.state()["seq"]
    reply = app.action({"action": "rec_start"})
    assert reply.status == 200
    name = reply.json()["file"]
    assert name.startswith("recordings/Kelvra-") and name.endswith(".mp4")
    assert app.action({"action": "rec_start"}).json()["file"] == name  # one recorder only
    assert len(recorder_pids(app)) == 1
    time.sleep(6)
    stopped = app.action({"action": "rec_stop"})
    recorded = time.monotonic() - began
    pictures = app.state()["seq"] - first_seq
    assert stopped.json()["file"] == name
    assert app.state()["recFile"] == name
    path = os.path.join(app.root, name)
    wait_until(lambda: not recorder_pids(app), timeout=60, what="recorder end")
    # The copy into an ordinary MP4 runs after the recorder has ended and replaces the file.
    wait_until(lambda: not os.path.exists(path + ".part") and "moof" not in mp4_boxes(path), timeout=60,
               what="the recording made ordinary")
    info = probe(path, "stream=codec_name,pix_fmt,nb_frames", "format=duration")
    assert info["streams"][0]["codec_name"] == "h264"
    assert info["streams"][0]["pix_fmt"] == "yuv420p"
    # Every picture published while it recorded is in the file once (a few around the start
    # and the stop may fall either side).
    assert abs(int(info["streams"][0]["nb_frames"]) - pictures) <= 10, (info, pictures)
    # The file lasts from the first picture after "rec_start" to the last before "rec_stop":
    # as long as the recording ran, less what a busy machine takes to answer each.
    duration = float(info["format"]["duration"])
    assert recorded - 2.5 <= duration <= recorded + 0.5, (duration, recorded)
    # Written fragmented, made an ordinary MP4 with its index at the front when it ended well.
    boxes = mp4_boxes(path)
    assert boxes[:2] == ["ftyp", "moov"] and "mdat" in boxes and "moof" not in boxes, boxes
    assert not os.path.exists(path + ".part")


def test_exit_waits_for_a_recorder_that_is_slow_to_read(tmp_path):
    # A recorder that takes two seconds before it reads (as FFmpeg does while it probes and sets
    # up its encoder): "exit" 0.3 s after "rec_start" still hands it every picture published
    # until the exit, then the program ends. The pictures are large, as live ones are, so that
    # the pipe holds none of them: they wait in the program's queue.
    counted = tmp_path / "counted"
    large = str(tmp_path / "large.jpg")
    subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=1920x1080", "-vf",
                    "noise=alls=60:allf=t", "-frames:v", "1", "-q:v", "2", "-y", large], check=True)
    assert os.path.getsize(large) > 200_000
    with Kelvra() as app:
        install_double(app, "ffmpeg", {"pictures": 2000, "interval": 0.04, "jpeg": large,
                                       "recorder": {"delay": 2, "count_to": str(counted)}})
        assert start(app, "demo").status == 200
        app.wait_state(lambda s: s["live"], what="live")
        before = app.state()["seq"]
        assert app.action({"action": "rec_start"}).status == 200
        after = app.state()["seq"]
        time.sleep(0.3)
        last = app.state()["seq"]
        assert app.action({"action": "exit"}).body == b"OK"
        assert app.process.wait(timeout=30) == 0
        wait_until(lambda: counted.exists(), timeout=30, what="the recorder's count")
        assert last - after <= int(counted.read_text()) <= last + 2 - before


def test_a_second_signal_ends_the_program_at_once(sample_jpeg, tmp_path):
    # The first SIGTERM waits for a recorder that does not read yet; the second does not wait.
    counted = tmp_path / "counted"
    with Kelvra() as app:
        install_double(app, "ffmpeg", {"pictures": 2000, "interval": 0.04, "jpeg": sample_jpeg,
                                       "recorder": {"delay": 30, "count_to": str(counted)}})
        assert start(app, "demo").status == 200
        app.wait_state(lambda s: s["live"], what="live")
        assert app.action({"action": "rec_start"}).status == 200
        app.wait_state(lambda s: s["seq"] > 0, what="pictures")
        time.sleep(1)
        app.process.send_signal(signal.SIGTERM)
        time.sleep(1)
        assert app.process.poll() is None  # still handing pictures to the recorder
        app.process.send_signal(signal.SIGTERM)
        assert app.process.wait(timeout=5) == 128 + signal.SIGTERM


def test_two_programs_on_one_folder_never_overwrite_each_other(tmp_path):
    root = str(tmp_path)
    with Kelvra(root=root) as first, Kelvra(root=root) as second:
        for app in (first, second):
            assert start(app, "demo").status == 200
        for app in (first, second):
            app.wait_state(lambda s: s["live"], timeout=60, what="live")
        # Both ask within the same second (the names carry the second): retried until they do.
        for _ in range(5):
            replies = [None, None]

            def record(index, app):
                replies[index] = app.action({"action": "rec_start"}).json()["file"]

            threads = [threading.Thread(target=record, args=(i, a)) for i, a in enumerate((first, second))]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            stamps = {name.split("Kelvra-")[1][:15] for name in replies}
            if len(stamps) == 1:
                break
            for app in (first, second):
                app.action({"action": "rec_stop"})
        assert len(stamps) == 1, replies
        assert replies[0] != replies[1], replies
        app_seq = [app.state()["seq"] for app in (first, second)]
        first.wait_state(lambda s: s["seq"] > app_seq[0] + 50, what="two seconds of recording")
        second.wait_state(lambda s: s["seq"] > app_seq[1] + 50, what="two seconds of recording")
        for app in (first, second):
            app.action({"action": "rec_stop"})
        for name in replies:
            path = os.path.join(root, name)
            wait_until(lambda: playable_seconds(path) > 1.5, timeout=60,
                       what="a complete recording " + name)


def test_a_recording_never_overwrites(app):
    assert start(app, "demo").status == 200
    app.wait_state(lambda s: s["live"], what="live")
    folder = os.path.join(app.root, "recordings")
    os.makedirs(folder, exist_ok=True)
    # Occupy this second's name and the next few, as an earlier recording would.
    now = time.time()
    for offset in range(0, 4):
        stamp = time.strftime("%Y%m%d-%H%M%S", time.localtime(now + offset))
        with open(os.path.join(folder, "Kelvra-%s.mp4" % stamp), "wb") as f:
            f.write(b"earlier")
    name = app.action({"action": "rec_start"}).json()["file"]
    assert name.endswith("-2.mp4")
    app.action({"action": "rec_stop"})
    again = app.action({"action": "rec_start"}).json()["file"]
    app.action({"action": "rec_stop"})
    assert again != name
    for entry in os.listdir(folder):
        if not entry.endswith("-2.mp4") and not entry.endswith("-3.mp4"):
            with open(os.path.join(folder, entry), "rb") as f:
                assert f.read() == b"earlier", entry


def test_network_stream_goes_live_and_ends(app, tmp_path):
    clip = tmp_path / "clip.ts"
    subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25",
                    "-t", "3", "-c:v", "libx264", "-preset", "ultrafast", "-f", "mpegts", "-y",
                    str(clip)], check=True)
    server = subprocess.Popen(["/usr/bin/python3", "-m", "http.server", "0", "--bind", "127.0.0.1",
                               "--directory", str(tmp_path)], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True)
    try:
        line = server.stdout.readline()
        port = int(line.split("port ")[1].split()[0])
        # Without reconnecting, the run ends with its source.
        assert start(app, "network", "http://127.0.0.1:%d/clip.ts" % port, reconnect=False).status == 200
        state = app.wait_state(lambda s: s["seq"] >= 75 or not s["running"], what="pictures")
        state = app.wait_state(lambda s: not s["running"], what="source end")
        assert state["status"] == "Sumber video selesai"
        assert state["seq"] >= 70 and state["mode"] == "network"
    finally:
        server.kill()
        server.wait()


@pytest.mark.parametrize("password", ["S3cretPass", "Kamera#2024", "Kam3ra/2024?x y"])
def test_a_password_in_a_camera_address_never_reaches_the_log(app, password):
    # A camera that asks for a password (Basic), gets it, and then has no such stream: FFmpeg
    # names the address, password included, in its error; the log shows it without. A password
    # may hold "#", "/", "?" or a space: it is hidden all the same.
    seen = []

    class Camera(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            seen.append(self.headers.get("Authorization"))
            if not seen[-1]:
                self.send_response(401)
                self.send_header("WWW-Authenticate", 'Basic realm="camera"')
            else:
                self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Camera)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        url = "http://admin:%s@127.0.0.1:%d/live" % (password, server.server_address[1])
        assert start(app, "network", url).status == 200
        state = app.wait_state(lambda s: not s["running"], timeout=30, what="the decoder's end")
        assert "admin:***@127.0.0.1" in state["log"], state["log"]
        for secret in [password, password[:6]]:
            assert secret not in state["log"] and secret not in json.dumps(state), secret
        if password == "S3cretPass":
            # The password still reached the camera.
            assert "Basic YWRtaW46UzNjcmV0UGFzcw==" in seen
    finally:
        server.shutdown()
        server.server_close()


def test_a_source_without_video_says_so(app, tmp_path):
    clip = tmp_path / "sound.ts"
    subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=d=2", "-c:a", "aac", "-f", "mpegts",
                    "-y", str(clip)], check=True)
    server = http.server.ThreadingHTTPServer(
        ("127.0.0.1", 0), lambda *a: http.server.SimpleHTTPRequestHandler(*a, directory=str(tmp_path)))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        assert start(app, "network", "http://127.0.0.1:%d/sound.ts" % server.server_address[1]).status == 200
        state = app.wait_state(lambda s: not s["running"], timeout=30, what="the decoder's end")
        assert state["status"] == "Decoder berhenti: exit status 1"
        assert state["log"].endswith("\nSumber ini tidak berisi video (hanya audio atau data)."), state["log"]
    finally:
        server.shutdown()
        server.server_close()


def test_rtmp_push_goes_live(app):
    assert start(app, "rtmp").status == 200
    publisher = None
    try:
        def pushing():
            nonlocal publisher
            if publisher is None or publisher.poll() is not None:
                publisher = subprocess.Popen(
                    ["ffmpeg", "-v", "error", "-re", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25",
                     "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "25",
                     "-f", "flv", "rtmp://127.0.0.1:1935/live/dji"], stdin=subprocess.DEVNULL)
                time.sleep(0.5)
            return app.state()["live"]
        wait_until(pushing, timeout=60, what="live over RTMP")
        assert app.state()["mode"] == "rtmp"
    finally:
        app.action({"action": "stop"})
        if publisher:
            publisher.kill()
            publisher.wait()


# Sends a clip from 0.6 s in, at its own pace, as a live source that was joined where it
# happened to be: `send` takes each piece.
PACED_SENDER = """
import time
def paced(path, seconds, send):
    data = open(path, 'rb').read()
    rate = len(data) / seconds
    at = int(len(data) * 0.6 / seconds / 188) * 188
    began, sent = time.monotonic(), 0
    while at < len(data):
        send(data[at:at + 1316])
        at += 1316; sent += 1316
        time.sleep(max(0, began + sent / rate - time.monotonic()))
"""


@pytest.mark.parametrize("mode", ["g3", "network"])
def test_a_stream_joined_in_the_middle_of_a_group_of_pictures_is_shown_and_copied(app, tmp_path, mode):
    """The goggles, and a camera over HTTP, stream all along: the program joins them wherever they
    are, far from the next key picture and its codec header (a key picture every 2 s here, joined
    0.6 s after one). The live picture comes, and a recording is the copy of the stream, from the
    picture on show when the pilot clicked."""
    clip = tmp_path / "joined.ts"
    subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25", "-t", "30",
                    "-c:v", "libx264", "-preset", "ultrafast", "-g", "50", "-sc_threshold", "0",
                    "-b:v", "1M", "-f", "mpegts", str(clip)], check=True, timeout=120)
    server = None
    if mode == "g3":
        # As the bridge passes the goggles' datagrams on.
        app.install_script("dji-goggles-bridge-windows",
                           "#!/usr/bin/python3\nimport socket\n" + PACED_SENDER +
                           "out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                           "paced(%r, 30.0, lambda piece: out.sendto(piece, ('127.0.0.1', 5600)))\n" % str(clip))
        source = ""
    else:
        scope = {}
        exec(PACED_SENDER, scope)

        class Camera(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "video/mp2t")
                self.end_headers()
                try:
                    scope["paced"](str(clip), 30.0, self.wfile.write)
                except OSError:
                    pass

            def log_message(self, *args):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Camera)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        source = "http://127.0.0.1:%d/live.ts" % server.server_address[1]
    try:
        assert start(app, mode, source).status == 200
        state = app.wait_state(lambda s: s["live"], timeout=60, what="live from the stream")
        assert state["mode"] == mode and state["running"]
        before = app.state()["seq"]
        reply = app.action({"action": "rec_start"})
        assert reply.status == 200, reply.body
        name = reply.json()["file"]
        log = app.wait_state(lambda s: "\nRekaman: " in s["log"], timeout=30, what="the recording's kind")["log"]
        assert "\nRekaman: salinan langsung video dan suara sumber" in log, log
        assert "dimensions not set" not in log, log
        app.wait_state(lambda s: s["seq"] >= before + 75, timeout=60, what="three seconds of recording")
        assert app.action({"action": "rec_stop"}).status == 200
        stopped = app.state()["seq"]
        path = os.path.join(app.root, name)
        wait_until(lambda: not os.path.exists(path + ".part") and playable_seconds(path) > 0,
                   timeout=60, what="the recording finished")
        # Every picture shown from the click to the stop is in the file. (The live picture
        # skips what it fell behind on; the recording never does.)
        counted = subprocess.run(["ffprobe", "-v", "error", "-count_packets", "-select_streams", "v:0",
                                  "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0", path],
                                 capture_output=True, text=True, timeout=120)
        assert int(counted.stdout.strip()) >= stopped - before, (counted.stdout, stopped - before)
    finally:
        app.action({"action": "stop"})
        if server:
            server.shutdown()
            server.server_close()


def test_goggles_mode_with_a_bridge_sending_mpegts(app):
    bridge = ("#!/bin/sh\nexec ffmpeg -v error -re -f lavfi -i testsrc2=size=640x360:rate=25 "
              "-c:v libx264 -preset ultrafast -tune zerolatency -g 25 -f mpegts "
              "'udp://127.0.0.1:5600?pkt_size=1316'\n")
    app.install_script("dji-goggles-bridge-windows", bridge)
    try:
        assert start(app, "g3").status == 200
        state = app.wait_state(lambda s: s["live"], timeout=60, what="live from the bridge")
        assert state["mode"] == "g3" and state["running"]
    finally:
        app.action({"action": "stop"})
