"""A compressed source taken in once: the ingest copies it into the program, which feeds the
decoder from the newest data and keeps the last seconds for recordings and replays."""

import os
import signal
import time

from kelvra import wait_until
from sources import LiveSource, Segment
from test_faults import children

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
    pictures in between are never shown), and the log says so once."""
    with LiveSource([Segment(640, 360, 25 * 40, encoder=KEY_EVERY_SECOND)]) as source:
        start(app, "network", source.url)
        app.wait_state(lambda s: s["live"], timeout=60, what="live")
        time.sleep(2)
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
