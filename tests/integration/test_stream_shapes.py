"""The decoder with real FFmpeg over live sources of every shape, served on loopback: each goes
live with the right picture on one 1920×1080 canvas, recordings keep the wall clock, and the
JPEGs are what the picture reader and the pages rely on."""

import os
import subprocess
import tempfile
import time

import pytest

import numbered
from kelvra import wait_until
from sources import LiveSource, Segment, listening, serve_file, square

RTMP = "rtmp://127.0.0.1:1935/live/dji"
# A recording copies the source from its key picture at or before the click, which these
# sources send every 2 s (-g 50): the file may begin that much before "rec_start".
KEY_LEAD = 2.0
X264 = ["-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "50"]
BFRAMES = ["-c:v", "libx264", "-preset", "veryfast", "-bf", "3", "-g", "50"]


def start(app, mode, source=""):
    response = app.action({"action": "start", "mode": mode, "source": source})
    assert response.status == 200, response.body


def y_plane(jpeg):
    """The luma plane of a 1920×1080 JPEG exactly as stored, without any range conversion."""
    out = subprocess.run(["ffmpeg", "-v", "error", "-f", "mjpeg", "-i", "pipe:0", "-f", "rawvideo", "pipe:1"],
                         input=jpeg, capture_output=True, check=True).stdout
    return out[:1920 * 1080]


def frames(app, seconds):
    """(time fetched, JPEG) of /frame, ten times a second for `seconds`."""
    taken = []
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        reply = app.get("/frame")
        if reply.status == 200:
            taken.append((time.monotonic(), reply.body))
        time.sleep(0.1)
    return taken


def size_of(jpeg):
    """Width and height from the JPEG's start-of-frame segment."""
    at = 2
    while at < len(jpeg):
        marker, length = jpeg[at + 1], int.from_bytes(jpeg[at + 2:at + 4], "big")
        if marker in (0xC0, 0xC1, 0xC2):
            return int.from_bytes(jpeg[at + 7:at + 9], "big"), int.from_bytes(jpeg[at + 5:at + 7], "big")
        at += 2 + length
    return None


def recorder_gone(app):
    # The recorder (and anything that finishes its file) names the recordings folder.
    folder = os.path.join(app.root, "recordings")
    return subprocess.run(["pgrep", "-f", folder], capture_output=True).returncode != 0


def record(app, seconds, finish=True):
    """Records for `seconds` of wall time; returns the file's path and how many pictures were
    published meanwhile. With `finish`, only once the recorder has finished the file."""
    before = app.state()["seq"]
    record.began = time.monotonic()
    reply = app.action({"action": "rec_start"})
    assert reply.status == 200, reply.body
    path = os.path.join(app.root, reply.json()["file"])
    time.sleep(seconds)
    assert app.action({"action": "rec_stop"}).status == 200
    record.lasted = time.monotonic() - record.began
    published = app.state()["seq"] - before
    if finish:
        wait_until(lambda: recorder_gone(app), timeout=60, what="the recorder's end")
    return path, published


def probe(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                          "stream=width,height,nb_read_frames:format=duration", "-of", "csv=p=0:nk=1",
                          path], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.split()
    width, height, count = (int(v) for v in lines[0].split(","))
    return width, height, count, float(lines[1])


def recorded_pictures(path, size=(192, 108)):
    """The recording's pictures, decoded to grey at `size`."""
    out = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-vf", "scale=%d:%d:flags=area" % size,
                          "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "gray", "pipe:1"],
                         capture_output=True, check=True)
    step = size[0] * size[1]
    return [out.stdout[i:i + step] for i in range(0, len(out.stdout), step)]


# --- every stream shape goes live with the right picture -------------------------------------

