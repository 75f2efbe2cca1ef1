#!/usr/bin/env python3
"""Glass to glass: a publisher hands numbered 640×360 pictures to x264 (-tune zerolatency) at 25
a second and pushes them; a reader takes every picture that comes out, reads its number back and
compares the moment it arrived with the moment that picture was handed over (one machine, one
monotonic clock). Each live mode runs through Kelvra (a /stream client) and as plain FFmpeg with
the very arguments Kelvra gives its FFmpeg, writing JPEGs to a pipe read by the same reader: the
floor that Kelvra's own delivery stands on. Where Kelvra takes the source in with an ingest (a
stream copy to NUT, the modes whose source is compressed) and feeds its decoder from its ring,
the floor is the same two FFmpeg with the ingest's output piped straight into the decoder's
input; where it has none (mode "demo", older builds), the decoder alone.

    bash bench/run.sh --only latency        (installs, builds, then runs this)
    python3 bench/latency.py bench [--modes rtmp,g3,rtsp,http] [--repeats N] [--seconds S]
                                   [--kelvra PATH] [--label TEXT] [--json FILE] [--out FILE]

Sources, all on 127.0.0.1:
  rtmp  the publisher pushes FLV to rtmp://127.0.0.1:1935/live/dji, where the decoder listens;
  g3    a stand-in goggles bridge (the publisher, started by Kelvra with "server --host
        127.0.0.1 --port 5600") sends MPEG-TS in UDP datagrams to 127.0.0.1:5600;
  rtsp  mode "network" pulling rtsp://127.0.0.1:8554/live from GStreamer's RTSP server, which
        serves the publisher's live H.264 (arriving as RTP by UDP);
  http  mode "network" pulling http://127.0.0.1:PORT/live.ts, a live MPEG-TS relay of the
        publisher's UDP datagrams.
For rtmp and g3 the time to the first picture counts from the first picture handed to the
publisher (the push begins after the decoder listens); for rtsp and http, whose server runs all
along, from the moment the decoder is started.

Also the publisher itself (subcommand "publish"). The RTSP server is the integration tests'
(tests/integration/rtsp_server.py --feed).
"""

import argparse
import datetime
import http.client
import json
import os
import re
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "integration"))

import numbered  # noqa: E402

WIDTH, HEIGHT, RATE = 640, 360, 25
RTSP_PORT, RTSP_FEED, HTTP_FEED = 8554, 5700, 5701
SYSTEM_PYTHON = "/usr/bin/python3"  # the one with Debian's GStreamer bindings
RTSP_SERVER = os.path.join(REPO, "tests", "integration", "rtsp_server.py")


def now_ns():
    return time.monotonic_ns()


# --- the publisher ------------------------------------------------------------------------------


def publish(args):
    """Hands numbered pictures to FFmpeg's x264 at 25 a second, from the moment it starts, and
    notes "number monotonic-ns" for each as soon as FFmpeg has taken the whole picture."""
    command = ["ffmpeg", "-hide_banner", "-loglevel", "fatal", "-nostdin",
               "-f", "rawvideo", "-pix_fmt", "gray", "-video_size", f"{WIDTH}x{HEIGHT}",
               "-framerate", str(RATE), "-i", "pipe:0",
               "-vf", "noise=alls=6:allf=t", "-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency",
               "-g", str(args.gop), "-b:v", "2M", "-maxrate", "2M", "-bufsize", "1M",
               # From one numbered picture to the next whole cells turn from dark to light, which
               # x264 takes for scene cuts (a key picture every few pictures); --fixed-gop keeps the
               # keys to every --gop pictures, as a camera's encoder does.
               *(["-sc_threshold", "0"] if args.fixed_gop else []),
               # One thread, no sliced threads: GStreamer's RTP payloader garbles x264's slices
               # of sliced threads (seen as broken pictures), and frame threads would add delay.
               "-x264-params", "sliced-threads=0:threads=1", "-pix_fmt", "yuv420p", "-flush_packets", "1", "-f", args.format, args.url]
    encoder = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
    stamps = open(args.stamps, "a", buffering=1)
    began = time.monotonic()
    number = 0
    try:
        while args.seconds <= 0 or number < args.seconds * RATE:
            delay = began + number / RATE - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            encoder.stdin.write(numbered.picture(number % numbered.LIMIT, WIDTH, HEIGHT))
            encoder.stdin.flush()
            stamps.write(f"{number % numbered.LIMIT} {now_ns()}\n")
            number += 1
    except (BrokenPipeError, KeyboardInterrupt):
        pass
    finally:
        try:
            encoder.stdin.close()
        except BrokenPipeError:
            pass
        encoder.wait()


