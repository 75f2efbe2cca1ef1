"""A compressed source taken in once: the ingest copies it into the program, which feeds the
decoder from the newest data and keeps the last seconds for recordings and replays."""

import contextlib
import json
import os
import re
import signal
import subprocess
import time
from types import SimpleNamespace

import pytest

import numbered
from kelvra import Kelvra, mp4_boxes, wait_until
from sources import KEY_EVERY_SECOND, RATE, FlappingPublisher, LiveSource, Segment, listening, serve_file
from test_faults import children
from test_stream_shapes import probe, recorded_pictures, start

SKIPPED = "Gambar live tertinggal dari sumber; dilompatkan ke gambar kunci terbaru."


def decoder_of(app):
    """The FFmpeg that makes the live pictures (it reads the copy from its input)."""
    found = [pid for pid, argv in children(app).items() if "image2pipe" in argv]
    assert len(found) == 1, children(app)
    return found[0]


def finished(path):
    """Waits until the file at `path` has been written and made an ordinary MP4."""
    def ordinary():
        if not os.path.exists(path) or os.path.exists(path + ".part"):
            return False
        boxes = mp4_boxes(path)
        return "moov" in boxes and "moof" not in boxes
    wait_until(ordinary, timeout=60, what="the file made ordinary")


@contextlib.contextmanager
def recording(app):
    """A recording through the program for as long as the block runs. Yields the file's path;
    once the block has ended, "rec_stop" has named that same file and the file is whole (an
    ordinary MP4)."""
    reply = app.action({"action": "rec_start"})
    assert reply.status == 200, reply.body
    name = reply.json()["file"]
    path = os.path.join(app.root, name)
    yield path
    assert app.action({"action": "rec_stop"}).json() == {"file": name}
    try:
        finished(path)
    except AssertionError as failed:
        raise AssertionError("%s; the log: %s" % (failed, app.state()["log"])) from None


def test_a_decoder_that_stops_for_seconds_is_moved_to_the_newest_key_picture(app):
    """A pulled stream keeps its own clock, so a decoder that catches up would show every stale
    picture: after a 4 s stop, the decoder goes on from the newest key picture instead (the
    pictures in between are never shown), and the log says so once. A recording meanwhile
    never skips: it holds every picture the source sent."""
    with LiveSource([Segment(640, 360, 25 * 40, encoder=KEY_EVERY_SECOND)]) as source:
        start(app, "network", source.url)
        app.wait_state(lambda s: s["live"], timeout=60, what="live")
        time.sleep(2)
        with recording(app) as path:
            decoder = decoder_of(app)
            before = app.state()["seq"]
            handed_before = len(source.handed)
            os.kill(decoder, signal.SIGSTOP)
            try:
                time.sleep(4)
            finally:
                os.kill(decoder, signal.SIGCONT)
            time.sleep(4)
            state = app.state()
            shown, handed = state["seq"] - before, len(source.handed) - handed_before
            # Without the skip the decoder catches up and shows all of them (a few less at most).
            assert shown <= handed - 25, (shown, handed)
            assert state["log"].count(SKIPPED) == 1, state["log"]
            assert state["live"], state
    numbers = [numbered.read_number(gray, (192, 108), (0, 0, 192, 108)) for gray in recorded_pictures(path)]
    assert None not in numbers and len(numbers) >= 25 * 7, (len(numbers), numbers[:5])  # 8 s at least
    assert numbers == list(range(numbers[0], numbers[0] + len(numbers))), "pictures missing or repeated"


# --- recordings and replays copied from the source ---------------------------------------------

