#!/usr/bin/env python3
"""The live delay over minutes while a recording runs, quiet and beside a busy core, and a 4K30
push; and the ring's memory over a long push. Not part of run.sh.

    python3 bench/live_delay.py delay [--cases g3,rtmp,4k] [--seconds S] [--hog] [--kelvra PATH]
                                      [--clips DIR] [--json FILE] [--out FILE]
    python3 bench/live_delay.py ring [--minutes 10] [--every 30] [--kelvra PATH] [--clips DIR]

"delay": each case starts Kelvra, starts its source, waits for the live picture and WARMUP seconds,
then records for S seconds (g3 and rtmp 120 s, 4k 60 s unless --seconds) while a /stream client
takes every part. Every picture carries its number (tests/integration/numbered.py), so each part
is matched with the moment its picture was handed over:
  g3    latency.py's stand-in goggles bridge: numbered 640×360 pictures, x264 at 25 a second,
        MPEG-TS over UDP;
  rtmp  latency.py's publisher: the same pictures as FLV over RTMP;
        (both with a key picture every 2 s and no other, as a camera's encoder sends them)
  4k    a numbered 3840×2160 clip at 30 a second, H.264 at about 20 Mbit/s with AAC stereo, made
        once with x264 (live 4K encoding does not fit two cores) and cached in DIR; it is sent in
        real time, tag by tag at its timestamp, into FFmpeg's stream copy to the RTMP listener.
        A picture is handed over when that FFmpeg has taken its last byte: the push's start plus
        its timestamp, or later when the sender fell behind. (FFmpeg's own -re cannot say when its
        clock starts, which would shift every figure by its start-up.)
The live delay is the age of the picture on show (the newest part received), sampled every
10 ms over the recording: now − the hand-over of that picture. Reported: its median, p95 and
maximum, and its maximum in each 10 s; beside them the delay of each part as it arrives, as
latency.py measures it. The recording is then checked against the pictures sent: its pictures
are decoded and their numbers read (every source picture from the key picture before the click
to the stop, none twice), its length against the wall time. With --hog, each case runs quiet and
then beside a busy loop holding one core, and is held to the quiet run's median + 1 s.

"ring": mode "rtmp" takes the 4K clip (20 Mbit/s) looped without end (-stream_loop -1 -re -c
copy, timestamps continuous) for MINUTES; Kelvra's VmRSS is read from /proc every EVERY seconds,
and its peak (VmHWM) and its log at the end. The ring keeps 45 s or 96 MiB, whichever is reached
first; at 20 Mbit/s the bytes are reached after about 40 s.
"""

import argparse
import collections
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, HERE)

import latency  # noqa: E402
import run  # noqa: E402
import numbered  # noqa: E402  (on the path through latency)
from recording_clock import finished_recording  # noqa: E402

RTMP = "rtmp://127.0.0.1:1935/live/dji"
RING_LIMIT_MIB = 96
RSS_ALLOWANCE_MIB = 20

# source: "bridge" (Kelvra starts the stand-in bridge), "publisher" (latency.py's, pushed to
# the listener), "clip" (the numbered 4K clip, pushed to the listener).
Case = collections.namedtuple("Case", "mode source seconds size rate")
CASES = {
    "g3": Case("g3", "bridge", 120, (latency.WIDTH, latency.HEIGHT), latency.RATE),
    "rtmp": Case("rtmp", "publisher", 120, (latency.WIDTH, latency.HEIGHT), latency.RATE),
    "4k": Case("rtmp", "clip", 60, (3840, 2160), 30),
}
# A key picture every 2 s and no other: how far the live decoder skips, and where a recording
# starts, depend on it (x264 takes the numbered pictures' changes for scene cuts).
PUBLISHER = ("--fixed-gop",)
CLIP_BITRATE = "20M"
# Long enough for the 4k case's 60 s after its warm-up, so that the ring bench can take the same
# clip (looped).
CLIP_SECONDS = 80


def now_ns():
    return time.monotonic_ns()


# --- the 4K clip ---------------------------------------------------------------------------------