SHAPES = [
    # name, transport, segments, source options
    ("key frame first", "http", [Segment(640, 360, 500)], {}),
    ("joined mid-GOP", "http", [Segment(640, 360, 500)], {"wait_for_client": False, "join_after": 1.3}),
    ("audio a second ahead", "http", [Segment(640, 360, 500, audio_lead=1.0)], {}),
    ("B-frames", "http", [Segment(640, 360, 500, encoder=BFRAMES)], {}),
    ("640×360 then 360×640", "http", [Segment(640, 360, 40), Segment(360, 640, 460)], {}),
    ("RTMP, audio a second ahead", "rtmp", [Segment(640, 360, 500, audio_lead=1.0)], {}),
    ("RTMP, B-frames", "rtmp", [Segment(640, 360, 500, encoder=BFRAMES)], {}),
]


@pytest.mark.parametrize("name, transport, segments, options", SHAPES, ids=[s[0] for s in SHAPES])
def test_every_stream_shape_goes_live_with_the_right_picture(app, name, transport, segments, options):
    options = dict(options)
    join_after = options.pop("join_after", 0)
    if transport == "rtmp":
        start(app, "rtmp")
        wait_until(lambda: listening(1935), what="the RTMP listener")
        source = LiveSource(segments, push=RTMP)
    else:
        source = LiveSource(segments, **options)
        time.sleep(join_after)
        start(app, "network", source.url)
    with source:
        app.wait_state(lambda s: s["live"], timeout=30, what="live")
        taken = frames(app, 3)
        state = app.state()
        assert state["running"], state["log"]
    assert taken, "no picture"
    # Where each picture's numbered picture sits: a later segment has its own shape, fitted
    # again (a picture stretched to the first shape's place does not read in its own).
    shapes = [(s.width, s.height) for s in segments]
    ends = [sum(s.frames for s in segments[:i + 1]) for i in range(len(segments))]
    by_shape = [numbered.read_numbers([jpeg for _, jpeg in taken], source=shape) for shape in shapes]
    readings = []
    for index, (fetched, jpeg) in enumerate(taken):
        assert size_of(jpeg) == (1920, 1080)
        number = next((numbers[index] for numbers in by_shape if numbers[index] is not None), None)
        assert number is not None, "a picture that does not show its number (%s)" % name
        own = next(i for i, end in enumerate(ends) if number < end)
        assert by_shape[own][index] == number, (number, shapes[own])
        readings.append((fetched, number, own))
    numbers = [n for _, n, _ in readings]
    assert numbers == sorted(numbers), "pictures out of order: %r" % numbers
    assert len(set(numbers)) >= 10, numbers
    # Live, not a backlog: from a second after each stretch went live every picture is one
    # handed over within the last two seconds (on an idle machine the picture takes some
    # 0.1 s; a new stretch starts with a new encoder at the source, which takes its time).
    went_live = {}
    for fetched, number, own in readings:
        went_live.setdefault(own, fetched)
        if fetched > went_live[own] + 1.0:
            newest = max(n for n, at in source.handed.items() if at <= fetched)
            assert newest - number <= 50, (number, newest)
    assert numbers[-1] >= ends[-2] if len(ends) > 1 else True, "the last shape was never seen"


# --- every source size fills the same canvas, and records ------------------------------------

SIZES = [(854, 480), (1366, 768), (2704, 1520), (4096, 2160), (1170, 2532), (1280, 720), (1080, 1920),
         (160, 120)]


def clip(folder, width, height, frames=13):
    """A half-second H.264 clip of numbered pictures in MPEG-TS."""
    path = os.path.join(folder, "%dx%d.ts" % (width, height))
    encoder = subprocess.Popen(["ffmpeg", "-v", "error", "-f", "rawvideo", "-pix_fmt", "gray", "-video_size",
                                "%dx%d" % (width, height), "-framerate", "25", "-i", "pipe:0"] + X264 +
                               ["-pix_fmt", "yuv420p", "-f", "mpegts", "-y", path], stdin=subprocess.PIPE)
    for number in range(frames):
        encoder.stdin.write(numbered.picture(number, width, height))
    encoder.stdin.close()
    assert encoder.wait() == 0
    return path