def bridge_script(stamps, options=()):
    """The stand-in goggles bridge: started by Kelvra as "<bridge> server --host H --port P".
    `options` go to the publisher."""
    return ("#!/bin/sh\n"
            "# Stand-in for the goggles bridge: numbered pictures as MPEG-TS over UDP to --host:--port.\n"
            "host=127.0.0.1; port=5600\n"
            "while [ $# -gt 0 ]; do case $1 in --host) host=$2; shift;; --port) port=$2; shift;; esac; shift; done\n"
            f"exec {SYSTEM_PYTHON} {os.path.abspath(__file__)} publish --format mpegts "
            f"--url \"udp://$host:$port?pkt_size=1316\" --stamps {stamps} {' '.join(options)}\n")


def read_stamps(path):
    stamps = {}
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                parts = line.split()
                if len(parts) == 2:
                    stamps.setdefault(int(parts[0]), int(parts[1]))
    return stamps


# --- the servers between publisher and decoder ----------------------------------------------------


class HttpRelay:
    """A live HTTP MPEG-TS server: every client gets the publisher's UDP datagrams from the moment
    it asked on (datagrams are whole TS packets)."""

    def __init__(self, feed):
        self.feed = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.feed.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        self.feed.bind(("127.0.0.1", feed))
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.clients = []
        self.lock = threading.Lock()
        self.running = True
        threading.Thread(target=self._accept, daemon=True).start()
        threading.Thread(target=self._forward, daemon=True).start()

    def _accept(self):
        while self.running:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            client.settimeout(5)
            try:
                request = b""
                while b"\r\n\r\n" not in request:
                    chunk = client.recv(4096)
                    if not chunk:
                        break
                    request += chunk
                client.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: video/mp2t\r\nCache-Control: no-store\r\n\r\n")
                client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            except OSError:
                client.close()
                continue
            with self.lock:
                self.clients.append(client)

    def _forward(self):
        while self.running:
            try:
                data = self.feed.recv(65536)
            except OSError:
                return
            with self.lock:
                for client in list(self.clients):
                    try:
                        client.sendall(data)
                    except OSError:
                        client.close()
                        self.clients.remove(client)

    def close(self):
        self.running = False
        for sock in [self.feed, self.listener] + self.clients:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            sock.close()


# --- the readers --------------------------------------------------------------------------------


class Reader:
    """Collects (arrival ns, JPEG bytes) for every picture, on a thread of its own."""

    def __init__(self):
        self.pictures = []
        self.running = True
        self.thread = None

    def start(self):
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()
        return self

    def stop(self):
        self.running = False
        if self.thread:
            self.thread.join(timeout=10)


class StreamReader(Reader):
    """A /stream client: each part is taken when its last byte has arrived."""

    def __init__(self, port):
        super().__init__()
        self.port = port

    def run(self):
        while self.running:
            connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=1)
            try:
                connection.request("GET", "/stream", headers={"Host": f"127.0.0.1:{self.port}"})
                response = connection.getresponse()
                while self.running:
                    line = response.readline()
                    if not line:
                        break
                    if not line.startswith(b"--frame"):
                        continue
                    length = None
                    while True:
                        header = response.readline()
                        if header in (b"\r\n", b"\n", b""):
                            break
                        name, _, value = header.decode("latin-1").partition(":")
                        if name.strip().lower() == "content-length":
                            length = int(value)
                    if length is None:
                        continue
                    data = response.read(length)
                    if len(data) == length:
                        self.pictures.append((now_ns(), data))
            except (OSError, http.client.HTTPException):
                time.sleep(0.05)
            finally:
                connection.close()


class PipeReader(Reader):
    """Reads FFmpeg's standard output and cuts the pictures as Kelvra's picture reader does."""

    def __init__(self, pipe):
        super().__init__()
        self.pipe = pipe

    def run(self):
        fd = self.pipe.fileno()
        pending = b""
        while self.running:
            ready, _, _ = select.select([fd], [], [], 0.2)
            if not ready:
                continue
            chunk = os.read(fd, 1 << 16)
            if not chunk:
                return
            arrived = now_ns()
            pictures, pending = numbered.split_jpegs(pending + chunk)
            self.pictures += [(arrived, p) for p in pictures]