def numbered_clip(folder, seconds):
    """The numbered 4K30 clip of `seconds`, made once: picture n carries number n (scaled up from
    numbered 640×360 pictures, with temporal noise so that it costs what a real picture costs),
    H.264 (x264 veryfast, no B-frames, a key picture every 2 s and no other) at CLIP_BITRATE with
    AAC stereo,
    in FLV."""
    width, height = CASES["4k"].size
    rate = CASES["4k"].rate
    path = os.path.join(folder, f"numbered-{width}x{height}-{rate}fps-{CLIP_BITRATE}-gop2s-{seconds}s.flv")
    if os.path.exists(path):
        return path
    os.makedirs(folder, exist_ok=True)
    print(f"making {path} once (x264 at 4K: a few minutes) …", flush=True)
    encoder = subprocess.Popen(
        ["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "rawvideo", "-pix_fmt", "gray", "-video_size",
         f"{latency.WIDTH}x{latency.HEIGHT}", "-framerate", str(rate), "-i", "pipe:0",
         "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", str(seconds), "-map", "0:v", "-map", "1:a",
         "-vf", f"scale={width}:{height}:flags=neighbor,noise=alls=8:allf=t,format=yuv420p",
         "-c:v", "libx264", "-preset", "veryfast", "-bf", "0", "-g", str(2 * rate), "-sc_threshold", "0",
         "-b:v", CLIP_BITRATE,
         "-maxrate", CLIP_BITRATE, "-bufsize", CLIP_BITRATE, "-c:a", "aac", "-ac", "2", "-b:a", "128k",
         "-f", "flv", path + ".tmp"], stdin=subprocess.PIPE)
    try:
        for number in range(seconds * rate):
            encoder.stdin.write(numbered.picture(number, latency.WIDTH, latency.HEIGHT))
        encoder.stdin.close()
    except BrokenPipeError:
        pass
    if encoder.wait() != 0:
        raise RuntimeError("x264 could not make the 4K clip")
    os.rename(path + ".tmp", path)
    return path


def flv_tags(path):
    """The FLV file's header, then each tag as (bytes with its trailing size, timestamp ms, whether
    it is a picture: an H.264 NAL unit tag, not the sequence header)."""
    with open(path, "rb") as f:
        header = f.read(13)  # signature, flags, header size, first PreviousTagSize
        if header[:3] != b"FLV":
            raise RuntimeError(f"{path} is not FLV")
        yield header
        while True:
            head = f.read(11)
            if len(head) < 11:
                return
            size = int.from_bytes(head[1:4], "big")
            stamp = int.from_bytes(head[4:7], "big") | head[7] << 24
            body = f.read(size + 4)
            picture = head[0] == 9 and size > 1 and body[0] & 0x0F == 7 and body[1] == 1
            yield head + body, stamp, picture


class ClipPusher:
    """Sends the clip in real time through FFmpeg's stream copy to `url`, and notes for picture n
    (the n-th picture of the clip, which carries number n) the moment that FFmpeg took it whole."""

    def __init__(self, clip, url):
        self.sender = subprocess.Popen(
            ["ffmpeg", "-hide_banner", "-loglevel", "error", "-probesize", "32768", "-analyzeduration", "100000",
             "-f", "flv", "-i", "pipe:0", "-map", "0", "-c", "copy", "-flush_packets", "1", "-f", "flv", url],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, bufsize=0)
        self.clip = clip
        self.stamps = {}
        self.running = True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        fd = self.sender.stdin.fileno()
        tags = flv_tags(self.clip)
        began, number = None, 0
        try:
            self.write(fd, next(tags))
            for data, stamp, picture in tags:
                if not self.running:
                    break
                if began is None:
                    began = time.monotonic()
                delay = began + stamp / 1000 - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
                self.write(fd, data)
                if picture:
                    self.stamps[number] = now_ns()
                    number += 1
        except (BrokenPipeError, OSError):
            pass
        finally:
            try:
                self.sender.stdin.close()
            except OSError:
                pass

    @staticmethod
    def write(fd, data):
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]

    def stop(self):
        self.running = False
        latency.stop_process(self.sender)
        self.thread.join(timeout=10)


# --- the /stream client's pictures ----------------------------------------------------------------


