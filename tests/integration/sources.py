"""Live video sources on loopback for the decoder tests: pictures fed at 25 a second into a real
FFmpeg encoder, served as a live HTTP MPEG-TS stream or pushed over RTMP; a file served as it is;
a publisher on a flapping link."""

import os
import socket
import subprocess
import threading
import time

import numbered
from kelvra import wait_until

RATE = 25
# A key picture every second, at a steady 2 Mbit/s as a drone sends it (filler included): the
# numbered pictures alone would make so few bytes that seconds of them fit into a pipe, or into
# the ingest's first look at the stream.
KEY_EVERY_SECOND = ["-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", str(RATE),
                    "-b:v", "2M", "-minrate", "2M", "-maxrate", "2M", "-bufsize", "1M",
                    "-x264-params", "nal-hrd=cbr:filler=1"]


def listening(port):
    """Whether a TCP port listens (read from /proc: a test connection would take the one client
    that an FFmpeg listener serves)."""
    with open("/proc/net/tcp") as f:
        return any(int(line.split()[1].split(":")[1], 16) == port and line.split()[3] == "0A"
                   for line in f.readlines()[1:])


def serve_file(path, loop=False):
    """FFmpeg itself as a live HTTP MPEG-TS server of the file, at its own pace, unchanged (with
    `loop`, over and over). Returns the server process and its address; it serves one client."""
    with socket.socket() as free:
        free.bind(("127.0.0.1", 0))
        port = free.getsockname()[1]
    url = "http://127.0.0.1:%d/live.ts" % port
    server = subprocess.Popen(["ffmpeg", "-v", "error", "-re"] + (["-stream_loop", "-1"] if loop else []) +
                              ["-i", path, "-c", "copy", "-f", "mpegts", "-listen", "1", url],
                              stdin=subprocess.DEVNULL)
    wait_until(lambda: server.poll() is not None or listening(port), what="the file's server")
    return server, url


class Segment:
    """A stretch of the source with one encoder: `frames` pictures of width × height made by
    `draw(number, width, height)`, encoded with `encoder` (FFmpeg output options) and, when
    `video_filter` is set, that filter between the pictures and the encoder. Its timestamps run
    on from the segment before, `shift` seconds later (a jump in the stream's clock)."""

    def __init__(self, width, height, frames, encoder=None, video_filter=None, audio_lead=0.0,
                 draw=numbered.picture, shift=0.0):
        self.width, self.height, self.frames = width, height, frames
        self.encoder = encoder or ["-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency",
                                   "-g", "50"]
        self.video_filter = video_filter
        self.audio_lead = audio_lead
        self.draw = draw
        self.shift = shift


class LiveSource:
    """Feeds the segments one after another, each through its own FFmpeg, in real time.

    With `push` unset the source is an HTTP server (`url`) that sends the live MPEG-TS to every
    client from the moment it asked on, as a camera or a streaming box does; feeding starts at
    once, or with `wait_for_client` when the first client has come. With `push` set, FFmpeg
    pushes FLV to that RTMP address itself. `handed` maps each picture number to the monotonic
    time it was handed to the encoder."""

    def __init__(self, segments, push=None, wait_for_client=True):
        self.segments = segments
        self.push = push
        self.wait_for_client = wait_for_client
        self.handed = {}
        self.clients = []
        self.lock = threading.Lock()
        self.running = True
        self.client_came = threading.Event()
        self.encoders = []
        self.listener = None
        self.url = push
        if push is None:
            self.listener = socket.socket()
            self.listener.bind(("127.0.0.1", 0))
            self.listener.listen(4)
            self.url = "http://127.0.0.1:%d/live.ts" % self.listener.getsockname()[1]
            threading.Thread(target=self._accept, daemon=True).start()
        self.feeder = threading.Thread(target=self._feed, daemon=True)
        self.feeder.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self.running = False
        if self.listener:
            self.listener.close()
        for encoder in self.encoders:
            if encoder.poll() is None:
                encoder.kill()
        self.feeder.join(timeout=30)
        for encoder in self.encoders:
            encoder.wait()
        with self.lock:
            for client in self.clients:
                client.close()

    def done(self):
        return not self.feeder.is_alive()

    # --- serving ---------------------------------------------------------------------------

    def _accept(self):
        while self.running:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            try:
                client.settimeout(10)
                request = b""
                while b"\r\n\r\n" not in request:
                    chunk = client.recv(4096)
                    if not chunk:
                        raise OSError("no request")
                    request += chunk
                client.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: video/mp2t\r\n\r\n")
            except OSError:
                client.close()
                continue
            with self.lock:
                self.clients.append(client)
            self.client_came.set()

    def _relay(self, pipe):
        # Whole TS packets only, so that a client that joins late starts on a packet boundary.
        pending = b""
        while True:
            chunk = pipe.read1(65536) if hasattr(pipe, "read1") else pipe.read(65536)
            if not chunk:
                return
            pending += chunk
            whole = len(pending) - len(pending) % 188
            data, pending = pending[:whole], pending[whole:]
            with self.lock:
                for client in list(self.clients):
                    try:
                        client.sendall(data)
                    except OSError:
                        client.close()
                        self.clients.remove(client)

    # --- feeding ---------------------------------------------------------------------------

    def _encoder(self, segment, offset):
        command = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-y"]
        if segment.audio_lead:
            # Audio from the start; the pictures are stamped `audio_lead` seconds later, so the
            # stream carries that much audio before its first picture.
            command += ["-re", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
                        "-itsoffset", str(segment.audio_lead)]
        command += ["-f", "rawvideo", "-pix_fmt", "gray", "-video_size",
                    "%dx%d" % (segment.width, segment.height), "-framerate", str(RATE), "-i", "pipe:0"]
        video = "1:v" if segment.audio_lead else "0:v"
        command += ["-map", video]
        if segment.audio_lead:
            command += ["-map", "0:a", "-c:a", "aac", "-b:a", "96k", "-max_interleave_delta", "0", "-shortest"]
        if segment.video_filter:
            command += ["-vf", segment.video_filter]
        command += segment.encoder + ["-pix_fmt", "yuv420p", "-fps_mode", "passthrough"]
        if offset:
            command += ["-output_ts_offset", "%.3f" % offset]
        if self.push:
            command += ["-flush_packets", "1", "-f", "flv", self.push]
            return subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
        command += ["-flush_packets", "1", "-f", "mpegts", "pipe:1"]
        return subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def _feed(self):
        if self.push is None and self.wait_for_client:
            while self.running and not self.client_came.wait(0.1):
                pass
        number = 0
        began = time.monotonic()
        for segment in self.segments:
            if not self.running:
                return
            encoder = self._encoder(segment, number / RATE + segment.shift)
            self.encoders.append(encoder)
            relay = None
            if self.push is None:
                relay = threading.Thread(target=self._relay, args=(encoder.stdout,), daemon=True)
                relay.start()
            try:
                for _ in range(segment.frames):
                    if not self.running:
                        break
                    delay = began + number / RATE - time.monotonic()
                    if delay > 0:
                        time.sleep(delay)
                    encoder.stdin.write(segment.draw(number % numbered.LIMIT, segment.width, segment.height))
                    encoder.stdin.flush()
                    self.handed[number % numbered.LIMIT] = time.monotonic()
                    number += 1
                encoder.stdin.close()
            except (BrokenPipeError, OSError):
                pass
            try:
                encoder.wait(timeout=30)
            except subprocess.TimeoutExpired:
                encoder.kill()
            if relay:
                relay.join(timeout=10)