# --- one run ------------------------------------------------------------------------------------


class Kelvra:
    def __init__(self, binary, scratch, bridge_stamps=None, ffmpeg_stub=None, bridge_options=()):
        self.root = tempfile.mkdtemp(dir=scratch)
        os.makedirs(os.path.join(self.root, "tools"))
        if bridge_stamps:
            write_script(os.path.join(self.root, "tools", "dji-goggles-bridge-windows"),
                         bridge_script(bridge_stamps, bridge_options))
        if ffmpeg_stub:
            write_script(os.path.join(self.root, "tools", "ffmpeg"), ffmpeg_stub)
        env = dict(os.environ, DJI_ROOT=self.root, DJI_NO_BROWSER="1", KELVRA_UPDATE_URL="http://127.0.0.1:9/x")
        self.process = subprocess.Popen([binary], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE)
        line = self.process.stderr.readline().decode()
        match = re.search(r"http://127\.0\.0\.1:(\d+)", line)
        if not match:
            raise RuntimeError(f"kelvra did not start: {line!r}")
        self.port = int(match.group(1))

    def action(self, body):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        host = f"127.0.0.1:{self.port}"
        connection.request("POST", "/action", body=json.dumps(body),
                           headers={"Host": host, "Origin": f"http://{host}", "Content-Type": "application/json"})
        reply = connection.getresponse()
        text = reply.read().decode()
        connection.close()
        if reply.status != 200:
            raise RuntimeError(f"action {body} answered {reply.status} {text}")
        return text

    def state(self):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        connection.request("GET", "/state", headers={"Host": f"127.0.0.1:{self.port}"})
        body = connection.getresponse().read()
        connection.close()
        return json.loads(body)

    def close(self):
        try:
            self.action({"action": "stop"})
        except Exception:
            pass
        stop_process(self.process)
        # Decoders and bridges of this base folder only.
        subprocess.run(["pkill", "-KILL", "-f", self.root], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def write_script(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)


def stop_process(process):
    if process is None or process.poll() is not None:
        return
    process.kill()
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        pass


def listening(port):
    """Whether something listens on TCP `port` (read from /proc: connecting would take the
    decoder's one RTMP connection)."""
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if int(fields[1].split(":")[1], 16) == port and fields[3] == "0A":
                return True
    return False


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.01)
    raise RuntimeError("timed out waiting for " + what)


def ffmpeg_arguments(binary, scratch, mode, source):
    """The arguments of the FFmpeg Kelvra starts in `mode`, taken from a stand-in FFmpeg:
    {"decoder": [...], "ingest": [...] or None}. The ingest is the stream copy to NUT on its
    output; a decoder that reads NUT from its input is fed by one, which is then waited for too."""
    prefix = os.path.join(scratch, f"argv-{mode}-{len(os.listdir(scratch))}")
    stub = ("#!" + SYSTEM_PYTHON + "\nimport json, os, sys, time\n"
            f"json.dump(sys.argv[1:], open({prefix!r} + '-%d.json' % os.getpid(), 'w'))\ntime.sleep(60)\n")
    app = Kelvra(binary, scratch, bridge_stamps=os.devnull, ffmpeg_stub=stub)
    found = {}

    def captured():
        for name in os.listdir(scratch):
            path = os.path.join(scratch, name)
            if path.startswith(prefix + "-") and path not in found:
                try:
                    with open(path) as f:
                        found[path] = json.load(f)
                except (OSError, ValueError):
                    pass  # still being written
        ingest = [a for a in found.values() if a[-3:] == ["-f", "nut", "pipe:1"]]
        decoder = [a for a in found.values() if a[-3:] != ["-f", "nut", "pipe:1"]]
        if not decoder or ("pipe:0" in decoder[0] and not ingest):
            return None
        return {"decoder": decoder[0], "ingest": ingest[0] if ingest else None}

    try:
        app.action({"action": "start", "mode": mode, "source": source})
        wait_for(lambda: captured() is not None, 15, "the arguments of Kelvra's FFmpeg")
        return captured()
    finally:
        app.close()


def publisher(stamps, fmt, url, options=()):
    return subprocess.Popen([SYSTEM_PYTHON, os.path.abspath(__file__), "publish", "--format", fmt, "--url", url,
                             "--stamps", stamps, *options], stdin=subprocess.DEVNULL)


