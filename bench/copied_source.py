#!/usr/bin/env python3
"""A drone app's push recorded, for builds side by side: what the recording costs the machine
and the live picture, and what the file holds.

The push is what a drone app sends: H.264 at 30 pictures a second with AAC stereo sound, over
RTMP to mode "rtmp" (made once into a file with x264, a noisy picture at a steady bitrate, then
sent unchanged in real time). Each program takes the push, shows it and records DURATION
seconds. Measured per program: the live pictures a second during the recording (the state's
counter), the CPU (share of one core, from /proc) of each of its FFmpeg: the ingest (the
stream copy that receives the source, where the build has one), the decoder that makes the live
pictures and the recorder; and the file: its pictures against those the source sent while it
recorded, its length against the wall time, and its sound. With --hog, a busy loop holds one
core throughout (a laptop that also encodes for OBS).

    python3 bench/copied_source.py [--duration 30] [--size 1920x1080] [--rate 6M] [--hog]
                                   LABEL=PATH [LABEL=PATH ...]
"""

import argparse
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from recording_clock import Program, cpu_seconds, finished_recording  # noqa: E402

RATE = 30
RTMP = "rtmp://127.0.0.1:1935/live/dji"


def push_file(size, bitrate, seconds):
    """The push as a file, made once per size and bitrate."""
    path = "/tmp/kelvra-bench-push-%s-%s-%ds.flv" % (size, bitrate, seconds)
    if not os.path.exists(path):
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc2=size=%s:rate=%d,noise=alls=12:allf=t" % (size, RATE),
                        "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", str(seconds),
                        "-map", "0:v", "-map", "1:a", "-c:v", "libx264", "-preset", "veryfast", "-bf", "0",
                        "-g", str(2 * RATE), "-b:v", bitrate, "-maxrate", bitrate, "-bufsize", bitrate,
                        "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "2", "-b:a", "128k", "-f", "flv",
                        path + ".tmp"], check=True)
        os.rename(path + ".tmp", path)
    return path


def kind(argv):
    if argv[-3:] == ["-f", "nut", "pipe:1"]:
        return "ingest"
    if argv[-1:] == ["pipe:1"]:
        return "decoder"
    if "/recordings/" in argv[-1]:
        return "recorder"
    return None


def tools(program):
    found = {}
    for pid in program.children("ffmpeg"):
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                argv = [a.decode(errors="replace") for a in f.read().split(b"\0")[:-1]]
        except OSError:
            continue
        if kind(argv):
            found[pid] = kind(argv)
    return found


def measure(path, push, duration):
    program = Program(path)
    sender = None
    try:
        program.request("POST", "/action", {"action": "start", "mode": "rtmp"})
        time.sleep(1)
        sender = subprocess.Popen(["ffmpeg", "-v", "error", "-re", "-i", push, "-c", "copy", "-f", "flv", RTMP],
                                  stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while not program.state()["live"] and time.monotonic() < deadline:
            time.sleep(0.2)
        time.sleep(5)
        seq_before = program.state()["seq"]
        began = time.monotonic()
        name = json.loads(program.request("POST", "/action", {"action": "rec_start"}))["file"]
        used, start = {}, {}
        while time.monotonic() - began < duration:
            for pid, what in tools(program).items():
                ticks = cpu_seconds(pid)
                if ticks is None:
                    continue
                start.setdefault(pid, (what, ticks))
                used[pid] = (what, ticks - start[pid][1])
            time.sleep(0.5)
        seq_after = program.state()["seq"]
        program.request("POST", "/action", {"action": "rec_stop"})
        wall = time.monotonic() - began
        share = {}
        for what, seconds in used.values():
            share[what] = share.get(what, 0.0) + 100 * seconds / wall
        probe = finished_recording(os.path.join(program.root, name))
        streams = probe["streams"]
        return {"live": (seq_after - seq_before) / wall, "cpu": share,
                "pictures": int(streams["video"]["nb_read_packets"]), "sent": round(wall * RATE),
                "rate": streams["video"]["r_frame_rate"], "sound": streams.get("audio", {}).get("codec_name", "none"),
                "length": probe["length"], "wall": wall}
    finally:
        if sender:
            sender.kill()
            sender.wait()
        program.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--duration", type=float, default=30)
    parser.add_argument("--size", default="1920x1080")
    parser.add_argument("--rate", default="6M")
    parser.add_argument("--hog", action="store_true")
    parser.add_argument("programs", nargs="+")
    options = parser.parse_args()
    push = push_file(options.size, options.rate, int(options.duration) + 30)
    hog = subprocess.Popen(["sh", "-c", "while :; do :; done"]) if options.hog else None
    try:
        print("| build | live pictures/s while recording | ingest CPU % | decoder CPU % | recorder CPU % | "
              "pictures in file / sent meanwhile | rate | sound | file length s | wall s |")
        print("|---|---|---|---|---|---|---|---|---|---|")
        for labelled in options.programs:
            label, path = labelled.split("=", 1)
            r = measure(path, push, options.duration)
            cpu = r["cpu"]
            print("| %s | %.1f | %s | %.1f | %.1f | %d / %d | %s | %s | %.2f | %.2f |" % (
                label, r["live"], "%.1f" % cpu["ingest"] if "ingest" in cpu else "–", cpu.get("decoder", 0.0),
                cpu.get("recorder", 0.0), r["pictures"], r["sent"], r["rate"], r["sound"], r["length"], r["wall"]),
                flush=True)
    finally:
        if hog:
            hog.kill()


if __name__ == "__main__":
    main()
