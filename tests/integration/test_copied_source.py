"""A compressed source taken in once: the ingest copies it into the program, which feeds the
decoder from the newest data and keeps the last seconds for recordings and replays."""

import json
import os
import re
import signal
import socket
import subprocess
import time

import pytest

import numbered
from kelvra import mp4_boxes, wait_until
from sources import LiveSource, Segment
from test_faults import children
from test_stream_shapes import recorded_pictures

SKIPPED = "Gambar live tertinggal dari sumber; dilompatkan ke gambar kunci terbaru."
# A key picture every second, at a steady 2 Mbit/s as a drone sends it (filler included): the
# numbered pictures alone would make so few bytes that seconds of them fit into a pipe.
KEY_EVERY_SECOND = ["-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "25",
                    "-b:v", "2M", "-minrate", "2M", "-maxrate", "2M", "-bufsize", "1M",
                    "-x264-params", "nal-hrd=cbr:filler=1"]


def start(app, mode, source=""):
    response = app.action({"action": "start", "mode": mode, "source": source})
    assert response.status == 200, response.body


def decoder_of(app):
    """The FFmpeg that makes the live pictures (it reads the copy from its input)."""
    found = [pid for pid, argv in children(app).items() if "image2pipe" in argv]
    assert len(found) == 1, children(app)
    return found[0]


def test_a_decoder_that_stops_for_seconds_is_moved_to_the_newest_key_picture(app):
    """A pulled stream keeps its own clock, so a decoder that catches up would show every stale
    picture: after a 4 s stop, the decoder goes on from the newest key picture instead (the
    pictures in between are never shown), and the log says so once. A recording meanwhile
    never skips: it holds every picture the source sent."""
    with LiveSource([Segment(640, 360, 25 * 40, encoder=KEY_EVERY_SECOND)]) as source:
        start(app, "network", source.url)
        app.wait_state(lambda s: s["live"], timeout=60, what="live")
        time.sleep(2)
        reply = app.action({"action": "rec_start"})
        assert reply.status == 200, reply.body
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
        assert app.action({"action": "rec_stop"}).status == 200
    path = os.path.join(app.root, reply.json()["file"])
    finished(path)
    numbers = [numbered.read_number(gray, (192, 108), (0, 0, 192, 108)) for gray in recorded_pictures(path)]
    assert None not in numbers and len(numbers) >= 25 * 7, (len(numbers), numbers[:5])  # 8 s at least
    assert numbers == list(range(numbers[0], numbers[0] + len(numbers))), "pictures missing or repeated"


# --- recordings and replays copied from the source ---------------------------------------------

COPIES = "Rekaman: salinan langsung video dan suara sumber (tanpa encode ulang)."
RTMP = "rtmp://127.0.0.1:1935/live/dji"


@pytest.fixture(scope="module")
def clips(tmp_path_factory):
    """Source files, 30 pictures a second with sound, made once: each row sends one of them
    unchanged (-c copy), so the recording can be compared with it picture by picture."""
    folder = tmp_path_factory.mktemp("clips")
    made = {}
    for name, video, container in [
        ("h264", ["-c:v", "libx264", "-preset", "ultrafast", "-bf", "0", "-g", "30"], "flv"),
        ("h264-bframes", ["-c:v", "libx264", "-preset", "veryfast", "-bf", "3", "-g", "30"], "mpegts"),
        ("h265", ["-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
                  "keyint=30:open-gop=0:scenecut=0:log-level=error"], "mpegts"),
    ]:
        path = str(folder / ("%s.%s" % (name, "flv" if container == "flv" else "ts")))
        subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30",
                        "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "40",
                        "-map", "0:v", "-map", "1:a"] + video +
                       ["-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "96k", "-f", container, path],
                       check=True, timeout=300)
        made[name] = path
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
    from its first, at the source's rate and with its sound."""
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
    return mine


def finished(path):
    """Waits until the file at `path` has been written and made an ordinary MP4."""
    def ordinary():
        if not os.path.exists(path) or os.path.exists(path + ".part"):
            return False
        boxes = mp4_boxes(path)
        return "moov" in boxes and "moof" not in boxes
    wait_until(ordinary, timeout=60, what="the file made ordinary")


def serve_once(path):
    """FFmpeg as a live HTTP MPEG-TS server of the file, at its own pace, unchanged."""
    with socket.socket() as free:
        free.bind(("127.0.0.1", 0))
        port = free.getsockname()[1]
    url = "http://127.0.0.1:%d/live.ts" % port
    server = subprocess.Popen(["ffmpeg", "-v", "error", "-re", "-i", path, "-c", "copy", "-f", "mpegts",
                               "-listen", "1", url], stdin=subprocess.DEVNULL)
    wait_until(lambda: server.poll() is not None or listening(port), what="the file's server")
    return server, url


def listening(port):
    with open("/proc/net/tcp") as f:
        return any(int(line.split()[1].split(":")[1], 16) == port and line.split()[3] == "0A"
                   for line in f.readlines()[1:])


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
    server, url = serve_once(path)
    start(app, "network", url)
    return server


@pytest.mark.parametrize("clip, transport", [
    ("h264", "rtmp"),            # the drone app's push: H.264 without B-frames, AAC
    ("h264-bframes", "http"),    # a camera's MPEG-TS over HTTP, B-frames in their order
    ("h265", "http"),            # H.265, tagged so that common players open it
    ("h264-bframes", "udp"),     # the goggles bridge's MPEG-TS datagrams (mode "g3")
])
def test_a_recording_is_the_source_as_it_came(app, clips, clip, transport):
    sender = send(app, transport, clips[clip])
    try:
        app.wait_state(lambda s: s["live"], timeout=60, what="live")
        time.sleep(2)
        reply = app.action({"action": "rec_start"})
        assert reply.status == 200, reply.body
        name = reply.json()["file"]
        time.sleep(5)
        assert app.action({"action": "rec_stop"}).json() == {"file": name}
        path = os.path.join(app.root, name)
        finished(path)
        found = assert_a_copy_of(path, clips[clip])
        assert found["video"]["codec_tag_string"] == ("hvc1" if clip == "h265" else "avc1"), found
        assert app.state()["log"].count(COPIES) == 1, app.state()["log"]
    finally:
        app.action({"action": "stop"})
        if sender:
            sender.kill()
            sender.wait()


def test_replay_saves_what_the_ring_holds_and_needs_something_to_save(app, clips):
    # Nothing taken in yet (a run that copies nothing): a clear refusal, no file.
    start(app, "demo")
    refused = app.action({"action": "replay_save"})
    assert (refused.status, refused.body) == (400, "Belum ada video untuk disimpan\n".encode())
    sender = send(app, "rtmp", clips["h264"])
    try:
        app.wait_state(lambda s: s["live"], timeout=60, what="live")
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
    finally:
        app.action({"action": "stop"})
        sender.kill()
        sender.wait()
