#!/usr/bin/env python3
"""What a recording of the demo costs and what it holds, for builds side by side.

Each program runs the demo (the real FFmpeg makes 1080p pictures, 25 a second) and records for
DURATION seconds while a reader takes the live pictures from the state's counter. Measured per
program: the live pictures a second during the recording, the recorder's and the decoder's CPU
(share of one core, from /proc), and the file: its pictures, its length and that length against
the wall time from "rec_start" to "rec_stop". With --hog, a busy loop holds one core throughout
(a laptop that also encodes for OBS).

    python3 bench/recording_clock.py [--duration 30] [--hog] LABEL=PATH [LABEL=PATH ...]
"""

import argparse
import http.client
import json
import os
import shutil
import subprocess
import tempfile
import time

TICKS = os.sysconf("SC_CLK_TCK")


class Program:
    def __init__(self, path):
        self.root = tempfile.mkdtemp(prefix="kelvra-clock-")
        os.makedirs(os.path.join(self.root, "tools"))
        os.symlink(shutil.which("ffmpeg"), os.path.join(self.root, "tools", "ffmpeg"))
        env = dict(os.environ, DJI_ROOT=self.root, DJI_NO_BROWSER="1", KELVRA_UPDATE_URL="")
        self.process = subprocess.Popen([path], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE)
        self.port = int(self.process.stderr.readline().decode().strip().rsplit(":", 1)[1])

    def request(self, method, path, body=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        headers = {"Origin": "http://127.0.0.1:%d" % self.port, "Content-Type": "application/json"}
        connection.request(method, path, body and json.dumps(body), headers)
        response = connection.getresponse()
        data = response.read()
        connection.close()
        return data

    def state(self):
        return json.loads(self.request("GET", "/state"))

    def children(self, pattern):
        found = subprocess.run(["pgrep", "-P", str(self.process.pid), "-f", pattern],
                               capture_output=True, text=True).stdout.split()
        return [int(pid) for pid in found]

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=60)
        shutil.rmtree(self.root, ignore_errors=True)


def cpu_seconds(pid):
    try:
        with open("/proc/%d/stat" % pid) as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICKS
    except OSError:
        return None


def finished_recording(file, count="packets", timeout=120):
    """Waits until the recording `file` is finished (its finishing copy has replaced the
    fragmented file: no ".part" beside it, no "moof" box at its start) and returns what ffprobe
    reads in it: {"streams": {codec type: its fields}, "length": seconds}. `count` "packets" counts
    the pictures stored (nb_read_packets), "frames" decodes them (nb_read_frames)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if os.path.exists(file) and not os.path.exists(file + ".part"):
            with open(file, "rb") as f:
                if b"moof" not in f.read(1 << 20):
                    break
        time.sleep(0.5)
    probe = json.loads(subprocess.run(
        ["ffprobe", "-v", "error", "-count_" + count, "-show_entries",
         "stream=codec_type,codec_name,nb_read_%s,r_frame_rate:format=duration" % count, "-of", "json", file],
        capture_output=True, text=True).stdout)
    return {"streams": {s["codec_type"]: s for s in probe["streams"]}, "length": float(probe["format"]["duration"])}


def measure(path, duration):
    program = Program(path)
    try:
        program.request("POST", "/action", {"action": "start", "mode": "demo"})
        while not program.state()["live"]:
            time.sleep(0.2)
        time.sleep(3)
        decoder = program.children("testsrc2")[0]
        decoder_before = cpu_seconds(decoder)
        seq_before = program.state()["seq"]
        began = time.monotonic()
        name = json.loads(program.request("POST", "/action", {"action": "rec_start"}))["file"]
        recorder, recorder_cpu = None, 0.0
        while time.monotonic() - began < duration:
            time.sleep(0.5)
            if recorder is None:
                found = program.children("recordings")
                recorder = found[0] if found else None
            if recorder is not None:
                recorder_cpu = cpu_seconds(recorder) or recorder_cpu
        seq_after = program.state()["seq"]
        decoder_cpu = cpu_seconds(decoder) - decoder_before
        program.request("POST", "/action", {"action": "rec_stop"})
        wall = time.monotonic() - began
        while recorder is not None and os.path.exists("/proc/%d" % recorder):
            recorder_cpu = cpu_seconds(recorder) or recorder_cpu
            time.sleep(0.2)
        probe = finished_recording(os.path.join(program.root, name), count="frames")
        return {"live": (seq_after - seq_before) / duration, "recorder": 100 * recorder_cpu / wall,
                "decoder": 100 * decoder_cpu / duration,
                "pictures": int(probe["streams"]["video"]["nb_read_frames"]), "length": probe["length"], "wall": wall}
    finally:
        program.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--duration", type=float, default=30)
    parser.add_argument("--hog", action="store_true")
    parser.add_argument("programs", nargs="+")
    options = parser.parse_args()
    hog = subprocess.Popen(["sh", "-c", "while :; do :; done"]) if options.hog else None
    try:
        print("| build | live pictures/s while recording | recorder CPU % | decoder CPU % | pictures in file | "
              "file length s | wall s | length − wall |")
        print("|---|---|---|---|---|---|---|---|")
        for labelled in options.programs:
            label, path = labelled.split("=", 1)
            r = measure(path, options.duration)
            print("| %s | %.1f | %.1f | %.1f | %d | %.2f | %.2f | %+.2f |" % (
                label, r["live"], r["recorder"], r["decoder"], r["pictures"], r["length"], r["wall"],
                r["length"] - r["wall"]), flush=True)
    finally:
        if hog:
            hog.kill()


if __name__ == "__main__":
    main()
