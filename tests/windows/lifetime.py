#!/usr/bin/python3
"""kelvra.exe ended from outside, under Wine, as Task Manager's "End task" ends it
(TerminateProcess): the decoder stand-in ends with it although it never notices on its own,
and the recorder stand-in sees the end of its input and writes its file with every picture.

Usage: lifetime.py BUILD_WIN_FOLDER   (run.sh sets up WINEPREFIX and the rest of the environment)

Standard library only. fake_ffmpeg.exe is the tool; test_child.exe ends kelvra.exe and counts
the tool's processes.
"""

import os
import shutil
import subprocess
import sys

from wine_kelvra import PATIENCE, Kelvra, check, wait_for, windows_path

BUILD = os.path.abspath(sys.argv[1])
KELVRA = os.path.join(BUILD, "kelvra.exe")
FAKE = os.path.join(BUILD, "tests", "windows", "fake_ffmpeg.exe")
CHILD = os.path.join(BUILD, "tests", "test_child.exe")
ROOT = os.path.join(BUILD, "wine-lifetime", "Kelvra")
TOOLS = os.path.join(ROOT, "tools")
PICTURES = 40


def child(*arguments):
    """test_child.exe's answer to `arguments`, as a number."""
    done = subprocess.run(["wine", CHILD, *arguments], stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=PATIENCE)
    check(done.returncode == 0, "test_child %r: %r" % (arguments, done))
    return int(done.stdout)


def main():
    shutil.rmtree(os.path.dirname(ROOT), ignore_errors=True)
    os.makedirs(TOOLS)
    shutil.copy(FAKE, os.path.join(TOOLS, "ffmpeg.exe"))
    # The decoder writes its pictures, then waits without writing, as one that listens for a
    # source does: it has no reason to notice that kelvra.exe has gone.
    with open(os.path.join(TOOLS, "ffmpeg.config"), "w") as config:
        config.write("frames=%d\ninterval_ms=100\n" % PICTURES)
    check(child("count", "ffmpeg.exe") == 0, "an ffmpeg.exe of an earlier run is still there")

    with Kelvra(KELVRA, {"DJI_ROOT": windows_path(ROOT)}) as kelvra:
        status, _, body = kelvra.action(action="start", mode="demo")
        check((status, body) == (200, b"OK"), "start: %r" % ((status, body),))
        wait_for("the first picture", lambda: kelvra.state()["seq"] > 0)
        before = kelvra.state()["seq"]
        status, _, body = kelvra.action(action="rec_start")
        check(status == 200, "rec_start: %r" % body)
        after = kelvra.state()["seq"]
        check(after < PICTURES, "the pictures ran out before the recording began")
        wait_for("every picture", lambda: kelvra.state()["seq"] == PICTURES)
        wait_for("the decoder and the recorder", lambda: child("count", "ffmpeg.exe") == 2)

        check(child("terminate", "kelvra.exe") == 1, "kelvra.exe was not ended")
        kelvra.process.wait(PATIENCE)

    # The job ends the decoder; the recorder ends by itself once it has written its file.
    wait_for("every ffmpeg.exe to end", lambda: child("count", "ffmpeg.exe") == 0)
    # The stand-in writes its file only when its input has ended.
    written = os.listdir(os.path.join(ROOT, "recordings"))
    check(len(written) == 1, "recordings: %r" % written)
    with open(os.path.join(ROOT, "recordings", written[0]), "rb") as recording:
        received = recording.read()
    count = received.count(b"\xff\xd8\xff\xfe")  # each picture begins with its comment
    check(PICTURES - after <= count <= PICTURES - before, "%d pictures recorded, %d to %d published"
          % (count, PICTURES - after, PICTURES - before))
    check(received.endswith(b"\xff\xd9") and b"kelvra fake frame %d\xff" % PICTURES in received,
          "the last picture is missing")
    print("lifetime under Wine passed: %d pictures in the recording" % count)


if __name__ == "__main__":
    main()