def one_run(opts, scratch, mode, side, args):
    """One run of `mode` through Kelvra (side "kelvra") or plain FFmpeg ("ffmpeg")."""
    stamps = os.path.join(scratch, f"stamps-{mode}-{side}-{now_ns()}")
    owned, app, relay, reader, decoder = [], None, None, None, None
    source = ""
    try:
        # The server side of the network modes runs all along, fed by a publisher of its own.
        if mode == "rtsp":
            server = subprocess.Popen([SYSTEM_PYTHON, RTSP_SERVER, "--port", str(RTSP_PORT), "--feed",
                                       str(RTSP_FEED)], stdout=subprocess.PIPE)
            owned.append(server)
            if not server.stdout.readline().startswith(b"ready"):
                raise RuntimeError("the RTSP server did not start")
            owned.append(publisher(stamps, "rtp", f"rtp://127.0.0.1:{RTSP_FEED}?pkt_size=1200"))
            source = f"rtsp://127.0.0.1:{RTSP_PORT}/live"
        elif mode == "http":
            relay = HttpRelay(HTTP_FEED)
            owned.append(publisher(stamps, "mpegts", f"udp://127.0.0.1:{HTTP_FEED}?pkt_size=1316"))
            source = f"http://127.0.0.1:{relay.port}/live.ts"
        if mode in ("rtsp", "http"):
            time.sleep(2.0)  # the source is live before anyone asks

        kelvra_mode = {"rtsp": "network", "http": "network"}.get(mode, mode)
        started = now_ns()
        if side == "kelvra":
            app = Kelvra(opts.kelvra, scratch, bridge_stamps=stamps if mode == "g3" else None)
            started = now_ns()
            app.action({"action": "start", "mode": kelvra_mode, "source": source})
            reader = StreamReader(app.port).start()
        else:
            def argv(key):
                return ["ffmpeg"] + [a if a != "@SOURCE@" else source for a in args[key]]

            # Started in Kelvra's order: the decoder, then the ingest that feeds it.
            if args["ingest"]:
                feed, into = os.pipe()
                decoder = subprocess.Popen(argv("decoder"), stdin=feed, stdout=subprocess.PIPE,
                                           stderr=subprocess.DEVNULL)
                owned.append(decoder)
                owned.append(subprocess.Popen(argv("ingest"), stdin=subprocess.DEVNULL, stdout=into,
                                              stderr=subprocess.DEVNULL))
                os.close(feed)
                os.close(into)
            else:
                decoder = subprocess.Popen(argv("decoder"), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                           stderr=subprocess.DEVNULL)
                owned.append(decoder)
            reader = PipeReader(decoder.stdout).start()
            if mode == "g3":
                # Kelvra starts the bridge right after its decoder; so does this run.
                host_port = ["server", "--host", "127.0.0.1", "--port", "5600"]
                path = os.path.join(scratch, "bridge.sh")
                write_script(path, bridge_script(stamps))
                owned.append(subprocess.Popen([path] + host_port, stdin=subprocess.DEVNULL))
        if mode == "rtmp":
            wait_for(lambda: listening(1935), 15, "the RTMP listener")
            owned.append(publisher(stamps, "flv", "rtmp://127.0.0.1:1935/live/dji"))
        time.sleep(opts.seconds)
    finally:
        if reader:
            reader.stop()
        if app:
            app.close()
        for process in reversed(owned):
            stop_process(process)
        if relay:
            relay.close()
    return measure(reader.pictures, read_stamps(stamps), started, mode in ("rtsp", "http"))


def quantile(values, q):
    if not values:
        return None
    ordered = sorted(values)
    rank = q * (len(ordered) - 1)
    low = int(rank)
    high = min(low + 1, len(ordered) - 1)
    return ordered[low] + (ordered[high] - ordered[low]) * (rank - low)


