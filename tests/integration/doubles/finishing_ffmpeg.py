#!/usr/bin/python3
"""Stands in for FFmpeg where it makes a recording's finishing copy (the call with
"+faststart"); runs the real FFmpeg for everything else (the decoder, the recorder).

It reads the JSON file "<its own path>.json":
    ffmpeg     the real FFmpeg
    snapshot   where to save the recording as the copy found it, before anything happens
    copy       what the copy does:
        real            the real copy, unchanged
        no_index        the real copy, then cut before its index (moov), and exit 0: what
                        FFmpeg 5.1 leaves when it cannot write the index on a full disk
        fewer_pictures  the real copy of one video picture fewer, and exit 0
        exit_1          the real copy (whole and good), then exit 1
        fill_disk       fills the file system of the copy with a file "filler" beside it, so
                        that the space left is 16 KiB less than the recording's size, then the
                        real copy, unchanged
        refuse_rename   the real copy, then make the recording immutable (chattr +i) so that
                        nobody may replace it (as a player holding it open does on Windows)
"""

import json
import os
import shutil
import subprocess
import sys

me = os.path.realpath(sys.argv[0])
with open(me + ".json", encoding="utf-8") as f:
    plan = json.load(f)
real = plan["ffmpeg"]
args = sys.argv[1:]
if "+faststart" not in args:
    os.execv(real, [real] + args)

recording = args[args.index("-i") + 1]
part = args[-1]
shutil.copyfile(recording, plan["snapshot"])


def copy(arguments):
    return subprocess.run([real] + arguments).returncode


def boxes(path):
    """(type, offset) of each top-level box."""
    found = []
    with open(path, "rb") as f:
        offset = 0
        while True:
            f.seek(offset)
            header = f.read(16)
            if len(header) < 8:
                return found
            size = int.from_bytes(header[:4], "big")
            if size == 1:
                size = int.from_bytes(header[8:16], "big")
            found.append((header[4:8].decode("latin-1"), offset))
            if size == 0:
                return found
            offset += size


what = plan["copy"]
if what == "real":
    sys.exit(copy(args))
if what == "no_index":
    at = args.index("+faststart")
    status = copy(args[:at - 1] + args[at + 1:])  # the index at the end, where the disk ran out
    moov = [offset for kind, offset in boxes(part) if kind == "moov"][0]
    os.truncate(part, moov)
    sys.exit(status)
if what == "fewer_pictures":
    probed = subprocess.run([os.path.join(os.path.dirname(real), "ffprobe"), "-v", "error", "-count_packets",
                             "-select_streams", "v:0", "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0",
                             recording], capture_output=True, text=True, check=True)
    pictures = int(probed.stdout.strip())
    sys.exit(copy(args[:-1] + ["-frames:v", str(pictures - 1), part]))
if what == "exit_1":
    copy(args)
    sys.exit(1)
if what == "fill_disk":
    folder = os.path.dirname(part)
    space = os.statvfs(folder)
    free = space.f_bavail * space.f_frsize
    leave = os.path.getsize(recording) - 16384
    with open(os.path.join(folder, "filler"), "wb") as filler:
        os.posix_fallocate(filler.fileno(), 0, free - leave)
    os.execv(real, [real] + args)
if what == "refuse_rename":
    status = copy(args)
    subprocess.run(["chattr", "+i", recording], check=True)
    sys.exit(status)
sys.exit("unknown copy: " + what)