def square(number, width, height):
    """A black picture with a white square in its middle, its side a third of the shorter side."""
    side = min(width, height) // 3
    left, top = (width - side) // 2, (height - side) // 2
    black, line = bytes(width), bytes(left) + b"\xff" * side + bytes(width - left - side)
    return black * top + line * side + black * (height - top - side)


class FlappingPublisher:
    """A drone app on a link that keeps dropping: `pushes` pushes of `frames` numbered pictures
    each (25 a second, KEY_EVERY_SECOND) to the RTMP address `url`, each by an FFmpeg of its own
    whose clock starts at zero, each begun as soon as the one before has ended. A try that
    fails (the listener is not back yet) is made again a second later with the same pictures,
    as the app does.

    `shot` maps each picture number to the monotonic time it was taken by the camera: by the
    clock of its push (the try that was taken), which starts when the encoder has the push's
    first picture, as the pictures' own timestamps do. `failed[i]` counts the failed tries of
    push i."""

    def __init__(self, url, pushes, frames, width=640, height=360):
        self.url, self.pushes, self.frames = url, pushes, frames
        self.width, self.height = width, height
        self.shot = {}
        self.failed = [0] * pushes
        self.running = True
        self.encoder = None
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def done(self):
        return not self.thread.is_alive()

    def close(self):
        self.running = False
        encoder = self.encoder
        if encoder and encoder.poll() is None:
            encoder.kill()
        self.thread.join(timeout=30)

    def _run(self):
        for push in range(self.pushes):
            # Gives up after a few failed tries: the test says how many there were.
            while self.running and self.failed[push] < 5:
                if self._try(push):
                    break
                self.failed[push] += 1
                time.sleep(1)

    def _try(self, push):
        """One try of push `push`: whether the encoder took every picture and ended well."""
        self.encoder = encoder = subprocess.Popen(
            ["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "gray", "-video_size",
             "%dx%d" % (self.width, self.height), "-framerate", str(RATE), "-i", "pipe:0"] + KEY_EVERY_SECOND +
            ["-pix_fmt", "yuv420p", "-flush_packets", "1", "-f", "flv", self.url],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shot = {}
        began = None
        try:
            for index in range(self.frames):
                if not self.running:
                    break
                if began is not None:
                    delay = began + index / RATE - time.monotonic()
                    if delay > 0:
                        time.sleep(delay)
                number = push * self.frames + index
                encoder.stdin.write(numbered.picture(number % numbered.LIMIT, self.width, self.height))
                encoder.stdin.flush()
                if began is None:
                    began = time.monotonic()
                shot[number] = began + index / RATE
        except OSError:  # the encoder has ended: the push was refused
            pass
        try:
            encoder.stdin.close()
        except OSError:
            pass
        taken = encoder.wait() == 0 and len(shot) == self.frames
        if taken:
            self.shot.update(shot)
        return taken