class Spool:
    """The pictures of latency.StreamReader, on the disk: minutes of 1080p JPEGs do not fit in
    memory. Takes its place as the reader's `pictures` (append((arrival ns, bytes)))."""

    def __init__(self, path):
        self.path = path
        self.file = open(path, "wb")
        self.entries = []  # (arrival ns, offset, length)

    def append(self, picture):
        arrived, data = picture
        self.entries.append((arrived, self.file.tell(), len(data)))
        self.file.write(data)

    def __len__(self):
        return len(self.entries)

    def numbers(self, size, batch=300):
        """(arrival ns, number or None) for every picture, read in batches."""
        self.file.flush()
        found = []
        with open(self.path, "rb") as f:
            for start in range(0, len(self.entries), batch):
                entries = self.entries[start:start + batch]
                pictures = []
                for _, offset, length in entries:
                    f.seek(offset)
                    pictures.append(f.read(length))
                numbers = numbered.read_numbers(pictures, source=size)
                found += [(arrived, number) for (arrived, _, _), number in zip(entries, numbers)]
        return found

    def close(self):
        self.file.close()
        os.unlink(self.path)


def recording_numbers(file, size=(192, 108)):
    """The number of each picture of a recording (None where it does not read), in file order."""
    decoder = subprocess.Popen(["ffmpeg", "-v", "error", "-i", file, "-map", "0:v:0", "-vf",
                                "scale=%d:%d:flags=area" % size, "-fps_mode", "passthrough", "-f", "rawvideo",
                                "-pix_fmt", "gray", "pipe:1"], stdout=subprocess.PIPE)
    step = size[0] * size[1]
    numbers = []
    while True:
        gray = decoder.stdout.read(step)
        if len(gray) < step:
            break
        numbers.append(numbered.read_number(gray, size, (0, 0) + size))
    decoder.wait()
    return numbers


# --- one run --------------------------------------------------------------------------------------


def run_case(opts, scratch, name, seconds, load):
    case = CASES[name]
    stamps_file = os.path.join(scratch, f"stamps-{name}-{load}-{now_ns()}")
    hog = subprocess.Popen(["sh", "-c", "while :; do :; done"]) if load == "hog" else None
    app, reader, pusher, owned = None, None, None, []

    def stop_senders():
        """Ends the reader, the senders and the busy loop; again after each other does nothing."""
        nonlocal hog
        if reader:
            reader.stop()
        if pusher:
            pusher.stop()
        for process in reversed(owned):
            latency.stop_process(process)
        if hog:
            hog.kill()
            hog.wait()
            hog = None

    try:
        app = latency.Kelvra(opts.kelvra, scratch, bridge_stamps=stamps_file if case.source == "bridge" else None,
                             bridge_options=PUBLISHER)
        reader = latency.StreamReader(app.port)
        reader.pictures = Spool(os.path.join(scratch, f"pictures-{name}-{load}"))
        reader.start()
        app.action({"action": "start", "mode": case.mode})
        if case.source in ("publisher", "clip"):
            latency.wait_for(lambda: latency.listening(1935), 15, "the RTMP listener")
        if case.source == "publisher":
            owned.append(latency.publisher(stamps_file, "flv", RTMP, PUBLISHER))
        elif case.source == "clip":
            pusher = ClipPusher(opts.clip, RTMP)
        latency.wait_for(lambda: app.state()["live"], 60, "the live picture")
        time.sleep(opts.warmup)

        since = now_ns()
        file = json.loads(app.action({"action": "rec_start"}))["file"]
        time.sleep(seconds)
        app.action({"action": "rec_stop"})
        until = now_ns()
        log = app.state()["log"]
        # The file is checked on a quiet machine.
        stop_senders()
        stamps = pusher.stamps if pusher else latency.read_stamps(stamps_file)
        path = os.path.join(app.root, file)
        probe = finished_recording(path)
        recorded = recording_numbers(path)
    finally:
        stop_senders()
        if app:
            app.close()
    arrivals = reader.pictures.numbers(case.size)
    reader.pictures.close()
    result = {"case": name, "load": load, "seconds": (until - since) / 1e9, "log": log}
    result.update(live(arrivals, stamps, since, until))
    result.update(recording(recorded, probe, stamps, since, until, case.rate))
    return result