def test_every_source_size_lands_on_the_canvas_and_records(app):
    folder = tempfile.mkdtemp(prefix="kelvra-sizes-")
    recordings = []
    try:
        for width, height in SIZES:
            server, url = serve_file(clip(folder, width, height), loop=True)
            try:
                start(app, "network", url)
                app.wait_state(lambda s: s["live"], timeout=30, what="live at %dx%d" % (width, height))
                jpeg = app.get("/frame").body
                assert size_of(jpeg) == (1920, 1080), (width, height)
                assert numbered.read_numbers([jpeg], source=(width, height))[0] is not None, (width, height)
                # The recorder finishes its file by itself after the run has ended.
                recordings.append(((width, height),) + record(app, 2, finish=False) + (record.lasted,))
                assert app.action({"action": "stop"}).status == 200
            finally:
                server.kill()
                server.wait()
        wait_until(lambda: recorder_gone(app), timeout=120, what="the recorders' end")
        for size, path, _, lasted in recordings:
            w, h, count, _ = probe(path)
            # The source's own pictures, at their own size: 25 a second of the recording, and
            # more from the key picture before the oldest picture the live decoder may still
            # have held at the click (the clip starts with one every 13 pictures): up to two
            # clips' worth. (The live picture may have shown more meanwhile: the decoder
            # catches up with the start's backlog.)
            assert (w, h) == size, size
            assert 25 * lasted * 3 / 4 <= count <= 25 * lasted + 2 * 13 + 3, (size, count, lasted)
    finally:
        subprocess.run(["rm", "-rf", folder])