COPIES = "Rekaman: salinan langsung video dan suara sumber (tanpa encode ulang)."
NEW_FILE = "Bentuk video sumber berubah; rekaman berlanjut di berkas baru: "
FILLS_TIMES = "Gambar pertama sumber tanpa waktu tampil; sumber disalin lagi dengan waktu yang diisi."
RTMP = "rtmp://127.0.0.1:1935/live/dji"
SYSTEM_PYTHON = "/usr/bin/python3"  # Debian's, with the GStreamer bindings that the RTSP server needs
RTSP_SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "rtsp_server.py")
X265 = ["-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "keyint=30:open-gop=0:scenecut=0:log-level=error"]


@pytest.fixture(scope="module")
def clips(tmp_path_factory):
    """Source files, 30 pictures a second with sound, made once: each row sends one of them
    unchanged (-c copy), so the recording can be compared with it picture by picture."""
    folder = tmp_path_factory.mktemp("clips")
    made = {}
    for name, video, container in [
        ("h264", ["-c:v", "libx264", "-preset", "ultrafast", "-bf", "0", "-g", "30"], "flv"),
        ("h264-bframes", ["-c:v", "libx264", "-preset", "veryfast", "-bf", "3", "-g", "30"], "mpegts"),
        ("h265", X265, "mpegts"),  # B-frames, as x265's fastest preset makes them
        # As a camera's RTSP server sends H.265: no B-frames.
        ("h265-no-bframes-mkv", X265[:-1] + [X265[-1] + ":bframes=0"], "matroska"),
    ]:
        path = str(folder / ("%s.%s" % (name, {"flv": "flv", "mpegts": "ts", "matroska": "mkv"}[container])))
        subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30",
                        "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "40",
                        "-map", "0:v", "-map", "1:a"] + video +
                       ["-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "96k", "-f", container, path],
                       check=True, timeout=300)
        made[name] = path
    # The same pictures as "h265", in Matroska for the RTSP server.
    made["h265-mkv"] = str(folder / "h265.mkv")
    subprocess.run(["ffmpeg", "-v", "error", "-i", made["h265"], "-c", "copy", "-f", "matroska", made["h265-mkv"]],
                   check=True, timeout=60)
    return made


def video_hashes(path):
    """The MD5 of every decoded picture, in the order they are shown."""
    out = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:v:0", "-f", "framemd5", "-"],
                         capture_output=True, text=True, check=True, timeout=300).stdout
    return [line.rsplit(",", 1)[1].strip() for line in out.splitlines() if line and not line.startswith("#")]


def streams(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries",
                          "stream=codec_type,codec_name,codec_tag_string,r_frame_rate,sample_rate,channels",
                          "-of", "json", path], capture_output=True, text=True, check=True, timeout=120).stdout
    return {s["codec_type"]: s for s in json.loads(out)["streams"]}


def first_packet_is_key(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=flags",
                          "-read_intervals", "%+#1", "-of", "csv=p=0", path],
                         capture_output=True, text=True, check=True, timeout=60).stdout
    return out.strip().startswith("K")


def assert_a_copy_of(path, source):
    """The file at `path` shows a stretch of `source`'s pictures exactly, every one of them
    from its first, at the source's rate and with its sound. Returns the file's streams and
    where in the source's pictures the stretch begins."""
    recorded, sent = video_hashes(path), video_hashes(source)
    assert len(recorded) >= 60, len(recorded)
    assert recorded[0] in sent, "the first picture is not one of the source's"
    at = sent.index(recorded[0])
    assert recorded == sent[at:at + len(recorded)], "pictures differ from the source's"
    assert first_packet_is_key(path)
    mine, theirs = streams(path), streams(source)
    assert mine["video"]["codec_name"] == theirs["video"]["codec_name"]
    assert mine["video"]["r_frame_rate"] == "30/1", mine
    assert (mine["audio"]["codec_name"], mine["audio"]["sample_rate"], mine["audio"]["channels"]) == \
        ("aac", "48000", 1), mine
    return mine, range(at, at + len(recorded))