def measure(pictures, stamps, started, from_start, steady_seconds=10):
    """Latencies (ms) of the pictures that arrived, first arrival of each number only."""
    numbers = numbered.read_numbers([data for _, data in pictures], source=(WIDTH, HEIGHT))
    seen, arrivals, unreadable, repeats = set(), [], 0, 0
    for (arrived, _), number in zip(pictures, numbers):
        if number is None or number not in stamps:
            unreadable += 1
            continue
        if number in seen:
            repeats += 1
            continue
        seen.add(number)
        arrivals.append((arrived, number, (arrived - stamps[number]) / 1e6))
    result = {"pictures": len(pictures), "unreadable": unreadable, "repeats": repeats, "handed": len(stamps)}
    if not arrivals or not stamps:
        return result
    reference = started if from_start else min(stamps.values())
    first = arrivals[0][0]
    result["first_ms"] = (first - reference) / 1e6
    result["first_age_ms"] = arrivals[0][2]
    result["max_after_first_ms"] = max((a[2] for a in arrivals[1:]), default=None)
    # What follows the first picture: the oldest picture of the next 2 s (a backlog of the
    # start would show here, a busy machine's later hiccups would not).
    result["burst_ms"] = max((a[2] for a in arrivals[1:] if a[0] <= first + 2e9), default=None)
    # Steady state: the pictures handed over in the run's last `steady_seconds` (but not before
    # 3 s after the first picture), when any backlog of the start has long been worked off.
    last = max(stamps.values())
    since = max(first + 3e9, last - steady_seconds * 1e9)
    steady = [a[2] for a in arrivals if stamps[a[1]] >= since]
    result["steady"] = steady
    handed_after = [n for n, t in stamps.items() if since <= t <= arrivals[-1][0] - 1e9]
    result["missed"] = sum(1 for n in handed_after if n not in seen)
    return result


# --- the table ----------------------------------------------------------------------------------


def fmt(value, digits=0):
    return "—" if value is None else f"{value:.{digits}f}"


def summarise(runs):
    steady = [v for r in runs for v in r.get("steady", [])]
    firsts = [r["first_ms"] for r in runs if "first_ms" in r]
    return {
        "median": quantile(steady, 0.5), "p10": quantile(steady, 0.1), "p90": quantile(steady, 0.9),
        "first": statistics.median(firsts) if firsts else None,
        "first_max": max(firsts) if firsts else None,
        "worst_after_first": max((r["max_after_first_ms"] for r in runs if r.get("max_after_first_ms") is not None),
                                 default=None),
        "burst": max((r["burst_ms"] for r in runs if r.get("burst_ms") is not None), default=None),
        "missed": sum(r.get("missed", 0) for r in runs),
        "unreadable": sum(r["unreadable"] for r in runs),
        "runs": len(runs), "failed": sum(1 for r in runs if "first_ms" not in r),
    }


LABELS = {"rtmp": "rtmp (FFmpeg publisher, FLV over RTMP)",
          "g3": "g3 (stand-in bridge, MPEG-TS over UDP)",
          "rtsp": "network, RTSP (GStreamer RTSP server)",
          "http": "network, HTTP MPEG-TS (live relay)"}


def floor_label(arguments):
    return "ffmpeg: ingest → decoder" if arguments.get("ingest_arguments") else "ffmpeg: decoder"


