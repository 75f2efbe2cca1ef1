#!/usr/bin/env python3
"""A flapping link over RTMP: a drone app that pushes for a moment, drops, and pushes again at
once, again and again. Measured: how soon after each push ends the port listens again (read
from /proc/net/tcp every 5 ms, so no test connection takes the listener's one publisher), and
how each next push fares (taken at the first try, or refused and tried again).

    python3 bench/flapping_link.py [--pushes 20] [--seconds 2] LABEL=PATH [LABEL=PATH ...]
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from recording_clock import Program  # noqa: E402

RTMP = "rtmp://127.0.0.1:1935/live/dji"


def listening(port=1935):
    with open("/proc/net/tcp") as f:
        return any(int(line.split()[1].split(":")[1], 16) == port and line.split()[3] == "0A"
                   for line in f.readlines()[1:])


def push(seconds):
    return subprocess.run(["ffmpeg", "-v", "error", "-re", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25",
                           "-t", str(seconds), "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency",
                           "-g", "25", "-f", "flv", RTMP], stdin=subprocess.DEVNULL, capture_output=True)


def measure(path, pushes, seconds):
    program = Program(path)
    try:
        program.request("POST", "/action", {"action": "start", "mode": "rtmp"})
        deadline = time.monotonic() + 30
        while not listening() and time.monotonic() < deadline:
            time.sleep(0.01)
        gaps, refusals = [], []
        for _ in range(pushes):
            refused = 0
            while push(seconds).returncode != 0:  # refused: the drone app tries again
                refused += 1
                time.sleep(0.2)
                if refused > 50:
                    break
            refusals.append(refused)
            ended = time.monotonic()
            while not listening() and time.monotonic() - ended < 30:
                time.sleep(0.005)
            gaps.append(time.monotonic() - ended)
        return gaps, refusals
    finally:
        program.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pushes", type=int, default=20)
    parser.add_argument("--seconds", type=float, default=2)
    parser.add_argument("programs", nargs="+")
    options = parser.parse_args()
    print("| build | pushes | port listens again after the push's end: median / max ms | pushes refused at least once | "
          "refused twice in a row |")
    print("|---|---|---|---|---|")
    for labelled in options.programs:
        label, path = labelled.split("=", 1)
        gaps, refusals = measure(path, options.pushes, options.seconds)
        print("| %s | %d | %.0f / %.0f | %d | %d |" % (
            label, len(gaps), 1000 * statistics.median(gaps), 1000 * max(gaps),
            sum(1 for r in refusals if r >= 1), sum(1 for r in refusals if r >= 2)), flush=True)


if __name__ == "__main__":
    main()