def rtsp_server(path):
    """GStreamer's RTSP server of the Matroska file, as a camera serves its stream: the
    pictures and the sound as they are, at the file's pace. Returns the server and its address."""
    video = {"h264": "h264", "hevc": "h265"}[streams(path)["video"]["codec_name"]]
    server = subprocess.Popen([SYSTEM_PYTHON, RTSP_SERVER, "--port", "0", "--file", path, "--video", video,
                               "--sound", "aac"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
    ready = server.stdout.readline().split()
    if ready[:1] != [b"ready"]:
        server.kill()
        server.wait()
        server.stdout.close()
        raise AssertionError("the RTSP server did not start (it needs python3-gi, gir1.2-gst-rtsp-server-1.0 "
                             "and gstreamer1.0-plugins-good: scripts/packages-test.txt)")
    return server, "rtsp://127.0.0.1:%d/live" % int(ready[1])


def send(app, transport, path):
    """Starts the run for `transport` and the sender of the file; returns the sender."""
    if transport == "rtmp":
        start(app, "rtmp")
        wait_until(lambda: listening(1935), what="the RTMP listener")
        return subprocess.Popen(["ffmpeg", "-v", "error", "-re", "-i", path, "-c", "copy", "-f", "flv", RTMP],
                                stdin=subprocess.DEVNULL)
    if transport == "udp":
        app.install_script("dji-goggles-bridge-windows",
                           "#!/bin/sh\nexec ffmpeg -v error -re -i '%s' -c copy -f mpegts "
                           "'udp://127.0.0.1:5600?pkt_size=1316'\n" % path)
        start(app, "g3")
        return None
    server, url = rtsp_server(path) if transport == "rtsp" else serve_file(path)
    start(app, "network", url)
    return server


@contextlib.contextmanager
def sending(app, transport, path):
    """The run for `transport` with a sender of the file, live for the block (a run that ends
    instead says why); afterwards the run is stopped and the sender ended."""
    sender = send(app, transport, path)
    try:
        state = app.wait_state(lambda s: s["live"] or not s["running"], timeout=60, what="live")
        assert state["live"], state["log"]
        yield
    finally:
        app.action({"action": "stop"})
        if sender:
            sender.kill()
            sender.wait()
            if sender.stdout:
                sender.stdout.close()


@pytest.mark.parametrize("clip, transport", [
    ("h264", "rtmp"),            # the drone app's push: H.264 without B-frames, AAC
    ("h264-bframes", "http"),    # a camera's MPEG-TS over HTTP, B-frames in their order
    ("h265", "http"),            # H.265, tagged so that common players open it
    ("h264-bframes", "udp"),     # the goggles bridge's MPEG-TS datagrams (mode "g3")
    ("h265-no-bframes-mkv", "rtsp"),  # a camera's RTSP server: H.265 and AAC as RTP over TCP
    # With B-frames, FFmpeg's RTSP reader hands the ingest the stream's first picture without a
    # presentation time, which NUT cannot carry: the copy starts again with the time filled in.
    ("h265-mkv", "rtsp"),
])
def test_a_recording_is_the_source_as_it_came(app, clips, clip, transport):
    with sending(app, transport, clips[clip]):
        time.sleep(2)
        with recording(app) as path:
            time.sleep(5)
    found, _ = assert_a_copy_of(path, clips[clip])
    assert found["video"]["codec_tag_string"] == ("hvc1" if clip.startswith("h265") else "avc1"), found
    log = app.state()["log"]
    assert log.count(COPIES) == 1, log
    # Filling the time in holds every packet for the next one: only the stream that needs it.
    assert log.count(FILLS_TIMES) == (1 if clip == "h265-mkv" else 0), log


def test_replay_saves_what_the_ring_holds_and_needs_something_to_save(app, clips):
    # Nothing taken in yet (a run that copies nothing): a clear refusal, no file.
    start(app, "demo")
    refused = app.action({"action": "replay_save"})
    assert (refused.status, refused.body) == (400, "Belum ada video untuk disimpan\n".encode())
    with sending(app, "rtmp", clips["h264"]):
        time.sleep(5)
        reply = app.action({"action": "replay_save"})
        assert reply.status == 200, reply.body
        name = reply.json()["file"]
        assert re.fullmatch(r"recordings/Kelvra-\d{8}-\d{6}-replay\.mp4", name), name
        path = os.path.join(app.root, name)
        finished(path)
    assert_a_copy_of(path, clips["h264"])
    # Only what had arrived: about the 5 s buffered (and the start of the push), not 30 s.
    assert len(video_hashes(path)) <= 30 * 12


def test_a_replay_saved_during_a_recording_is_a_file_of_its_own(app, clips):
    """The replay and the recording read the same kept seconds side by side: the replay holds
    all that came in up to the save (less than 30 s here, so everything since the push began),
    the recording goes on past it, and both are whole copies of the source."""
    clip = clips["h264"]
    pushed = time.monotonic()
    with sending(app, "rtmp", clip):
        live = time.monotonic()
        time.sleep(1)
        with recording(app) as recorded:
            time.sleep(3)
            asked = time.monotonic()
            reply = app.action({"action": "replay_save"})
            answered = time.monotonic()
            assert reply.status == 200, reply.body
            replay = os.path.join(app.root, reply.json()["file"])
            assert replay != recorded
            time.sleep(3)
        finished(replay)
    _, in_recording = assert_a_copy_of(recorded, clip)
    _, in_replay = assert_a_copy_of(replay, clip)
    # From the push's first picture to the save: the pusher sends at the file's pace from its
    # start, which came before `pushed` and after the first picture arrived, before `live`.
    assert in_replay.start == 0, in_replay
    assert asked - live - 1 <= len(in_replay) / 30 <= answered - pushed + 0.1, \
        (len(in_replay) / 30, asked - live, answered - pushed)
    # The save falls inside the recording, which went on for 3 s after it.
    assert in_recording.start <= in_replay[-1] <= in_recording[-1] - 30, (in_replay, in_recording)


@pytest.fixture(scope="module")
def flapping():
    """A recording over RTMP while a drone app whose link drops every 3 s pushes 4 times, the
    same stream each time, each push begun as soon as the one before has ended; what came of it
    (the program and its file are gone afterwards)."""
    pushes, frames = 4, 3 * RATE
    with Kelvra() as app:
        start(app, "rtmp")
        wait_until(lambda: listening(1935), what="the RTMP listener")
        with FlappingPublisher(RTMP, pushes, frames) as publisher:
            app.wait_state(lambda s: s["live"], timeout=30, what="live")
            with recording(app) as path:
                wait_until(publisher.done, timeout=60, what="the last push's end")
                # Listened for again: the program has taken in all that the last push sent.
                wait_until(lambda: listening(1935), what="the RTMP listener after the last push")
        return SimpleNamespace(
            pushes=pushes, frames=frames, failed=publisher.failed, shot=publisher.shot,
            name=os.path.basename(path), files=os.listdir(os.path.dirname(path)), log=app.state()["log"],
            numbers=[numbered.read_number(gray, (192, 108), (0, 0, 192, 108)) for gray in recorded_pictures(path)],
            duration=probe(path)[3])


def test_a_publisher_on_a_flapping_link_stays_in_one_recording(flapping):
    """Each push is taken at its first or second try, and the recording goes on in the one
    file: every picture from the key picture at or before the click on, the last push's to its
    end, none twice."""
    run = flapping
    assert all(failed <= 1 for failed in run.failed), run.failed
    assert len(run.shot) == run.pushes * run.frames, run.failed
    assert run.files == [run.name], run.files
    assert NEW_FILE not in run.log, run.log
    assert run.numbers and run.numbers == list(range(run.numbers[0], run.pushes * run.frames)), run.numbers
    assert run.numbers[0] < run.frames * (run.pushes - 1), run.numbers[0]  # it began before the last push


# A new push's first pictures come some 0.3 s after they were taken, in a burst: the RTMP
# session is set up first (the publisher's and the ingest's FFmpeg each answer a little later
# than they could: Nagle's algorithm against delayed acknowledgements), and the ingest looks at
# the stream before it copies it. Placed by their arrival, every drop would count that much
# longer than it lasted.
def test_a_flapping_link_s_drops_count_as_long_as_they_lasted(flapping):
    """The file lasts the wall time from its first picture to its last, drops included."""
    run = flapping
    first, last = run.numbers[0], run.numbers[-1]
    lasted = run.shot[last] - run.shot[first] + 1 / RATE
    assert abs(run.duration - lasted) <= 0.5, (run.duration, lasted)