def table(results, browser_row, opts, info, arguments):
    lines = [
        "<!-- latency: written by bench/latency.py -->",
        "## Glass to glass: picture handed to the publisher's x264 → received",
        "",
        f"Command: `bash bench/run.sh --only latency`{' — ' + opts.label if opts.label else ''}. Binary: `{opts.binary_name}`. "
        f"{info}",
        "",
        "A publisher hands numbered 640×360 pictures (the number in their brightness) to x264 "
        "(`-preset veryfast -tune zerolatency -g 50`, one thread, 2 Mbit/s, light noise so that the pictures cost what "
        "real ones do) at 25 a second; the reader decodes every picture "
        "that arrives, reads its number and takes arrival − hand-over on one monotonic clock. \"kelvra\": "
        "a `/stream` client, part complete. \"ffmpeg\": the floor, FFmpeg alone with the arguments Kelvra "
        "gives its FFmpeg in that mode, its JPEGs read from its pipe: \"ingest → decoder\" where Kelvra takes "
        "the source in with a stream copy to NUT and feeds its decoder from its ring (the ingest's output "
        "piped straight into the decoder), \"decoder\" where the decoder takes the source itself (as every "
        "mode did before the ingest). Steady state: pictures handed over "
        "in the last 10 s of each run, pooled over "
        f"{opts.repeats} runs of {opts.seconds:.0f} s. First picture: from the first picture pushed "
        "(rtmp, g3) or from the decoder's start (rtsp, http), median (worst) of the runs. \"then\": the "
        "oldest picture received in the 2 s after the first one (a backlog of the start shows here); "
        "\"worst\": the oldest picture received at any time after the first one (on a busy machine, "
        "hiccups too). \"missed\": pictures handed over in steady state that never arrived.",
        "",
        "| mode | path | median ms | p10 ms | p90 ms | first picture ms | then ms | worst ms | missed | runs failed |",
        "|---|---|---|---|---|---|---|---|---|---|",
    ]
    for mode, sides in results.items():
        for side in ("kelvra", "ffmpeg"):
            if side not in sides:
                continue
            s = summarise(sides[side])
            path = floor_label(arguments[mode]) if side == "ffmpeg" else side
            lines.append(f"| {LABELS[mode]} | {path} | {fmt(s['median'], 1)} | {fmt(s['p10'], 1)} | {fmt(s['p90'], 1)} | "
                         f"{fmt(s['first'])} ({fmt(s['first_max'])}) | {fmt(s['burst'])} | {fmt(s['worst_after_first'])} | "
                         f"{s['missed']} | {s['failed']} of {s['runs']} |")
        if "kelvra" in sides and "ffmpeg" in sides:
            k, f = summarise(sides["kelvra"])["median"], summarise(sides["ffmpeg"])["median"]
            if k and f:
                lines.append(f"| {LABELS[mode]} | kelvra ÷ ffmpeg | {k / f:.2f} | | | | | | | |")
    lines.append("")
    if browser_row:
        lines.append("Decoder write → on screen in Chromium (`bench/browser/display.js --kelvra-only 1`: the OBS "
                     "page, which reads `/stream` itself; the test-double decoder in mode \"demo\", 640×360 "
                     "pictures): " + browser_row[0])
        lines.append("")
    rtmp = results.get("rtmp", {})
    if "kelvra" in rtmp and "ffmpeg" in rtmp:
        k, f = summarise(rtmp["kelvra"]), summarise(rtmp["ffmpeg"])
        lines.append("| target (rtmp, 640×360 at 25/s) | measured | met |")
        lines.append("|---|---|---|")
        if k["median"] and f["median"]:
            ok = k["median"] <= 90 and k["median"] <= 1.15 * f["median"]
            lines.append(f"| push → /stream client median ≤ 90 ms and ≤ 1.15× the FFmpeg floor | "
                         f"{k['median']:.1f} ms, {k['median'] / f['median']:.2f}× | {'yes' if ok else 'NO'} |")
        if k["first_max"] is not None and k["burst"] is not None:
            ok = k["first_max"] <= 1500 and k["burst"] <= 200
            lines.append(f"| push → first picture ≤ 1.5 s, no picture older than 200 ms after it (2 s) | "
                         f"{k['first_max']:.0f} ms at worst, then {k['burst']:.0f} ms at worst | "
                         f"{'yes' if ok else 'NO'} |")
        if browser_row and browser_row[1] is not None:
            lines.append(f"| decoder write → on screen (Chromium) ≤ 20 ms | {browser_row[1]:.1f} ms | "
                         f"{'yes' if browser_row[1] <= 20 else 'NO'} |")
        lines.append("")
    return "\n".join(lines)


def write_section(path, text):
    """Puts the section into the results file, replacing an earlier one."""
    old = open(path).read() if os.path.exists(path) else ""
    start, end = old.find("<!-- latency:"), old.find("<!-- /latency -->")
    if start >= 0 and end > start:
        new = old[:start] + text + old[end + len("<!-- /latency -->"):]
    else:
        new = old.rstrip("\n") + ("\n\n" if old else "") + text + "\n"
    with open(path, "w") as f:
        f.write(new)


def browser_row(opts):
    script = os.path.join(HERE, "browser", "display.js")
    fake = os.path.join(opts.build, "bench", "fake_ffmpeg")
    pictures = os.path.join(opts.build, "pictures", "360p")
    if not (os.path.exists(fake) and os.path.isdir(pictures) and shutil.which("node")):
        return "not measured (build the bench first: `bash bench/run.sh --only latency`).", None
    out = subprocess.run(["node", script, "--kelvra", opts.kelvra, "--fake-ffmpeg", fake, "--pictures", pictures,
                          "--kelvra-only", "1"], capture_output=True, text=True, timeout=600)
    if out.returncode != 0:
        return "not measured: " + out.stderr.strip()[-300:], None
    shown = json.loads(out.stdout.strip().splitlines()[-1])["kelvra"]
    return (f"median {fmt(shown['median_ms'], 1)} ms, p10 {fmt(shown['p10_ms'], 1)} ms, p90 "
            f"{fmt(shown['p90_ms'], 1)} ms over {shown['count']} pictures", shown["median_ms"])


