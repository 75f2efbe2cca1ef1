#!/usr/bin/python3
"""A smoke run of kelvra.exe under Wine, with fake_ffmpeg.exe as tools\\ffmpeg.exe.

Usage: smoke.py BUILD_WIN_FOLDER   (run.sh sets up WINEPREFIX and the rest of the environment)

Standard library only. Under Wine a Windows program cannot read a Linux program's output, so
the FFmpeg here is our stand-in, which records every argument vector it is started with.
"""

import http.server
import json
import os
import re
import shutil
import sys
import threading
import time

from wine_kelvra import Kelvra, check, wait_for, windows_path

BUILD = os.path.abspath(sys.argv[1])
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
KELVRA = os.path.join(BUILD, "kelvra.exe")
FAKE = os.path.join(BUILD, "tests", "windows", "fake_ffmpeg.exe")
SAMPLE_NUT = os.path.join(BUILD, "tests", "windows", "sample.nut")  # made by run.sh with FFmpeg
# A base folder whose name has a space and a non-ASCII letter, like many Windows user folders.
ROOT = os.path.join(BUILD, "wine-smoke", "Kelvra \u00dc")
TOOLS = os.path.join(ROOT, "tools")
ARGS_RECORD = os.path.join(TOOLS, "ffmpeg.args.jsonl")
CONFIG = os.path.join(TOOLS, "ffmpeg.config")

HEAD = ["-hide_banner", "-loglevel", "warning", "-nostdin"]
TAIL = ["-map", "0:v:0", "-an", "-vf",
        "pad=w='max(iw,ceil(ih*16/9/2)*2)':h='max(ih,ceil(iw*9/16/2)*2)':x=-1:y=-1,"
        "scale=1920:1080:out_range=full,format=yuv420p", "-fps_mode", "cfr", "-r", "25",
        "-c:v", "mjpeg", "-strict", "unofficial", "-threads", "2", "-thread_type", "slice", "-q:v", "4",
        "-f", "image2pipe", "pipe:1"]
DEVICE = "  Kamera \u00dc 4K \"Pro\" \\"  # blanks, a non-ASCII letter, a quote, a trailing backslash


