#!/usr/bin/env python3
"""The largest gap between two /stream parts while recordings start and stop.

A stand-in decoder (build-bench/bench/fake_ffmpeg) delivers 25 pictures a second; the real
FFmpeg records. A /stream client notes when each part arrives, first for a quiet stretch, then
while "rec_start" and "rec_stop" run 20 times each (a process start, a file creation and a
process end each time). Every program given is measured in the same run, one after the other.

    python3 bench/recording_gap.py --build build-bench [--toggles 20] LABEL=PATH [LABEL=PATH ...]

Prints one row per program: the largest gap and the 99th percentile, quiet and while toggling.
"""

import argparse
import http.client
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def wrapper(fake, real):
    """A tools/ffmpeg that is the stand-in decoder when asked for pictures on its output, and
    the real FFmpeg otherwise (the recorder, the finishing copy)."""
    return """#!/bin/sh
for argument in "$@"; do
  if [ "$argument" = "pipe:1" ]; then exec "%s" "$@"; fi
done
exec "%s" "$@"
""" % (fake, real)


class Program:
    def __init__(self, path, build):
        self.root = tempfile.mkdtemp(prefix="kelvra-gap-")
        os.makedirs(os.path.join(self.root, "tools"))
        tool = os.path.join(self.root, "tools", "ffmpeg")
        with open(tool, "w") as f:
            f.write(wrapper(os.path.join(build, "bench", "fake_ffmpeg"), shutil.which("ffmpeg")))
        os.chmod(tool, 0o755)
        env = dict(os.environ, DJI_ROOT=self.root, DJI_NO_BROWSER="1", KELVRA_UPDATE_URL="",
                   KELVRA_BENCH_PICTURES=os.path.join(build, "pictures", "90k"))
        self.process = subprocess.Popen([path], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE)
        line = self.process.stderr.readline().decode()
        self.port = int(line.strip().rsplit(":", 1)[1])
        self.url = "http://127.0.0.1:%d" % self.port

    def action(self, body):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        connection.request("POST", "/action", json.dumps(body),
                           {"Origin": self.url, "Content-Type": "application/json"})
        response = connection.getresponse()
        data = response.read()
        connection.close()
        return response.status, data

    def close(self):
        self.process.kill()
        self.process.wait()
        subprocess.run(["pkill", "-KILL", "-f", self.root], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        shutil.rmtree(self.root, ignore_errors=True)


class PartClock:
    """Reads /stream and notes the monotonic time at which each part's boundary arrives."""

    def __init__(self, port):
        self.times = []
        self.socket = socket.create_connection(("127.0.0.1", port))
        self.socket.sendall(b"GET /stream HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port)
        self.running = True
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()

    def read(self):
        tail = b""
        while self.running:
            chunk = self.socket.recv(1 << 20)
            if not chunk:
                return
            now = time.monotonic()
            data = tail + chunk
            self.times.extend([now] * data.count(b"--frame\r\n"))
            tail = data[-16:]
            # A boundary split across two reads is counted once: drop what was counted.
            if b"--frame\r\n" in tail:
                tail = tail[tail.rindex(b"--frame\r\n") + 9:]

    def gaps(self, since, until):
        stamps = [t for t in self.times if since <= t <= until]
        return [b - a for a, b in zip(stamps, stamps[1:])]

    def close(self):
        self.running = False
        self.socket.close()


def measure(label, path, build, toggles, quiet_seconds):
    program = Program(path, build)
    try:
        assert program.action({"action": "start", "mode": "demo"})[0] == 200
        clock = PartClock(program.port)
        time.sleep(3)
        quiet_start = time.monotonic()
        time.sleep(quiet_seconds)
        quiet_end = busy_start = time.monotonic()
        for _ in range(toggles):
            status, body = program.action({"action": "rec_start"})
            assert status == 200, body
            time.sleep(0.25)
            assert program.action({"action": "rec_stop"})[0] == 200
            time.sleep(0.25)
        busy_end = time.monotonic()
        clock.close()
        quiet = clock.gaps(quiet_start, quiet_end)
        busy = clock.gaps(busy_start, busy_end)

        def p99(values):
            return statistics.quantiles(values, n=100)[98] if len(values) > 2 else float("nan")

        return {"label": label, "quiet_max": max(quiet) * 1000, "quiet_p99": p99(quiet) * 1000,
                "busy_max": max(busy) * 1000, "busy_p99": p99(busy) * 1000, "parts": len(busy)}
    finally:
        program.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(os.path.dirname(HERE), "build-bench"))
    parser.add_argument("--toggles", type=int, default=20)
    parser.add_argument("--quiet", type=float, default=10.0)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("programs", nargs="+", help="LABEL=PATH")
    options = parser.parse_args()
    rows = []
    for round_number in range(options.rounds):
        for item in options.programs:
            label, path = item.split("=", 1)
            rows.append(measure(label, path, options.build, options.toggles, options.quiet))
    print("| program | round | largest gap, quiet (ms) | p99, quiet | largest gap, %d × rec_start/rec_stop (ms) "
          "| p99, toggling | parts |" % options.toggles)
    print("|---|---|---|---|---|---|---|")
    for number, row in enumerate(rows):
        print("| %s | %d | %.1f | %.1f | %.1f | %.1f | %d |" % (
            row["label"], number // len(options.programs) + 1, row["quiet_max"], row["quiet_p99"],
            row["busy_max"], row["busy_p99"], row["parts"]))


if __name__ == "__main__":
    sys.exit(main())