def bench(opts):
    scratch = tempfile.mkdtemp(prefix="kelvra-latency-")
    opts.binary_name = os.path.relpath(opts.kelvra, REPO) if opts.kelvra.startswith(REPO) else opts.kelvra
    load = " / ".join(f"{x:.2f}" for x in os.getloadavg())
    results = {}
    try:
        for mode in opts.modes.split(","):
            kelvra_mode = {"rtsp": "network", "http": "network"}.get(mode, mode)
            source = {"rtsp": "rtsp://@SOURCE@", "http": "http://@SOURCE@"}.get(mode, "")
            args = ffmpeg_arguments(opts.kelvra, scratch, kelvra_mode, source)
            for key in ("decoder", "ingest"):
                if args[key]:
                    args[key] = ["@SOURCE@" if a == source and source else a for a in args[key]]
            # "arguments": the decoder's, as before there was an ingest.
            results[mode] = {"kelvra": [], "ffmpeg": [], "arguments": args["decoder"],
                             "ingest_arguments": args["ingest"]}
            for repeat in range(opts.repeats):
                for side in ("kelvra", "ffmpeg"):
                    run = one_run(opts, scratch, mode, side, args)
                    results[mode][side].append(run)
                    steady = run.get("steady", [])
                    print(f"  {mode:5} {side:6} run {repeat + 1}: first {fmt(run.get('first_ms'))} ms, "
                          f"median {fmt(quantile(steady, 0.5), 1)} ms, then {fmt(run.get('burst_ms'))} ms, worst "
                          f"{fmt(run.get('max_after_first_ms'))} ms, pictures {run['pictures']}, "
                          f"missed {run.get('missed', '—')}, unreadable {run['unreadable']}", flush=True)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    row = browser_row(opts) if opts.browser else None
    model = "unknown"
    with open("/proc/cpuinfo") as cpuinfo:
        for line in cpuinfo:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    info = (f"Machine: {model}, {os.cpu_count()} cores; run on "
            f"{datetime.datetime.now().strftime('%Y-%m-%d %H:%M')}, load average {load} at the start "
            f"(shared machine: each Kelvra figure stands beside its floor from the same run).")
    tables = {m: {k: v for k, v in r.items() if k in ("kelvra", "ffmpeg")} for m, r in results.items()}
    text = table(tables, row, opts, info, results)
    listed = []
    for m, r in results.items():
        if r["ingest_arguments"]:
            listed.append(f"- {m}, ingest: `{' '.join(r['ingest_arguments'])}`")
            listed.append(f"- {m}, decoder: `{' '.join(r['arguments'])}`")
        else:
            listed.append(f"- {m}: `{' '.join(r['arguments'])}`")
    text += ("\nArguments measured (after the program path; @SOURCE@ is the address):\n\n" + "\n".join(listed)
             + "\n\n<!-- /latency -->")
    print()
    print(text)
    if opts.out:
        write_section(opts.out, text)
    if opts.json:
        with open(opts.json, "w") as f:
            json.dump(results, f)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command")
    p = sub.add_parser("publish")
    p.add_argument("--format", required=True)
    p.add_argument("--url", required=True)
    p.add_argument("--stamps", required=True)
    p.add_argument("--gop", type=int, default=50)
    p.add_argument("--fixed-gop", action="store_true")
    p.add_argument("--seconds", type=float, default=0)
    b = sub.add_parser("bench")
    b.add_argument("--build", default=os.environ.get("KELVRA_BENCH_BUILD", os.path.join(REPO, "build-bench")))
    b.add_argument("--kelvra", default=os.environ.get("KELVRA_BIN"))
    b.add_argument("--modes", default="rtmp,g3,rtsp,http")
    b.add_argument("--repeats", type=int, default=2)
    b.add_argument("--seconds", type=float, default=25.0)
    b.add_argument("--label", default="")
    b.add_argument("--out", default=os.path.join(HERE, "results.md"))
    b.add_argument("--json")
    b.add_argument("--no-browser", dest="browser", action="store_false")
    opts = parser.parse_args()
    if opts.command == "publish":
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
        publish(opts)
    elif opts.command == "bench":
        opts.kelvra = os.path.abspath(opts.kelvra or os.path.join(opts.build, "kelvra"))
        bench(opts)
    else:
        parser.print_help()


if __name__ == "__main__":
    main()
