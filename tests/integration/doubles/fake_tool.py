#!/usr/bin/python3
"""Stands in for a tool program (FFmpeg or the goggles bridge) in tests.

It records its argument vector and does what the JSON file "<its own path>.json" says:
    stderr     text written to standard error at the start
    stdout     text written to standard output at the start
    pictures   how many JPEG pictures to write to standard output (default 0)
    tag        text put into each picture's comment segment, followed by its number
    interval   seconds between pictures (default 0.04)
    jpeg       path of a JPEG to send (default: a minimal picture)
    junk       bytes written between pictures (text, default none)
    linger     seconds a child keeps writing pictures and "late" text after this process ends
    hold       seconds to wait after the pictures before exiting (default 0)
    forever    when true, wait until killed
    exit       exit code (default 0)
    recorder   when started as a recorder (reading pictures from "pipe:0"), instead of all the
               above: wait `delay` seconds, read the input `chunk` bytes at a time with `pause`
               seconds between reads, and at its end write the number of pictures read into the
               file `count_to`
Without a JSON file it only records its arguments and exits 0. The finishing copy of a recording
(its output a ".part" file) is never a picture maker: it fails at once, which leaves the
recording as the recorder wrote it.
"""

import json
import os
import sys
import time

me = os.path.realpath(sys.argv[0])
with open(me + ".argv", "a", encoding="utf-8", errors="surrogateescape") as record:
    record.write(json.dumps(sys.argv[1:], ensure_ascii=False) + "\n")

try:
    with open(me + ".json", encoding="utf-8") as f:
        plan = json.load(f)
except FileNotFoundError:
    plan = {}

if sys.argv[-1].endswith(".part"):
    sys.exit(1)

if plan.get("recorder") and "pipe:0" in sys.argv[1:]:

    recorder = plan["recorder"]
    time.sleep(recorder.get("delay", 0))
    pictures, previous = 0, b""
    while True:
        data = sys.stdin.buffer.read1(recorder.get("chunk", 65536))
        if not data:
            break
        pictures += (previous + data).count(b"\xff\xd8")
        previous = data[-1:]
        time.sleep(recorder.get("pause", 0))
    with open(recorder["count_to"], "w") as f:
        f.write(str(pictures))
    sys.exit(0)

MINIMAL = b"\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00\xff\xd9"
base = MINIMAL
if plan.get("jpeg"):
    with open(plan["jpeg"], "rb") as f:
        base = f.read()


def picture(number):
    comment = ("%s%d" % (plan.get("tag", "pic"), number)).encode()
    segment = b"\xff\xfe" + (len(comment) + 2).to_bytes(2, "big") + comment
    return base[:2] + segment + base[2:]


out = sys.stdout.buffer
err = sys.stderr.buffer
if plan.get("stderr"):
    err.write(plan["stderr"].encode("utf-8", "surrogateescape"))
    err.flush()
if plan.get("stdout"):
    out.write(plan["stdout"].encode("utf-8", "surrogateescape"))
    out.flush()

if plan.get("linger"):
    # The child shares our output pipes and outlives us: late output of a run that has been
    # stopped or replaced.
    if os.fork() == 0:
        os.setsid()
        time.sleep(0.3)
        end = time.monotonic() + plan["linger"]
        number = 0
        while time.monotonic() < end:
            try:
                out.write(picture(100000 + number))
                out.flush()
                err.write(b"late output\n")
                err.flush()
            except OSError:
                break
            number += 1
            time.sleep(0.02)
        os._exit(0)

try:
    for number in range(plan.get("pictures", 0)):
        if plan.get("junk"):
            out.write(plan["junk"].encode())
        out.write(picture(number))
        out.flush()
        time.sleep(plan.get("interval", 0.04))
    time.sleep(plan.get("hold", 0))
    while plan.get("forever"):
        time.sleep(1)
except BrokenPipeError:
    pass
sys.exit(plan.get("exit", 0))