def live(arrivals, stamps, since, until, step_ns=10_000_000, window_s=10):
    """The age of the picture on show every 10 ms from `since` to `until`, and the delay of each
    part as it arrived, first arrival of each number only."""
    readable = [(arrived, number) for arrived, number in arrivals if number in stamps]
    ages, windows, at, shown = [], [], 0, None
    t = since
    while t < until:
        while at < len(readable) and readable[at][0] <= t:
            shown = readable[at][1]
            at += 1
        if shown is not None:
            age = (t - stamps[shown]) / 1e6
            ages.append(age)
            index = (t - since) // (window_s * 1_000_000_000)
            windows += [None] * (index + 1 - len(windows))
            windows[index] = age if windows[index] is None else max(windows[index], age)
        t += step_ns
    seen, delays = set(), []
    for arrived, number in readable:
        if number not in seen:
            seen.add(number)
            if since <= arrived <= until:
                delays.append((arrived - stamps[number]) / 1e6)
    # Pictures handed over in the window (but not in its last second, which may still be on
    # their way) that never came.
    handed = [n for n, t in stamps.items() if since <= t <= until - 1e9]
    in_window = sum(1 for arrived, _ in arrivals if since <= arrived <= until)
    return {"rate": in_window / ((until - since) / 1e9), "unreadable": sum(1 for _, n in arrivals if n is None),
            "age": summary(ages), "delay": summary(delays), "windows": windows,
            "handed": len(handed), "never_shown": sum(1 for n in handed if n not in seen)}


def summary(values):
    return {"median": latency.quantile(values, 0.5), "p95": latency.quantile(values, 0.95),
            "max": max(values) if values else None}


def recording(numbers, probe, stamps, since, until, rate):
    """What the file holds against what was sent: every picture from its first (the key picture
    at or before the click) to its last, none twice, the last one close to the stop."""
    readable = [n for n in numbers if n is not None]
    video = probe["streams"].get("video", {})
    result = {"file_pictures": int(video.get("nb_read_packets", 0)), "decoded": len(numbers),
              "file_unreadable": len(numbers) - len(readable), "length": probe["length"],
              "wall": (until - since) / 1e9, "sound": probe["streams"].get("audio", {}).get("codec_name", "none"),
              "handed_meanwhile": sum(1 for t in stamps.values() if since <= t <= until)}
    if not readable or readable[0] not in stamps or readable[-1] not in stamps:
        result["complete"] = False
        return result
    first, last = readable[0], readable[-1]
    distinct = set(readable)
    result.update({
        "first": first, "last": last,
        "missing": (last - first + 1) - len(distinct),
        "repeated": len(readable) - len(distinct),
        "out_of_order": sum(1 for a, b in zip(readable, readable[1:]) if b < a),
        "lead": (since - stamps[first]) / 1e9,  # the first picture, before the click
        "tail": (until - stamps[last]) / 1e9,  # the last picture, before the stop
        "span": (stamps[last] - stamps[first]) / 1e9 + 1 / rate,
    })
    result["complete"] = (result["missing"] == 0 and result["repeated"] == 0 and result["out_of_order"] == 0
                          and result["file_unreadable"] == 0 and result["lead"] >= 0 and result["tail"] <= 1.0)
    return result


# --- the tables -----------------------------------------------------------------------------------


def fmt(value, digits=0):
    return latency.fmt(value, digits)


def triple(s, digits=0):
    return f"{fmt(s['median'], digits)} / {fmt(s['p95'], digits)} / {fmt(s['max'], digits)}"