def white_box(gray, width):
    """Width and height of the bounding box of the light pixels of a grey picture."""
    rows = [y for y in range(len(gray) // width) if max(gray[y * width:(y + 1) * width]) > 128]
    columns = [x for x in range(width) if any(gray[y * width + x] > 128 for y in rows[::4])]
    return (columns[-1] - columns[0] + 1, rows[-1] - rows[0] + 1) if rows and columns else (0, 0)


def test_a_change_of_shape_is_fitted_again(app):
    # A black picture with a white square, landscape and then portrait, as a drone app sends
    # when its camera turns; the square stays square on the canvas in both.
    with LiveSource([Segment(1280, 720, 100, draw=square), Segment(720, 1280, 150, draw=square)]) as source:
        start(app, "network", source.url)
        app.wait_state(lambda s: s["live"], timeout=30, what="live")
        boxes = []
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not source.done():
            reply = app.get("/frame")
            if reply.status == 200:
                gray = numbered.decode_gray([reply.body], size=(960, 540))[0]
                boxes.append(white_box(gray, 960))
            time.sleep(0.25)
    # The square is a third of the shorter side: 1080 / 3 on the landscape canvas, and
    # 1080 × 720/1280 / 3 once portrait pictures are fitted (halved here).
    landscape = [b for b in boxes if abs(b[1] - 180) <= 12]
    portrait = [b for b in boxes if abs(b[1] - 101) <= 12]
    assert landscape and portrait, boxes
    for box in landscape + portrait:
        assert abs(box[0] / box[1] - 1) <= 0.05, box
    assert len(landscape) + len(portrait) >= len(boxes) - 2, boxes  # nothing else in between


# --- the recording follows the clock --------------------------------------------------------

def longest_run(numbers):
    longest, run = 1, 1
    for previous, number in zip(numbers, numbers[1:]):
        run = run + 1 if number is not None and number == previous else 1
        longest = max(longest, run)
    return longest


def test_a_timestamp_jump_neither_fills_nor_drops_the_recording(app):
    # The source's 600th picture is stamped 6 s late, and its 700th is back on time (each
    # stretch from an encoder of its own, as when a sender restarts). It runs from 5 s before
    # the program joins, so that 30 s of recording hold both jumps even where a busy machine
    # keeps up with the source only at 20 pictures a second.
    stretches = [Segment(640, 360, 600), Segment(640, 360, 100, shift=6), Segment(640, 360, 750)]
    with LiveSource(stretches, wait_for_client=False) as source:
        time.sleep(5)
        start(app, "network", source.url)
        app.wait_state(lambda s: s["live"], timeout=30, what="live")
        time.sleep(2)  # past the start, whose backlog comes faster than 25 a second
        began = app.state()["seq"]
        path, _ = record(app, 30)
        state = app.state()
        assert state["live"] and state["running"]
        assert state["seq"] - began >= 600  # the picture went on all along
    _, _, count, duration = probe(path)
    numbers = [numbered.read_number(gray, (192, 108), (0, 0, 192, 108)) for gray in recorded_pictures(path)]
    assert longest_run(numbers) <= 25, longest_run(numbers)
    readable = [n for n in numbers if n is not None]
    assert readable == sorted(readable) and readable[0] < 600 and readable[-1] >= 700, (readable[:3], readable[-3:])
    # The file lasts as long as the source time it holds: the jump forward added no seconds and
    # the jump back dropped none. That is the 30 s of wall time where the machine keeps pace
    # with the source (a busy one falls a little behind it, never ahead).
    spanned = (readable[-1] - readable[0] + 1) / 25
    assert abs(duration - spanned) <= 0.5, (duration, spanned)
    assert 24 <= duration <= record.lasted + KEY_LEAD + 0.5, (duration, record.lasted)


def test_a_pushed_stream_adds_no_pictures_over_a_timestamp_jump(app):
    # Over RTMP the 150th picture and all after it are stamped 6 s late.
    start(app, "rtmp")
    wait_until(lambda: listening(1935), what="the RTMP listener")
    jump = Segment(640, 360, 750, video_filter="setpts='PTS+if(gte(N,150),6/TB,0)'")
    with LiveSource([jump], push=RTMP):
        app.wait_state(lambda s: s["live"], timeout=30, what="live")
        path, _ = record(app, 12)
        assert app.state()["live"]
    _, _, count, duration = probe(path)
    numbers = [numbered.read_number(gray, (192, 108), (0, 0, 192, 108)) for gray in recorded_pictures(path)]
    readable = [n for n in numbers if n is not None]
    assert readable[0] < 150 < readable[-1], (readable[:3], readable[-3:])
    assert longest_run(numbers) <= 25, longest_run(numbers)
    # The pictures count by the time they arrived: 12 s of wall time (and the lead before the
    # click) make at most that much file. The lead is up to two groups of pictures: the
    # recording begins at the key picture before the oldest picture the live decoder may still
    # show (the last few it was given), which is in the group before when the click comes just
    # after a key picture. (The 6 s jump, counted, would add 6 s.)
    assert record.lasted / 2 <= duration <= record.lasted + 2 * KEY_LEAD + 0.5, (duration, record.lasted)


# --- the JPEGs -----------------------------------------------------------------------------------

def test_pictures_are_full_range_baseline_jpegs_without_a_pixel_format_warning(app):
    start(app, "demo")
    app.wait_state(lambda s: s["live"], what="live")
    time.sleep(2)
    demo = app.get("/frame").body
    assert "deprecated pixel format" not in app.state()["log"]
    with LiveSource([Segment(640, 480, 200, draw=square)]) as source:
        start(app, "network", source.url)
        app.wait_state(lambda s: s["live"], timeout=30, what="live")
        time.sleep(1)
        picture = app.get("/frame").body
        log = app.state()["log"]
    assert "deprecated pixel format" not in log, log
    for jpeg in (demo, picture):
        # Baseline (SOF0), no embedded thumbnail, FF D9 only as the final marker: the picture reader
        # cuts each picture at its first FF D9.
        assert jpeg[:2] == b"\xff\xd8" and jpeg.find(b"\xff\xd9") == len(jpeg) - 2
        assert b"\xff\xc0" in jpeg and b"\xff\xc2" not in jpeg
        assert size_of(jpeg) == (1920, 1080)
    # Full range: the canvas and the picture's black are 0, its white 255 (limited range would
    # give 16 and 235, and pad a grey 16 beside a black picture).
    luma = y_plane(picture)

    def level(x, y):
        return luma[y * 1920 + x]
    assert level(20, 540) <= 3       # the canvas left of the 4:3 picture
    assert level(400, 100) <= 3      # the picture's black
    assert level(960, 540) >= 252    # the white square