class UpdateService(http.server.BaseHTTPRequestHandler):
    """The maker's update service, reached first through a redirect."""

    def do_GET(self):
        if self.path.startswith("/moved"):
            self.send_response(302)
            self.send_header("Location", "/tavlo/api_mobile.php?action=kelvra/version")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        body = json.dumps({"ok": True, "version": "9.9", "download_url": "https://example.invalid/k.exe",
                           "changelog": "Catatan \u00dc"}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def recorded_runs():
    if not os.path.exists(ARGS_RECORD):
        return []
    with open(ARGS_RECORD, encoding="utf-8") as record:
        return [json.loads(line) for line in record if line.strip()]


def write_config(text):
    with open(CONFIG, "w", encoding="utf-8") as config:
        config.write(text)


def main():
    shutil.rmtree(os.path.dirname(ROOT), ignore_errors=True)
    os.makedirs(TOOLS)
    shutil.copy(FAKE, os.path.join(TOOLS, "ffmpeg.exe"))
    write_config("frames=-1\ninterval_ms=40\n")

    service = http.server.ThreadingHTTPServer(("127.0.0.1", 0), UpdateService)
    threading.Thread(target=service.serve_forever, daemon=True).start()
    update_url = "http://127.0.0.1:%d/moved" % service.server_address[1]
    try:
        with Kelvra(KELVRA, {"DJI_ROOT": windows_path(ROOT), "KELVRA_UPDATE_URL": update_url}) as kelvra:
            run(kelvra)
    finally:
        service.shutdown()


def run(kelvra):
    print("address line:", kelvra.lines[0].decode().rstrip())

    state = kelvra.state()
    check(state["ffmpeg"] is True and state["bridge"] is False, "tool flags: %r" % state)
    check(state["status"] == "Siap" and state["version"] == "1.2", "first state: %r" % state)
    check(state["obsUrl"] == kelvra.url + "/obs", "obsUrl: %r" % state["obsUrl"])
    for address in state["ips"]:
        check(re.fullmatch(r"\d+\.\d+\.\d+\.\d+", address) and not address.startswith(("127.", "169.254.")),
              "ips: %r" % state["ips"])
    # The update check went through WinHTTP, a redirect and our JSON decoding.
    state = wait_for("the update notice", lambda: (s := kelvra.state())["updateAvailable"] and s)
    check((state["latestVersion"], state["updateUrl"], state["updateNotes"]) ==
          ("9.9", "https://example.invalid/k.exe", "Catatan \u00dc"), "update: %r" % state)

    # A Windows build serves the pages as written, the shared code in place of their include
    # lines, so the control page asks for a DirectShow device name (a Linux build words its
    # capture hint for V4L2 instead).
    shared = {}
    for name in ("live_picture.js", "replay.js"):
        with open(os.path.join(SOURCE, "assets", name), "rb") as code:
            shared[name] = code.read()
    for path, name in (("/", "index.html"), ("/monitor", "monitor.html"), ("/obs", "obs.html")):
        status, _, body = kelvra.request("GET", path)
        with open(os.path.join(SOURCE, "assets", name), "rb") as page:
            expected = page.read()
        for include, code in shared.items():
            expected = expected.replace(b"// @include " + include.encode() + b"\n", code)
        check(status == 200 and body == expected, "%s is not assets/%s with its includes" % (path, name))

    # Commands come only from our own pages.
    status, _, body = kelvra.request("POST", "/action", b'{"action":"stop"}', {"Origin": "http://evil.example"})
    check((status, body) == (403, b"Forbidden\n"), "foreign origin: %r" % ((status, body),))

    # Demo: the decoder runs hidden, its pictures reach /frame.
    _, picture = kelvra.start_demo()
    check(b"kelvra fake frame" in picture, "frame bytes: %r" % picture[:40])
    check(recorded_runs()[-1] == HEAD + ["-re", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25"] + TAIL,
          "demo arguments: %r" % recorded_runs()[-1])
    state = kelvra.state()
    check(state["running"] and state["live"] and state["status"] == "Video diterima", "live state: %r" % state)
    check("fake ffmpeg: a warning" in state["log"], "log: %r" % state["log"])

    # A recording: the name uses a backslash, the recorder gets the full path as one argument
    # and the pictures through its input pipe.
    status, _, body = kelvra.action(action="rec_start")
    check(status == 200, "rec_start: %r" % body)
    rec_file = json.loads(body)["file"]
    check(re.fullmatch(r"recordings\\Kelvra-\d{8}-\d{6}(-\d+)?\.mp4", rec_file), "recFile: %r" % rec_file)
    check(kelvra.state()["recFile"] == rec_file, "state recFile")
    recorder_args = wait_for("the recorder", lambda: [r for r in recorded_runs() if "pipe:0" in r])[-1]
    check(recorder_args[-1] == windows_path(ROOT) + "\\" + rec_file, "recorder path: %r" % recorder_args[-1])
    time.sleep(1)  # a few pictures for the recording
    status, _, body = kelvra.action(action="rec_stop")
    check(status == 200 and json.loads(body)["file"] == rec_file, "rec_stop: %r" % body)
    recording = os.path.join(ROOT, *rec_file.split("\\"))
    wait_for("the finished recording", lambda: os.path.exists(recording) and os.path.getsize(recording) > 0)
    with open(recording, "rb") as written:
        received = written.read()
        check(received.startswith(b"\x1a\x45\xdf\xa3") and b"V_MJPEG" in received and b"kelvra fake frame" in received,
              "the recorder got no pictures: %r" % received[:80])
    # A recording that ended well is then copied into an ordinary MP4 by a run of its own, which
    # must have started before the next run is looked for among the last ones.
    part = recorder_args[-1] + ".part"
    wait_for("the finishing copy", lambda: [r for r in recorded_runs() if r and r[-1] == part])
    # Our recorder writes no MP4, so the check refuses the copy: the recording stays as it was,
    # the copy is removed and the log says so in one line.
    kept = "\nRekaman " + rec_file.split("\\")[-1] + " tetap dalam bentuk terfragmentasi (tetap bisa diputar): "
    log = wait_for("the refused copy", lambda: (l := kelvra.state()["log"]).count(kept) == 1 and l)
    check(not os.path.exists(os.path.join(ROOT, *rec_file.split("\\")) + ".part"), "the .part stayed: %r" % log)
    with open(recording, "rb") as written:
        check(written.read() == received, "the recording changed")

    # A compressed source: the ingest (our stand-in writes a NUT stream that FFmpeg made) hands
    # its copy to the program through a pipe, and the program feeds the decoder through
    # another; the decoder's pictures come only from what reached its input.
    shutil.copy(SAMPLE_NUT, os.path.join(TOOLS, "ffmpeg.nut"))
    status, _, body = kelvra.action(action="start", mode="rtmp")
    check((status, body) == (200, b"OK"), "start rtmp: %r" % ((status, body),))
    wait_for("a picture through the copy", lambda: kelvra.state()["live"])
    # (The two note their arguments in whichever order they get to it.)
    runs = recorded_runs()[-2:]
    check([r for r in runs if r[-3:] == ["-f", "image2pipe", "pipe:1"] and "pipe:0" in r], "no fed decoder: %r" % runs)
    check([r for r in runs if r[-3:] == ["-f", "nut", "pipe:1"]], "no ingest: %r" % runs)
    fed_path = os.path.join(TOOLS, "ffmpeg.fed")
    fed = wait_for("the whole copy at the decoder",
                   lambda: os.path.exists(fed_path) and os.path.getsize(fed_path) > 20000 and open(fed_path, "rb").read())
    check(fed.startswith(b"nut/multimedia container\0"), "the decoder's input: %r" % fed[:40])
    # The last seconds, saved: the replay's recorder gets the copy through its input.
    status, _, body = kelvra.action(action="replay_save")
    check(status == 200, "replay_save: %r" % body)
    replay = json.loads(body)["file"]
    check(re.fullmatch(r"recordings\\Kelvra-\d{8}-\d{6}-replay\.mp4", replay), "replay: %r" % replay)
    replay_path = os.path.join(ROOT, *replay.split("\\"))
    saved = wait_for("the saved replay", lambda: os.path.exists(replay_path) and os.path.getsize(replay_path) > 20000
                     and open(replay_path, "rb").read())
    check(saved.startswith(b"nut/multimedia container\0"), "the replay's input: %r" % saved[:40])
    # Its finishing copy runs before the next run is looked for among the last ones.
    part = windows_path(ROOT) + "\\" + replay + ".part"
    wait_for("the replay's finishing copy", lambda: [r for r in recorded_runs() if r and r[-1] == part])

    # Capture: the device name reaches FFmpeg as one argument, byte for byte.
    status, _, body = kelvra.action(action="start", mode="capture", source=DEVICE)
    check((status, body) == (200, b"OK"), "start capture: %r" % ((status, body),))
    expected = HEAD + ["-f", "dshow", "-rtbufsize", "64M", "-i", "video=" + DEVICE] + TAIL
    wait_for("the capture decoder", lambda: recorded_runs()[-1] == expected)

    # The device listing: both streams captured, the text intact.
    status, _, body = kelvra.action(action="devices")
    check(status == 200, "devices: %r" % body)
    listing = json.loads(body)["devices"]
    check("\"Kamera \u00dc HD\" (video)" in listing, "listing: %r" % listing)
    check(recorded_runs()[-1] == ["-hide_banner", "-list_devices", "true", "-f", "dshow", "-i", "dummy"],
          "listing arguments: %r" % recorded_runs()[-1])

    # A decoder that fails: its exit code becomes the status, its last words are in the log.
    write_config("frames=1\nthen=exit\nexit_code=1\nstderr=boom\\n\n")
    status, _, body = kelvra.action(action="start", mode="demo")
    check((status, body) == (200, b"OK"), "start failing demo: %r" % ((status, body),))
    state = wait_for("the decoder's end", lambda: (s := kelvra.state())["status"].startswith("Decoder") and s)
    check(state["status"] == "Decoder berhenti: exit status 1", "status: %r" % state["status"])
    check(state["log"] == "boom\n" and not state["running"], "ended state: %r" % state)

    # Exit: the answer first, then the process ends with status 0; nothing more on stderr.
    kelvra.exit()
    check(len(kelvra.lines) == 1, "more on standard error: %r" % kelvra.lines[1:])
    print("smoke run passed")


if __name__ == "__main__":
    main()