def tables(results, opts, info):
    lines = [
        "## The live delay while recording",
        "",
        f"Command: `python3 bench/live_delay.py delay {' '.join(opts.argv)}`. Binary: `{opts.kelvra}`. {info}",
        "",
        "Age of the picture on show: now − the hand-over of the newest picture a `/stream` client has "
        "received, every 10 ms over the recording. Per part: arrival − hand-over of each picture received. "
        "\"never shown\": pictures handed over that no part carried (30 a second become 25 in the 4k case). "
        "\"hog\": a busy loop holds one core.",
        "",
        "| case | load | s | parts/s | age of the picture on show: median / p95 / max ms | per part: median / p95 / "
        "max ms | never shown / handed over | highest age in each 10 s, ms |",
        "|---|---|---|---|---|---|---|---|",
    ]
    for r in results:
        lines.append(f"| {r['case']} | {r['load']} | {r['seconds']:.0f} | {r['rate']:.1f} | {triple(r['age'])} | "
                     f"{triple(r['delay'], 1)} | {r['never_shown']} / {r['handed']} | "
                     f"{' '.join(fmt(w) for w in r['windows'])} |")
    lines += [
        "",
        "The recording of the same run, its pictures decoded and their numbers read: \"missing\" inside "
        "the run of numbers from the file's first to its last, \"repeated\", out of order, unreadable. "
        "First picture: its hand-over before the click (the key picture the copy starts at); last picture: "
        "its hand-over before the stop. Span: the hand-over times of the file's first to its last picture, "
        "plus one picture.",
        "",
        "| case | load | pictures in file / handed over meanwhile | missing / repeated / out of order / unreadable | "
        "first picture before the click s | last picture before the stop s | sound | file length s | span s | "
        "wall s | complete |",
        "|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for r in results:
        numbers = (f"{r['missing']} / {r['repeated']} / {r['out_of_order']} / {r['file_unreadable']}"
                   if "first" in r else f"— (unreadable {r['file_unreadable']})")
        lines.append(f"| {r['case']} | {r['load']} | {r['file_pictures']} / {r['handed_meanwhile']} | {numbers} | "
                     f"{fmt(r.get('lead'), 2)} | {fmt(r.get('tail'), 2)} | {r['sound']} | {r['length']:.2f} | "
                     f"{fmt(r.get('span'), 2)} | {r['wall']:.2f} | {'yes' if r['complete'] else 'NO'} |")
    targets = []
    quiet = {r["case"]: r for r in results if r["load"] == "quiet"}
    for r in results:
        if r["load"] == "hog" and r["case"] in quiet and quiet[r["case"]]["age"]["median"] is not None:
            limit = quiet[r["case"]]["age"]["median"] + 1000
            worst = r["age"]["max"]
            targets.append(f"| {r['case']} beside a busy core: age ≤ quiet median + 1 s throughout "
                           f"({limit:.0f} ms) | {fmt(worst)} ms at most | "
                           f"{'yes' if worst is not None and worst <= limit else 'NO'} |")
        if r["case"] == "4k":
            worst = r["age"]["max"]
            targets.append(f"| 4k ({r['load']}): age < 500 ms throughout | {fmt(worst)} ms at most | "
                           f"{'yes' if worst is not None and worst < 500 else 'NO'} |")
            targets.append(f"| 4k ({r['load']}): at least 24.5 parts a second | {r['rate']:.1f}/s | "
                           f"{'yes' if r['rate'] >= 24.5 else 'NO'} |")
        targets.append(f"| {r['case']} ({r['load']}): the recording holds every picture from its first key "
                       f"picture to the stop | {r['file_pictures']} pictures | {'yes' if r['complete'] else 'NO'} |")
    lines += ["", "| target | measured | met |", "|---|---|---|"] + targets + [""]
    return "\n".join(lines)


def machine():
    info = run.machine()
    return (f"Machine: {info['cpu']}, {info['cores']} cores; run on {info['date'][:16]}, "
            f"load average {info['load']} at the start.")


def delay(opts):
    cases = opts.cases.split(",")
    unknown = [c for c in cases if c not in CASES]
    if unknown:
        raise SystemExit(f"unknown case {', '.join(unknown)} (known: {', '.join(CASES)})")
    if "4k" in cases:
        seconds = opts.seconds or CASES["4k"].seconds
        opts.clip = numbered_clip(opts.clips, max(CLIP_SECONDS, int(opts.warmup + seconds + 20)))
    info = machine()
    scratch = tempfile.mkdtemp(prefix="kelvra-live-delay-")
    results = []
    try:
        for name in cases:
            for load in ["quiet"] + (["hog"] if opts.hog else []):
                r = run_case(opts, scratch, name, opts.seconds or CASES[name].seconds, load)
                results.append(r)
                print(f"  {name:4} {load:5}: age median {fmt(r['age']['median'])} ms, p95 {fmt(r['age']['p95'])} ms, "
                      f"max {fmt(r['age']['max'])} ms, {r['rate']:.1f} parts/s; file {r['file_pictures']} pictures, "
                      f"complete {'yes' if r['complete'] else 'NO'}", flush=True)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    text = tables(results, opts, info)
    print()
    print(text)
    if opts.out:
        with open(opts.out, "a") as f:
            f.write("\n" + text)
    if opts.json:
        with open(opts.json, "w") as f:
            json.dump(results, f, indent=1)


# --- the ring's memory ----------------------------------------------------------------------------


def resident_mib(pid, field="VmRSS"):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    return None


def ring(opts):
    clip = numbered_clip(opts.clips, CLIP_SECONDS)
    info = machine()
    scratch = tempfile.mkdtemp(prefix="kelvra-ring-")
    app, sender, rows = None, None, []
    try:
        app = latency.Kelvra(opts.kelvra, scratch)
        pid = app.process.pid
        app.action({"action": "start", "mode": "rtmp"})
        latency.wait_for(lambda: latency.listening(1935), 15, "the RTMP listener")
        idle = resident_mib(pid)
        sender = subprocess.Popen(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-stream_loop", "-1",
                                   "-re", "-i", clip, "-map", "0", "-c", "copy", "-f", "flv", RTMP],
                                  stdin=subprocess.DEVNULL)
        began = time.monotonic()
        seq, last = app.state()["seq"], began
        for sample in range(1, int(opts.minutes * 60 / opts.every) + 1):
            time.sleep(max(0.0, began + sample * opts.every - time.monotonic()))
            if sender.poll() is not None:
                raise RuntimeError("the push ended")
            state, at = app.state(), time.monotonic()
            rows.append({"t": at - began, "rss": resident_mib(pid), "live": (state["seq"] - seq) / (at - last)})
            seq, last = state["seq"], at
            print(f"  {rows[-1]['t']:5.0f} s: RSS {rows[-1]['rss']:.1f} MiB, {rows[-1]['live']:.1f} pictures/s",
                  flush=True)
        peak = resident_mib(pid, "VmHWM")
        log = [line for line in app.state()["log"].splitlines() if line.strip()]
    finally:
        latency.stop_process(sender)
        if app:
            app.close()
        shutil.rmtree(scratch, ignore_errors=True)
    limit = RING_LIMIT_MIB + RSS_ALLOWANCE_MIB
    highest = max(r["rss"] for r in rows)
    lines = [
        "## The ring's memory over a long push",
        "",
        f"Command: `python3 bench/live_delay.py ring {' '.join(opts.argv)}`. Binary: `{opts.kelvra}`. {info}",
        "",
        f"Mode \"rtmp\" takes `{os.path.basename(clip)}` looped (`-stream_loop -1 -re -c copy`); Kelvra's "
        f"VmRSS every {opts.every:.0f} s. Before the push: {idle:.1f} MiB. Live pictures a second over each step "
        "from the state's counter.",
        "",
        "| s | RSS MiB | live pictures/s |",
        "|---|---|---|",
    ] + [f"| {r['t']:.0f} | {r['rss']:.1f} | {r['live']:.1f} |" for r in rows] + [
        "",
        "| target | measured | met |",
        "|---|---|---|",
        f"| RSS ≤ ring limit {RING_LIMIT_MIB} MiB + {RSS_ALLOWANCE_MIB} MiB | {rows[-1]['rss']:.1f} MiB at the end, "
        f"{highest:.1f} MiB at most (peak VmHWM {peak:.1f} MiB) | {'yes' if highest <= limit else 'NO'} |",
        "",
        "The last lines of Kelvra's log at the end (a take of the source that ended and began again "
        "would show here):",
        "",
    ] + ["    " + line for line in log[-12:]] + [
        "",
    ]
    text = "\n".join(lines)
    print()
    print(text)
    if opts.out:
        with open(opts.out, "a") as f:
            f.write("\n" + text)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command")
    d = sub.add_parser("delay")
    d.add_argument("--cases", default="g3,rtmp,4k")
    d.add_argument("--seconds", type=float, help="the recording's length (g3, rtmp: 120; 4k: 60)")
    d.add_argument("--warmup", type=float, default=5.0)
    d.add_argument("--hog", action="store_true", help="each case also beside a busy loop on one core")
    d.add_argument("--json")
    r = sub.add_parser("ring")
    r.add_argument("--minutes", type=float, default=10)
    r.add_argument("--every", type=float, default=30)
    for p in (d, r):
        p.add_argument("--kelvra", default=os.environ.get("KELVRA_BIN", os.path.join(REPO, "build", "kelvra")))
        p.add_argument("--clips", default=os.path.join(REPO, "build", "bench-clips"),
                       help="where the 4K clip is made once")
        p.add_argument("--out", help="append the tables to this file")
    opts = parser.parse_args()
    opts.argv = sys.argv[2:]
    if opts.command is None:
        parser.print_help()
        return
    opts.kelvra = os.path.abspath(opts.kelvra)
    delay(opts) if opts.command == "delay" else ring(opts)


if __name__ == "__main__":
    main()
